#pragma once
// Unsigned counts that must not wrap around: sizes, offsets and totals computed from outside input
// (image sides, tile and patch counts, shapes) before a limit check. Each call site keeps its own
// message, so these only say whether the result fits in 64 bits.
#include <cstdint>
#include <limits>
#include <optional>

namespace corvane {

// a + b, or nothing when the sum does not fit.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// a * b, or nothing when the product does not fit.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// a * b, or the largest value when the product does not fit: for a size a later limit refuses anyway.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return checked_mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

// Adds n to total; false, with total unchanged, when the sum does not fit.
inline bool add_to(std::uint64_t& total, std::uint64_t n) {
    auto sum = checked_add(total, n);
    if (!sum) return false;
    total = *sum;
    return true;
}

}  // namespace corvane
