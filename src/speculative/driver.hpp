#pragma once
// The speculative decoding driver: each cycle a proposer guesses several tokens, the target scores
// them in one pass, the agreeing prefix and one token of the target's own are committed exactly as
// the plain decode loop commits tokens, and the KV of rejected positions is rewound. Draft-model and
// prompt-lookup proposals share the pass that feeds the pending tokens (the last committed token,
// or the prompt on a generation's first cycle), and back off (speculative/backoff.hpp) where
// proposing does not pay; a draft reads the tokens it has not seen only when it next proposes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "decode/draft.hpp"
#include "decode/engine_session.hpp"
#include "engine/decode_loop.hpp"
#include "engine/kv_bridge.hpp"
#include "engine/request.hpp"
#include "engine/speculation_counters.hpp"
#include "engine/tokenizer_view.hpp"
#include "kv/admission.hpp"
#include "kv/paged_cache.hpp"
#include "ort/session.hpp"
#include "speculative/backoff.hpp"
#include "speculative/draft_proposer.hpp"
#include "speculative/proposer.hpp"

namespace corvane::speculative {

// Builds the proposers of the engine's loaded heads (EAGLE-3, MTP, shared-KV) for a method.
class HeadProposerFactory {
  public:
    virtual ~HeadProposerFactory() = default;
    virtual engine::EngineResult<std::unique_ptr<Proposer>> create(const engine::SpeculationMethod& method) = 0;
};

// What one speculative generation runs on: the engine's target and proposers, and the request.
struct SpeculativeRun {
    // The target.
    const ort::OrtSession& decoder;
    const engine::KvBridge* kv_bridge = nullptr;
    kv::PagedKvCache& paged_kv;
    kv::AdmissionQueue* admission = nullptr;
    const engine::TokenizerView& tokenizer;
    // Proposers: the draft model and the session's draft slot, the head proposers.
    const DraftModelView* draft = nullptr;
    decode::DraftSlot* draft_slot = nullptr;
    // The engine's measured costs of its draft model, carried between generations.
    SpeculationCosts* draft_costs = nullptr;
    HeadProposerFactory* heads = nullptr;
    engine::SpeculationMethod default_method;
    std::uint64_t default_num_speculative_tokens = 1;
    // The request: its session (whose id is also its paged sequence and admission key).
    std::uint64_t session_id = 0;
    decode::DecodeSequence& seq;
    const engine::GenerateOptions& options;
    engine::LogitsProcessorChain& chain;
    std::optional<std::uint64_t> max_context;
    const engine::TokenSink* sink = nullptr;
    engine::SpeculationCounters* counters = nullptr;
};

// The method's name in logs and messages: off, draft_model, prompt_lookup, mtp, eagle3, shared_kv.
std::string_view method_name(const engine::SpeculationMethod& method);

// The per-cycle proposal limit of a method.
std::uint64_t per_cycle_limit(const engine::SpeculationMethod& method, const engine::GenerateOptions& options,
                              std::uint64_t default_num_speculative_tokens);

// The first index of the largest value (a later element replaces the best unless it is less than
// or equal to it); the errors of an empty row and of an id beyond 32 bits.
engine::EngineResult<TokenId> target_argmax(std::span<const float> row);

engine::EngineResult<engine::GenerationOutput> run_speculative_generation(const SpeculativeRun& run,
                                                                          engine::DecodeLoopState& state);

}  // namespace corvane::speculative
