#pragma once
// Checked element counts and fallible reservations of the output builders.
//
// Every count here comes from outside input (image sides, tile grids, patch sizes, batch size), so
// each product is checked twice before anything is allocated: for 64-bit overflow, then against
// kMaxImageElements (64 Mi elements, 256 MiB of fp32), the cap of any one tensor and of a whole
// run's outputs. The order of the two checks matters for the message: an overflow says
// "element count overflowed", a count that fits but is too large names the limit. Reservations turn
// an allocation failure into an error value, as a request must not bring the server down.
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "media/image.hpp"

namespace corvane::media::budget {

inline Result<std::uint64_t> mul(std::uint64_t a, std::uint64_t b, std::string_view label) {
    const auto r = checked_mul(a, b);
    if (!r) return fail("{} element count overflowed", label);
    return *r;
}

inline Result<std::uint64_t> add(std::uint64_t a, std::uint64_t b, std::string_view label) {
    const auto r = checked_add(a, b);
    if (!r) return fail("{} element count overflowed", label);
    return *r;
}

inline Result<std::uint64_t> within(std::uint64_t count, std::string_view label) {
    if (count > kMaxImageElements) {
        return fail(
            "{} requires {} elements, exceeding the safety limit of {}; reduce image dimensions, tile count, "
            "patch count, or batch size",
            label, count, kMaxImageElements);
    }
    return count;
}

// Product of the factors with overflow and budget checks under one label.
inline Result<std::uint64_t> count(std::initializer_list<std::uint64_t> factors, std::string_view label) {
    std::uint64_t r = 1;
    for (std::uint64_t f : factors) {
        auto m = mul(r, f, label);
        if (!m) return m;
        r = *m;
    }
    return within(r, label);
}

inline Error allocation_error(std::string_view label, std::uint64_t n) {
    return Error("memory allocation failed").context(fmt::format("failed to allocate {} with {} elements", label, n));
}

template <typename T>
Result<void> reserve(std::vector<T>& v, std::uint64_t n, std::string_view label) {
    try {
        v.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return std::unexpected(allocation_error(label, n));
    } catch (const std::length_error&) {
        return std::unexpected(allocation_error(label, n));
    }
    return {};
}

template <typename T>
Result<void> assign(std::vector<T>& v, std::uint64_t n, T value, std::string_view label) {
    try {
        v.assign(static_cast<std::size_t>(n), value);
    } catch (const std::bad_alloc&) {
        return std::unexpected(allocation_error(label, n));
    } catch (const std::length_error&) {
        return std::unexpected(allocation_error(label, n));
    }
    return {};
}

}  // namespace corvane::media::budget
