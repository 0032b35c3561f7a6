/*
 * Converts rows of f32 values to int8 or FP8 codes with one scale per row, and back. The FP8
 * encoder and the row decoder work branch-free on f32 bit patterns, while decode_fp8 reads a
 * 256-entry table filled once from a plain ldexp-based decoder. The row entry points pick the FP8
 * format once per row and then run a template loop for that format, so the per-element work has no
 * format test. stream_row copies f32 rows with non-temporal stores, which are ordered by the
 * store_fence declared with the page storage.
 */
#include "kv/quantize.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/cpu_kernels.hpp"

// The row kernels get an AVX2 variant beside the baseline one.
#define CORVANE_KV_KERNEL CORVANE_AVX2_CLONES

namespace corvane::kv {
namespace {

// Clearing the sign bit gives |x|; any |x| pattern above kInfBits is a NaN.
constexpr std::uint32_t kAbsMask = 0x7fffffffu;
constexpr std::uint32_t kInfBits = 0x7f800000u;

// Format constants: mantissa bits, exponent bias, largest finite code and its f32 bits, NaN code.
template <Fp8Format F>
struct Fp8Traits;
template <>
struct Fp8Traits<Fp8Format::E4m3> {
    static constexpr int kMantissa = 3;
    static constexpr int kBias = 7;
    // The largest finite E4M3 code is 0x7e because magnitude 0x7f is the format's only NaN.
    static constexpr std::uint32_t kMaxCode = 0x7e;
    static constexpr std::uint32_t kNanCode = 0x7f;
    static constexpr float kMax = kFp8E4m3Max;
};
template <>
struct Fp8Traits<Fp8Format::E5m2> {
    static constexpr int kMantissa = 2;
    static constexpr int kBias = 15;
    // Code 0x7b is exponent 30 with mantissa 3, (1 + 3/4) * 2^15 = 57344, which equals kMax;
    // exponent 31 is reserved for infinity and NaN.
    static constexpr std::uint32_t kMaxCode = 0x7b;
    static constexpr std::uint32_t kNanCode = 0x7e;
    static constexpr float kMax = kFp8E5m2Max;
};

// Branch-free encoder. Normal range: round the f32 mantissa to M bits, half to even, directly
// on the bit pattern (a carry moves into the exponent). Subnormal range: |x| * 2^(bias - 1 + M)
// rounded to an integer by adding 2^23 (exact round half to even below 2^23).
template <Fp8Format F>
inline std::uint8_t encode_one(float x) {
    using T = Fp8Traits<F>;
    // The number of f32 mantissa bits dropped: 20 for E4M3, 21 for E5M2.
    constexpr int kShift = 23 - T::kMantissa;
    // The f32 bits of the format's smallest normal, 2^(1 - bias); below this the subnormal path is
    // used.
    constexpr std::uint32_t kMinNormalBits = static_cast<std::uint32_t>(127 + 1 - T::kBias) << 23;
    // The difference between the two exponent biases, placed above the M mantissa bits, so that
    // subtracting it turns (f32 exponent | top M mantissa bits) into the FP8 exponent and
    // mantissa.
    constexpr std::uint32_t kRebias = static_cast<std::uint32_t>(127 - T::kBias) << T::kMantissa;
    // The subnormal step is 2^(1 - bias - M) (2^-9 for E4M3), so multiplying by 2^(bias - 1 + M)
    // expresses |x| in whole steps.
    constexpr float kSubScale = static_cast<float>(1u << (T::kBias - 1 + T::kMantissa));
    constexpr float kMagic = 8388608.0f;  // 2^23
    constexpr std::uint32_t kMaxBits = std::bit_cast<std::uint32_t>(T::kMax);

    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t sign = (bits >> 24) & 0x80u;
    const std::uint32_t abs = bits & kAbsMask;

    // Adds just under half a kept unit plus the lowest kept bit, so exact halves round up only
    // from an odd mantissa. For E4M3, 1.0625 rounds down to 1.0, and 1.1875 carries up to 1.25.
    const std::uint32_t rounded = abs + ((1u << (kShift - 1)) - 1u) + ((abs >> kShift) & 1u);
    // For 1.0 in E4M3: 0x3F800000 >> 20 = 0x3F8, minus 0x3C0 gives 0x38, which is exponent 7 and
    // mantissa 0. Below the normal range this subtraction wraps, but the result is discarded at
    // the select that follows.
    const std::uint32_t normal = (rounded >> kShift) - kRebias;
    // Adding 2^23 makes the float round to an integer, which then sits in the low mantissa bits. A
    // value just under the smallest normal can round to 2^M, and that is the bit pattern of the
    // smallest normal code.
    const float sub_value = std::bit_cast<float>(abs) * kSubScale + kMagic;
    const std::uint32_t subnormal = std::bit_cast<std::uint32_t>(sub_value) - std::bit_cast<std::uint32_t>(kMagic);

    std::uint32_t code = abs < kMinNormalBits ? subnormal : normal;
    // Saturates finite values that round past the largest code, which would otherwise land on
    // E4M3's NaN code or on E5M2 exponent 31.
    code = code > T::kMaxCode ? T::kMaxCode : code;
    // Covers infinities as well, so no input ever produces an infinity code.
    code = abs >= kMaxBits ? T::kMaxCode : code;
    // NaN is tested last so that it overrides both clamps; the input's sign is kept.
    code = abs > kInfBits ? T::kNanCode : code;
    return static_cast<std::uint8_t>(code | sign);
}

// Branch-free decoder: normal codes move their exponent and mantissa into f32 position and
// rebias; subnormal codes are m * 2^(1 - bias - M); E4M3 0x7f/0xff is NaN; E5M2 exponent 31 is
// infinity (m = 0) or NaN.
template <Fp8Format F>
inline float decode_one(std::uint8_t code) {
    using T = Fp8Traits<F>;
    constexpr std::uint32_t kMantissaMask = (1u << T::kMantissa) - 1u;
    // Equal to the encoder's subnormal step, matching ldexp(m, -9) and ldexp(m, -16) in
    // decode_slow.
    constexpr float kSubStep = 1.0f / static_cast<float>(1u << (T::kBias - 1 + T::kMantissa));
    const std::uint32_t c = code;
    const std::uint32_t sign = (c & 0x80u) << 24;
    const std::uint32_t mag = c & 0x7fu;
    const std::uint32_t e = mag >> T::kMantissa;
    const std::uint32_t m = mag & kMantissaMask;
    // Example, E4M3 code 0x38: 0x38 << 20 = 0x03800000, plus 120 << 23, gives 0x3F800000, which is
    // 1.0.
    const std::uint32_t normal = (mag << (23 - T::kMantissa)) + (static_cast<std::uint32_t>(127 - T::kBias) << 23);
    const float sub_value = static_cast<float>(static_cast<std::int32_t>(m)) * kSubStep;
    const std::uint32_t subnormal = std::bit_cast<std::uint32_t>(sub_value);
    // Exponent 0 includes zero: m = 0 decodes to 0.0, or to -0.0 with the sign bit set.
    std::uint32_t bits = e == 0 ? subnormal : normal;
    if constexpr (F == Fp8Format::E4m3) {
        // E4M3 has no infinity, so codes with exponent 15 other than 0x7f stay finite normals.
        bits = mag == 0x7fu ? 0x7fc00000u : bits;
    } else {
        bits = e == 31 ? (m == 0 ? 0x7f800000u : 0x7fc00000u) : bits;
    }
    return std::bit_cast<float>(bits | sign);
}

// An ldexp-based reference decoder used only to fill the lookup tables; ldexp is exact for every
// finite code.
float decode_slow(Fp8Format format, std::uint8_t code) {
    const bool negative = (code & 0x80u) != 0;
    float magnitude = 0.0f;
    if (format == Fp8Format::E4m3) {
        if ((code & 0x7fu) == 0x7fu) return std::numeric_limits<float>::quiet_NaN();
        const int e = (code >> 3) & 0xf;
        const int m = code & 7;
        magnitude =
            e > 0 ? std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7) : std::ldexp(static_cast<float>(m), -9);
    } else {
        const int e = (code >> 2) & 0x1f;
        const int m = code & 3;
        if (e == 31) {
            if (m != 0) return std::numeric_limits<float>::quiet_NaN();
            magnitude = std::numeric_limits<float>::infinity();
        } else {
            magnitude = e > 0 ? std::ldexp(1.0f + static_cast<float>(m) / 4.0f, e - 15)
                              : std::ldexp(static_cast<float>(m), -16);
        }
    }
    return negative ? -magnitude : magnitude;
}

using DecodeTable = std::array<float, 256>;

// The function-local static is built once, on the first call; index 0 holds E4M3 and index 1 holds
// E5M2.
const DecodeTable& decode_table(Fp8Format format) {
    static const auto tables = [] {
        std::array<DecodeTable, 2> t{};
        for (int c = 0; c < 256; ++c) {
            t[0][c] = decode_slow(Fp8Format::E4m3, static_cast<std::uint8_t>(c));
            t[1][c] = decode_slow(Fp8Format::E5m2, static_cast<std::uint8_t>(c));
        }
        return t;
    }();
    return tables[format == Fp8Format::E4m3 ? 0 : 1];
}

// The scale must be non-zero, which row_scale guarantees, or zeros would divide into NaN codes.
template <Fp8Format F>
void quantize_fp8(std::span<const float> values, float scale, std::uint8_t* out) {
    const float* x = values.data();
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = encode_one<F>(x[i] / scale);
}

}  // namespace

