// Binding checks, patch packing, the element pre-flight and the per-image summaries of a program run.
#include "media/outputs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/checked.hpp"
#include "base/try.hpp"
#include "media/budget.hpp"

namespace corvane::media {
namespace {

// Upper bound for any unsigned count that is later cast to a signed 64-bit coordinate or grid
// size; values above it would not fit in std::int64_t.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Puts the caller's message as context under one fixed conversion error, so every coordinate and
// grid range failure reports the same top-level error.
Error range_error(std::string message) {
    return Error("out of range integral type conversion attempted").context(std::move(message));
}

// Rejects an empty binding list, empty names and duplicate names. It also requires pixel bindings
// to use a floating dtype and any declared pad value to be finite. Content roles are not checked
// here; preflight decides whether each role is supported.
Result<void> check_bindings(std::span<const ImageOutputSpec> outputs) {
    if (outputs.empty()) return fail("preprocessing.image.outputs must contain at least one output binding");
    // The set holds views into the bindings' own name strings, which stay alive for the whole loop
    // because the span is not modified.
    std::set<std::string_view> seen;
    for (const ImageOutputSpec& b : outputs) {
        if (b.name.empty()) return fail("image output binding name must not be empty");
        if (!seen.insert(b.name).second) return fail("image output binding name '{}' is duplicated", b.name);
        // Only pixel bindings are limited to float types. For example, a pixel binding declared
        // Int64 fails with the text "Int64" from to_string.
        if (b.content == "pixels" && b.dtype != ImageOutputDtype::Fp32 && b.dtype != ImageOutputDtype::Fp16 &&
            b.dtype != ImageOutputDtype::Bf16) {
            return fail("pixel output '{}' must declare fp32, fp16, or bf16, not {}", b.name, to_string(b.dtype));
        }
        if (b.pad_value && !std::isfinite(*b.pad_value))
            return fail("image output '{}' declares a non-finite pad value", b.name);
    }
    return {};
}

// The tile is planar RGB: three consecutive planes of w*h floats. Each call appends one p-by-p
// patch at patch row pr and column pc, repeated temporal_patch_size times. That is 3*t*p*p values,
// matching the feature size computed in pack_batch. ChannelsLast interleaves R,G,B per pixel. The
// other order writes all R rows first, then G, then B.
void append_patch(const std::vector<float>& tile, std::uint64_t w, std::uint64_t h, std::uint64_t pr, std::uint64_t pc,
                  const PatchifySettings& s, std::vector<float>& out) {
    const std::uint64_t p = s.patch_size;
    const std::uint64_t plane = w * h;
    if (s.channel_order == PatchChannelOrder::ChannelsLast) {
        // The temporal index is not used to address the tile, so every temporal slot repeats the
        // same spatial pixels.
        for (std::uint64_t t = 0; t < s.temporal_patch_size; ++t) {
            for (std::uint64_t y = pr * p; y < pr * p + p; ++y) {
                for (std::uint64_t x = pc * p; x < pc * p + p; ++x) {
                    const std::uint64_t i = y * w + x;
                    out.push_back(tile[i]);
                    out.push_back(tile[plane + i]);
                    out.push_back(tile[2 * plane + i]);
                }
            }
        }
        return;
    }
    // Channel-first order with p=2, t=1 gives R row0 (2 values), R row1, G row0, G row1, B row0, B
    // row1.
    for (std::uint64_t c = 0; c < 3; ++c) {
        for (std::uint64_t t = 0; t < s.temporal_patch_size; ++t) {
            for (std::uint64_t y = pr * p; y < pr * p + p; ++y) {
                // The offset is channel plane, then row y, then the patch's first column. The p
                // values along x are contiguous within the row, so one insert copies them.
                const float* row = tile.data() + c * plane + y * w + pc * p;
                out.insert(out.end(), row, row + p);
            }
        }
    }
}

// Every tile is assumed to share the first tile's size; the loop checks each tile's length against
// 3*w*h. Patches are emitted in merge blocks of m-by-m patches. Blocks go in row-major order, and
// patches inside a block are also row-major. For example, with gw=4, gh=2, m=2, block (0,0) yields
// (0,0),(0,1),(1,0),(1,1), then block (0,1) yields (0,2),(0,3),(1,2),(1,3).
Result<PackedImage> pack_image(const PreparedImage& image, const PatchifySettings& s, std::uint64_t feature) {
    const std::uint64_t w = image.first_tile_width;
    const std::uint64_t h = image.first_tile_height;
    const std::uint64_t p = s.patch_size;
    const std::uint64_t m = s.merge_size;
    // p is nonzero here because pack_batch rejects a zero patch_size before calling this.
    if (w % p != 0 || h % p != 0)
        return fail("image dimensions {}x{} are not divisible by declared patch_size {}", w, h, p);
    const std::uint64_t gw = w / p;
    const std::uint64_t gh = h / p;
    // The zero test comes first so the modulo never divides by zero.
    if (m == 0 || gw % m != 0 || gh % m != 0)
        return fail("image patch grid {}x{} is not divisible by merge_size {}", gw, gh, m);
    PackedImage packed;
    packed.tile_count = image.tiles.size();
    // Patch count is gh*gw per tile times the tile count, with each multiply checked for overflow.
    const auto patch_count =
        checked_mul(gh, gw).and_then([&](std::uint64_t per_tile) { return checked_mul(per_tile, packed.tile_count); });
    if (!patch_count) return fail("image patch count is too large");
    packed.patch_count = *patch_count;
    CORVANE_TRY(budget::within(packed.patch_count, "image patch count"));
    CORVANE_TRY(budget::within(feature, "image patch feature dimension"));
    // Pixels hold feature values per patch and coordinates hold two values per patch. Both are
    // reserved up front so the push_backs below stay within the budgeted size.
    auto pixel_count = CORVANE_TRY(budget::count({packed.patch_count, feature}, "packed image pixel output"));
    auto coord_count = CORVANE_TRY(budget::count({packed.patch_count, 2}, "packed image coordinates"));
    // Expected length of one planar RGB tile, 3*w*h.
    auto tile_len = CORVANE_TRY(budget::count({3, w, h}, "normalized image tile"));
    CORVANE_TRY(budget::reserve(packed.pixels, pixel_count, "packed image pixels"));
    CORVANE_TRY(budget::reserve(packed.coordinates, coord_count, "packed image coordinates"));

    for (std::uint64_t k = 0; k < packed.tile_count; ++k) {
        const std::vector<float>& tile = image.tiles[k];
        if (tile.size() != tile_len)
            return fail("normalized image tile has {} values, expected {} for RGB {}x{}", tile.size(), tile_len, w, h);
        for (std::uint64_t br = 0; br < gh / m; ++br) {
            for (std::uint64_t bc = 0; bc < gw / m; ++bc) {
                for (std::uint64_t mr = 0; mr < m; ++mr) {
                    for (std::uint64_t mc = 0; mc < m; ++mc) {
                        // pr and pc are the patch's position in the tile's full patch grid,
                        // recovered from the block index and the offset inside the block.
                        const std::uint64_t pr = br * m + mr;
                        const std::uint64_t pc = bc * m + mc;
                        append_patch(tile, w, h, pr, pc, s, packed.pixels);
                        // Rows count down the tiles: tile k's patch rows follow those of tiles 0 to k-1.
                        const auto row = checked_mul(k, gh).and_then(
                            [pr](std::uint64_t tile_rows) { return checked_add(tile_rows, pr); });
                        if (!row) return fail("image patch row coordinate overflowed");
                        // Both coordinates are range-checked before the signed casts below.
                        if (*row > kI64Max)
                            return std::unexpected(range_error("image patch row coordinate is too large"));
                        if (pc > kI64Max)
                            return std::unexpected(range_error("image patch column coordinate is too large"));
                        const auto r = static_cast<std::int64_t>(*row);
                        const auto c = static_cast<std::int64_t>(pc);
                        // Yx stores row then column; any other order stores column then row.
                        if (s.coordinate_order == PatchCoordinateOrder::Yx) {
                            packed.coordinates.push_back(r);
                            packed.coordinates.push_back(c);
                        } else {
                            packed.coordinates.push_back(c);
                            packed.coordinates.push_back(r);
                        }
                    }
                }
            }
        }
    }
    // The stored grid is one tile's patch grid, not multiplied by the tile count.
    if (gh > kI64Max) return std::unexpected(range_error("image grid height is too large"));
    if (gw > kI64Max) return std::unexpected(range_error("image grid width is too large"));
    packed.grid_height = gh;
    packed.grid_width = gw;
    return packed;
}

// The element count of one binding's output, or nullopt when the binding is skipped.
Result<std::optional<std::uint64_t>> preflight(const ImageOutputSpec& b, const PreparedBatch& batch,
                                               const RunQuantities& q, bool patchify) {
    using Out = std::optional<std::uint64_t>;
    // Turns a counted size into a present optional, passing any budget error through unchanged.
    auto labelled = [](Result<std::uint64_t> r) -> Result<Out> { return Out(CORVANE_TRY(std::move(r))); };
    const std::string& n = b.name;
    if (b.content == "pixels") {
        // When padding, every image contributes padded_patch_count rows of feature values,
        // whatever its own patch count.
        if (q.pads)
            return labelled(
                budget::count({q.images, q.padded_patch_count, q.feature}, fmt::format("padded pixel output '{}'", n)));
        if (patchify)
            return labelled(
                budget::count({q.feature, q.total_patches}, fmt::format("concatenated pixel output '{}'", n)));
        // An empty batch has no first image to size from, so the count is zero.
        if (batch.empty()) return Out(0);
        // The first image's first tile size is used for every tile. The factor order does not
        // change the product.
        return labelled(budget::count({batch.front().first_tile_width, 3, q.tiles, batch.front().first_tile_height},
                                      fmt::format("rank-4 pixel output '{}'", n)));
    }
    if (b.content == "patch_coordinates" || b.content == "grid_dimensions") {
        // Coordinate and grid roles exist only with patchify. An optional binding is skipped
        // (nullopt), and build_checked then builds no tensor for it.
        if (!patchify) {
            if (b.optional) return Out();
            return fail("required image output '{}' with content {} requires a patchify transform", n, b.content);
        }
        // Three values per image.
        if (b.content == "grid_dimensions")
            return labelled(budget::count({3, q.images}, fmt::format("grid output '{}'", n)));
        if (q.pads)
            return labelled(
                budget::count({2, q.images, q.padded_patch_count}, fmt::format("padded coordinate output '{}'", n)));
        return labelled(budget::count({2, q.total_patches}, fmt::format("coordinate output '{}'", n)));
    }
    if (b.content == "validity_mask") {
        // If any image carries masks, every image must. The count is then the summed mask sizes
        // rather than a computed shape.
        const bool some =
            std::any_of(batch.begin(), batch.end(), [](const PreparedImage& i) { return i.masks.has_value(); });
        if (some) {
            std::uint64_t sum = 0;
            for (const PreparedImage& image : batch) {
                if (!image.masks) return fail("image output '{}' requires validity masks for every image", n);
                for (const auto& mask : *image.masks) {
                    sum = CORVANE_TRY(budget::add(sum, mask.size(), "validity mask"));
                }
            }
            return Out(sum);
        }
        if (q.pads)
            return labelled(
                budget::count({q.images, q.padded_patch_count}, fmt::format("padded validity mask '{}'", n)));
        // Without masks or padding there is one validity entry per patch, or one per tile when not
        // patchifying.
        if (patchify) return Out(q.total_patches);
        return Out(q.tiles);
    }
    if (b.content == "original_size")
        return labelled(budget::count({2, q.images}, fmt::format("original-size output '{}'", n)));
    if (b.content == "transformed_size")
        return labelled(budget::count({2, q.images}, fmt::format("transformed-size output '{}'", n)));
    // An unknown role is skipped when optional and an error when required, so build_output never
    // sees an unknown role.
    if (b.optional) return Out();
    return fail("required image output '{}' uses unsupported content role '{}'", n, b.content);
}

// Patchifies every image and settles the run's patch quantities: the total, the largest image, and
// the padded row length when the program pads to a fixed target.
Result<std::vector<PackedImage>> pack_batch(const PreparedBatch& batch, const ImagePreprocessor& program,
                                            RunQuantities& q) {
    std::vector<PackedImage> packed;
    // Dereferencing is valid only because build_checked calls this function only when patchify is
    // present.
    const PatchifySettings& s = *program.patchify;
    // Checked here because pack_image divides by patch_size.
    if (s.patch_size == 0) return fail("image patchify patch_size must be greater than zero");
    // feature = 3*p*t*p. For example, p=14 and t=2 give 1176 values per patch.
    q.feature = CORVANE_TRY(
        budget::count({3, s.patch_size, s.temporal_patch_size, s.patch_size}, "image patch feature dimension"));
    // One packed entry per image, in batch order; add_summaries relies on that indexing.
    CORVANE_TRY(budget::reserve(packed, q.images, "packed image batch"));
    for (const PreparedImage& image : batch) {
        auto one = CORVANE_TRY(pack_image(image, s, q.feature));
        packed.push_back(std::move(one));
    }
    std::uint64_t largest = 0;
    for (const PackedImage& p : packed) {
        if (!add_to(q.total_patches, p.patch_count)) return fail("total image patch count overflowed");
        largest = std::max(largest, p.patch_count);
    }
    // These counts only test the budget; no storage is reserved.
    CORVANE_TRY(budget::count({q.total_patches, q.feature}, "packed image pixel storage"));
    CORVANE_TRY(budget::count({q.total_patches, 2}, "packed image coordinate storage"));
    // Without a pad target, padded_patch_count still records the largest image, but pads stays
    // false.
    q.padded_patch_count = largest;
    if (program.pad) {
        // The target must cover every image. For example, largest=256 with target_length=200
        // fails.
        if (program.pad->target_length < largest) {
            return fail("image pad target_length {} is smaller than the produced patch count {}",
                        program.pad->target_length, largest);
        }
        q.padded_patch_count = program.pad->target_length;
        q.pads = true;
    }
    CORVANE_TRY(budget::within(q.total_patches, "total image patch count"));
    return packed;
}

// The tensor of one binding; preflight has accepted its content role.
Result<ImageOutputTensor> build_output(const PreparedBatch& batch, std::span<const PackedImage> packed,
                                       const RunQuantities& q, const ImagePreprocessor& program, bool patchify,
                                       const ImageOutputSpec& b) {
    // Dispatches on the role that preflight accepted. Roles skipped by preflight never reach here.
    if (b.content == "pixels") return build_pixel_output(batch, packed, q, program, b);
    if (b.content == "patch_coordinates") return build_coordinate_output(packed, q, b);
    if (b.content == "grid_dimensions") return build_grid_output(packed, b);
    if (b.content == "validity_mask") return build_validity_mask_output(batch, packed, q, patchify, b);
    if (b.content == "original_size") return build_original_size_output(batch, b);
    if (b.content == "transformed_size") return build_transformed_size_output(batch, b);
    return fail("unreachable");
}

// One summary per image for placeholder expansion: how many tokens the image expands to and where
// its rows start in the packed tensors (tensor_offset, tensor_rows).
Result<void> add_summaries(const PreparedBatch& batch, std::span<const PackedImage> packed, const RunQuantities& q,
                           bool patchify, ImageOutputBundle& bundle) {
    // offset accumulates each image's tensor_rows. With pads and padded_patch_count=100, three
    // images get offsets 0, 100 and 200. Unpadded images with 64 and 36 patches get offsets 0 and
    // 64. Without patchify, tiles are the rows.
    CORVANE_TRY(budget::reserve(bundle.summaries, q.images, "image expansion summaries"));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const PreparedImage& image = batch[i];
        ImageExpansionSummary s;
        s.image_index = i;
        s.source_width = image.source_width;
        s.source_height = image.source_height;
        s.grid_columns = image.grid_columns;
        s.grid_rows = image.grid_rows;
        s.tile_count = image.tiles.size();
        if (patchify) {
            // packed has one entry per batch image in the same order, so index i matches.
            s.expansion_count = packed[i].patch_count;
            s.tensor_rows = q.pads ? q.padded_patch_count : packed[i].patch_count;
        } else {
            s.expansion_count = s.tile_count;
            s.tensor_rows = s.tile_count;
        }
        s.tensor_offset = offset;
        if (!add_to(offset, s.tensor_rows)) return fail("image expansion tensor offset overflowed");
        bundle.summaries.push_back(s);
    }
    return {};
}

Result<ImageOutputBundle> build_checked(const PreparedBatch& batch, const ImagePreprocessor& program,
                                        std::span<const ImageOutputSpec> outputs, ThumbnailOrder thumbnail_order) {
    // The order matters. Bindings and batch size are checked first, then tiles are counted, then
    // patch quantities are settled in q. Every binding is preflighted before any output tensor is
    // allocated, so the whole-bundle limit is enforced up front.
    CORVANE_TRY(check_bindings(outputs));
    if (batch.size() > kMaxImagesPerRun) {
        return fail(
            "image batch contains {} images, exceeding the supported limit of {}; split the request into "
            "smaller batches",
            batch.size(), kMaxImagesPerRun);
    }
    ImageOutputBundle bundle;
    bundle.thumbnail_order = thumbnail_order;
    RunQuantities q;
    q.images = batch.size();
    for (const PreparedImage& image : batch) {
        if (!add_to(q.tiles, image.tiles.size())) return fail("image tile count is too large");
    }
    CORVANE_TRY(budget::within(q.tiles, "image tile count"));
    CORVANE_TRY(budget::reserve(bundle.tile_counts, q.images, "image tile counts"));
    CORVANE_TRY(budget::reserve(bundle.image_grids, q.images, "image tile grids"));
    for (const PreparedImage& image : batch) {
        bundle.tile_counts.push_back(image.tiles.size());
        bundle.image_grids.emplace_back(image.grid_columns, image.grid_rows);
    }
    bundle.total_tiles = q.tiles;

    std::vector<PackedImage> packed;
    const bool patchify = program.patchify.has_value();
    // pack_batch fills q's patch fields, which preflight and the builders read; without patchify
    // they keep whatever RunQuantities starts with.
    if (patchify) packed = CORVANE_TRY(pack_batch(batch, program, q));

    std::vector<std::optional<std::uint64_t>> counts;
    std::uint64_t sum = 0;
    for (const ImageOutputSpec& b : outputs) {
        auto c = CORVANE_TRY(preflight(b, batch, q, patchify));
        // Skipped bindings add nothing. Duplicate pixel bindings each add their full size.
        if (c) sum = CORVANE_TRY(budget::add(sum, *c, "total image output"));
        counts.push_back(c);
    }
    if (sum > kMaxImageElements) {
        return fail(
            "image output bundle requires {} elements across declared tensors, exceeding the safety limit of "
            "{}; reduce image dimensions, tile count, patch count, batch size, or duplicate pixel outputs",
            sum, kMaxImageElements);
    }

    CORVANE_TRY(budget::reserve(bundle.tensors, outputs.size(), "image output tensor list"));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Skipped bindings produce no tensor, so bundle.tensors can be shorter than outputs.
        if (!counts[i]) continue;
        bundle.tensors.push_back(CORVANE_TRY(build_output(batch, packed, q, program, patchify, outputs[i])));
    }

