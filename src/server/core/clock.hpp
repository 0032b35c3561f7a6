#pragma once
// Wall-clock seconds, for the "created" members of the API's answers.
#include <chrono>
#include <cstdint>

namespace corvane::core {

// Seconds since the Unix epoch; 0 when the clock reads before it.
inline std::uint64_t unix_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace corvane::core