std::uint8_t encode_fp8(Fp8Format format, float x) {
    return format == Fp8Format::E4m3 ? encode_one<Fp8Format::E4m3>(x) : encode_one<Fp8Format::E5m2>(x);
}

float decode_fp8(Fp8Format format, std::uint8_t code) { return decode_table(format)[code]; }

CORVANE_KV_KERNEL
float row_amax(std::span<const float> values) {
    // Non-negative floats order like their bit patterns, so the maximum runs on (signed) integers.
    std::int32_t best = 0;
    const float* x = values.data();
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t abs = std::bit_cast<std::int32_t>(x[i]) & static_cast<std::int32_t>(kAbsMask);
        // Infinities and NaNs count as 0, so they never become the maximum; an empty row returns
        // the bits 0, which is 0.0f.
        const std::int32_t finite = abs < static_cast<std::int32_t>(kInfBits) ? abs : 0;
        best = std::max(best, finite);
    }
    return std::bit_cast<float>(best);
}

CORVANE_KV_KERNEL
void quantize_int8_row(std::span<const float> values, float scale, std::int8_t* out) {
    const float* x = values.data();
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) {
        float v = x[i] / scale;
        // Only NaN fails v == v, so a NaN input becomes 0.
        v = v == v ? v : 0.0f;
        // Clamping first keeps the truncating cast below within range, including for infinities.
        v = std::min(std::max(v, -kInt8Max), kInt8Max);
        const auto t = static_cast<std::int32_t>(v);
        const float frac = v - static_cast<float>(t);
        // frac has the sign of v, so this rounds half away from zero: -2.5 gives t = -2 and adjust
        // -1, which is -3; 2.49 stays 2.
        const std::int32_t adjust = static_cast<std::int32_t>(frac >= 0.5f) - static_cast<std::int32_t>(frac <= -0.5f);
        out[i] = static_cast<std::int8_t>(t + adjust);
    }
}

