// The builders of each output role, the pixel shape check and the element type conversions.
//
// Layouts, image by image in prompt order. Pixels: padded runs give [images, padded patches, feature]
// filled with the pad value, each image's patches at the start of its row; patchified runs
// concatenate every image's patches into [total patches, feature]; otherwise every tile is one
// [3, h, w] (or [h, w, 3] channels-last) entry of a rank-4 batch, which needs one tile size across
// the batch. Coordinates and validity masks follow the same patch order, padded or concatenated alike.
// Integer roles are built as int64 and narrowed to the declared dtype, failing on a value that does
// not fit instead of wrapping; every size is a budget count (media/budget.hpp) before it is allocated.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/checked.hpp"
#include "base/try.hpp"
#include "media/budget.hpp"
#include "media/outputs.hpp"

namespace corvane::media {
namespace {

// Output shapes are int64, so every dimension must be at most this.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Result<std::int64_t> dim(std::uint64_t v, std::string_view label) {
    if (v > kI64Max)
        return std::unexpected(
            Error("out of range integral type conversion attempted").context(fmt::format("{} is too large", label)));
    return static_cast<std::int64_t>(v);
}

// Converts the pairs in order, and the first dimension that is too large stops the conversion with
// its own label.
Result<std::vector<std::int64_t>> dims(std::initializer_list<std::pair<std::uint64_t, std::string_view>> list) {
    std::vector<std::int64_t> out;
    for (const auto& [v, label] : list) {
        auto d = CORVANE_TRY(dim(v, label));
        out.push_back(d);
    }
    return out;
}

// Narrows the int64 values to the spec's dtype and then stamps the spec's name, content and dtype
// on the tensor.
Result<ImageOutputTensor> finish_i64(std::vector<std::int64_t> values, std::vector<std::int64_t> shape,
                                     const ImageOutputSpec& b) {
    auto data = CORVANE_TRY(convert_output_values(std::move(values), b.dtype, b.name));
    return ImageOutputTensor{std::move(data), b.name, b.content, std::move(shape), b.dtype};
}

Result<std::vector<std::int64_t>> size_rows(const PreparedBatch& batch, const std::string& label, bool transformed) {
    // The count covers two values per image: height, then width.
    auto n = CORVANE_TRY(budget::count({batch.size(), 2}, label));
    std::vector<std::int64_t> v;
    CORVANE_TRY(budget::reserve(v, n, label));
    for (const PreparedImage& i : batch) {
        v.push_back(transformed ? i.transformed_height : i.source_height);
        v.push_back(transformed ? i.transformed_width : i.source_width);
    }
    return v;
}

}  // namespace

