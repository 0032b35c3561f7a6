/*
 * Recognises PNG or JPEG from the leading bytes and reads the declared width and height without
 * decoding any pixels. It then decodes through the stb wrapper into an 8-bit RGB buffer.
 * read_image_header tries the PNG layout before the JPEG segment walk and rejects a zero side.
 * decode_image calls it first, so the pixel limit is judged on header numbers before any decoding
 * work. It then checks that the decoded size agrees with the header before copying the pixels out.
 */
#include "media/decode.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "base/try.hpp"
#include "media/stb_decoder.hpp"

namespace corvane::media {
namespace {

// Reads four bytes most significant first, as PNG and JPEG store their sizes.
std::uint32_t big_endian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t big_endian16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The size in a PNG's IHDR chunk, which must come first.
std::optional<ImageHeader> png_header(std::span<const std::uint8_t> b) {
    // Twenty-four bytes cover the signature, the chunk length (bytes 8 to 11), the chunk type (12
    // to 15), the width (16 to 19) and the height (20 to 23).
    if (b.size() < 24 || std::memcmp(b.data(), kPngSignature, 8) != 0) return std::nullopt;
    if (std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    return ImageHeader{big_endian32(b.data() + 16), big_endian32(b.data() + 20)};
}

// The size in a JPEG's first frame header (SOF0..SOF15 except DHT, JPG and DAC), walking the segments.
std::optional<ImageHeader> jpeg_header(std::span<const std::uint8_t> b) {
    // A JPEG starts with the start-of-image marker FF D8; segments begin at offset 2.
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    // Four bytes are needed to read a marker and its two-byte length.
    while (i + 4 <= b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[i + 1];
        // When a second FF follows, only one byte is consumed, so the next pass sees FF again at
        // the new position.
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        // Marker 01 and the restart markers D0 to D7 have no length field, so only the two marker
        // bytes are skipped.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            i += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image or scan before a frame
        // The length counts its own two bytes, so a value below 2 cannot describe any segment.
        const std::size_t length = big_endian16(b.data() + i + 2);
        if (length < 2) return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // The frame header holds the length (2 bytes), precision (1), height (2) and width
            // (2), so it needs a length of at least 7 and nine bytes from i. The height is at i+5
            // and the width at i+7.
            if (i + 9 > b.size() || length < 7) return std::nullopt;
            return ImageHeader{big_endian16(b.data() + i + 7), big_endian16(b.data() + i + 5)};
        }
        // Skips the two marker bytes plus the segment. For example, an APP0 segment at i=2 with
        // length 16 moves i to 20.
        i += 2 + length;
    }
    return std::nullopt;
}

}  // namespace

Result<ImageHeader> read_image_header(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return fail("image data is empty");
    auto header = png_header(bytes);
    if (!header) header = jpeg_header(bytes);
    if (!header) return fail("unrecognised image data (expected PNG or JPEG)");
    if (header->width == 0 || header->height == 0) {
        return fail("image header declares degenerate dimensions {}x{}", header->width, header->height);
    }
    return *header;
}

Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    auto header = CORVANE_TRY(read_image_header(bytes));
    // The product is taken in 64 bits, so 65535 x 65535 cannot wrap before the comparison.
    const std::uint64_t pixels = std::uint64_t{header.width} * header.height;
    if (pixels > max_pixels) {
        return fail("image dimensions {}x{} contain {} pixels, exceeding the decoder limit of {}", header.width,
                    header.height, pixels, max_pixels);
    }
    // The stb call takes its length as an int, so larger inputs are refused rather than truncated.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return fail("image data of {} bytes is too large", bytes.size());
    int width = 0, height = 0;
    // The decoder's buffer is released through stb::release on every return path below.
    std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> data(
        stb::load_rgb(bytes.data(), static_cast<int>(bytes.size()), &width, &height), stb::release);
    if (!data) return std::unexpected(Error(stb::failure_reason()).context("image data could not be decoded"));
    // The header was read by this file's own parser and the decode by stb, so a disagreement
    // between the two is reported instead of trusting either size.
    if (static_cast<std::uint32_t>(width) != header.width || static_cast<std::uint32_t>(height) != header.height) {
        return fail("decoded image size {}x{} differs from its header {}x{}", width, height, header.width,
                    header.height);
    }
    DecodedImage image{header.width, header.height, {}};
    try {
        // The buffer is width x height x 3 bytes. An allocation failure becomes an Error rather
        // than an escaping exception.
        image.pixels.resize(pixels * 3);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate decoded image"));
    }
    std::memcpy(image.pixels.data(), data.get(), image.pixels.size());
    return image;
}

}  // namespace corvane::media
