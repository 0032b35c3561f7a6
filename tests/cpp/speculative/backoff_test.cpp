// The back-off of proposing: proposal length after accepted and rejected proposals, the plain steps
// that measure plain decoding, pauses while the expected saving of proposing is below its cost
// (whole cycles' times against plain cycles'), their doubling, probes that resume proposing, a
// proposer that can never pay, times that no single outlier moves, and the costs a draft carries
// from one generation to the next. Times are given, never measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "speculative/backoff.hpp"

namespace corvane::speculative {
namespace {

// A plain step (nothing proposed) of `seconds`.
CycleRecord plain(double seconds) { return {0, 0, 1, seconds, std::nullopt}; }
// A proposing cycle: m proposed, a accepted, a + 1 committed; the target pass and the proposal's
// seconds.
CycleRecord proposing(std::uint64_t m, std::uint64_t a, double target, double propose) {
    return {m, a, a + 1, target, propose};
}

// Costs used as given: a plain step 1 s, a proposal and its verification 0.02 s.
SpeculationCosts cheap() { return {1.0, 0.01, 0.01, std::nullopt, 0, true}; }
// Proposals that cost nothing: every proposal that may be accepted is worth making.
SpeculationCosts costless() { return {1.0, 0.0, 0.0, std::nullopt, 0, true}; }

// Plain steps until the pause is over; false if it does not end within `most` tokens.
bool sit_out(SpeculationBackoff& b, std::uint64_t most) {
    for (std::uint64_t i = 0; i < most && b.allowance() == 0; ++i) b.record(plain(1.0));
    return b.allowance() > 0;
}

TEST(SpeculationBackoff, ProposalLengthFollowsAcceptance) {
    auto costs = costless();
    SpeculationBackoff b(8, &costs);
    EXPECT_EQ(b.allowance(), 8U);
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
        // Free proposals: proposing pays and never pauses.
        b.record(proposing(s.proposed, s.accepted, 1.0, 0.1));
        EXPECT_EQ(b.length(), s.length) << s.proposed << "/" << s.accepted;
        EXPECT_EQ(b.allowance(), s.length);
    }
}

TEST(SpeculationBackoff, TakesAPlainStepBeforeComparing) {
    SpeculationBackoff b(4);
    b.record(proposing(4, 0, 1.2, 0.8));
    EXPECT_EQ(b.paused_for(), 1U);
    EXPECT_EQ(b.allowance(), 0U);
    b.record(plain(1.0));
    EXPECT_EQ(b.costs().plain, 1.0);
    EXPECT_EQ(b.costs().per_proposal, 0.2);
    EXPECT_EQ(b.allowance(), 2U);
}

// The expected saving of k proposals at acceptance a: (a + ... + a^k) plain steps against k
// proposals and their verification.
TEST(SpeculationBackoff, GainWeighsExpectedTokensAgainstCost) {
    SpeculationCosts costs{1.0, 0.2, 0.05, std::nullopt, 0, true};
    SpeculationBackoff b(4, &costs);
    struct Case {
        std::uint64_t k;
        double a, gain;
    };
    for (const auto& c : std::vector<Case>{
             {1, 1.0, 0.75}, {4, 1.0, 3.0}, {1, 0.0, -0.25}, {2, 0.5, 0.25}, {4, 0.5, -0.0625}, {1, 0.25, 0.0}}) {
        EXPECT_DOUBLE_EQ(*b.gain(c.k, c.a), c.gain) << c.k << " at " << c.a;
    }
    SpeculationBackoff unknown(4);
    EXPECT_FALSE(unknown.gain(1, 1.0).has_value());
}

// A draft that disagrees stops proposing, pausing for longer each time a probe after a pause still
// loses; once a probe is accepted whole it proposes again at once.
TEST(SpeculationBackoff, StopsWhileTheDraftDisagreesAndResumesWhenItAgrees) {
    SpeculationBackoff b(4);
    b.record(plain(1.0));
    // A proposal costs 0.3 s and verifying it 0.05 s more of the target pass.
    b.record(proposing(4, 0, 1.2, 1.2));
    ASSERT_EQ(b.paused_for(), SpeculationBackoff::kFirstPause);
    std::uint64_t pause = SpeculationBackoff::kFirstPause;
    for (int round = 0; round < 6; ++round) {
        ASSERT_FALSE(sit_out(b, pause - 1)) << round;
        ASSERT_TRUE(sit_out(b, 1)) << round;
        // The probe proposes what the length has shrunk to, and is rejected.
        b.record(proposing(b.allowance(), 0, 1.05, 0.3 * static_cast<double>(b.allowance())));
        pause = std::min(pause * 2, SpeculationBackoff::kLongestPause);
        ASSERT_EQ(b.paused_for(), pause) << round;
    }
    EXPECT_EQ(pause, SpeculationBackoff::kLongestPause);
    ASSERT_TRUE(sit_out(b, pause));
    EXPECT_EQ(b.allowance(), 1U);
    const double disagreeing = *b.acceptance();
    b.record(proposing(1, 1, 1.05, 0.3));
    EXPECT_EQ(b.paused_for(), 0U);
    // The probe's window starts anew: one accepted proposal.
    EXPECT_GT(*b.acceptance(), disagreeing);
    EXPECT_DOUBLE_EQ(*b.acceptance(), 2.0 / 3.0);
    EXPECT_EQ(b.allowance(), 2U);
    b.record(proposing(2, 2, 1.1, 0.6));
    // Accepted whole again: longer, up to the length whose fourth proposal (accepted with chance
    // 0.8^4) is worth less than its 0.35 s.
    EXPECT_EQ(b.allowance(), 3U);
    // Losses pause again once they outweigh the probe's acceptance, for the first pause again.
    for (int i = 0; i < 16 && b.allowance() > 0; ++i)
        b.record(proposing(b.allowance(), 0, 1.0 + 0.05 * static_cast<double>(b.allowance()),
                           0.3 * static_cast<double>(b.allowance())));
    EXPECT_EQ(b.paused_for(), SpeculationBackoff::kFirstPause);
}

// Proposals that are half accepted pay for a cheap proposer and not for a dear one; a proposer
// whose proposal and verification cost a plain step loses whatever is accepted and stops for good
// after its second proposing cycle.
TEST(SpeculationBackoff, DecidesOnCostNotOnAcceptanceAlone) {
    struct Case {
        double propose_per_token;
        std::uint64_t paused_for;
    };
    for (const auto& c : std::vector<Case>{{0.05, 0}, {0.25, 0}, {0.7, SpeculationBackoff::kFirstPause}}) {
        SpeculationBackoff b(4);
        for (std::size_t i = 0; i < SpeculationBackoff::kTrusted; ++i) b.record(plain(1.0));
        // Two of four accepted; the verification pass takes 0.2 s more than a plain step.
        b.record(proposing(4, 2, 1.2, 4 * c.propose_per_token));
        EXPECT_EQ(b.paused_for(), c.paused_for) << c.propose_per_token;
    }
    SpeculationBackoff b(4);
    b.record(plain(1.0));
    // Stopped for good only on a few proposing cycles' times; each one before pauses.
    for (std::size_t i = 1; i < SpeculationBackoff::kTrusted; ++i) {
        b.record(proposing(b.allowance(), b.allowance(), 1.2, 4.0));
        ASSERT_NE(b.paused_for(), SpeculationBackoff::kForever) << i;
        ASSERT_TRUE(sit_out(b, SpeculationBackoff::kLongestPause)) << i;
    }
    b.record(proposing(b.allowance(), b.allowance(), 1.2, 4.0));
    EXPECT_EQ(b.paused_for(), SpeculationBackoff::kForever);
    for (int i = 0; i < 1000; ++i) b.record(plain(1.0));
    EXPECT_EQ(b.allowance(), 0U);
}

// A plain cycle whose target pass takes `pass` of its `whole` seconds.
CycleRecord plain_cycle(double pass, double whole) { return {0, 0, 1, pass, std::nullopt, false, whole}; }
// A proposing cycle with its passes' and its whole seconds.
CycleRecord timed(std::uint64_t m, std::uint64_t a, double target, double propose, double whole) {
    return {m, a, a + 1, target, propose, false, whole};
}

// Decisions on whole cycles: after a few plain cycles (pass 1.0 s of 1.1 s), a run of cycles, some
// of them plain steps until a pause ends; then whether the next cycle proposes. A cycle's time beyond
// its passes (the draft's catch-up, rewinds, scoring rows) counts, and one outlying time among steady
// ones changes nothing.
TEST(SpeculationBackoff, DecidesOnWholeCycleTimes) {
    struct Step {
        std::optional<CycleRecord> cycle;  // none: plain cycles until the pause ends
        std::uint64_t repeat = 1;
    };
    const Step wait_out{std::nullopt};
    // A cheap draft that agrees: 5 tokens in 1.6 s against 1.1 s a token.
    const CycleRecord agreeing = timed(4, 4, 1.2, 0.2, 1.6);
    // A draft as dear as the target that disagrees: 1 token in 5.5 s.
    const CycleRecord dear = timed(4, 0, 1.2, 4.0, 5.5);
    // A cheaper draft that disagrees (a proposal 0.2 s), and later agrees.
    const CycleRecord disagreeing = timed(4, 0, 1.2, 0.8, 2.2);
    const CycleRecord agrees_again = timed(1, 1, 1.05, 0.2, 1.45);
    // Half accepted: 1.75 tokens expected of a cycle of 1.3 s, or of 3 s where the rest of the
    // cycle (beyond its passes' 1.2 s) is slow.
    const CycleRecord marginal = timed(2, 1, 1.1, 0.1, 1.3);
    const CycleRecord slow_rest = timed(2, 1, 1.1, 0.1, 3.0);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool proposes;
    };
    const std::vector<Case> cases = {
        {"cheap draft agreeing", {{agreeing, 6}}, true},
        {"dear draft disagreeing", {{dear}}, false},
        {"dear draft, still paused after probes", {{dear}, wait_out, {dear}, wait_out, {dear}}, false},
        {"the rest of the cycle outweighs the saving", {{slow_rest, 3}}, false},
        {"the same passes with a quick rest", {{marginal, 3}}, true},
        {"cheaper draft disagreeing", {{disagreeing}}, false},
        {"resumes when agreement returns",
         {{disagreeing}, wait_out, {timed(2, 0, 1.1, 0.4, 1.7)}, wait_out, {agrees_again}},
         true},
        {"one slow agreeing cycle", {{agreeing, 4}, {timed(4, 4, 1.2, 0.2, 60.0)}}, true},
        {"one fast plain cycle", {{marginal, 3}, {plain_cycle(0.2, 0.2)}, {marginal}}, true},
        {"one quick cycle among slow ones", {{slow_rest, 3}, wait_out, {marginal}}, false},
    };
    for (const auto& c : cases) {
        SpeculationBackoff b(4);
        for (std::size_t i = 0; i < SpeculationBackoff::kTrusted; ++i) b.record(plain_cycle(1.0, 1.1));
        for (const auto& step : c.steps) {
            for (std::uint64_t i = 0; i < step.repeat; ++i) {
                if (step.cycle) {
                    b.record(*step.cycle);
                } else {
                    for (int n = 0; n < 1000 && b.allowance() == 0; ++n) b.record(plain_cycle(1.0, 1.1));
                }
            }
        }
        EXPECT_EQ(b.allowance() > 0, c.proposes) << c.name;
    }
}

