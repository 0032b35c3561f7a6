#pragma once
// Separable resampling of 8-bit RGB images with a kernel widened by the reduction factor, in 22-bit
// fixed point: a horizontal pass into 8-bit rows, then a vertical pass.
#include <cstdint>

#include "base/error.hpp"
#include "media/image.hpp"

namespace corvane::media {

enum class ImageInterpolation : std::uint32_t {
    Bicubic = 0,   // Catmull-Rom cubic convolution (a = -0.5), support 2
    Bilinear = 1,  // triangle, support 1
    Lanczos3 = 2,  // Lanczos with a = 3, support 3
};

// Resamples to exactly width x height (both non-zero; the caller checks the size). An image of
// the requested size is returned as a copy.
Result<RgbImage> resample_image(const RgbImage& image, std::uint32_t width, std::uint32_t height,
                                ImageInterpolation filter);

}  // namespace corvane::media