    CORVANE_TRY(add_summaries(batch, packed, q, patchify, bundle));
    return bundle;
}

// Compares ordering and geometry only; the tensors themselves are not compared.
bool same_layout(const ImageOutputBundle& a, const ImageOutputBundle& b) {
    return a.summaries == b.summaries && a.tile_counts == b.tile_counts && a.image_grids == b.image_grids &&
           a.total_tiles == b.total_tiles && a.thumbnail_order == b.thumbnail_order;
}

}  // namespace

std::string_view to_string(ImageOutputDtype dtype) {
    switch (dtype) {
        case ImageOutputDtype::Fp32: return "Fp32";
        case ImageOutputDtype::Fp16: return "Fp16";
        case ImageOutputDtype::Bf16: return "Bf16";
        case ImageOutputDtype::Int64: return "Int64";
        case ImageOutputDtype::Int32: return "Int32";
        case ImageOutputDtype::Int8: return "Int8";
        case ImageOutputDtype::Uint8: return "Uint8";
        case ImageOutputDtype::Bool: return "Bool";
    }
    // Reached only for a value outside the listed enumerators.
    return "Unknown";
}

// Size of whichever vector alternative data currently holds.
std::size_t ImageOutputTensor::element_count() const {
    return std::visit([](const auto& v) { return v.size(); }, data);
}

