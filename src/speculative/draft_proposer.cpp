/*
 * Keeps a draft model's token history and paged KV aligned with the target's tokens and runs the
 * draft to propose tokens. The driver resets the history to the session's tokens, catches up the
 * unseen backlog in one pass, asks for a proposal, and after the cycle syncs the history to the
 * target's tokens. The draft calls here each build a paged store over the draft cache, plus a
 * mirror when a KV bridge and tensor storage exist.
 */
#include "speculative/draft_proposer.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/try.hpp"
#include "decode/profile.hpp"
#include "engine/sampling.hpp"

namespace corvane::speculative {
namespace {

engine::EngineResult<void> rewind_draft(const DraftModelView& draft, decode::DraftSlot& slot, std::uint64_t target) {
    return engine::rewind_to(draft.session, draft.kv_bridge, draft.paged_kv, slot.sequence, slot.seq.session,
                             slot.seq.cached, target);
}

}  // namespace

engine::EngineResult<void> reset_draft_history(const DraftModelView& draft, decode::DraftSlot& slot,
                                               std::span<const TokenId> session_tokens, std::uint64_t count) {
    // Clamped so the assign never reads past the span: a count of 10 over 6 tokens keeps 6.
    count = std::min<std::uint64_t>(count, session_tokens.size());
    slot.seq.history.assign(session_tokens.begin(), session_tokens.begin() + static_cast<std::ptrdiff_t>(count));
    // Only KV beyond the kept history is rewound; a draft that has cached fewer tokens is caught
    // up later.
    if (slot.seq.cached > count) return rewind_draft(draft, slot, count);
    return {};
}

engine::EngineResult<std::uint64_t> catch_up_draft(const DraftModelView& draft, decode::DraftSlot& slot) {
    auto& seq = slot.seq;
    // Nothing to feed when at most the last token is unseen: cached 4 and history 5 return 0.
    if (!seq.session.keeps_kv() || seq.cached + 1 >= seq.history.size()) return 0;
    decode::ProfileSpan span("speculative.draft_catch_up");
    // History 10 and cached 3 feed 6 tokens; the last is popped so the pass stops before it, and
    // pushed back before the error check so the history is whole even on failure.
    const std::uint64_t fed = seq.history.size() - 1 - seq.cached;
    const TokenId last = seq.history.back();
    seq.history.pop_back();
    engine::PagedSequenceStore store(draft.paged_kv);
    std::optional<engine::PagedKvMirror> mirror;
    if (draft.kv_bridge && draft.paged_kv.has_tensor_storage()) mirror.emplace(*draft.kv_bridge, draft.paged_kv);
    auto row = decode::next_logits(draft.session, mirror ? &*mirror : nullptr, store, slot.sequence, seq);
    seq.history.push_back(last);
    CORVANE_TRY(std::move(row));
    return fed;
}

engine::EngineResult<Proposal> propose_with_draft_model(const DraftModelView& draft, decode::DraftSlot& slot,
                                                        engine::ChaCha12Rng& rng, const ProposerContext& context) {
    engine::PagedSequenceStore store(draft.paged_kv);
    std::optional<engine::PagedKvMirror> mirror;
    if (draft.kv_bridge && draft.paged_kv.has_tensor_storage()) mirror.emplace(*draft.kv_bridge, draft.paged_kv);
    const decode::DraftModel model{draft.session, store, mirror ? &*mirror : nullptr};
    std::vector<float> work;
    decode::DraftSelector select = [&](const std::vector<float>& row,
                                       const decode::DraftContext& at) -> Result<std::uint32_t> {
        work.assign(row.begin(), row.end());
        engine::SequenceContext sequence{at.context_tokens, at.generated_ids, at.generated_text, at.step};
        return engine::sample_next_token(work, sequence, *context.options, *context.chain, rng);
    };
    auto ids = CORVANE_TRY(decode::draft_step(model, slot, static_cast<std::size_t>(context.k), context.generated_ids,
                                              context.generated_text, context.step, select));
    if (draft.id_limit != 0) {
        // Everything from the first out-of-range id is dropped, including later in-range ids.
        const auto outside = std::ranges::find_if(ids, [&](TokenId id) { return id >= draft.id_limit; });
        ids.erase(outside, ids.end());
    }
    return Proposal{std::move(ids)};
}

engine::EngineResult<void> sync_draft_history(const DraftModelView& draft, decode::DraftSlot& slot,
                                              std::span<const TokenId> target_tokens) {
    auto& history = slot.seq.history;
    auto [mismatch, unused] = std::mismatch(history.begin(), history.end(), target_tokens.begin(), target_tokens.end());
    const auto common = static_cast<std::uint64_t>(mismatch - history.begin());
    // History ABCD with 3 cached against target ABXY gives common 2, so the KV is rewound to 2.
    if (common < slot.seq.cached) {
        history.resize(common);
        CORVANE_TRY(rewind_draft(draft, slot, common));
    }
    // Tokens past the cached count are fed on the draft's next catch-up.
    history.assign(target_tokens.begin(), target_tokens.end());
    return {};
}

}  // namespace corvane::speculative
