#pragma once
// What every proposer receives each speculative cycle and what it returns.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::engine {
struct GenerateOptions;
class LogitsProcessor;
}  // namespace corvane::engine

namespace corvane::speculative {

// The K/V of one target layer for one shared_kv group, [kv_heads, kv_len, head_dim] each.
struct SharedKvSlice {
    std::string name;
    std::vector<float> key;
    std::vector<float> value;
    std::uint64_t kv_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t kv_len = 0;
};

// Views of the cycle's data; the driver keeps what they point at alive for the call.
struct ProposerContext {
    std::optional<std::uint32_t> greedy_next_token;  // head methods only
    std::span<const std::uint32_t> session_tokens;
    std::span<const std::uint32_t> generated_ids;
    std::string_view generated_text;
    const engine::GenerateOptions* options = nullptr;
    std::vector<std::unique_ptr<engine::LogitsProcessor>>* processors = nullptr;
    std::uint64_t k = 0;
    std::uint64_t step = 0;
    std::optional<std::span<const float>> last_hidden_state;
    std::optional<std::span<const std::vector<float>>> hidden_states;  // EAGLE-3: low, middle, high
    std::optional<std::span<const SharedKvSlice>> shared_kv_slices;
};

struct Proposal {
    std::vector<std::uint32_t> tokens;
};

}  // namespace corvane::speculative