// Linear search returning the first match, or nullptr when no tensor has that name.
const ImageOutputTensor* ImageOutputBundle::tensor(std::string_view name) const {
    for (const ImageOutputTensor& t : tensors) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

Result<ImageOutputBundle> build_image_outputs(const PreparedBatch& batch, const ImagePreprocessor& program,
                                              std::span<const ImageOutputSpec> outputs,
                                              ThumbnailOrder thumbnail_order) {
    // Every input-sized reservation has its own message; this catches the small bookkeeping lists.
    try {
        // A std::bad_alloc thrown anywhere inside the build becomes an error result instead of
        // propagating.
        return build_checked(batch, program, outputs, thumbnail_order);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate image output bundle"));
    }
}

// Without branch steps, one prepared batch feeds all bindings. With branch steps, each prepared
// run pairs one binding index with its own image batch. It is built as a one-binding bundle, and
// the tensors are merged into the first run's bundle.
Result<ImageOutputBundle> run_image_program(const ImagePreprocessor& program, std::span<const DecodedImage> images) {
    if (!program.branch_steps) {
        if (images.empty()) return fail("at least one image is required");
        if (images.size() > kMaxImagesPerRun) {
            return fail(
                "image batch contains {} images, exceeding the supported limit of {}; split the request into "
                "smaller batches",
                images.size(), kMaxImagesPerRun);
        }
        auto batch = CORVANE_TRY(prepare_image_batch(program, images, program.pixel_steps));
        return build_image_outputs(batch, program, program.outputs, program.thumbnail_order);
    }
    auto runs = CORVANE_TRY(prepare_image_outputs(program, images));
    std::optional<ImageOutputBundle> result;
    std::uint64_t total = 0;
    for (const PreparedOutput& run : runs) {
        const ImageOutputSpec& spec = program.outputs[run.output];
        // Each run is budgeted alone by build_image_outputs, so the cross-run element total is
        // kept below.
        auto bundle = build_image_outputs(*run.images, program, std::span(&spec, 1), program.thumbnail_order);
        // Returns the failed result as is.
        if (!bundle) return bundle;
        for (const ImageOutputTensor& t : bundle->tensors) {
            total = CORVANE_TRY(budget::add(total, t.element_count(), "total image output"));
        }
        if (total > kMaxImageElements) {
            return fail(
                "image output bundle requires {} elements across declared tensors, exceeding the safety limit "
                "of {}; reduce image dimensions, tile count, patch count, batch size, or duplicate pixel outputs",
                total, kMaxImageElements);
        }
        // The first bundle supplies the summaries and bookkeeping; later runs must match it and
        // contribute only their tensors.
        if (!result) {
            result = std::move(*bundle);
            continue;
        }
        if (!same_layout(*result, *bundle))
            return fail("image output '{}' selects a branch with incompatible image ordering or geometry", spec.name);
        for (ImageOutputTensor& t : bundle->tensors) result->tensors.push_back(std::move(t));
    }
    // Reached when prepare_image_outputs returned no runs.
    if (!result) return fail("preprocessing.image.outputs must contain at least one output");
    return std::move(*result);
}

}  // namespace corvane::media
