#pragma once
// 8-bit RGB rasters and the size limits every sized image is checked against.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::media {

// Largest pixel count of any source, resized, intermediate, canvas or thumbnail image (4096 x 4096).
inline constexpr std::uint64_t kMaxImagePixels = 16'777'216;
// Largest float element count of one normalized tile and of one prepared batch.
inline constexpr std::uint64_t kMaxImageElements = 67'108'864;

// Three bytes per pixel, row-major, red first.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    std::size_t pixel_count() const { return std::size_t{width} * height; }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + std::size_t{y} * width * 3; }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + std::size_t{y} * width * 3; }
    friend bool operator==(const RgbImage&, const RgbImage&) = default;
};

// Decoded images are always 8-bit RGB (the decoder converts grey, alpha and 16-bit input).
using DecodedImage = RgbImage;

// A zero side fails with "{label} dimensions must be greater than zero, got {w}x{h}"; more than
// kMaxImagePixels fails with the safety-limit message naming the label.
Result<void> check_image_dimensions(std::uint64_t width, std::uint64_t height, std::string_view label);

// An image of the given size, every channel of every pixel set to `value`. The size must already be checked.
Result<RgbImage> filled_image(std::uint32_t width, std::uint32_t height, std::uint8_t value);

// The window (x, y, width, height) of an image; the window must lie inside it.
Result<RgbImage> crop_image(const RgbImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                            std::uint32_t height);

// Copies `image` onto `canvas` with its top-left corner at (x, y), clipped to the canvas.
void paste_image(RgbImage& canvas, const RgbImage& image, std::uint32_t x, std::uint32_t y);

}  // namespace corvane::media
