#pragma once
// Row kernels of quantised KV storage: int8 and FP8 (E4M3, E5M2) with one f32 scale per row.
// The loops are branch-free per element so that the compiler can vectorise them.
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::kv {

enum class Fp8Format : std::uint8_t { E4m3, E5m2 };

// Largest finite magnitude of each format.
inline constexpr float kInt8Max = 127.0f;
inline constexpr float kFp8E4m3Max = 448.0f;
inline constexpr float kFp8E5m2Max = 57344.0f;

// Encodes x (round half to even, saturating, never an infinity code).
std::uint8_t encode_fp8(Fp8Format format, float x);
// Decodes one code (E5M2 keeps its infinities and NaNs).
float decode_fp8(Fp8Format format, std::uint8_t code);

// Largest |x| over the finite values (0 when there are none).
float row_amax(std::span<const float> values);
// The scale of a row with the given amax: amax / max_code, or 1 when amax is 0. A quotient that
// underflows to 0 (amax within a few subnormal steps of 0) is also 1: dividing by a zero scale
// would turn the row's zeros into NaN codes.
inline float row_scale(float amax, float max_code) {
    const float scale = amax / max_code;
    return scale == 0.0f ? 1.0f : scale;
}

// out[i] = round_half_away(x[i] / scale) clamped to [-127, 127]; NaN gives 0.
void quantize_int8_row(std::span<const float> values, float scale, std::int8_t* out);
// out[i] = encode_fp8(x[i] / scale).
void quantize_fp8_row(Fp8Format format, std::span<const float> values, float scale, std::uint8_t* out);

// dst[i] = src[i], bypassing the cache for the aligned middle of the row.
void stream_row(float* dst, const float* src, std::size_t n);

// out[i] = scale * q[i].
void dequantize_int8_row(const std::int8_t* codes, std::size_t n, float scale, float* out);
// out[i] = scale * decode_fp8(code[i]).
void dequantize_fp8_row(Fp8Format format, const std::uint8_t* codes, std::size_t n, float scale, float* out);

}  // namespace corvane::kv
