// Built with -ffp-contract=off: the kernel weights must round the same way on every machine.
#include "media/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

#include "base/cpu_kernels.hpp"

namespace corvane::media {
namespace {

constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr std::int32_t kHalf = std::int32_t{1} << (kPrecisionBits - 1);

double triangle(double x) {
    if (x < 0.0) x = -x;
    return x < 1.0 ? 1.0 - x : 0.0;
}

double cubic(double x) {
    constexpr double a = -0.5;
    if (x < 0.0) x = -x;
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x = x * std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) {
    if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3.0);
    return 0.0;
}

struct Filter {
    double (*weight)(double);
    double support;
};

Filter filter_of(ImageInterpolation interpolation) {
    switch (interpolation) {
        case ImageInterpolation::Bilinear: return {triangle, 1.0};
        case ImageInterpolation::Lanczos3: return {lanczos3, 3.0};
        case ImageInterpolation::Bicubic: break;
    }
    return {cubic, 2.0};
}

// Fixed-point weights of one axis: for output position i, `count[i]` taps starting at input `first[i]`,
// weights at coeffs[i * ksize ...].
struct AxisKernel {
    int ksize = 0;
    std::vector<std::int32_t> first;
    std::vector<std::int32_t> count;
    std::vector<std::int32_t> coeffs;
};

AxisKernel make_kernel(std::uint32_t in_size, std::uint32_t out_size, Filter filter) {
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    const double filter_scale = std::max(scale, 1.0);
    const double support = filter.support * filter_scale;
    AxisKernel kernel;
    kernel.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    kernel.first.resize(out_size);
    kernel.count.resize(out_size);
    kernel.coeffs.assign(std::size_t{out_size} * static_cast<std::size_t>(kernel.ksize), 0);
    std::vector<double> weights(static_cast<std::size_t>(kernel.ksize));
    const double inverse = 1.0 / filter_scale;
    for (std::uint32_t i = 0; i < out_size; ++i) {
        const double center = (i + 0.5) * scale;
        // Truncation toward zero, then clamping, picks the first and last input taps.
        int lo = static_cast<int>(center - support + 0.5);
        if (lo < 0) lo = 0;
        int hi = static_cast<int>(center + support + 0.5);
        if (hi > static_cast<int>(in_size)) hi = static_cast<int>(in_size);
        const int n = std::min(hi - lo, kernel.ksize);
        double total = 0.0;
        for (int t = 0; t < n; ++t) {
            const double w = filter.weight((t + lo - center + 0.5) * inverse);
            weights[static_cast<std::size_t>(t)] = w;
            total += w;
        }
        std::int32_t* out = kernel.coeffs.data() + std::size_t{i} * static_cast<std::size_t>(kernel.ksize);
        for (int t = 0; t < n; ++t) {
            double w = weights[static_cast<std::size_t>(t)];
            if (total != 0.0) w /= total;
            const double fixed = w * static_cast<double>(std::int32_t{1} << kPrecisionBits);
            out[t] = static_cast<std::int32_t>(w < 0.0 ? -0.5 + fixed : 0.5 + fixed);
        }
        kernel.first[i] = lo;
        kernel.count[i] = std::max(n, 0);
    }
    return kernel;
}

// A read-only window on 8-bit RGB rows.
struct View {
    const std::uint8_t* data;
    std::uint32_t width;
    std::uint32_t height;
    const std::uint8_t* row(std::uint32_t y) const { return data + std::size_t{y} * width * 3; }
};

View view_of(const RgbImage& image) { return {image.pixels.data(), image.width, image.height}; }

// Scratch rows left uninitialised: every byte is written before it is read.
struct Scratch {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<std::uint8_t[]> data;

    Scratch(std::uint32_t w, std::uint32_t h)
        : width(w), height(h), data(std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{w} * h * 3)) {}
    View view() const { return {data.get(), width, height}; }
};

