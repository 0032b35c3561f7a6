/*
 * Splits an image into tiles under two schemes. In the grid scheme, select_tile_grid picks a grid,
 * tile_grid_image resizes the whole image onto a columns·tile by rows·tile canvas with
 * resize_with_fit, then cuts it row by row. In the dynamic-HD scheme, select_dynamic_hd_grid
 * derives the grid from the image size, and tile_dynamic_hd_image pastes an aspect-preserving
 * resize into the top-left of a padded canvas and builds a 0/1 validity mask for each tile. Both
 * check the tile count before reserving, and both place an optional thumbnail before or after the
 * grid tiles.
 */
#include "media/tiling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <tuple>

#include "base/try.hpp"
#include "media/prepare.hpp"

namespace corvane::media {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The tile at column i, row j of a canvas.
Result<RgbImage> cut_tile(const RgbImage& canvas, std::uint32_t tile, std::uint32_t i, std::uint32_t j) {
    // The origin is clamped to the canvas and the size to what remains of it, so a cell reaching
    // past the right or bottom edge yields a smaller crop rectangle.
    const std::uint64_t x = std::min<std::uint64_t>(canvas.width, std::uint64_t{i} * tile);
    const std::uint64_t y = std::min<std::uint64_t>(canvas.height, std::uint64_t{j} * tile);
    const std::uint64_t w = std::min<std::uint64_t>(canvas.width - x, tile);
    const std::uint64_t h = std::min<std::uint64_t>(canvas.height - y, tile);
    return crop_image(canvas, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                      static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

// Tile count with the thumbnail, checked against the per-image limit.
Result<std::size_t> tile_count(const TileGrid& grid, bool thumbnail) {
    // Two 32-bit factors cannot overflow 64 bits. The grid alone must fit 32 bits before the
    // thumbnail is added, so a 4×3 grid with a thumbnail counts 13 tiles.
    const std::uint64_t cells = std::uint64_t{grid.columns} * grid.rows;
    if (cells > kU32Max) return fail("image tile grid is too large");
    const std::uint64_t count = cells + (thumbnail ? 1 : 0);
    if (count > kMaxTilesPerImage) {
        return fail(
            "image tiling produces {} tiles, exceeding the supported limit of {}; reduce max_tiles or the "
            "configured grid",
            count, kMaxTilesPerImage);
    }
    return static_cast<std::size_t>(count);
}

}  // namespace

// For every mode except FixedGrid, each candidate grid within max_tiles is scored by the image
// area it would keep once scaled to fit its canvas. More kept area wins, then less wasted canvas,
// and on a full tie the earlier grid stays.
Result<TileGrid> select_tile_grid(const CompiledImageProgram& program, std::uint32_t width, std::uint32_t height) {
    if (program.tile_grids.empty()) return fail("no image tiling aspect ratio fits max_tiles");
    // FixedGrid takes the first grid as it is, with no scoring and no max_tiles check.
    if (program.tile_mode == TileMode::FixedGrid) return program.tile_grids.front();
    const std::uint64_t t = program.tile_size;
    const std::uint64_t source = std::uint64_t{width} * height;
    std::optional<TileGrid> best;
    std::uint64_t best_effective = 0, best_wasted = 0;
    for (const TileGrid& g : program.tile_grids) {
        const std::uint64_t cells = std::uint64_t{g.columns} * g.rows;
        const std::uint64_t cw = g.columns * t, ch = g.rows * t;
        if (cells > kU32Max || cells > program.max_tiles || cw > kU32Max || ch > kU32Max) continue;
        // For example, an 800×600 image with tile 336: a 2×2 grid (672×672) gives s = 0.84,
        // keeping 672·504 = 338688 pixels. A 3×2 grid (1008×672) gives s = 1.12 and 896·672 =
        // 602112 pixels, capped at the source's 480000. So 3×2 wins, because upscaling past the
        // source area earns nothing.
        const double s = std::min(static_cast<double>(cw) / width, static_cast<double>(ch) / height);
        const auto fw = static_cast<std::uint64_t>(std::floor(width * s));
        const auto fh = static_cast<std::uint64_t>(std::floor(height * s));
        const std::uint64_t effective = std::min(source, fw * fh);
        const std::uint64_t area = cw * ch;
        const std::uint64_t wasted = area > effective ? area - effective : 0;
        // The strict comparisons keep the first grid on a full tie.
        if (!best || effective > best_effective || (effective == best_effective && wasted < best_wasted)) {
            best = g;
            best_effective = effective;
            best_wasted = wasted;
        }
    }
    if (!best) return fail("no image tiling aspect ratio fits max_tiles");
    return *best;
}

Result<TileGrid> select_dynamic_hd_grid(const CompiledImageProgram& program, std::uint32_t width,
                                        std::uint32_t height) {
    const std::uint64_t t = program.tile_size;
    // Ceiling division gives enough tiles to cover the image at native scale. For example,
    // 1000×500 with tile 448 gives 3×2, which is used unchanged when 6 ≤ max_tiles.
    const std::uint64_t columns = (width + t - 1) / t;
    const std::uint64_t rows = (height + t - 1) / t;
    std::uint64_t ci = columns, cj = rows;
    if (columns * rows > program.max_tiles) {
        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> candidates;  // (i*j, i, j)
        // Otherwise every (i, j) with i·j ≤ max_tiles becomes a candidate. Sorting by (product, i,
        // j) means ties on aspect difference are met in growing tile count.
        for (std::uint64_t i = 1; i <= program.max_tiles; ++i) {
            for (std::uint64_t j = 1; j <= program.max_tiles / i; ++j) candidates.emplace_back(i * j, i, j);
        }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        if (candidates.empty()) return fail("dynamic_hd could not resolve a tile grid");
        const double ratio = static_cast<double>(width) / static_cast<double>(height);
        const std::uint64_t area = std::uint64_t{width} * height;
        auto [n0, i0, j0] = candidates.front();
        ci = i0;
        cj = j0;
        double best = std::abs(ratio - static_cast<double>(i0) / static_cast<double>(j0));
        for (std::size_t k = 1; k < candidates.size(); ++k) {
            const auto [n, i, j] = candidates[k];
            const double diff = std::abs(ratio - static_cast<double>(i) / static_cast<double>(j));
            // On an equal aspect difference, the later and larger grid replaces the current one
            // only if the image area exceeds half that grid's canvas area. The 128-bit product
            // avoids overflow. For example, 2000×1000 with tile 448 and max_tiles 8: 2×1 gives a
            // difference of 0, then 4×2 ties at 0, and 2000000 > 448²·8/2 = 802816, so 4×2 is
            // chosen.
            if (diff < best || (diff == best && area > (static_cast<unsigned __int128>(t) * t * i * j) / 2)) {
                best = diff;
                ci = i;
                cj = j;
            }
        }
    }
    if (ci > kU32Max) return fail("dynamic_hd grid width is too large");
    if (cj > kU32Max) return fail("dynamic_hd grid height is too large");
    return TileGrid{static_cast<std::uint32_t>(ci), static_cast<std::uint32_t>(cj)};
}

Result<TiledImage> tile_grid_image(const CompiledImageProgram& program, const RgbImage& image) {
    // The canvas size is checked before resizing, so no oversized canvas is allocated.
    auto grid = CORVANE_TRY(select_tile_grid(program, image.width, image.height));
    const std::uint32_t t = program.tile_size;
    const std::uint64_t cw = std::uint64_t{grid.columns} * t, ch = std::uint64_t{grid.rows} * t;
    if (cw > kU32Max) return fail("tiled image width is too large");
    if (ch > kU32Max) return fail("tiled image height is too large");
    CORVANE_TRY(check_image_dimensions(cw, ch, "tiled image canvas"));
    auto canvas = CORVANE_TRY(resize_with_fit(image, program.interpolation, program.resize_mode,
                                              static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)));
    auto count = CORVANE_TRY(tile_count(grid, program.include_thumbnail));

    TiledImage out;
    try {
        out.tiles.reserve(count);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate image tile batch"));
    }
    std::optional<RgbImage> thumbnail;
    // The thumbnail is resized from the original image, not from the canvas, whenever
    // thumbnail_order is set; include_thumbnail only affects the reserved count.
    if (program.thumbnail_order != ThumbnailOrder::None) {
        auto thumb = CORVANE_TRY(resize_with_fit(image, program.interpolation, program.resize_mode, t, t));
        thumbnail = std::move(thumb);
    }
    if (thumbnail && program.thumbnail_order == ThumbnailOrder::Prepend) out.tiles.push_back(std::move(*thumbnail));
    // Tiles are row-major, so grid cell (i, j) lands at index j·columns + i, shifted by one when a
    // thumbnail is prepended.
    for (std::uint32_t j = 0; j < grid.rows; ++j) {
        for (std::uint32_t i = 0; i < grid.columns; ++i) {
            auto tile = CORVANE_TRY(cut_tile(canvas, t, i, j));
            out.tiles.push_back(std::move(tile));
        }
    }
    if (thumbnail && program.thumbnail_order == ThumbnailOrder::Append) out.tiles.push_back(std::move(*thumbnail));
    out.transformed_width = canvas.width;
    out.transformed_height = canvas.height;
    out.grid = grid;
    return out;
}

Result<TiledImage> tile_dynamic_hd_image(const CompiledImageProgram& program, const RgbImage& image) {
    if (!program.thumbnail_interpolation) return fail("dynamic_hd tile metadata is missing");
    auto grid = CORVANE_TRY(select_dynamic_hd_grid(program, image.width, image.height));
    const std::uint32_t t = program.tile_size;
    const std::uint64_t cw64 = std::uint64_t{t} * grid.columns, ch64 = std::uint64_t{t} * grid.rows;
    if (cw64 > kU32Max) return fail("dynamic_hd canvas width is too large");
    if (ch64 > kU32Max) return fail("dynamic_hd canvas height is too large");
    CORVANE_TRY(check_image_dimensions(cw64, ch64, "dynamic_hd canvas"));
    const auto cw = static_cast<std::uint32_t>(cw64), ch = static_cast<std::uint32_t>(ch64);

    // Fit inside the canvas, keeping the aspect ratio.
    const double sx = static_cast<double>(cw) / image.width, sy = static_cast<double>(ch) / image.height;
    std::uint64_t rw = cw, rh = ch;
    // Scaling by the smaller factor makes one side fill the canvas exactly. For example, 1000×500
    // on a 1344×896 canvas: sx = 1.344 < sy = 1.792, so the result is 1344×672.
    if (sx < sy)
        rh = static_cast<std::uint64_t>(std::floor(sx * image.height));
    else
        rw = static_cast<std::uint64_t>(std::floor(sy * image.width));
    // A side under 10 pixels is rejected, which happens for very thin source images.
    if (rw < 10 || rh < 10) {
        return fail("dynamic_hd resize produced extreme dimensions {}x{}; provide a less extreme source image", rw, rh);
    }
    CORVANE_TRY(check_image_dimensions(rw, rh, "resized image"));
    auto resized = CORVANE_TRY(
        resample_image(image, static_cast<std::uint32_t>(rw), static_cast<std::uint32_t>(rh), program.interpolation));
    auto canvas = CORVANE_TRY(filled_image(cw, ch, program.canvas_pad_value));
    // Pasting at the origin leaves padding only on the right and at the bottom, which is what the
    // mask below encodes.
    paste_image(canvas, resized, 0, 0);

    // The global mask: padding columns on the right, padding rows at the bottom.
    const std::uint64_t mps = program.mask_patch_size;
    // Each tile covers n×n mask cells of mask_patch_size pixels.
    const std::uint64_t n = t / mps;
    const std::uint64_t mask_width = grid.columns * n, mask_height = grid.rows * n;
    // Floor division counts only mask cells that are entirely padding, so a partly padded cell
    // stays valid. In the example above, with mps 14, (896 − 672) / 14 = 16 of the 64 mask rows
    // are zero.
    const std::uint64_t zero_columns = std::min<std::uint64_t>((cw - rw) / mps, mask_width);
    const std::uint64_t zero_rows = std::min<std::uint64_t>((ch - rh) / mps, mask_height);
    auto cell = [&](std::uint64_t row, std::uint64_t column) -> std::uint8_t {
        return row < mask_height - zero_rows && column < mask_width - zero_columns ? 1 : 0;
    };

    auto count = CORVANE_TRY(tile_count(grid, program.include_thumbnail));
    TiledImage out;
    out.masks.emplace();
    try {
        out.tiles.reserve(count);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate dynamic_hd tiles"));
    }
    try {
        out.masks->reserve(count);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate dynamic_hd masks"));
    }
    std::optional<RgbImage> thumbnail;
    if (program.thumbnail_order != ThumbnailOrder::None) {
        // The dynamic-HD thumbnail is taken from the padded canvas with its own interpolation, yet
        // its mask is all ones.
        auto thumb = CORVANE_TRY(resize_exact(canvas, t, t, *program.thumbnail_interpolation));
        thumbnail = std::move(thumb);
    }
    // Built once and copied for the thumbnail's mask.
    TileMask ones;
    try {
        ones.assign(n * n, 1);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate dynamic_hd masks"));
    }
    if (thumbnail && program.thumbnail_order == ThumbnailOrder::Prepend) {
        out.tiles.push_back(std::move(*thumbnail));
        out.masks->push_back(ones);
    }
    for (std::uint32_t j = 0; j < grid.rows; ++j) {
        for (std::uint32_t i = 0; i < grid.columns; ++i) {
            auto tile = CORVANE_TRY(cut_tile(canvas, t, i, j));
            out.tiles.push_back(std::move(tile));
            TileMask mask;
            try {
                mask.resize(n * n);
            } catch (const std::bad_alloc&) {
                return std::unexpected(
                    Error("memory allocation failed").context("failed to allocate dynamic_hd masks"));
            }
            for (std::uint64_t r = 0; r < n; ++r) {
                // Local cell (r, c) of tile (i, j) reads the global mask at row j·n + r, column
                // i·n + c.
                for (std::uint64_t c = 0; c < n; ++c) mask[r * n + c] = cell(j * n + r, i * n + c);
            }
            out.masks->push_back(std::move(mask));
        }
    }
    if (thumbnail && program.thumbnail_order == ThumbnailOrder::Append) {
        out.tiles.push_back(std::move(*thumbnail));
        out.masks->push_back(ones);
    }
    // The reported size is the full padded canvas, not the pasted image.
    out.transformed_width = cw;
    out.transformed_height = ch;
    out.grid = grid;
    return out;
}

}  // namespace corvane::media
