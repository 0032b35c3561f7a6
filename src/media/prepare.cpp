// Built with -ffp-contract=off: the pixel steps run in a fixed order of single-precision operations.
#include "media/prepare.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "base/checked.hpp"
#include "base/try.hpp"
#include "media/budget.hpp"
#include "media/resample.hpp"
#include "media/tiling.hpp"

namespace corvane::media {
namespace {

// Widths, heights and saturated results are clamped to this bound because image sides are stored
// as `std::uint32_t`; the 64-bit type lets products of two sides be formed without overflow.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Turns an out-of-memory condition into an error `Result` with the given context, so the
// `bad_alloc` handlers below return instead of letting the exception leave the function.
std::unexpected<Error> allocation_failure(const char* what) {
    return std::unexpected(Error("memory allocation failed").context(what));
}

// double -> unsigned, saturating at the 32-bit maximum (negative and NaN become 0).
std::uint64_t to_u32_saturating(double v) {
    // Written as a negated comparison so that NaN, for which every comparison is false, falls into
    // the zero case together with zero and negative values.
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(kU32Max)) return kU32Max;
    // The cast truncates toward zero. Callers apply `std::round`, `std::floor` or `std::ceil`
    // before calling, so the fraction is already settled.
    return static_cast<std::uint64_t>(v);
}

// H / m rounded to the nearest integer, ties to the even quotient, times m; saturating at 32 bits.
std::uint64_t round_to_multiple(std::uint64_t value, std::uint64_t m) {
    // Examples with m = 10: 45 gives q = 4, r = 5, an exact tie with an even quotient, so 40. 55
    // gives q = 5, which is odd, so 60. 46 gives 2r = 12 > 10, so 50.
    std::uint64_t q = value / m;
    const std::uint64_t r = value % m;
    if (2 * r > m || (2 * r == m && q % 2 == 1)) ++q;
    // The multiple is saturated in 64 bits and then capped at the 32-bit maximum. An oversized
    // result is then rejected by the dimension checks of the caller.
    return std::min(saturating_mul(q, m), kU32Max);
}

// Values of one channel for every byte: the steps depend only on the byte and the channel.
using ChannelTable = std::array<float, 256>;

// A pixel's value after the steps depends only on its byte and its channel. Evaluating the 256
// possible bytes once turns the per-pixel work into a single table lookup, whatever the image
// size.
ChannelTable channel_table(std::size_t channel, std::span<const PixelStep> steps) {
    ChannelTable table;
    for (int v = 0; v < 256; ++v)
        table[static_cast<std::size_t>(v)] = apply_pixel_steps(static_cast<std::uint8_t>(v), channel, steps);
    return table;
}

// The source is interleaved RGB, so the channel offset plus a stride of 3 walks one channel.
// Calling this for channels 0, 1 and 2 in turn on the same `out` gives the channel-planar layout
// of a tile.
void append_plane(const RgbImage& tile, std::size_t channel, const ChannelTable& table, std::vector<float>& out) {
    const std::size_t n = tile.pixel_count();
    const std::size_t start = out.size();
    // This `resize` can allocate. `prepare_image_batch` reserves all three planes beforehand, so
    // inside that caller it stays within capacity and does not reallocate.
    out.resize(start + n);
    float* dst = out.data() + start;
    const std::uint8_t* src = tile.pixels.data() + channel;
    for (std::size_t i = 0; i < n; ++i) dst[i] = table[src[i * 3]];
}

// Holds an image after resize or tiling but before the pixel steps. `masks` is filled only on the
// tiled paths. An untiled image leaves `grid` default-constructed.
struct Shaped {
    std::vector<RgbImage> tiles;
    std::optional<std::vector<std::vector<std::uint8_t>>> masks;
    std::uint32_t transformed_width = 0, transformed_height = 0;
    TileGrid grid;
};

// An untiled program yields exactly one tile. Its size comes from the `dynamic_resize` variant: a
// pixel-area target, a patch-budget target, or otherwise the fixed target with the fit mode. A
// tiled program delegates to the DynamicHd or the grid tiler.
Result<Shaped> shape_image(const ImagePreprocessor& program, const RgbImage& image) {
    Shaped out;
    if (program.tile_mode == TileMode::None) {
        // This is only an initial value, because `Result` needs one. Each of the three branches
        // below overwrites it.
        Result<RgbImage> resized = std::unexpected(Error(""));
        if (const auto* area = std::get_if<PixelAreaResize>(&program.dynamic_resize)) {
            auto size = CORVANE_TRY(pixel_area_size(*area, image.width, image.height));
            resized = resize_exact(image, size.first, size.second, program.interpolation);
        } else if (const auto* budget = std::get_if<PatchBudgetResize>(&program.dynamic_resize)) {
            auto size = CORVANE_TRY(patch_budget_size(*budget, image.width, image.height));
            resized = resize_exact(image, size.first, size.second, program.interpolation);
        } else {
            resized = resize_with_fit(image, program.interpolation, program.resize_mode, program.target_width,
                                      program.target_height);
        }
        RgbImage fitted = CORVANE_TRY(std::move(resized));
        out.transformed_width = fitted.width;
        out.transformed_height = fitted.height;
        // In the untiled case the transformed size equals the single tile's size.
        out.tiles.push_back(std::move(fitted));
        return out;
    }
    auto tiled = CORVANE_TRY(program.tile_mode == TileMode::DynamicHd ? tile_dynamic_hd_image(program, image)
                                                                      : tile_grid_image(program, image));
    out.tiles = std::move(tiled.tiles);
    out.masks = std::move(tiled.masks);
    out.transformed_width = tiled.transformed_width;
    out.transformed_height = tiled.transformed_height;
    out.grid = tiled.grid;
    return out;
}

}  // namespace

