/*
 * Checks image resampling and decoding against golden data listed in a shared manifest. Resize
 * cases must land within two levels of reference images made with Pillow, and decode cases must
 * match Pillow's eight-bit RGB output within a tolerance given per case. The remaining tests pin
 * edge behaviour: a same-size resize, a flat image under every filter, the decoder's pixel limit
 * on both sides, and bytes that are not an image, are cut short or are corrupted.
 */
#include <gtest/gtest.h>

#include "golden.hpp"
#include "media/decode.hpp"
#include "media/resample.hpp"

namespace corvane::media {
namespace {

using test::golden_image;
using test::golden_source;
using test::manifest;
using test::max_difference;
using test::read_bytes;

// Any name other than the two listed maps to Bicubic.
ImageInterpolation filter_named(const std::string& name) {
    if (name == "bilinear") return ImageInterpolation::Bilinear;
    if (name == "lanczos3") return ImageInterpolation::Lanczos3;
    return ImageInterpolation::Bicubic;
}

TEST(Resample, MatchesPillowWithinTwoLevels) {
    const auto& cases = manifest()["resizes"];
    // Guards against an empty or missing case list, which would let the loop pass without checking
    // anything.
    ASSERT_GT(cases.size(), 50u);
    int worst = 0;
    for (const auto& c : cases) {
        const std::string source = c["source"];
        const RgbImage image = golden_source(source);
        auto ours = resample_image(image, c["width"], c["height"], filter_named(c["filter"]));
        ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
        const RgbImage pillow = golden_image(c["file"], c["width"], c["height"]);
        const int d = max_difference(*ours, pillow);
        EXPECT_LE(d, 2) << c.dump();
        worst = std::max(worst, d);
    }
    // Records the largest difference over all cases in the test report, so drift stays visible
    // while every case is within two.
    RecordProperty("max_difference", worst);
}

TEST(Resample, SameSizeIsACopy) {
    const RgbImage image = golden_source("odd37x23");
    // Lanczos3 has the widest kernel of the three filters, so exact equality shows that the
    // same-size path does not filter at all.
    auto out = resample_image(image, 37, 23, ImageInterpolation::Lanczos3);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, image);
}

TEST(Resample, ConstantImageStaysConstant) {
    // Every byte is 200, and the image is narrowed to 13 columns and stretched to 120 rows so both
    // directions are covered. A filter whose weights did not sum to one, or whose rounding
    // drifted, would move some byte off 200.
    RgbImage flat{97, 41, std::vector<std::uint8_t>(97 * 41 * 3, 200)};
    for (auto f : {ImageInterpolation::Bicubic, ImageInterpolation::Bilinear, ImageInterpolation::Lanczos3}) {
        auto out = resample_image(flat, 13, 120, f);
        ASSERT_TRUE(out.has_value());
        for (std::uint8_t v : out->pixels) ASSERT_EQ(v, 200);
    }
}

TEST(Decode, ConvertsToEightBitRgbAsPillowDoes) {
    for (const auto& c : manifest()["decodes"]) {
        const std::string file = c["file"];
        auto image = decode_image(read_bytes(file));
        ASSERT_TRUE(image.has_value()) << file << ": " << image.error().to_string();
        EXPECT_EQ(image->width, c["width"].get<std::uint32_t>()) << file;
        EXPECT_EQ(image->height, c["height"].get<std::uint32_t>()) << file;
        const RgbImage expected = golden_image(c["expected"], c["width"], c["height"]);
        EXPECT_LE(max_difference(*image, expected), c["tolerance"].get<int>()) << file;
    }
}

TEST(Decode, RefusesImagesOverThePixelLimitBeforeDecoding) {
    for (const auto& file : manifest()["refused"]) {
        const auto bytes = read_bytes(file);
        ASSERT_FALSE(bytes.empty()) << file;
        auto header = read_image_header(bytes);
        // The header must read, so the refusal below comes from the size check and not from a
        // damaged file.
        ASSERT_TRUE(header.has_value()) << file;
        auto image = decode_image(bytes);
        ASSERT_FALSE(image.has_value()) << file;
        EXPECT_TRUE(image.error().to_string().find("exceeding the decoder limit of 16777216") != std::string::npos)
            << image.error().to_string();
    }
    // The bomb's header alone says 3.6 billion pixels; the file is tiny.
    const auto bomb = read_bytes("bomb.png");
    // Under 1024 bytes yet claiming 60000x60000. The count of 3,600,000,000 is above the signed
    // 32-bit maximum, and the message must show it in full.
    EXPECT_LT(bomb.size(), 1024u);
    EXPECT_EQ(decode_image(bomb).error().to_string(),
              "image dimensions 60000x60000 contain 3600000000 pixels, exceeding the decoder limit of 16777216");
}

TEST(Decode, AcceptsAnImageAtExactlyThePixelLimit) {
    for (const auto& c : manifest()["accepted"]) {
        auto image = decode_image(read_bytes(c["file"]));
        ASSERT_TRUE(image.has_value()) << image.error().to_string();
        EXPECT_EQ(image->width, c["width"].get<std::uint32_t>());
        EXPECT_EQ(image->height, c["height"].get<std::uint32_t>());
        // This is the limit itself, so the limit is inclusive and only counts above it are
        // refused.
        EXPECT_EQ(image->pixel_count(), 16'777'216u);
        // The first byte is the first pixel's red and the last byte is the last pixel's blue,
        // which catches a buffer cut short or shifted at either end.
        EXPECT_EQ(image->pixels[0], c["pixel"][0].get<int>());
        EXPECT_EQ(image->pixels.back(), c["pixel"][2].get<int>());
    }
}

TEST(Decode, RejectsWhatIsNotPngOrJpeg) {
    const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    auto image = decode_image(text);
    ASSERT_FALSE(image.has_value());
    EXPECT_TRUE(image.error().message().starts_with("unrecognised image data")) << image.error().to_string();
    EXPECT_FALSE(decode_image(std::vector<std::uint8_t>{}).has_value());
    // A GIF header is not accepted: only PNG and JPEG are built in.
    const std::vector<std::uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(decode_image(gif).has_value());
    // A PNG cut short after its header decodes to an error, not a crash.
    auto png = read_bytes("grey.png");
    // The first sixty bytes are still enough for the header to read, as the next line checks,
    // while decoding must fail.
    png.resize(60);
    EXPECT_TRUE(read_image_header(png).has_value());
    EXPECT_FALSE(decode_image(png).has_value());
}

TEST(Decode, CutOrCorruptedFilesFailCleanly) {
    for (const auto& c : manifest()["decodes"]) {
        const auto bytes = read_bytes(c["file"]);
        // The step is 1 + length/8, so prefixes 0 through 8 are tried one by one, then 10, 12, 14,
        // 16, 19, 22, 25, 29 and so on. The number of attempts grows far more slowly than the file
        // size.
        for (std::size_t length = 0; length < bytes.size(); length += 1 + length / 8) {
            const std::span<const std::uint8_t> cut(bytes.data(), length);
            auto image = decode_image(cut);
            // A prefix is allowed to decode, but anything that decodes must hold exactly three
            // bytes per pixel.
            if (image) {
                EXPECT_EQ(image->pixels.size(), image->pixel_count() * 3) << c["file"] << " " << length;
            }
        }
        auto flipped = bytes;
        // XORs every seventh byte from offset 30 onward with 0x5A and leaves the first 30 bytes as
        // they were.
        for (std::size_t i = 30; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
        auto image = decode_image(flipped);
        if (image) {
            EXPECT_EQ(image->pixels.size(), image->pixel_count() * 3) << c["file"];
        }
    }
}

}  // namespace
}  // namespace corvane::media
