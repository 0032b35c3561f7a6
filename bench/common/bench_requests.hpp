#pragma once
// What the serving benches share: the clock and greedy requests over synthetic token prompts.
#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/request.hpp"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A greedy request whose prompt of `prompt_len` ids differs by `salt`.
inline engine::GenerationRequest request_of(std::size_t prompt_len, std::uint64_t salt, std::uint64_t new_tokens) {
    std::vector<engine::TokenId> ids(prompt_len);
    for (std::size_t i = 0; i < prompt_len; ++i)
        ids[i] = static_cast<engine::TokenId>(100 + (salt * 7919 + i * 37) % 30000);
    engine::GenerationRequest r{engine::PromptInput::tokens(std::move(ids)), {}};
    r.options.max_new_tokens = new_tokens;
    r.options.greedy = true;
    r.options.stop_on_eos = false;
    return r;
}

}  // namespace corvane::bench