static Result<std::vector<PreparedOutput>> prepare_checked(const ImagePreprocessor& program,
                                                           std::span<const DecodedImage> images);

Result<RgbImage> resize_exact(const RgbImage& image, std::uint32_t width, std::uint32_t height,
                              ImageInterpolation interpolation) {
    return resample_image(image, width, height, interpolation);
}

Result<RgbImage> resize_with_fit(const RgbImage& image, ImageInterpolation interpolation, ResizeMode fit,
                                 std::uint32_t width, std::uint32_t height) {
    // The target is validated first, so each fit mode below works from a size that passes the
    // image-dimension limits.
    CORVANE_TRY(check_image_dimensions(width, height, "resized image"));
    const double w = image.width, h = image.height;
    if (fit == ResizeMode::Crop) {
        // Crop scales by the larger ratio so that the image covers the target. For a 400x200
        // source and a 224x224 target: s = 1.12, the intermediate is 448x224, x = 112, y = 0, and
        // 224x224 is cut from the centre.
        const double s = std::max(width / w, height / h);
        // Taking the maximum with the target means rounding can never leave the intermediate
        // smaller than the target. The unsigned `iw - width` and `ih - height` below therefore
        // never wrap.
        const std::uint64_t iw = std::max<std::uint64_t>(width, to_u32_saturating(std::round(s * w)));
        const std::uint64_t ih = std::max<std::uint64_t>(height, to_u32_saturating(std::round(s * h)));
        CORVANE_TRY(check_image_dimensions(iw, ih, "center-crop intermediate image"));
        auto resized =
            resample_image(image, static_cast<std::uint32_t>(iw), static_cast<std::uint32_t>(ih), interpolation);
        if (!resized) return resized;
        const std::uint32_t x = std::min(resized->width, (static_cast<std::uint32_t>(iw) - width) / 2);
        const std::uint32_t y = std::min(resized->height, (static_cast<std::uint32_t>(ih) - height) / 2);
        return crop_image(*resized, x, y, std::min(resized->width - x, width), std::min(resized->height - y, height));
    }
    if (fit == ResizeMode::Pad) {
        // Pad scales by the smaller ratio so that the image fits inside. For 400x200 into 224x224:
        // s = 0.56, the image is resized to 224x112 and pasted at (0, 56) on a canvas filled with
        // 0.
        const double s = std::min(width / w, height / h);
        // Each side is clamped to between 1 and the target. A round-up then cannot exceed the
        // canvas, which would wrap the centring offset, and an extreme aspect ratio cannot produce
        // a zero side.
        const std::uint64_t iw =
            std::min<std::uint64_t>(width, std::max<std::uint64_t>(1, to_u32_saturating(std::round(s * w))));
        const std::uint64_t ih =
            std::min<std::uint64_t>(height, std::max<std::uint64_t>(1, to_u32_saturating(std::round(s * h))));
        auto resized =
            resample_image(image, static_cast<std::uint32_t>(iw), static_cast<std::uint32_t>(ih), interpolation);
        if (!resized) return resized;
        auto canvas = filled_image(width, height, 0);
        if (!canvas) return canvas;
        paste_image(*canvas, *resized, static_cast<std::uint32_t>((width - iw) / 2),
                    static_cast<std::uint32_t>((height - ih) / 2));
        return canvas;
    }
    // Stretch, and any other mode, scales straight to the target and ignores the aspect ratio.
    return resample_image(image, width, height, interpolation);
}