// Rows [first, first + count) of `in`, transposed into `out` (in.width rows of `count` pixels): out row x
// holds column x. Works in square blocks whose source rows stay in cache while each output row segment
// is written in order; a pixel moves as one 4-byte word whose fourth byte the next pixel overwrites.
void transpose_rows(View in, std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
    constexpr std::uint32_t kBlock = 16;
    const std::size_t src_stride = std::size_t{in.width} * 3;
    const std::size_t dst_stride = std::size_t{count} * 3;
    for (std::uint32_t by = 0; by < count; by += kBlock) {
        const std::uint32_t ey = std::min(count, by + kBlock);
        const std::uint8_t* src_block = in.row(first + by);
        for (std::uint32_t bx = 0; bx < in.width; bx += kBlock) {
            const std::uint32_t ex = std::min(in.width, bx + kBlock);
            for (std::uint32_t x = bx; x < ex; ++x) {
                std::uint8_t* d = out + std::size_t{x} * dst_stride + std::size_t{by} * 3;
                const std::uint8_t* s = src_block + std::size_t{x} * 3;
                const bool wide = x + 1 < in.width;  // the source word stays inside its row
                std::uint32_t y = by;
                for (; wide && y + 1 < ey; ++y, d += 3, s += src_stride) {
                    std::uint32_t word;
                    std::memcpy(&word, s, 4);
                    std::memcpy(d, &word, 4);
                }
                for (; y < ey; ++y, d += 3, s += src_stride) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                }
            }
        }
    }
}

// acc[i] += row[i] * weight over a whole row: the inner loop of both passes.
CORVANE_AVX2_CLONES void accumulate_row(std::int32_t* __restrict acc, const std::uint8_t* __restrict row, std::size_t n,
                                        std::int32_t weight) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += static_cast<std::int32_t>(row[i]) * weight;
}

CORVANE_AVX2_CLONES void store_row(const std::int32_t* __restrict acc, std::uint8_t* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t v = acc[i] >> kPrecisionBits;
        v = v < 0 ? 0 : v;
        v = v > 255 ? 255 : v;
        out[i] = static_cast<std::uint8_t>(v);
    }
}

// Output row i (of in.width pixels) is the weighted sum of input rows first[i] .. first[i] + count[i] - 1.
void filter_rows(View in, std::uint32_t out_rows, const AxisKernel& k, std::uint8_t* out) {
    const std::size_t n = std::size_t{in.width} * 3;
    std::vector<std::int32_t> acc(n);
    for (std::uint32_t y = 0; y < out_rows; ++y) {
        std::fill(acc.begin(), acc.end(), kHalf);
        const std::int32_t* w = k.coeffs.data() + std::size_t{y} * static_cast<std::size_t>(k.ksize);
        for (std::int32_t t = 0; t < k.count[y]; ++t) {
            accumulate_row(acc.data(), in.row(static_cast<std::uint32_t>(k.first[y] + t)), n, w[t]);
        }
        store_row(acc.data(), out + std::size_t{y} * n, n);
    }
}

}  // namespace

Result<RgbImage> resample_image(const RgbImage& image, std::uint32_t width, std::uint32_t height,
                                ImageInterpolation interpolation) {
    try {
        const bool horizontal = width != image.width;
        const bool vertical = height != image.height;
        if (!horizontal && !vertical) return image;
        const Filter filter = filter_of(interpolation);

        AxisKernel vk;
        std::uint32_t row_first = 0, row_last = image.height;
        if (vertical) {
            vk = make_kernel(image.height, height, filter);
            row_first = static_cast<std::uint32_t>(vk.first.front());
            row_last = static_cast<std::uint32_t>(vk.first.back() + vk.count.back());
        }

        RgbImage out{width, height, {}};
        out.pixels.resize(std::size_t{width} * height * 3);
        if (!horizontal) {
            filter_rows(view_of(image), height, vk, out.pixels.data());
            return out;
        }
        // The horizontal pass covers only the rows the vertical pass reads. It runs on the transposed
        // rows so that, like the vertical pass, it combines whole contiguous rows.
        const std::uint32_t count = row_last - row_first;
        const AxisKernel hk = make_kernel(image.width, width, filter);
        Scratch columns(count, image.width);
        transpose_rows(view_of(image), row_first, count, columns.data.get());
        Scratch resized(count, width);
        filter_rows(columns.view(), width, hk, resized.data.get());
        if (!vertical) {
            transpose_rows(resized.view(), 0, width, out.pixels.data());
            return out;
        }
        Scratch rows(width, count);
        transpose_rows(resized.view(), 0, width, rows.data.get());
        for (auto& f : vk.first) f -= static_cast<std::int32_t>(row_first);
        filter_rows(rows.view(), height, vk, out.pixels.data());
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate resampled image"));
    }
}

}  // namespace corvane::media