CORVANE_KV_KERNEL
void quantize_fp8_row(Fp8Format format, std::span<const float> values, float scale, std::uint8_t* out) {
    if (format == Fp8Format::E4m3) {
        quantize_fp8<Fp8Format::E4m3>(values, scale, out);
    } else {
        quantize_fp8<Fp8Format::E5m2>(values, scale, out);
    }
}

// The row content is the same on both paths; only the cache behaviour of the stores differs.
void stream_row(float* dst, const float* src, std::size_t n) {
#if defined(__SSE2__)
    std::size_t i = 0;
    // Plain stores up to a 16-byte boundary, streaming stores for whole vectors, plain stores after.
    while (i < n && (reinterpret_cast<std::uintptr_t>(dst + i) & 15u) != 0) {
        dst[i] = src[i];
        ++i;
    }
    // _mm_stream_ps needs a 16-byte aligned destination, which the loop above established; the
    // source may be unaligned.
    for (; i + 4 <= n; i += 4) _mm_stream_ps(dst + i, _mm_loadu_ps(src + i));
    for (; i < n; ++i) dst[i] = src[i];
#else
    // Without SSE2 the copy is a plain memcpy, so store_fence has nothing to order.
    std::memcpy(dst, src, n * sizeof(float));
#endif
}

CORVANE_KV_KERNEL
void dequantize_int8_row(const std::int8_t* codes, std::size_t n, float scale, float* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = scale * static_cast<float>(codes[i]);
}

// Uses the branch-free decoder instead of the table, so the loop can be vectorised.
template <Fp8Format F>
void dequantize_fp8(const std::uint8_t* codes, std::size_t n, float scale, float* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = scale * decode_one<F>(codes[i]);
}

CORVANE_KV_KERNEL
void dequantize_fp8_row(Fp8Format format, const std::uint8_t* codes, std::size_t n, float scale, float* out) {
    if (format == Fp8Format::E4m3) {
        dequantize_fp8<Fp8Format::E4m3>(codes, n, scale, out);
    } else {
        dequantize_fp8<Fp8Format::E5m2>(codes, n, scale, out);
    }
}

}  // namespace corvane::kv
