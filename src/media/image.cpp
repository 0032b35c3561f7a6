/*
 * Validates raster sizes and builds, crops and pastes RgbImage buffers, turning allocation failure
 * into an Error instead of an exception. Sizes are expected to pass check_image_dimensions before
 * filled_image or crop_image allocate.
 */
#include "media/image.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/checked.hpp"

namespace corvane::media {

Result<void> check_image_dimensions(std::uint64_t width, std::uint64_t height, std::string_view label) {
    if (width == 0 || height == 0) {
        return fail("{} dimensions must be greater than zero, got {}x{}", label, width, height);
    }
    // The multiplication saturates instead of wrapping, so a product that overflows 64 bits still
    // exceeds the limit. For example, 2^32 x 2^32 does not come out as 0.
    const std::uint64_t pixels = saturating_mul(width, height);
    if (pixels > kMaxImagePixels) {
        return fail(
            "{} dimensions {}x{} require {} pixels, exceeding the safety limit of {}; reduce the configured "
            "image size",
            label, width, height, pixels, kMaxImagePixels);
    }
    return {};
}

Result<RgbImage> filled_image(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    RgbImage image{width, height, {}};
    try {
        image.pixels.assign(std::size_t{width} * height * 3, value);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate image buffer"));
    }
    return image;
}

Result<RgbImage> crop_image(const RgbImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                            std::uint32_t height) {
    // No bounds are checked here. The caller must keep x + width and y + height within the source.
    RgbImage out{width, height, {}};
    try {
        out.pixels.resize(std::size_t{width} * height * 3);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate image window"));
    }
    const std::size_t row_bytes = std::size_t{width} * 3;
    for (std::uint32_t j = 0; j < height; ++j) {
        // Copies one row at a time, because the source rows are image.width pixels wide while the
        // window's rows are only width pixels wide.
        std::memcpy(out.row(j), image.row(y + j) + std::size_t{x} * 3, row_bytes);
    }
    return out;
}

void paste_image(RgbImage& canvas, const RgbImage& image, std::uint32_t x, std::uint32_t y) {
    // Returning early here also keeps canvas.width - x and canvas.height - y from wrapping below
    // zero.
    if (x >= canvas.width || y >= canvas.height) return;
    // Clipping example: a 10-pixel-wide canvas with an 8-pixel image at x=5 copies 5 pixels per
    // row. Parts past the right or bottom edge are dropped.
    const std::uint32_t w = std::min(image.width, canvas.width - x);
    const std::uint32_t h = std::min(image.height, canvas.height - y);
    for (std::uint32_t j = 0; j < h; ++j) {
        std::memcpy(canvas.row(y + j) + std::size_t{x} * 3, image.row(j), std::size_t{w} * 3);
    }
}

}  // namespace corvane::media
