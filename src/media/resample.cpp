// Built with -ffp-contract=off: the kernel weights must round the same way on every machine.
#include "media/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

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

// Rows [first, first + count) of `image`, transposed: out.row(x) holds column x as `count` pixels.
// Works in square blocks whose source rows stay in cache while each output row segment is written
// in order; a pixel moves as one 4-byte word whose fourth byte the next pixel then overwrites.
RgbImage transpose_rows(const RgbImage& image, std::uint32_t first, std::uint32_t count) {
    constexpr std::uint32_t kBlock = 32;
    RgbImage out{count, image.width, {}};
    out.pixels.resize(std::size_t{count} * image.width * 3);
    const std::size_t src_stride = std::size_t{image.width} * 3;
    for (std::uint32_t by = 0; by < count; by += kBlock) {
        const std::uint32_t ey = std::min(count, by + kBlock);
        const std::uint8_t* src_block = image.row(first + by);
        for (std::uint32_t bx = 0; bx < image.width; bx += kBlock) {
            const std::uint32_t ex = std::min(image.width, bx + kBlock);
            for (std::uint32_t x = bx; x < ex; ++x) {
                std::uint8_t* d = out.row(x) + std::size_t{by} * 3;
                const std::uint8_t* s = src_block + std::size_t{x} * 3;
                const bool wide = x + 1 < image.width;  // the source word stays inside its row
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
    return out;
}

// acc[i] += row[i] * weight over a whole row: the inner loop of both passes.
[[gnu::target_clones("avx2", "default")]] void accumulate_row(std::int32_t* __restrict acc,
                                                               const std::uint8_t* __restrict row, std::size_t n,
                                                               std::int32_t weight) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += static_cast<std::int32_t>(row[i]) * weight;
}

[[gnu::target_clones("avx2", "default")]] void store_row(const std::int32_t* __restrict acc,
                                                          std::uint8_t* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t v = acc[i] >> kPrecisionBits;
        v = v < 0 ? 0 : v;
        v = v > 255 ? 255 : v;
        out[i] = static_cast<std::uint8_t>(v);
    }
}

// Output row i is the weighted sum of input rows first[i] .. first[i] + count[i] - 1.
RgbImage filter_rows(const RgbImage& in, std::uint32_t out_rows, const AxisKernel& k) {
    RgbImage out{in.width, out_rows, {}};
    out.pixels.resize(std::size_t{in.width} * out_rows * 3);
    const std::size_t n = std::size_t{in.width} * 3;
    std::vector<std::int32_t> acc(n);
    for (std::uint32_t y = 0; y < out_rows; ++y) {
        std::fill(acc.begin(), acc.end(), kHalf);
        const std::int32_t* w = k.coeffs.data() + std::size_t{y} * static_cast<std::size_t>(k.ksize);
        for (std::int32_t t = 0; t < k.count[y]; ++t) {
            accumulate_row(acc.data(), in.row(static_cast<std::uint32_t>(k.first[y] + t)), n, w[t]);
        }
        store_row(acc.data(), out.row(y), n);
    }
    return out;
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

        // Horizontal pass over only the rows the vertical pass reads. It runs on the transposed rows so
        // that, like the vertical pass, it combines whole contiguous rows.
        RgbImage rows;
        const RgbImage* source = &image;
        if (horizontal) {
            const AxisKernel hk = make_kernel(image.width, width, filter);
            const RgbImage columns = transpose_rows(image, row_first, row_last - row_first);
            const RgbImage resized = filter_rows(columns, width, hk);
            rows = transpose_rows(resized, 0, resized.height);
            if (!vertical) return rows;
            source = &rows;
            for (auto& f : vk.first) f -= static_cast<std::int32_t>(row_first);
        }
        return filter_rows(*source, height, vk);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate resampled image"));
    }
}

}  // namespace corvane::media
