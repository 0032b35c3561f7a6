#pragma once
// The draft-model proposer: a smaller decoder run for k greedy steps on its own session, whose
// token history and KV follow the target's tokens around every cycle.
#include <cstdint>
#include <span>

#include "decode/draft.hpp"
#include "engine/chacha.hpp"
#include "engine/kv_bridge.hpp"
#include "kv/paged_cache.hpp"
#include "ort/session.hpp"
#include "speculative/proposer.hpp"

namespace corvane::speculative {

// The engine's loaded draft model: its decoder, optional KV bridge and own paged cache.
struct DraftModelView {
    const ort::OrtSession& session;
    const engine::KvBridge* kv_bridge = nullptr;
    kv::PagedKvCache& paged_kv;
    // The target takes ids below this (0: no bound). The draft's logits may be padded wider than
    // the target's; a proposal of such an id ends the proposal there, so the target rejects it
    // by choosing its own token at that position instead of failing on an id it cannot embed.
    std::uint64_t id_limit = 0;
};

// The draft history becomes the first `count` session tokens; draft KV beyond them is rewound.
engine::EngineResult<void> reset_draft_history(const DraftModelView& draft, decode::DraftSlot& slot,
                                               std::span<const TokenId> session_tokens, std::uint64_t count);

// Feeds the draft every token of its history it has not seen but the last, in one pass (its read of
// a prompt, or of the tokens committed while proposing paused), so that proposing then feeds one
// token; the number of tokens fed (0 when there is nothing to catch up or the draft keeps no KV).
engine::EngineResult<std::uint64_t> catch_up_draft(const DraftModelView& draft, decode::DraftSlot& slot);

// Up to k draft tokens, each the request's own selection over the draft's last logits row; the
// proposal stops before the first id at or above the view's id limit.
engine::EngineResult<Proposal> propose_with_draft_model(const DraftModelView& draft, decode::DraftSlot& slot,
                                                        engine::ChaCha12Rng& rng, const ProposerContext& context);

// Keeps the common prefix of the draft history and the target tokens (rewinding the draft KV to
// it), then adopts the target tokens; the next draft run feeds only what the draft has not seen.
engine::EngineResult<void> sync_draft_history(const DraftModelView& draft, decode::DraftSlot& slot,
                                              std::span<const TokenId> target_tokens);

}  // namespace corvane::speculative