// Each side is first rounded to the nearest multiple. If the area then falls outside [min_pixels,
// max_pixels], both sides are rescaled by the square-root factor and floored (to shrink) or ceiled
// (to grow) to multiples. Example with 1000x500, m = 28, max 200000: 1008x504 is too large, b ≈
// 1.581, and the result is 616x308.
Result<std::pair<std::uint32_t, std::uint32_t>> pixel_area_size(const PixelAreaResize& p, std::uint32_t width,
                                                                std::uint32_t height) {
    // The ratio of the longer side to the shorter is taken so that portrait and landscape images
    // meet the same 200 limit.
    const double ratio = static_cast<double>(std::max(width, height)) / static_cast<double>(std::min(width, height));
    if (ratio > 200.0) return fail("pixel_area resize requires absolute aspect ratio <= 200, got {}", ratio);
    if (p.size_multiple > kU32Max) return fail("pixel_area size_multiple is too large");
    const std::uint64_t m = p.size_multiple;
    std::uint64_t h = round_to_multiple(height, m);
    std::uint64_t w = round_to_multiple(width, m);
    const double area = static_cast<double>(width) * static_cast<double>(height);
    // Both sides are at most the 32-bit maximum, so their product fits in 64 bits.
    if (w * h > p.max_pixels) {
        const double b = std::sqrt(area / static_cast<double>(p.max_pixels));
        // The `std::max` with 1 keeps each side at least one multiple, even when the scale factor
        // is very large.
        h = std::max<std::uint64_t>(1, to_u32_saturating(std::floor(height / b / static_cast<double>(m)))) * m;
        w = std::max<std::uint64_t>(1, to_u32_saturating(std::floor(width / b / static_cast<double>(m)))) * m;
    } else if (w * h < p.min_pixels) {
        const double b = std::sqrt(static_cast<double>(p.min_pixels) / area);
        h = std::max<std::uint64_t>(1, to_u32_saturating(std::ceil(b * height / static_cast<double>(m)))) * m;
        w = std::max<std::uint64_t>(1, to_u32_saturating(std::ceil(b * width / static_cast<double>(m)))) * m;
    }
    CORVANE_TRY(check_image_dimensions(w, h, "pixel_area resize"));
    return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// The target area is N·P·P pixels, and each side is floored to a multiple of P·K. Example with P =
// 16, K = 2, N = 1024 and a 1000x500 source: npp = 262144, m = 32, s ≈ 0.724, giving h = 11·32 =
// 352 and w = 22·32 = 704, an area of 247808.
Result<std::pair<std::uint32_t, std::uint32_t>> patch_budget_size(const PatchBudgetResize& p, std::uint32_t width,
                                                                  std::uint32_t height) {
    const std::uint64_t P = p.patch_size, N = p.max_patches, K = p.pooling_kernel_size;
    const auto target = checked_mul(N, P).and_then([P](std::uint64_t np) { return checked_mul(np, P); });
    if (!target) return fail("patch-budget target pixel count overflowed");
    const std::uint64_t npp = *target;
    const auto multiple = checked_mul(P, K);
    if (!multiple) return fail("patch-budget size multiple overflowed");
    const std::uint64_t m = *multiple;
    const double s = std::sqrt(static_cast<double>(npp) / (static_cast<double>(width) * static_cast<double>(height)));
    // This applies the same rule as `to_u32_saturating`, but caps at 64 bits. Scaling by s can
    // exceed 32 bits before the side checks below run.
    const auto saturate = [](double v) -> std::uint64_t {
        if (!(v > 0.0)) return 0;
        if (v >= 18446744073709551615.0) return UINT64_MAX;
        return static_cast<std::uint64_t>(v);
    };
    std::uint64_t h = saturating_mul(saturate(std::floor(s * height / static_cast<double>(m))), m);
    std::uint64_t w = saturating_mul(saturate(std::floor(s * width / static_cast<double>(m))), m);
    if (w == 0 && h == 0) {
        return fail("patch-budget resize for {}x{} rounded both dimensions to zero at size multiple {}", width, height,
                    m);
    }
    const auto kk = checked_mul(K, K);
    if (!kk) return fail("patch-budget pooling area overflowed");
    // With K = 0 there is no `max_side`, and the check that follows fails. Otherwise `max_side` is
    // (N / K²)·m.
    const auto max_side = *kk == 0 ? std::nullopt : checked_mul(N / *kk, m);
    if (!max_side) return fail("patch-budget maximum side length overflowed");
    // Only one side rounded to zero, which happens with extreme aspect ratios. That side is set to
    // one multiple, and the other to the integer aspect ratio times m, capped at `max_side`.
    // Example with 10000x20 and the parameters above: h = 32, and w = min(8192, 500·32) = 8192.
    if (h == 0) {
        h = m;
        w = std::min(*max_side, saturating_mul(width / height, m));
    } else if (w == 0) {
        w = m;
        h = std::min(*max_side, saturating_mul(height / width, m));
    }
    // A product that overflows, or any area above N·P·P, is rejected. This also covers the widened
    // side chosen in the one-zero branch.
    const auto area = checked_mul(w, h);
    if (!area || *area > npp) {
        return fail("patch-budget resize {}x{} exceeds max_patches {} at patch_size {}", w, h, N, P);
    }
    if (w > kU32Max) return fail("patch-budget width is too large");
    if (h > kU32Max) return fail("patch-budget height is too large");
    CORVANE_TRY(check_image_dimensions(w, h, "patch-budget resize"));
    return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// The steps are applied in list order. Divide and Multiply use `a[0]` for every channel, while
// Normalize uses the channel's own `a` and `b`. Unknown codes leave the value unchanged. Example:
// 255, then Divide by 255, then Normalize with a = 0.5 and b = 0.5, gives 1.0.
float apply_pixel_steps(std::uint8_t value, std::size_t channel, std::span<const PixelStep> steps) {
    float x = static_cast<float>(value);
    for (const PixelStep& step : steps) {
        switch (step.code) {
            case PixelStep::kDivide: x = x / step.a[0]; break;
            case PixelStep::kMultiply: x = x * step.a[0]; break;
            case PixelStep::kNormalize: x = (x - step.a[channel]) / step.b[channel]; break;
            default: break;
        }
    }
    return x;
}

void append_channel_plane(const RgbImage& tile, std::size_t channel, std::span<const PixelStep> steps,
                          std::vector<float>& out) {
    // A fresh 256-entry table is built on every call. `prepare_image_batch` instead builds its
    // three tables once for the whole batch.
    append_plane(tile, channel, channel_table(channel, steps), out);
}

Result<PreparedBatch> prepare_image_batch(const ImagePreprocessor& program, std::span<const DecodedImage> images,
                                          std::span<const PixelStep> steps) {
    PreparedBatch batch;
    try {
        // A failed `reserve` surfaces as `bad_alloc`, which is returned as an error rather than
        // thrown.
        batch.reserve(images.size());
    } catch (const std::bad_alloc&) {
        return allocation_failure("failed to allocate prepared image batch");
    }
    // Every image of the batch uses the same steps, so the three channel tables are built once
    // here rather than per image or per tile.
    const std::array<ChannelTable, 3> tables{channel_table(0, steps), channel_table(1, steps), channel_table(2, steps)};
    std::uint64_t batch_total = 0;
    for (std::size_t index = 0; index < images.size(); ++index) {
        const DecodedImage& image = images[index];
        // The sides are widened to 64 bits so that `w * h * 3` cannot overflow in the checks
        // below.
        const std::uint64_t w = image.width, h = image.height;
        if (w == 0 || h == 0) {
            return fail(
                "source image {} has degenerate dimensions {}x{}; provide an image with nonzero width and "
                "height",
                index, w, h);
        }
        // The source pixel cap is applied before any resize or tiling, so the resampler never
        // receives a larger source.
        if (w * h > kMaxImagePixels) {
            return fail(
                "source image {} dimensions {}x{} contain {} pixels, exceeding the safety limit of {}; resize "
                "the image before preprocessing",
                index, w, h, w * h, kMaxImagePixels);
        }
        if (image.pixels.size() != w * h * 3) {
            return fail("source image {} holds {} bytes of pixels, expected {} for {}x{} RGB", index,
                        image.pixels.size(), w * h * 3, w, h);
        }
        auto shaped = CORVANE_TRY(shape_image(program, image));

        if (shaped.tiles.size() > kMaxTilesPerImage) {
            return fail("image {} produced {} tiles, exceeding the supported limit of {}; reduce max_tiles", index,
                        shaped.tiles.size(), kMaxTilesPerImage);
        }
        // The budget check runs before any float buffer is allocated. Each tile costs 3·w·h
        // floats, and every single tile as well as the running batch total is compared with
        // `kMaxImageElements`. Failures from `budget::mul` and `budget::add` propagate.
        std::uint64_t image_total = 0;
        for (const RgbImage& tile : shaped.tiles) {
            const std::uint64_t e = CORVANE_TRY(
                budget::mul(std::uint64_t{tile.width} * 3, std::uint64_t{tile.height}, "normalized image tile"));
            if (e > kMaxImageElements) {
                return fail("{} requires {} elements, exceeding the safety limit of {}; reduce image dimensions",
                            "normalized image tile", e, kMaxImageElements);
            }
            image_total = CORVANE_TRY(budget::add(image_total, e, "prepared image"));
        }
        batch_total = CORVANE_TRY(budget::add(batch_total, image_total, "prepared image batch"));
        // The total accumulates across images. A later image can therefore fail the batch after
        // earlier ones have already been shaped and prepared.
        if (batch_total > kMaxImageElements) {
            return fail(
                "prepared image batch requires {} fp32 elements, exceeding the safety limit of {}; reduce "
                "image dimensions, tile count, or batch size",
                batch_total, kMaxImageElements);
        }
        // This check comes before `front()` is read below.
        if (shaped.tiles.empty()) return fail("image preprocessing produced no tiles");

        PreparedImage prepared;
        try {
            prepared.tiles.reserve(shaped.tiles.size());
        } catch (const std::bad_alloc&) {
            return allocation_failure("failed to allocate normalized image tiles");
        }
        for (const RgbImage& tile : shaped.tiles) {
            std::vector<float> planes;
            try {
                // One reservation covers all three planes, so the three `append_plane` calls grow
                // the vector within its capacity.
                planes.reserve(tile.pixel_count() * 3);
            } catch (const std::bad_alloc&) {
                return allocation_failure("failed to allocate normalized image tile");
            }
            for (std::size_t c = 0; c < 3; ++c) append_plane(tile, c, tables[c], planes);
            prepared.tiles.push_back(std::move(planes));
        }
        prepared.masks = std::move(shaped.masks);
        prepared.source_width = image.width;
        prepared.source_height = image.height;
        prepared.transformed_width = shaped.transformed_width;
        prepared.transformed_height = shaped.transformed_height;
        prepared.grid_columns = shaped.grid.columns;
        prepared.grid_rows = shaped.grid.rows;
        prepared.first_tile_width = shaped.tiles.front().width;
        prepared.first_tile_height = shaped.tiles.front().height;
        batch.push_back(std::move(prepared));
    }
    return batch;
}

Result<std::vector<PreparedOutput>> prepare_image_outputs(const ImagePreprocessor& program,
                                                          std::span<const DecodedImage> images) {
    // Every buffer whose size depends on the images is reserved under a check with its own message;
    // this catches what is left (small bookkeeping lists) so that no allocation failure escapes.
    try {
        return prepare_checked(program, images);
    } catch (const std::bad_alloc&) {
        return allocation_failure("failed to allocate prepared image batch");
    }
}

// Without `branch_steps`, one batch is prepared with the program-wide steps and shared by every
// output. With `branch_steps`, each output's source name selects a step list. Equal lists reuse an
// already prepared batch: if outputs 0 and 2 have equal steps, two batches are prepared and
// outputs 0 and 2 share one of them.
static Result<std::vector<PreparedOutput>> prepare_checked(const ImagePreprocessor& program,
                                                           std::span<const DecodedImage> images) {
    if (images.empty()) return fail("at least one image is required");
    if (images.size() > kMaxImagesPerRun) {
        return fail(
            "image batch contains {} images, exceeding the supported limit of {}; split the request into "
            "smaller batches",
            images.size(), kMaxImagesPerRun);
    }
    std::vector<PreparedOutput> runs;
    if (!program.branch_steps) {
        auto batch = CORVANE_TRY(prepare_image_batch(program, images, program.pixel_steps));
        auto shared = std::make_shared<const PreparedBatch>(std::move(batch));
        for (std::size_t i = 0; i < program.outputs.size(); ++i) runs.push_back({i, shared});
        return runs;
    }
    if (program.outputs.empty()) return fail("preprocessing.image.outputs must contain at least one output");
    // Outputs whose branches have the same steps get the same images; prepare each distinct list once.
    std::vector<std::pair<const PixelSteps*, std::shared_ptr<const PreparedBatch>>> done;
    for (std::size_t i = 0; i < program.outputs.size(); ++i) {
        const ImageOutputSpec& spec = program.outputs[i];
        if (!spec.source) return fail("explicitly named image output lost its source during program compilation");
        const auto it = program.branch_steps->find(*spec.source);
        if (it == program.branch_steps->end()) {
            return fail("image output '{}' selects unknown compiled source '{}'", spec.name, *spec.source);
        }
        std::shared_ptr<const PreparedBatch> shared;
        // The comparison is by value. The pointers stored in `done` refer into
        // `program.branch_steps`, which is not modified while this function runs.
        for (const auto& [steps, batch] : done) {
            if (*steps == it->second) shared = batch;
        }
        if (!shared) {
            auto batch = CORVANE_TRY(prepare_image_batch(program, images, it->second));
            shared = std::make_shared<const PreparedBatch>(std::move(batch));
            done.emplace_back(&it->second, shared);
        }
        // Entries are added in output order, so `runs[i].output == i` holds in both modes.
        runs.push_back({i, shared});
    }
    return runs;
}

}  // namespace corvane::media
