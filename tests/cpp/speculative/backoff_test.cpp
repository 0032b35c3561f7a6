// The back-off of proposing: proposal length after accepted and rejected proposals, the plain step
// that measures plain decoding, pauses while proposing costs more per token than plain steps,
// their doubling, and their early end. Times are given, never measured.
#include <gtest/gtest.h>

#include "speculative/backoff.hpp"

namespace corvane::speculative {
namespace {

// A plain step (nothing proposed) of `seconds`.
CycleRecord plain(double seconds) { return {0, 0, 1, seconds}; }
// A proposing cycle: m proposed, a accepted, a + 1 committed, `seconds` for the cycle.
CycleRecord proposing(std::uint64_t m, std::uint64_t a, double seconds) { return {m, a, a + 1, seconds}; }

TEST(SpeculationBackoff, ProposalLengthFollowsAcceptance) {
    SpeculationBackoff b(8);
    EXPECT_EQ(b.allowance(), 8U);
    b.record(plain(1.0));
    struct Step {
        std::uint64_t proposed, accepted, length;
    };
    const std::vector<Step> steps = {
        {8, 1, 4},                        // half, but no shorter than one more than accepted
        {4, 0, 2}, {2, 0, 1}, {1, 0, 1},  // never below one
        {1, 1, 2},                        // a full proposal accepted whole doubles the length
        {2, 2, 4}, {1, 1, 4},             // a proposal shorter than the length says nothing about longer ones
        {4, 4, 8}, {8, 8, 8},             // never above the limit
        {8, 6, 7},                        // half would drop below what was accepted
    };
    for (const auto& s : steps) {
        // Cheap cycles: proposing pays and never pauses.
        b.record(proposing(s.proposed, s.accepted, 0.1));
        EXPECT_EQ(b.length(), s.length) << s.proposed << "/" << s.accepted;
        EXPECT_EQ(b.allowance(), s.length);
    }
}

TEST(SpeculationBackoff, TakesAPlainStepBeforeComparing) {
    SpeculationBackoff b(4);
    b.record(proposing(4, 0, 5.0));
    EXPECT_EQ(b.paused_for(), 1U);
    EXPECT_EQ(b.allowance(), 0U);
    b.record(plain(1.0));
    EXPECT_EQ(b.plain_cost(), 1.0);
    EXPECT_EQ(b.allowance(), 2U);
}

TEST(SpeculationBackoff, PausesWhileProposingCostsMoreAndDoublesThePause) {
    SpeculationBackoff b(4);
    b.record(plain(1.0));
    std::uint64_t expected = SpeculationBackoff::kFirstPause;
    for (int round = 0; round < 6; ++round) {
        // Three of four accepted and a fourth token for 4.8 s: 1.2 s a token against 1 s plain.
        b.record(proposing(4, 3, 4.8));
        ASSERT_EQ(b.paused_for(), expected) << round;
        for (std::uint64_t i = 0; i < expected; ++i) {
            EXPECT_EQ(b.allowance(), 0U);
            b.record(plain(1.0));
        }
        EXPECT_EQ(b.allowance(), 4U);
        expected = std::min(expected * 2, SpeculationBackoff::kLongestPause);
    }
    EXPECT_EQ(expected, SpeculationBackoff::kLongestPause);
}

// A full-length proposal accepted whole that still loses: the proposer costs more than it saves
// whatever it proposes, and proposing stops for good.
TEST(SpeculationBackoff, StopsForGoodWhenEvenFullAcceptanceLoses) {
    SpeculationBackoff b(4);
    b.record(plain(1.0));
    b.record(proposing(4, 4, 6.0));
    EXPECT_EQ(b.paused_for(), SpeculationBackoff::kForever);
    for (int i = 0; i < 1000; ++i) b.record(plain(1.0));
    EXPECT_EQ(b.allowance(), 0U);
}

TEST(SpeculationBackoff, AWinningCycleResetsThePause) {
    SpeculationBackoff b(4);
    b.record(plain(1.0));
    b.record(proposing(4, 0, 1.5));
    EXPECT_EQ(b.paused_for(), SpeculationBackoff::kFirstPause);
    for (std::uint64_t i = 0; i < SpeculationBackoff::kFirstPause; ++i) b.record(plain(1.0));
    // The average of 1.5 s and 0.2 s a token is below plain: proposing goes on, and the next loss
    // pauses for the first pause again.
    b.record(proposing(4, 4, 1.0));
    EXPECT_EQ(b.paused_for(), 0U);
    EXPECT_LT(*b.speculative_cost(), *b.plain_cost());
    b.record(proposing(2, 0, 6.0));
    EXPECT_EQ(b.paused_for(), SpeculationBackoff::kFirstPause);
}

TEST(SpeculationBackoff, AProposalThatWouldHaveHitEndsAPauseButNotThePlainMeasurement) {
    SpeculationBackoff b(4);
    b.record(proposing(4, 0, 5.0));
    ASSERT_EQ(b.paused_for(), 1U);
    CycleRecord hit = plain(1.0);
    hit.would_have_hit = true;
    b.record(hit);  // the measuring step runs whatever the proposer says
    EXPECT_EQ(b.plain_cost(), 1.0);
    b.record(proposing(2, 0, 3.0));
    ASSERT_EQ(b.paused_for(), SpeculationBackoff::kFirstPause);
    b.record(plain(1.0));
    EXPECT_EQ(b.paused_for(), SpeculationBackoff::kFirstPause - 1);
    b.record(hit);
    EXPECT_EQ(b.paused_for(), 0U);
    EXPECT_EQ(b.allowance(), 1U);
}

TEST(SpeculationBackoff, RefreshesThePlainCostAndIgnoresUntimedCycles) {
    SpeculationBackoff b(4);
    b.record(plain(1.0));
    std::uint64_t committed = 0;
    while (committed + 5 < SpeculationBackoff::kPlainRefresh) {
        b.record(proposing(4, 4, 1.0));
        committed += 5;
        ASSERT_EQ(b.paused_for(), 0U);
    }
    b.record(proposing(4, 4, 1.0));
    EXPECT_EQ(b.paused_for(), 1U);
    b.record(plain(2.0));
    EXPECT_DOUBLE_EQ(*b.plain_cost(), 1.3);
    // A cycle that fed a prompt changes the length but neither cost nor pause; nothing committed
    // changes nothing.
    b.record({4, 1, 2, std::nullopt});
    EXPECT_EQ(b.length(), 2U);
    EXPECT_EQ(b.paused_for(), 0U);
    EXPECT_DOUBLE_EQ(*b.speculative_cost(), 0.2);
    b.record({4, 0, 0, 100.0});
    EXPECT_EQ(b.length(), 2U);
    EXPECT_DOUBLE_EQ(*b.speculative_cost(), 0.2);
}

}  // namespace
}  // namespace corvane::speculative
