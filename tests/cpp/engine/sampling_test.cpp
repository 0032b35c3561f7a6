/*
 * Tests token selection and log-probability reporting on rows that hold NaN, infinities, ties or
 * nothing at all. `argmax_token` and `sample_from_logits` are checked directly. The sampling call
 * receives the draw u explicitly, so its inverse-CDF walk can be traced value by value.
 * `sample_next_token` is run with a seeded ChaCha12Rng and a `LogitsProcessorChain` to show three
 * things: greedy steps consume no draw, the chain still runs on greedy steps, and a processor
 * failure stops selection. `compute_token_logprobs` is checked for ordering, capping and
 * normalisation of its top list.
 */
#include "engine/sampling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/processors.hpp"
#include "test_support.hpp"

namespace corvane::engine {
namespace {

using testing::kInf;
using testing::kNaN;

// Ties resolve to the earliest index, so {1,5,5} gives 1. NaN entries are skipped, so
// {NaN,2,NaN,3} gives 3. A row with no usable value, all NaN, all -inf or empty, falls back to id
// 0.
TEST(ArgMax, DegenerateRows) {
    EXPECT_EQ(argmax_token(std::vector<float>{1, 5, 5}), 1U);
    EXPECT_EQ(argmax_token(std::vector<float>{kNaN, kNaN}), 0U);
    EXPECT_EQ(argmax_token(std::vector<float>{-kInf, -kInf}), 0U);
    EXPECT_EQ(argmax_token(std::vector<float>{0, kInf, kInf}), 1U);
    EXPECT_EQ(argmax_token(std::vector<float>{kNaN, 2, kNaN, 3}), 3U);
    EXPECT_EQ(argmax_token(std::vector<float>{}), 0U);
}

// With an empty row the result is 0. In {0,inf,inf} at u 0.5 the first +inf entry, id 1, is
// chosen.
TEST(SampleFromLogits, InverseCdf) {
    EXPECT_EQ(sample_from_logits(std::vector<float>{}, 0.5F), 0U);
    EXPECT_EQ(sample_from_logits(std::vector<float>{0, kInf, kInf}, 0.5F), 1U);
    // u = 0 picks the first id of non-zero weight.
    EXPECT_EQ(sample_from_logits(std::vector<float>{-kInf, -kInf, 1, 1}, 0.0F), 2U);
    // Only id 1 is finite; the -inf and NaN entries carry no weight, so the whole cumulative mass
    // sits on id 1.
    const std::vector<float> one{-kInf, 3, -kInf, kNaN};
    // 0.99999994 is the largest float below 1, and it still lands on id 1.
    for (float u : {0.0F, 0.3F, 0.999F, 0.99999994F}) EXPECT_EQ(sample_from_logits(one, u), 1U) << u;
    // A u of 1 (never drawn) is never exceeded: the last id of the row.
    EXPECT_EQ(sample_from_logits(one, 1.0F), 3U);
    // Two equal logits give weights 0.5 each, so u below 0.5 picks id 0 and u above 0.5 picks id
    // 1.
    const std::vector<float> half{0, 0};
    EXPECT_EQ(sample_from_logits(half, 0.49F), 0U);
    EXPECT_EQ(sample_from_logits(half, 0.51F), 1U);
    // u is clamped; running never exceeds 1, so the last id is chosen.
    EXPECT_EQ(sample_from_logits(half, 2.0F), 1U);
    // A u of -1 clamps to 0 and picks the first id of non-zero weight.
    EXPECT_EQ(sample_from_logits(half, -1.0F), 0U);
    // Neither entry has usable weight here, and the result is id 0.
    EXPECT_EQ(sample_from_logits(std::vector<float>{kNaN, -kInf}, 0.5F), 0U);
}

// Greedy selection happens either through temperature 0 or through the greedy flag with
// temperature 0.7. Both pick id 1 (0.9) and draw nothing from the rng. A run with greedy calls
// inserted therefore matches the sampled sequence of a run without them.
TEST(SampleNextToken, GreedyTakesNoDrawAndSeedsReproduce) {
    const std::vector<float> base{0.1F, 0.9F, 0.4F, 0.2F, 0.8F, 0.3F};
    LogitsProcessorChain empty;
    GenerateOptions sampled;
    sampled.temperature = 1.0F;
    GenerateOptions greedy_by_temperature = sampled;
    greedy_by_temperature.temperature = 0.0F;
    GenerateOptions greedy_flag = sampled;
    greedy_flag.temperature = 0.7F;
    greedy_flag.greedy = true;

    // Each run makes 40 sampled picks from a fresh generator seeded with `seed`. Equal seeds must
    // reproduce the picks, and seeds 42 and 43 must differ.
    auto run = [&](std::uint64_t seed, bool greedy_in_middle) {
        auto rng = ChaCha12Rng::from_seed(seed);
        std::vector<TokenId> picks;
        for (int i = 0; i < 40; ++i) {
            auto row = base;
            if (greedy_in_middle && i == 5) {
                EXPECT_EQ(sample_next_token(row, {}, greedy_by_temperature, empty, rng), 1U);
                // The row is reset after each call because `sample_next_token` leaves its
                // processed logits in the caller's row.
                row = base;
                EXPECT_EQ(sample_next_token(row, {}, greedy_flag, empty, rng), 1U);
                row = base;
            }
            picks.push_back(sample_next_token(row, {}, sampled, empty, rng).value());
        }
        return picks;
    };
    EXPECT_EQ(run(42, false), run(42, false));
    // Greedy steps between sampled ones do not shift the draws.
    EXPECT_EQ(run(42, true), run(42, false));
    EXPECT_NE(run(42, false), run(43, false));
}

// Presence penalty 10 on generated token 1 turns its logit 5 into -5. Even on a greedy step the
// argmax then moves to id 2 (logit 2), which shows the chain is applied before greedy selection.
TEST(SampleNextToken, ChainRunsOnGreedySteps) {
    LogitsProcessorChain chain;
    chain.push_back(std::make_unique<PresencePenaltyProcessor>(10.0F));
    GenerateOptions options;
    options.greedy = true;
    auto rng = ChaCha12Rng::from_seed(1);
    std::vector<float> row{1, 5, 2};
    const std::vector<TokenId> generated{1};
    EXPECT_EQ(sample_next_token(row, {{}, generated, "", 1}, options, chain, rng), 2U);
    EXPECT_EQ(row[1], -5.0F);  // left processed for the caller
}

// A processor that counts its calls; with `exhausted`, one that leaves nothing to select and says why.
struct StandInProcessor final : LogitsProcessor {
    explicit StandInProcessor(bool exhausted) : exhausted(exhausted) {}
    void apply(std::span<float> logits, const SequenceContext&) override {
        ++calls;
        // Filling every logit with -inf leaves nothing that any selection path could pick.
        if (exhausted) std::fill(logits.begin(), logits.end(), -kInf);
    }
    std::string_view name() const override { return "stand_in"; }
    // The error pointer refers to this object's own member and is non-null only in the exhausted
    // mode.
    const EngineError* failure() const override { return exhausted ? &error : nullptr; }

