#pragma once
// What every proposer receives each speculative cycle and what it returns, and the interface of
// the proposers that need the target's hidden states (EAGLE-3, MTP, shared-KV heads).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/logits_processor.hpp"
#include "engine/request.hpp"
#include "kv/paged_cache.hpp"

namespace corvane::speculative {

using engine::TokenId;

struct ProposerContext {
    // The target's arg-max for the next position; head methods only.
    std::optional<TokenId> greedy_next_token;
    // The session's tokens at the start of the cycle (prompt, earlier turns, committed tokens).
    std::span<const TokenId> session_tokens;
    std::span<const TokenId> generated_ids;
    std::string_view generated_text;
    const engine::GenerateOptions* options = nullptr;
    engine::LogitsProcessorChain* chain = nullptr;
    // The cycle budget.
    std::uint64_t k = 1;
    // The generation's step counter (one per committed token).
    std::uint64_t step = 0;
    // The target's hidden state of the last position; head methods only.
    std::span<const float> last_hidden_state;
    // Every requested hidden-state output of the target step; EAGLE-3 only.
    std::span<const std::vector<float>> hidden_states;
    // The target sequence's KV gathered from the paged cache; shared-KV only.
    const kv::GatheredKv* target_kv = nullptr;
};

struct Proposal {
    std::vector<TokenId> ids;
};

// A head proposer: one call per cycle. The greedy next token comes first in its proposal.
class Proposer {
  public:
    virtual ~Proposer() = default;
    virtual engine::EngineResult<Proposal> propose(const ProposerContext& context) = 0;
    // Called after the cycle's tokens are committed (an MTP head empties its KV cache here).
    virtual void end_cycle() {}
};

}  // namespace corvane::speculative
