#pragma once
// IEEE half precision and bfloat16 conversions of 32-bit floats.
#include <bit>
#include <cstdint>

namespace corvane::ort {

// Round to nearest, ties to even; overflow gives infinity, a NaN stays a NaN.
constexpr std::uint16_t f32_to_f16_bits(float value) {
    std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    std::uint32_t sign = (x & 0x8000'0000u) >> 16;
    std::uint32_t exp = (x & 0x7F80'0000u) >> 23;
    std::uint32_t man = x & 0x007F'FFFFu;
    if (exp == 0xFF) {
        if (man == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
        return static_cast<std::uint16_t>(sign | 0x7E00u | (man >> 13));
    }
    std::int32_t half_exp = static_cast<std::int32_t>(exp) - 127 + 15;
    if (half_exp >= 0x1F) return static_cast<std::uint16_t>(sign | 0x7C00u);
    if (half_exp <= 0) {
        if (14 - half_exp > 24) return static_cast<std::uint16_t>(sign);
        std::uint32_t full = man | 0x0080'0000u;
        std::uint32_t half_man = full >> (14 - half_exp);
        std::uint32_t round_bit = 1u << (13 - half_exp);
        if ((full & round_bit) != 0 && (full & (3 * round_bit - 1)) != 0) ++half_man;
        return static_cast<std::uint16_t>(sign | half_man);
    }
    std::uint32_t bits = sign | (static_cast<std::uint32_t>(half_exp) << 10) | (man >> 13);
    constexpr std::uint32_t round_bit = 0x1000u;
    if ((man & round_bit) != 0 && (man & (3 * round_bit - 1)) != 0) ++bits;  // a carry may reach infinity
    return static_cast<std::uint16_t>(bits);
}

// Exact widening.
constexpr float f16_bits_to_f32(std::uint16_t h) {
    std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t man = h & 0x3FFu;
    if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F80'0000u | (man << 13));
    if (exp == 0) {
        if (man == 0) return std::bit_cast<float>(sign);
        // Subnormal: normalise the mantissa.
        std::int32_t e = -1;
        do {
            man <<= 1;
            ++e;
        } while ((man & 0x400u) == 0);
        return std::bit_cast<float>(sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | ((man & 0x3FFu) << 13));
    }
    return std::bit_cast<float>(sign | ((exp + 127 - 15) << 23) | (man << 13));
}

// Round to nearest, ties to even; a NaN becomes the quiet NaN keeping sign and upper payload.
constexpr std::uint16_t f32_to_bf16_bits(float value) {
    std::uint32_t b = std::bit_cast<std::uint32_t>(value);
    if ((b & 0x7FFF'FFFFu) > 0x7F80'0000u) return static_cast<std::uint16_t>((b >> 16) | 0x0040u);
    std::uint32_t upper = b >> 16;
    if ((b & 0x8000u) != 0 && (b & 0x17FFFu) != 0) ++upper;
    return static_cast<std::uint16_t>(upper);
}

constexpr float bf16_bits_to_f32(std::uint16_t bits) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

}  // namespace corvane::ort
