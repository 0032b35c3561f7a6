/*
 * Helpers shared by image preprocessing tests. They build a preprocessing program by wrapping YAML
 * flow lists in a small document and reading it through the metadata reader. They compile such a
 * program against a tensor shape, returning either the error text or the compiled preprocessor.
 * They also make a repeatable RGB test image. Each helper records a gtest failure and returns a
 * default value when a step fails, so the calling test continues.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/image.hpp"
#include "media/program.hpp"
#include "metadata/document.hpp"

namespace corvane::media::test {

// An image program from YAML flow lists, read by the metadata reader:
// program("[{op: resize, size: 448}]", "[{name: pixels, content: pixels, dtype: fp32}]").
inline metadata::ImagePreprocessingProgram program(const std::string& transforms, const std::string& outputs) {
    const std::string text = "preprocessing: {image: {transforms: " + transforms + ", outputs: " + outputs + "}}";
    auto doc = metadata::InferenceMetadata::from_yaml_str(text);
    EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().to_string());
    // A document that reads but lacks the preprocessing or image section also yields an empty
    // program.
    if (!doc || !doc->preprocessing || !doc->preprocessing->image) return {};
    return *doc->preprocessing->image;
}

inline const std::string kPixels = "[{name: pixels, content: pixels, dtype: fp32}]";

// The message of a failed compile, or "" on success.
inline std::string compile_error(std::vector<std::int64_t> shape, const metadata::ImagePreprocessingProgram& p) {
    auto r = ImagePreprocessor::from_program(shape, p);
    return r ? std::string() : r.error().to_string();
}

inline ImagePreprocessor compiled(std::vector<std::int64_t> shape, const metadata::ImagePreprocessingProgram& p) {
    auto r = ImagePreprocessor::from_program(shape, p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    // A failed compile has already been recorded as a test failure, and the default preprocessor
    // just lets the test continue.
    return r ? *r : ImagePreprocessor{};
}

// A deterministic image with gradients and noise.
inline RgbImage pattern_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1) {
    RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    // Unsigned arithmetic wraps modulo 2^32, so the same seed always gives the same sequence and
    // the same image.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            std::uint8_t* p = image.row(y) + std::size_t{x} * 3;
            // Red ramps from 0 at the left edge to 255 at the right edge: with width 5, x=2 gives
            // 510/4 = 127. The guard avoids dividing by zero for width 1, where x is always 0.
            p[0] = static_cast<std::uint8_t>((x * 255) / (width > 1 ? width - 1 : 1));
            p[1] = static_cast<std::uint8_t>((y * 255) / (height > 1 ? height - 1 : 1));
            // Blue takes the top byte of the generator state, which gives a noise channel.
            p[2] = static_cast<std::uint8_t>(state >> 24);
        }
    }
    return image;
}

}  // namespace corvane::media::test
