#pragma once
// Benchmarks stop at the first failure: print it and exit.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <type_traits>
#include <utility>

namespace corvane::bench {

template <typename T, typename E>
T value_or_exit(std::expected<T, E> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace corvane::bench