// The plain and per-cycle times and the length chosen from them: beyond its proposals, a proposing
// cycle's time counts once per cycle (a verification pass of a few tokens costs about what a pass of
// one does, plus a fixed extra), so a cycle of one proposal is expected to take nearly what one of
// four does.
TEST(SpeculationBackoff, ChargesTheRestOfAProposingCycle) {
    SpeculationBackoff b(4);
    for (std::size_t i = 0; i < SpeculationBackoff::kTrusted; ++i) b.record(plain_cycle(1.0, 1.1));
    b.record(timed(4, 4, 1.2, 0.4, 2.2));
    constexpr double e = 1e-12;
    EXPECT_NEAR(*b.costs().plain, 1.1, e);
    EXPECT_NEAR(*b.costs().per_proposal, 0.1, e);
    EXPECT_FALSE(b.costs().per_verified.has_value());
    // 2.2 s less the proposals' 0.4 s less a plain cycle's 1.1 s.
    EXPECT_NEAR(*b.costs().per_cycle, 0.7, e);
    EXPECT_NEAR(*b.cycle_cost(4), 2.2, e);
    EXPECT_NEAR(*b.cycle_cost(1), 1.9, e);
    EXPECT_NEAR(*b.gain(4, 1.0), 5 * 1.1 - 2.2, e);
    EXPECT_EQ(b.allowance(), 4U);
    // The same cycle with only its passes timed: their extra over a plain cycle is the rest.
    SpeculationBackoff passes(4);
    for (std::size_t i = 0; i < SpeculationBackoff::kTrusted; ++i) passes.record(plain(1.0));
    passes.record(proposing(4, 4, 1.2, 0.4));
    EXPECT_NEAR(*passes.costs().per_cycle, 0.2, e);
}