    bool exhausted;
    // `calls` counts `apply` invocations, so a test can see whether the chain reached this
    // processor.
    int calls = 0;
    EngineError error{"output constraint allows no token: stand-in"};
};

// Both the greedy and the sampling path must return the processor's error instead of choosing a
// token from an all -inf row.
TEST(SampleNextToken, AChainThatLeavesNothingSelectsNothing) {
    for (bool greedy : {true, false}) {
        LogitsProcessorChain chain;
        chain.push_back(std::make_unique<StandInProcessor>(true));
        chain.push_back(std::make_unique<StandInProcessor>(false));
        GenerateOptions options;
        options.greedy = greedy;
        auto rng = ChaCha12Rng::from_seed(3);
        std::vector<float> row{1, 5, 2};
        const auto picked = sample_next_token(row, {}, options, chain, rng);
        // The streamed `*picked` is only evaluated if the assertion fails, which is exactly when a
        // token was selected.
        ASSERT_FALSE(picked) << "selected " << *picked;
        EXPECT_EQ(picked.error().message(), "output constraint allows no token: stand-in");
        // The chain stops at the failure: later processors do not run.
        EXPECT_EQ(static_cast<StandInProcessor&>(*chain[1]).calls, 0);
    }
}

// The row's probabilities are 0.5, 0.25, 0, 0.25 and NaN. Selected id 2 has logprob -inf; with n 0
// the top list holds just that selected id.
TEST(TokenLogprobs, TopListAndSelectedToken) {
    const std::vector<float> row{std::log(0.5F), std::log(0.25F), -kInf, std::log(0.25F), kNaN};
    auto record = compute_token_logprobs(row, 2, 0);
    EXPECT_EQ(record.token, 2U);
    EXPECT_EQ(record.logprob, -kInf);
    ASSERT_EQ(record.top.size(), 1U);
    EXPECT_EQ(record.top[0].first, 2U);

    // With n 2, the two best entries are listed and the selected id is appended after them.
    record = compute_token_logprobs(row, 2, 2);
    ASSERT_EQ(record.top.size(), 3U);
    EXPECT_EQ(record.top[0].first, 0U);
    EXPECT_NEAR(record.top[0].second, std::log(0.5F), 1e-6);
    EXPECT_EQ(record.top[2].first, 2U);  // minus infinity is listed last

    // Selected id 0 is already among the top three, so it is not repeated. The listed exponents
    // sum to 1, so the logprobs are normalised over the finite entries and the NaN is left out.
    record = compute_token_logprobs(row, 0, 3);
    EXPECT_EQ(record.top.size(), 3U);
    EXPECT_NEAR(record.logprob, std::log(0.5F), 1e-6);
    float total = 0;
    for (const auto& [id, lp] : record.top) total += std::exp(lp);
    EXPECT_NEAR(total, 1.0F, 1e-6);
    // An id past the row's end reports logprob -inf instead of failing.
    EXPECT_EQ(compute_token_logprobs(row, 99, 1).logprob, -kInf);
}

TEST(TokenLogprobs, TopListMatchesASortOfEveryFiniteEntry) {
    std::vector<float> row(3000);
    // Rounding cos(i*1.3)*40 puts 3000 entries on at most 81 integer values, so ties are heavy.
    // The +inf at id 10 and the NaN at id 11 are excluded from the reference list.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::round(std::cos(static_cast<float>(i) * 1.3F) * 40.0F);
    row[10] = kInf;
    row[11] = kNaN;
    // n 5000 exceeds the number of finite entries, so the list is capped at the finite count.
    for (std::uint64_t n : {1, 5, 64, 5000}) {
        auto record = compute_token_logprobs(row, 11, n);
        std::vector<float> finite;
        for (float v : row) {
            if (std::isfinite(v)) finite.push_back(v);
        }
        std::sort(finite.begin(), finite.end(), std::greater<>());
        const std::size_t kept = std::min<std::size_t>(n, finite.size());
        ASSERT_EQ(record.top.size(), kept + 1) << n;  // plus the selected NaN token
        for (std::size_t i = 0; i < kept; ++i) {
            // Every listed logprob must equal its logit minus one shared constant. That constant
            // is recovered here as the first entry's logit minus its logprob.
            EXPECT_EQ(record.top[i].second, finite[i] - (finite[0] - record.top[0].second)) << n << " " << i;
        }
        // The selected NaN id is appended last even though it has no finite value.
        EXPECT_EQ(record.top.back().first, 11U);
    }
}

// Temperature 0.5 turns {1,2,3} into {2,4,6}. The reported logprob 6 minus log-sum-exp shows that
// the logprobs come from the processed row.
TEST(TokenLogprobs, TemperatureScalesTheReportedDistribution) {
    std::vector<float> row{1, 2, 3};
    TemperatureProcessor(0.5F).apply(row, {});
    auto record = compute_token_logprobs(row, 2, 3);
    const float lse = std::log(std::exp(2.0F) + std::exp(4.0F) + std::exp(6.0F));
    EXPECT_NEAR(record.logprob, 6.0F - lse, 1e-5);
}

}  // namespace
}  // namespace corvane::engine
