// The draft model's proposal loop over the closed-form counter decoder.
#include <gtest/gtest.h>

#include "decode/draft.hpp"
#include "test_support.hpp"

namespace corvane::decode {
namespace {

using namespace testing;

// Stub paged store that only adds up the counts passed to extend_sequence and accepts every
// eviction, so draft steps can run without a real KV pool.
class CountingStore final : public SequenceKvStore {
  public:
    Result<void> extend_sequence(std::uint64_t, std::uint64_t count) override {
        extended += count;
        return {};
    }
    Result<void> evict_sliding_window(std::uint64_t, std::uint64_t, std::uint64_t) override { return {}; }
    // Running total of tokens requested across all extend_sequence calls; nothing in the test
    // resets it.
    std::uint64_t extended = 0;
};

// Greedy selector that returns the index of the largest logit. std::max_element keeps the earliest
// maximum, so ties go to the lower token id.
Result<std::uint32_t> pick_argmax(const std::vector<float>& row, const DraftContext&) {
    return static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

TEST(DraftStep, ProposesWithTheRequestSelection) {
    auto session = open_session(decoder("counter.onnx"));
    CountingStore store;
    DraftModel draft{session, store, nullptr};
    // Runs the same expectations twice, once on a session built from an explicit past/present plan
    // and once on the plain engine session, so both must propose the same tokens.
    for (bool with_runner : {false, true}) {
        auto s = with_runner ? EngineDecodeSession::for_kv_plan(session, KvBindingPlan{PastPresentPlan{}}, nullptr,
                                                                nullptr, std::numeric_limits<std::uint64_t>::max())
                             : EngineDecodeSession::create(session, nullptr, nullptr,
                                                           std::numeric_limits<std::uint64_t>::max());
        ASSERT_TRUE(s) << error_of(s);
        DraftSlot slot{{std::move(*s), {5, 6, 7}, 0}, 9};
        std::vector<std::uint32_t> generated{7};
        std::vector<std::uint64_t> steps;
        std::vector<std::size_t> seen;
        // Records the step number and the size of generated_ids at each selection, so the test can
        // check that both advance together.
        auto select = [&](const std::vector<float>& row, const DraftContext& c) {
            steps.push_back(c.step);
            seen.push_back(c.generated_ids.size());
            EXPECT_EQ(c.context_tokens.size(), 2u);
            EXPECT_EQ(c.generated_text, "seven");
            return pick_argmax(row, c);
        };
        // A request for zero proposals returns an empty list without calling the selector, which
        // is why the recorded steps later start at 1.
        EXPECT_TRUE(draft_step(draft, slot, 0, generated, "seven", 1, select).value().empty());
        // The counter decoder predicts the last token plus one, so from history ending in 7 the
        // three proposals are 8, 9 and 10.
        auto proposals = draft_step(draft, slot, 3, generated, "seven", 1, select);
        ASSERT_TRUE(proposals) << error_of(proposals);
        EXPECT_EQ(*proposals, (std::vector<std::uint32_t>{8, 9, 10}));
        EXPECT_EQ(slot.seq.history, (std::vector<std::uint32_t>{5, 6, 7, 8, 9, 10}));
        EXPECT_EQ(slot.seq.cached, 5u);  // every proposal but the last has KV
        // Step numbers start at 1. The generated-id count grows 1, 2, 3 because each proposal
        // joins the single starting token before the next selection.
        EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 2, 3}));
        EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3}));
        // Marking all six history tokens as cached leaves nothing to feed, so the next draft step
        // must fail instead of proposing.
        slot.seq.cached = 6;
        EXPECT_EQ(error_of(draft_step(draft, slot, 1, generated, "", 1, select)),
                  "draft decode step has no new token to feed");
    }
}

}  // namespace
}  // namespace corvane::decode