TEST(MedianWindow, TakesTheMedianOfTheLatestSamples) {
    struct Case {
        std::vector<double> samples;
        std::optional<double> median;
    };
    for (const auto& c : std::vector<Case>{{{}, std::nullopt},
                                           {{3.0}, 3.0},
                                           {{1.0, 3.0}, 2.0},
                                           {{1.0, 100.0, 2.0}, 2.0},
                                           {{5.0, 1.0, 100.0, 2.0, 3.0}, 3.0},
                                           // Only the latest five: the first two have left.
                                           {{100.0, 100.0, 1.0, 2.0, 3.0, 4.0, 5.0}, 3.0}}) {
        MedianWindow w;
        for (double x : c.samples) w.add(x);
        EXPECT_EQ(w.median(), c.median) << c.samples.size();
        EXPECT_EQ(w.size(), std::min(c.samples.size(), MedianWindow::kSize));
    }
}

TEST(SpeculationBackoff, AProposalThatWouldHaveHitEndsAPauseButNotThePlainMeasurement) {
    SpeculationBackoff b(4);
    b.record(proposing(4, 0, 1.2, 0.0));
    ASSERT_EQ(b.paused_for(), 1U);
    CycleRecord hit = plain(1.0);
    hit.would_have_hit = true;
    b.record(hit);  // the measuring step runs whatever the proposer says
    EXPECT_EQ(b.costs().plain, 1.0);
    b.record(proposing(2, 0, 2.0, 0.0));
    ASSERT_EQ(b.paused_for(), SpeculationBackoff::kFirstPause);
    b.record(plain(1.0));
    EXPECT_EQ(b.paused_for(), SpeculationBackoff::kFirstPause - 1);
    b.record(hit);
    EXPECT_EQ(b.paused_for(), 0U);
    EXPECT_EQ(b.allowance(), 1U);
}

