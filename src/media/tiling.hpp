#pragma once
// Cutting an image into square tiles: a fixed or best-fitting grid over a resized canvas, or the
// dynamic_hd grid over a padded canvas with per-tile validity masks; optionally with a thumbnail.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "media/image.hpp"
#include "media/program.hpp"

namespace corvane::media {

// One validity mask per tile: n x n cells, row-major, 1 for image content, 0 for canvas padding.
using TileMask = std::vector<std::uint8_t>;

struct TiledImage {
    std::vector<RgbImage> tiles;                 // thumbnail first (Prepend) or last (Append); grid tiles row by row
    std::optional<std::vector<TileMask>> masks;  // dynamic_hd only, in tile order
    std::uint32_t transformed_width = 0;         // the canvas
    std::uint32_t transformed_height = 0;
    TileGrid grid;
};

// The grid of FixedGrid (the first candidate) or DynamicAnyres (the candidate that keeps the most
// source resolution, then wastes the least canvas).
Result<TileGrid> select_tile_grid(const CompiledImageProgram& program, std::uint32_t width, std::uint32_t height);
// The dynamic_hd grid: the natural grid when it fits max_tiles, else the candidate closest in aspect ratio.
Result<TileGrid> select_dynamic_hd_grid(const CompiledImageProgram& program, std::uint32_t width, std::uint32_t height);

Result<TiledImage> tile_grid_image(const CompiledImageProgram& program, const RgbImage& image);
Result<TiledImage> tile_dynamic_hd_image(const CompiledImageProgram& program, const RgbImage& image);

}  // namespace corvane::media