// Example: {2, 3, 224} becomes "[2, 3, 224]".
std::string shape_text(std::span<const std::int64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

std::uint16_t f32_to_f16_bits(float value) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((b >> 16) & 0x8000u);
    const std::uint32_t exp = (b >> 23) & 0xFFu;
    std::uint32_t mant = b & 0x7FFFFFu;
    // NaN becomes a quiet half NaN (0x7E00) with its payload dropped; infinity keeps its sign.
    if (exp == 0xFF)
        return mant ? static_cast<std::uint16_t>(sign | 0x7E00u) : static_cast<std::uint16_t>(sign | 0x7C00u);
    // Rebiases from the float exponent bias of 127 to the half bias of 15. For example, 1.0f has
    // exp 127, so e is 15 and the result is 0x3C00.
    const int e = static_cast<int>(exp) - 127 + 15;
    // Magnitudes from 65536 upward saturate to half infinity.
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    if (e <= 0) {
        // Values below half the smallest half subnormal round to a signed zero.
        if (e < -10) return sign;
        mant |= 0x800000u;
        // With the implicit bit restored, the half subnormal is mant * 2^(e - 14), hence a right
        // shift of 14 - e bits. The dropped bits round half to even.
        const int shift = 14 - e;
        std::uint32_t half = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1u);
        const std::uint32_t mid = 1u << (shift - 1);
        if (rem > mid || (rem == mid && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    // For the normal case, the top 10 of the 23 mantissa bits are kept and the low 13 decide the
    // rounding.
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
    const std::uint32_t rem = mant & 0x1FFFu;
    if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;  // a carry into the exponent is right, up to infinity
    return static_cast<std::uint16_t>(sign | half);
}

std::uint16_t f32_to_bf16_bits(float value) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(value);
    // Rounds to nearest even by adding 0x7FFF plus the lowest kept bit before truncating to the
    // upper 16 bits. For example, 1.0f (0x3F800000) gives 0x3F80.
    return static_cast<std::uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

Result<void> check_pixel_shape(std::string_view name, std::span<const std::int64_t> produced,
                               std::span<const std::int64_t> declared) {
    if (produced.size() != declared.size()) {
        return fail("image pixel output '{}' produced rank {} shape {}, but the model declares rank {} shape {}", name,
                    produced.size(), shape_text(produced), declared.size(), shape_text(declared));
    }
    // A declared -1 accepts any size. For example, declared [-1, 3, 224, 224] matches a produced
    // [5, 3, 224, 224].
    for (std::size_t axis = 0; axis < declared.size(); ++axis) {
        const std::int64_t d = declared[axis];
        // Zero and negatives other than -1 are rejected as declarations, even if the produced
        // shape would match.
        if (d == 0 || d < -1)
            return fail("image pixel output '{}' has invalid declared dimension {} at axis {}", name, d, axis);
        if (d == -1) continue;
        if (d != produced[axis]) {
            return fail(
                "image pixel output '{}' produced shape {}, but the model declares {}; axis {} expected {}, got {}",
                name, shape_text(produced), shape_text(declared), axis, d, produced[axis]);
        }
    }
    return {};
}

Result<ImageTensorData> convert_pixel_values(std::vector<float> values, ImageOutputDtype dtype, std::string_view name) {
    // The fp32 vector is moved through without copying.
    if (dtype == ImageOutputDtype::Fp32) return ImageTensorData(std::move(values));
    if (dtype != ImageOutputDtype::Fp16 && dtype != ImageOutputDtype::Bf16)
        return fail("image pixel output '{}' must declare fp32, fp16, or bf16, not {}", name, to_string(dtype));
    const bool half = dtype == ImageOutputDtype::Fp16;
    std::vector<std::uint16_t> out;
    const std::string label = fmt::format("{} pixel output '{}'", half ? "fp16" : "bf16", name);
    CORVANE_TRY(budget::reserve(out, values.size(), label));
    for (float v : values) out.push_back(half ? f32_to_f16_bits(v) : f32_to_bf16_bits(v));
    return ImageTensorData(std::move(out));
}

Result<ImageTensorData> convert_output_values(std::vector<std::int64_t> values, ImageOutputDtype dtype,
                                              std::string_view name) {
    // Builds the shared out-of-range error that names the output, the value and the target type.
    auto range = [&](std::int64_t v, std::string_view type) {
        return std::unexpected(
            Error("out of range integral type conversion attempted")
                .context(fmt::format("image output '{}' value {} does not fit declared {}", name, v, type)));
    };
    // A generic lambda takes the element type as a template argument, reserves through the budget,
    // and stops at the first value its per-element converter rejects.
    auto convert = [&]<typename T>(std::string_view label, auto&& each) -> Result<ImageTensorData> {
        std::vector<T> out;
        CORVANE_TRY(budget::reserve(out, values.size(), fmt::format("{} image output '{}'", label, name)));
        for (std::int64_t v : values) {
            auto c = CORVANE_TRY(each(v));
            out.push_back(c);
        }
        return ImageTensorData(std::move(out));
    };
    switch (dtype) {
        // int64 is the built type, so it passes through unchanged.
        case ImageOutputDtype::Int64: return ImageTensorData(std::move(values));
        case ImageOutputDtype::Fp32:
            // Float targets have no range check; int64 values beyond 2^24 may round in the cast to
            // float.
            return convert.template operator()<float>(
                "fp32", [](std::int64_t v) -> Result<float> { return static_cast<float>(v); });
        case ImageOutputDtype::Fp16:
            return convert.template operator()<std::uint16_t>(
                "fp16", [](std::int64_t v) -> Result<std::uint16_t> { return f32_to_f16_bits(static_cast<float>(v)); });
        case ImageOutputDtype::Bf16:
            return convert.template operator()<std::uint16_t>("bf16", [](std::int64_t v) -> Result<std::uint16_t> {
                return f32_to_bf16_bits(static_cast<float>(v));
            });
        case ImageOutputDtype::Int32:
            return convert.template operator()<std::int32_t>("int32", [&](std::int64_t v) -> Result<std::int32_t> {
                if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                    return range(v, "int32");
                return static_cast<std::int32_t>(v);
            });
        case ImageOutputDtype::Int8:
            return convert.template operator()<std::int8_t>("int8", [&](std::int64_t v) -> Result<std::int8_t> {
                if (v < -128 || v > 127) return range(v, "int8");
                return static_cast<std::int8_t>(v);
            });
        case ImageOutputDtype::Uint8:
            return convert.template operator()<std::uint8_t>("uint8", [&](std::int64_t v) -> Result<std::uint8_t> {
                if (v < 0 || v > 255) return range(v, "uint8");
                return static_cast<std::uint8_t>(v);
            });
        case ImageOutputDtype::Bool:
            // Bool is stored one byte per element and accepts only 0 and 1.
            return convert.template operator()<std::uint8_t>("bool", [&](std::int64_t v) -> Result<std::uint8_t> {
                if (v != 0 && v != 1) {
                    return std::unexpected(
                        Error("out of range integral type conversion attempted")
                            .context(fmt::format(
                                "image output '{}' value {} cannot be represented as bool; expected 0 or 1", name, v)));
                }
                return static_cast<std::uint8_t>(v);
            });
    }
    // Reached only for an enumerator value outside the listed cases.
    return fail("image output '{}' has an unknown dtype", name);
}

Result<ImageOutputTensor> build_pixel_output(const PreparedBatch& batch, std::span<const PackedImage> packed,
                                             const RunQuantities& q, const ImagePreprocessor& program,
                                             const ImageOutputSpec& b) {
    std::vector<float> values;
    std::vector<std::int64_t> shape;
    // There are three layouts, tried in order: padded, patchified (concatenated) or rank-4 tiles.
    if (q.pads) {
        const std::string label = fmt::format("padded pixel output '{}'", b.name);
        auto n = CORVANE_TRY(budget::count({q.images, q.padded_patch_count, q.feature}, label));
        // The spec's own pad value takes precedence over the program's pad step value.
        const double fill = b.pad_value ? *b.pad_value : program.pad->pad_value;
        CORVANE_TRY(budget::assign(values, n, static_cast<float>(fill), label));
        for (std::size_t i = 0; i < packed.size(); ++i) {
            // Image i's row starts at i x padded_patch_count x feature, and its packed patches are
            // copied to the start of that row.
            auto off = CORVANE_TRY(budget::count({i, q.padded_patch_count, q.feature}, "padded image pixel offset"));
            std::copy(packed[i].pixels.begin(), packed[i].pixels.end(),
                      values.begin() + static_cast<std::ptrdiff_t>(off));
        }
        shape = CORVANE_TRY(dims({{q.images, "image batch"},
                                  {q.padded_patch_count, "padded patch count"},
                                  {q.feature, "patch feature size"}}));
    } else if (program.patchify) {
        const std::string label = fmt::format("concatenated pixel output '{}'", b.name);
        auto n = CORVANE_TRY(budget::count({q.feature, q.total_patches}, label));
        CORVANE_TRY(budget::reserve(values, n, label));
        for (const PackedImage& p : packed) values.insert(values.end(), p.pixels.begin(), p.pixels.end());
        shape = CORVANE_TRY(dims({{q.total_patches, "total patch count"}, {q.feature, "patch feature size"}}));
    } else {
        if (batch.empty()) return fail("rank-4 pixel output requires at least one prepared image");
        // The first image's first tile fixes the batch tile size that every other image must
        // match.
        const std::uint64_t w = batch.front().first_tile_width;
        const std::uint64_t h = batch.front().first_tile_height;
        std::uint64_t tiles = 0;
        for (const PreparedImage& i : batch) {
            if (i.first_tile_width != w || i.first_tile_height != h)
                return fail("rank-4 pixel output '{}' requires a common tile size across the image batch", b.name);
            if (!add_to(tiles, i.tiles.size())) return fail("image tile count overflowed");
        }
        auto plane = CORVANE_TRY(budget::count({w, h}, "image tile spatial size"));
        const std::string label = fmt::format("rank-4 pixel output '{}'", b.name);
        // This is the element count tiles x 3 x h x w, checked against the budget before
        // reserving.
        auto n = CORVANE_TRY(budget::count({w, 3, tiles, h}, label));
        CORVANE_TRY(budget::reserve(values, n, label));
        // Each normalized tile is planar: three planes of h x w values.
        const std::uint64_t len = 3 * plane;
        for (const PreparedImage& image : batch) {
            for (const std::vector<float>& tile : image.tiles) {
                if (tile.size() != len)
                    return fail("normalized image tile has {} values, expected {}", tile.size(), len);
                if (program.channels_last) {
                    // Interleaves the planes per pixel. For example, with plane = 4, the output
                    // reads tile[0], tile[4], tile[8], tile[1], tile[5], and so on.
                    for (std::uint64_t j = 0; j < plane; ++j) {
                        values.push_back(tile[j]);
                        values.push_back(tile[j + plane]);
                        values.push_back(tile[j + 2 * plane]);
                    }
                } else {
                    values.insert(values.end(), tile.begin(), tile.end());
                }
            }
        }
        auto s =
            program.channels_last
                ? dims({{tiles, "image tile count"}, {h, "image height"}, {w, "image width"}, {3, "image tile count"}})
                : dims({{tiles, "image tile count"}, {3, "image tile count"}, {h, "image height"}, {w, "image width"}});
        shape = CORVANE_TRY(std::move(s));
    }
    // The shape is checked against the model's declaration before the dtype conversion, so a
    // mismatch fails before any fp16 or bf16 buffer is built.
    CORVANE_TRY(check_pixel_shape(b.name, shape, program.pixel_shape));
    auto data = CORVANE_TRY(convert_pixel_values(std::move(values), b.dtype, b.name));
    return ImageOutputTensor{std::move(data), b.name, b.content, std::move(shape), b.dtype};
}

Result<ImageOutputTensor> build_coordinate_output(std::span<const PackedImage> packed, const RunQuantities& q,
                                                  const ImageOutputSpec& b) {
    // Coordinates are padded with -1 unless the spec gives its own pad value.
    const double fill = b.pad_value ? *b.pad_value : -1.0;
    constexpr double kTwo63 = 9223372036854775808.0;
    // The pad value must be a finite whole number within plus or minus 2^63.
    if (!std::isfinite(fill) || std::trunc(fill) != fill || std::fabs(fill) > kTwo63)
        return fail("image output '{}' pad value {} cannot be represented as an integer", b.name, fill);
    const std::int64_t fill_value =
        fill >= kTwo63 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(fill);
    std::vector<std::int64_t> values;
    std::vector<std::int64_t> shape;
    if (q.pads) {
        const std::string label = fmt::format("padded coordinate output '{}'", b.name);
        auto n = CORVANE_TRY(budget::count({2, q.images, q.padded_patch_count}, label));
        CORVANE_TRY(budget::assign(values, n, fill_value, label));
        for (std::size_t i = 0; i < packed.size(); ++i) {
            // Each image's row holds padded_patch_count pairs, so image i's pairs start at 2 x
            // padded_patch_count x i.
            auto off = CORVANE_TRY(budget::count({2, q.padded_patch_count, i}, "padded image coordinate offset"));
            std::copy(packed[i].coordinates.begin(), packed[i].coordinates.end(),
                      values.begin() + static_cast<std::ptrdiff_t>(off));
        }
        // The shape is [images, padded patch count, 2]. Padding entries keep the fill value.
        shape = CORVANE_TRY(
            dims({{q.images, "image batch"}, {q.padded_patch_count, "padded patch count"}, {2, "image batch"}}));
    } else {
        const std::string label = fmt::format("coordinate output '{}'", b.name);
        auto n = CORVANE_TRY(budget::count({2, q.total_patches}, label));
        CORVANE_TRY(budget::reserve(values, n, label));
        // Unpadded coordinates are every image's pairs concatenated in batch order, giving shape
        // [total patches, 2].
        for (const PackedImage& p : packed) values.insert(values.end(), p.coordinates.begin(), p.coordinates.end());
        shape = CORVANE_TRY(dims({{q.total_patches, "total patch count"}, {2, "image batch"}}));
    }
    return finish_i64(std::move(values), std::move(shape), b);
}

Result<ImageOutputTensor> build_grid_output(std::span<const PackedImage> packed, const ImageOutputSpec& b) {
    const std::string label = fmt::format("grid output '{}'", b.name);
    auto n = CORVANE_TRY(budget::count({3, packed.size()}, label));
    std::vector<std::int64_t> values;
    CORVANE_TRY(budget::reserve(values, n, label));
    for (const PackedImage& p : packed) {
        // Each image contributes one row of three values: tile count, grid height, grid width.
        for (std::uint64_t v : {p.tile_count, p.grid_height, p.grid_width}) {
            auto d = CORVANE_TRY(dim(v, "image tile count"));
            values.push_back(d);
        }
    }
    auto s = CORVANE_TRY(dims({{packed.size(), "image batch"}, {3, "image batch"}}));
    return finish_i64(std::move(values), std::move(s), b);
}

Result<ImageOutputTensor> build_validity_mask_output(const PreparedBatch& batch, std::span<const PackedImage> packed,
                                                     const RunQuantities& q, bool patchify, const ImageOutputSpec& b) {
    std::vector<std::int64_t> values;
    std::vector<std::int64_t> shape;
    // Masks are dynamic only when every image carries them; an empty batch never takes this path.
    const bool dynamic = !batch.empty() && std::all_of(batch.begin(), batch.end(),
                                                       [](const PreparedImage& i) { return i.masks.has_value(); });
    if (dynamic) {
        if (batch.front().masks->empty()) return fail("dynamic validity mask output requires at least one mask");
        const std::uint64_t x = batch.front().masks->front().size();
        // The first mask's cell count must be a perfect square. For example, 576 cells give a 24 x
        // 24 mask and 575 fails.
        const auto s = static_cast<std::uint64_t>(std::floor(std::sqrt(static_cast<double>(x))));
        if (s * s != x) return fail("dynamic validity mask cells must form a square");
        std::uint64_t masks = 0;
        for (const PreparedImage& i : batch) {
            if (!add_to(masks, i.masks->size())) return fail("dynamic validity mask count overflowed");
        }
        const std::string label = fmt::format("dynamic validity mask '{}'", b.name);
        auto n = CORVANE_TRY(budget::count({x, masks}, label));
        CORVANE_TRY(budget::reserve(values, n, label));
        for (const PreparedImage& i : batch) {
            for (const auto& mask : *i.masks) {
                // Every mask in the batch must have the first mask's cell count, so the rank-3
                // shape [masks, s, s] holds.
                if (mask.size() != x)
                    return fail("dynamic validity masks for output '{}' have inconsistent shapes", b.name);
                values.insert(values.end(), mask.begin(), mask.end());
            }
        }
        shape = CORVANE_TRY(dims({{masks, "dynamic validity mask count"},
                                  {s, "dynamic validity mask height"},
                                  {s, "dynamic validity mask width"}}));
    } else if (q.pads) {
        const std::string label = fmt::format("padded validity mask '{}'", b.name);
        auto n = CORVANE_TRY(budget::count({q.images, q.padded_patch_count}, label));
        // Padding cells start at 0, and each image's first patch_count cells in its row are set to
        // 1.
        CORVANE_TRY(budget::assign(values, n, std::int64_t{0}, label));
        for (std::size_t i = 0; i < packed.size(); ++i) {
            // Image i's row starts at i * padded_patch_count; its real patches come first, padding after.
            const auto off = checked_mul(i, q.padded_patch_count);
            if (!off) return fail("padded validity-mask offset overflowed");
            const auto end = checked_add(*off, packed[i].patch_count);
            if (!end) return fail("padded validity-mask range overflowed");
            std::fill(values.begin() + static_cast<std::ptrdiff_t>(*off),
                      values.begin() + static_cast<std::ptrdiff_t>(*end), 1);
        }
        shape = CORVANE_TRY(dims({{q.images, "image batch"}, {q.padded_patch_count, "padded patch count"}}));
    } else {
        // Without padding every entry is valid: one 1 per patch when patchified, otherwise one per
        // tile across the batch.
        std::uint64_t n = q.total_patches;
        if (!patchify) {
            n = 0;
            for (const PreparedImage& i : batch) {
                if (!add_to(n, i.tiles.size())) return fail("image tile count overflowed");
            }
        }
        CORVANE_TRY(budget::within(n, "validity mask element count"));
        CORVANE_TRY(budget::assign(values, n, std::int64_t{1}, fmt::format("validity mask '{}'", b.name)));
        // The result is a rank-1 tensor of n ones.
        shape = CORVANE_TRY(dims({{n, patchify ? "total patch count" : "image tile count"}}));
    }
    return finish_i64(std::move(values), std::move(shape), b);
}

Result<ImageOutputTensor> build_original_size_output(const PreparedBatch& batch, const ImageOutputSpec& b) {
    // Rows hold the source height and width of each image, giving shape [images, 2].
    auto v = CORVANE_TRY(size_rows(batch, fmt::format("original-size output '{}'", b.name), false));
    auto s = CORVANE_TRY(dims({{batch.size(), "image batch"}, {2, "image batch"}}));
    return finish_i64(std::move(v), std::move(s), b);
}

Result<ImageOutputTensor> build_transformed_size_output(const PreparedBatch& batch, const ImageOutputSpec& b) {
    // Rows hold the height and width after the image's transforms, giving shape [images, 2].
    auto v = CORVANE_TRY(size_rows(batch, fmt::format("transformed-size output '{}'", b.name), true));
    auto s = CORVANE_TRY(dims({{batch.size(), "image batch"}, {2, "image batch"}}));
    return finish_i64(std::move(v), std::move(s), b);
}

}  // namespace corvane::media