TEST(SpeculationBackoff, RefreshesThePlainCostAndIgnoresUntimedCycles) {
    SpeculationBackoff b(4);
    for (std::size_t i = 0; i < SpeculationBackoff::kTrusted; ++i) b.record(plain(1.0));
    std::uint64_t committed = 0;
    while (committed + 5 < SpeculationBackoff::kPlainRefresh) {
        b.record(proposing(4, 4, 1.0, 0.0));
        committed += 5;
        ASSERT_EQ(b.paused_for(), 0U);
    }
    b.record(proposing(4, 4, 1.0, 0.0));
    EXPECT_EQ(b.paused_for(), 1U);
    b.record(plain(2.0));
    // The median of the latest plain steps: one slow step does not move it.
    EXPECT_DOUBLE_EQ(*b.costs().plain, 1.0);
    b.record(plain(2.0));
    b.record(plain(2.0));
    EXPECT_DOUBLE_EQ(*b.costs().plain, 2.0);
    // A cycle that fed a prompt changes the length and acceptance but no cost; nothing committed
    // changes nothing.
    const auto verified = b.costs().per_verified;
    b.record({4, 1, 2, std::nullopt, 0.0});
    EXPECT_EQ(b.length(), 2U);
    EXPECT_EQ(b.costs().per_verified, verified);
    b.record({4, 0, 0, 100.0, 100.0});
    EXPECT_EQ(b.length(), 2U);
    EXPECT_EQ(b.costs().per_verified, verified);
}

// A draft's costs outlive the generation: one that can never pay, or whose recent acceptance says it
// does not, starts the next generation paused (its draft never reads the prompt), except every
// kProbeEvery-th generation, which proposes to measure again. Pinned costs are never overwritten.
TEST(SpeculationBackoff, CarriedCostsDecideBeforeTheFirstCycle) {
    SpeculationCosts carried;
    {
        SpeculationBackoff b(4, &carried);
        EXPECT_EQ(b.allowance(), 4U);  // nothing known: propose
        b.record(plain(1.0));
        b.record(proposing(4, 0, 1.2, 0.8));
        b.record(proposing(2, 0, 1.1, 0.4));
    }
    EXPECT_EQ(carried.plain, 1.0);
    ASSERT_TRUE(carried.per_proposal.has_value());
    EXPECT_DOUBLE_EQ(*carried.per_proposal, 0.2);
    EXPECT_EQ(carried.acceptance, 0.25);
    for (std::uint64_t generation = 1; generation <= 2 * SpeculationBackoff::kProbeEvery; ++generation) {
        SpeculationBackoff b(4, &carried);
        const bool probes = generation % SpeculationBackoff::kProbeEvery == 0;
        EXPECT_EQ(b.allowance(), probes ? 4U : 0U) << generation;
        if (!probes) {
            EXPECT_EQ(b.paused_for(), SpeculationBackoff::kLongestPause) << generation;
        }
    }

    SpeculationCosts dear{1.0, 1.0, 0.1, std::nullopt, 0, false};
    EXPECT_EQ(SpeculationBackoff(4, &dear).paused_for(), SpeculationBackoff::kForever);

    SpeculationCosts agreeing{1.0, 0.2, 0.05, 0.9, 0, false};
    EXPECT_EQ(SpeculationBackoff(4, &agreeing).allowance(), 4U);

    auto pinned = cheap();
    {
        SpeculationBackoff b(4, &pinned);
        b.record(proposing(4, 0, 9.0, 9.0));
        b.record(plain(9.0));
    }
    EXPECT_EQ(pinned.plain, 1.0);
    EXPECT_EQ(pinned.per_proposal, 0.01);
    EXPECT_FALSE(pinned.acceptance.has_value());
}

}  // namespace
}  // namespace corvane::speculative
