/*
 * Proposes `k` draft tokens one round at a time. Each round feeds the draft session the history
 * tokens it has not yet consumed and advances the draft's paged KV sequence and cached count. It
 * then takes the last logits row, from either the session's runner or a plain forward pass, and
 * passes it to the request's selector. The chosen token is appended to both the working generated
 * list and the draft history, so the next round feeds it.
 */
#include "decode/draft.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/tensor_ops.hpp"

namespace corvane::decode {

Result<std::vector<std::uint32_t>> draft_step(const DraftModel& draft, DraftSlot& slot, std::size_t k,
                                              std::span<const std::uint32_t> generated, std::string_view generated_text,
                                              std::uint64_t generated_count, const DraftSelector& select) {
    auto& seq = slot.seq;
    auto& s = seq.session;
    // The history's leading part before the target's generated tokens: a history of 10 with 4
    // generated gives 6, and a history no longer than `generated` gives 0.
    std::size_t prompt_part = seq.history.size() > generated.size() ? seq.history.size() - generated.size() : 0;
    std::vector<std::uint32_t> working(generated.begin(), generated.end());
    std::vector<std::uint32_t> proposals;
    for (std::size_t r = 0; r < k; ++r) {
        std::vector<std::uint32_t> pending;
        std::uint64_t past = 0;
        // Without kept KV every round re-feeds the whole history with a past length of 0.
        if (!s.keeps_kv()) {
            if (seq.history.empty()) return fail("draft decode step requires at least one context token");
            pending = seq.history;
        } else {
            if (seq.history.size() < seq.cached)
                return fail("draft KV token count {} exceeds logical context length {}", seq.cached,
                            seq.history.size());
            // Equal counts mean the last history token was already consumed, so there is nothing
            // to feed.
            if (seq.history.size() == seq.cached) return fail("draft decode step has no new token to feed");
            pending.assign(seq.history.begin() + static_cast<std::ptrdiff_t>(seq.cached), seq.history.end());
            past = seq.cached;
        }
        std::vector<float> row;
        if (!std::holds_alternative<NoRunner>(s.runner())) {
            auto rows = CORVANE_TRY(s.runner_step(pending, past));
            if (auto e = draft.store.extend_sequence(slot.sequence, pending.size()); !e)
                return fail_with(e.error(), "Failed to advance draft KV sequence");
            seq.cached += pending.size();
            if (rows.empty()) return fail("draft decode session produced no logits");
            row = std::move(rows.back());
        } else {
            // Read before `forward` runs: a sliding-window session starts its present positions at
            // its held KV count rather than at `past`.
            std::uint64_t first = s.sliding_window() ? s.kv_positions() : past;
            auto outputs = CORVANE_TRY(s.forward(draft.session, pending, past));
            if (s.keeps_kv()) {
                if (draft.bridge) {
                    if (auto e = draft.bridge->append_present_positions(draft.session, draft.store, slot.sequence,
                                                                        outputs, first, pending.size());
                        !e)
                        return fail_with(e.error(), "Failed to advance draft KV sequence");
                } else if (auto e = draft.store.extend_sequence(slot.sequence, pending.size()); !e) {
                    return fail_with(e.error(), "Failed to advance draft KV sequence");
                }
                seq.cached += pending.size();
                CORVANE_TRY(s.trim_paged_window(draft.store, slot.sequence));
            }
            auto last = CORVANE_TRY(last_logits_row(draft.session.output_names(), outputs, s.roles().logits_output));
            row = std::move(last);
        }
        // The step counts proposals on from the target's count, so round 2 after 7 generated
        // tokens reports step 9; `working` already holds the earlier proposals.
        DraftContext context{std::span(seq.history).first(prompt_part), working, generated_text, generated_count + r};
        auto token = CORVANE_TRY(select(row, context));
        proposals.push_back(token);
        working.push_back(token);
        seq.history.push_back(token);
    }
    return proposals;
}

}  // namespace corvane::decode
