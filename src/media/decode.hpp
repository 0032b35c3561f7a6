#pragma once
// Image decoding: PNG and JPEG, recognised from the bytes. The header is read first and an image
// above the pixel limit is refused before any pixel is decoded.
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "media/image.hpp"

namespace corvane::media {

// Width and height as the header declares them.
struct ImageHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reads only the header (a PNG's IHDR chunk, a JPEG's frame header). Fails for bytes that are
// neither PNG nor JPEG.
Result<ImageHeader> read_image_header(std::span<const std::uint8_t> bytes);

// Decodes to 8-bit RGB: grey is replicated, alpha dropped, 16-bit samples keep their high byte.
// An image of more than `max_pixels` pixels fails without being decoded.
Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels = kMaxImagePixels);

}  // namespace corvane::media
