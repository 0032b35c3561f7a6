#pragma once
// Running a compiled image program over decoded images: the resize or tiling of every image, the
// size and element budgets, and the planar float tiles after the per-pixel steps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "media/image.hpp"
#include "media/program.hpp"

namespace corvane::media {

// Images of one program run, and tiles of one image (a 64 x 64 grid and its thumbnail).
inline constexpr std::size_t kMaxImagesPerRun = 1024;
inline constexpr std::size_t kMaxTilesPerImage = 4097;

// One source image after resize or tiling and the pixel steps.
struct PreparedImage {
    // 3 x h x w floats each, channel-planar (every red value row-major, then green, then blue).
    std::vector<std::vector<float>> tiles;
    // dynamic_hd only: one n x n byte mask per tile, in tile order.
    std::optional<std::vector<std::vector<std::uint8_t>>> masks;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t transformed_width = 0;
    std::uint32_t transformed_height = 0;
    std::uint32_t grid_columns = 1;
    std::uint32_t grid_rows = 1;
    std::uint64_t first_tile_width = 0;
    std::uint64_t first_tile_height = 0;
};
using PreparedBatch = std::vector<PreparedImage>;

// The prepared images of one output specification. Outputs whose pixel steps are the same share one batch.
struct PreparedOutput {
    std::size_t output = 0;  // index into the program's outputs
    std::shared_ptr<const PreparedBatch> images;
};

// Resizes to exactly width x height with a fit: Stretch (and the computed modes) scale to the target,
// Crop covers it and cuts the centre, Pad fits inside it on black.
Result<RgbImage> resize_with_fit(const RgbImage& image, ImageInterpolation interpolation, ResizeMode fit,
                                 std::uint32_t width, std::uint32_t height);
// A plain resize to exactly width x height.
Result<RgbImage> resize_exact(const RgbImage& image, std::uint32_t width, std::uint32_t height,
                              ImageInterpolation interpolation);

// The computed targets of the PixelArea and AspectRatioPatchBudget modes for a W x H source, checked.
Result<std::pair<std::uint32_t, std::uint32_t>> pixel_area_size(const PixelAreaResize& p, std::uint32_t width,
                                                                std::uint32_t height);
Result<std::pair<std::uint32_t, std::uint32_t>> patch_budget_size(const PatchBudgetResize& p, std::uint32_t width,
                                                                  std::uint32_t height);

// A channel value (0..255) after the steps, in single precision and list order.
float apply_pixel_steps(std::uint8_t value, std::size_t channel, std::span<const PixelStep> steps);
// Appends one channel plane of `tile`, every pixel in row-major order, after the steps.
void append_channel_plane(const RgbImage& tile, std::size_t channel, std::span<const PixelStep> steps,
                          std::vector<float>& out);

// Prepares every image with `steps`. Fails on the first image that cannot be prepared.
Result<PreparedBatch> prepare_image_batch(const ImagePreprocessor& program, std::span<const DecodedImage> images,
                                          std::span<const PixelStep> steps);

// The preparation part of a program run: the image-count checks, then one prepared batch per output
// (an implicit program prepares once, with the program-wide steps, for all outputs).
Result<std::vector<PreparedOutput>> prepare_image_outputs(const ImagePreprocessor& program,
                                                          std::span<const DecodedImage> images);

}  // namespace corvane::media
