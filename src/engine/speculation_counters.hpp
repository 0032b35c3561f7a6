#pragma once
// The counters that speculative decoding raises during one per-request generation.
#include <cstdint>

namespace corvane::engine {

struct SpeculationCounters {
    std::uint64_t cycles = 0;     // target verification cycles
    std::uint64_t proposed = 0;   // proposed tokens scored by the target
    std::uint64_t accepted = 0;   // proposals the target agreed with
    std::uint64_t committed = 0;  // tokens committed by the cycles (accepted, correction and bonus)
    bool operator==(const SpeculationCounters&) const = default;
};

}  // namespace corvane::engine
