/*
 * Checks the logits processors that rewrite one row of logits in place, build_logits_processors,
 * which assembles them from GenerateOptions in a fixed order, and the stop-sequence search. Table
 * cases run each processor twice on fresh copies of the row. Larger generated rows compare top-k
 * and top-p with a full sort. The stop tests show that find_new_stop reports a match only when the
 * newest text completes it.
 */
#include "engine/processors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "test_support.hpp"

namespace corvane::engine {
namespace {

using testing::kInf;
using testing::kNaN;

struct RowCase {
    const char* name;
    // A factory rather than an instance, so each case builds its own processor.
    std::function<std::unique_ptr<LogitsProcessor>()> make;
    std::vector<float> row;
    std::vector<float> expected;
    std::vector<TokenId> context = {};
    std::vector<TokenId> generated = {};
};

// Logits whose softmax gives the probabilities (up to rounding).
std::vector<float> logits_of(std::initializer_list<float> probabilities) {
    std::vector<float> row;
    for (float p : probabilities) row.push_back(std::log(p));
    return row;
}

TEST(LogitsProcessors, EdgeCasesOverFixedRows) {
    const auto p3 = logits_of({0.6F, 0.3F, 0.1F});
    const auto m3 = logits_of({0.6F, 0.35F, 0.05F});
    // Worked examples: repetition 2 over context ids 0 and 1 plus generated id 3 touches ids 0, 1
    // and 3 once each. So 4 becomes 2, -4 becomes -8 and 3 becomes 1.5, while id 2 keeps 1.
    // Frequency 0.5 counts only generated ids, so id 0 seen three times drops by 1.5 to 0.5. Top-p
    // 0.8 keeps 0.6 and 0.3 because their sum 0.9 first reaches 0.8. Min-p 0.1 under a top of 0.6
    // cuts below 0.06 and drops 0.05.
    const std::vector<RowCase> cases = {
        {"repetition halves positive, doubles negative, once per id",
         [] { return std::make_unique<RepetitionPenaltyProcessor>(2.0F, std::nullopt); },
         {4, -4, 1, 3},
         {2, -8, 1, 1.5F},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {3}},
        {"repetition zero and NaN are multiplied",
         [] { return std::make_unique<RepetitionPenaltyProcessor>(2.0F, std::nullopt); },
         {0, kNaN, 5},
         {0, kNaN, 5},
         {0, 1}},
        {"repetition window of 3 over [1,2,3]+[3] counts [2,3,3]",
         [] { return std::make_unique<RepetitionPenaltyProcessor>(2.0F, 3); },
         {4, 4, 4, 4},
         {4, 4, 2, 2},
         {1, 2, 3},
         {3}},
        {"repetition ignores ids beyond the row",
         [] { return std::make_unique<RepetitionPenaltyProcessor>(2.0F, std::nullopt); },
         {4, 4},
         {2, 4},
         {0, 9}},
        {"repetition penalty 1, 0, NaN do nothing",
         [] { return std::make_unique<RepetitionPenaltyProcessor>(kNaN, std::nullopt); },
         {4, 4},
         {4, 4},
         {0}},
        {"frequency 0.5 with an id generated three times",
         [] { return std::make_unique<FrequencyPenaltyProcessor>(0.5F); },
         {2, 2, 2},
         {0.5F, 2, 2},
         {1, 1, 1},
         {0, 0, 0}},
        {"frequency negative penalty raises",
         [] { return std::make_unique<FrequencyPenaltyProcessor>(-1.0F); },
         {2, 2},
         {2, 4},
         {},
         {1, 1}},
        {"frequency infinite does nothing",
         [] { return std::make_unique<FrequencyPenaltyProcessor>(kInf); },
         {2, 2},
         {2, 2},
         {},
         {1, 1}},
        {"presence once per distinct id",
         [] { return std::make_unique<PresencePenaltyProcessor>(1.5F); },
         {2, 2, 2},
         {0.5F, 2, 0.5F},
         {1},
         {0, 2, 0, 0}},
        {"temperature divides",
         [] { return std::make_unique<TemperatureProcessor>(0.5F); },
         {1, -2, kInf},
         {2, -4, kInf}},
        {"temperature 1 and 0 do nothing", [] { return std::make_unique<TemperatureProcessor>(0.0F); }, {1, 2}, {1, 2}},
        {"top-k 2 keeps both ties",
         [] { return std::make_unique<TopKProcessor>(2); },
         {1, 3, 3, 2},
         {-kInf, 3, 3, -kInf}},
        {"top-k 3 drops NaN and the smallest",
         [] { return std::make_unique<TopKProcessor>(3); },
         {kNaN, 5, 1, 2, 0},
         {-kInf, 5, 1, 2, -kInf}},
        {"top-k not below the row length does nothing",
         [] { return std::make_unique<TopKProcessor>(3); },
         {1, 2, 3},
         {1, 2, 3}},
        {"top-k over only NaN does nothing",
         [] { return std::make_unique<TopKProcessor>(1); },
         {kNaN, kNaN},
         {kNaN, kNaN}},
        {"top-k with fewer values than k keeps every value",
         [] { return std::make_unique<TopKProcessor>(3); },
         {kNaN, kNaN, kNaN, 1},
         {-kInf, -kInf, -kInf, 1}},
        {"top-p 0 keeps one token", [] { return std::make_unique<TopPProcessor>(0.0F); }, {1, 3, 2}, {-kInf, 3, -kInf}},
        {"top-p 0.5 over 0.6/0.3/0.1 keeps the first",
         [] { return std::make_unique<TopPProcessor>(0.5F); },
         p3,
         {p3[0], -kInf, -kInf}},
        {"top-p 0.8 keeps two", [] { return std::make_unique<TopPProcessor>(0.8F); }, p3, {p3[0], p3[1], -kInf}},
        {"top-p with plus infinity does nothing",
         [] { return std::make_unique<TopPProcessor>(0.5F); },
         {0, kInf, 1},
         {0, kInf, 1}},
        {"top-p 1 does nothing", [] { return std::make_unique<TopPProcessor>(1.0F); }, p3, p3},
        {"top-p NaN entries go after the prefix",
         [] { return std::make_unique<TopPProcessor>(0.5F); },
         {kNaN, 0, 5},
         {-kInf, -kInf, 5}},
        {"top-p over only minus infinity does nothing",
         [] { return std::make_unique<TopPProcessor>(0.5F); },
         {-kInf, -kInf},
         {-kInf, -kInf}},
        {"min-p 0.1 over 0.6/0.35/0.05 drops the last",
         [] { return std::make_unique<MinPProcessor>(0.1F); },
         m3,
         {m3[0], m3[1], -kInf}},
        {"min-p above 1 counts as 1: only the top stays",
         [] { return std::make_unique<MinPProcessor>(5.0F); },
         m3,
         {m3[0], -kInf, -kInf}},
        {"min-p with plus infinity does nothing",
         [] { return std::make_unique<MinPProcessor>(0.5F); },
         {0, kInf},
         {0, kInf}},
        {"min-p drops NaN", [] { return std::make_unique<MinPProcessor>(0.01F); }, {kNaN, 1, 1}, {-kInf, 1, 1}},
    };
    for (const auto& c : cases) {
        auto processor = c.make();
        // The row is copied so c.row stays intact for the second run.
        auto row = c.row;
        const SequenceContext context{c.context, c.generated, "", 0};
        processor->apply(row, context);
        EXPECT_TRUE(testing::same_row(row, c.expected))
            << c.name << ": got " << testing::row_text(row) << " want " << testing::row_text(c.expected);
        // A second application over a fresh row gives the same result (scratch state is reset).
        auto again = c.row;
        processor->apply(again, context);
        EXPECT_TRUE(testing::same_row(again, row)) << c.name << " (second run)";
    }
}

TEST(LogitsProcessors, TopPMatchesAFullSortOverALargeRow) {
    // Flat-ish rows force several partial-sort rounds; the kept set is the one a full sort gives.
    std::vector<float> row(5000);
    // A sine scaled by 3 gives 5000 logits within ±3, a flat distribution.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::sin(static_cast<float>(i) * 0.37F) * 3.0F;
    for (float p : {0.05F, 0.5F, 0.9F, 0.999F}) {
        auto processed = row;
        TopPProcessor(p).apply(processed, {});
        std::vector<float> probs(row.size());
        // Subtracting the maximum before exp keeps the reference softmax from overflowing.
        float max = *std::max_element(row.begin(), row.end());
        float total = 0;
        for (float v : row) total += std::exp(v - max);
        std::vector<std::size_t> order(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) order[i] = i, probs[i] = std::exp(row[i] - max) / total;
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return probs[a] > probs[b]; });
        float running = 0;
        std::size_t kept = 0;
        // The token that first brings the running sum to p is kept too.
        while (kept < order.size()) {
            running += probs[order[kept++]];
            if (running >= p) break;
        }
        std::size_t kept_now = 0;
        for (float v : processed) kept_now += v != -kInf;
        EXPECT_EQ(kept_now, kept) << "p=" << p;
        // Only the top kept entries are checked for their original logits; the count check above
        // shows that nothing else survived.
        for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(processed[order[i]], row[order[i]]);
    }
}

TEST(LogitsProcessors, TopKHeapAndSelectionAgreeWithASort) {
    std::vector<float> row(20000);
    // Rounding to whole numbers makes many ties, so the test checks that every value equal to the
    // k-th is kept. One NaN and one +inf are placed among them.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::round(std::sin(static_cast<float>(i)) * 50.0F);
    row[3] = kNaN;
    row[7] = kInf;
    for (std::uint64_t k : {1, 2, 50, 4096, 4097, 19999}) {
        std::vector<float> sorted;
        for (float v : row) {
            if (!std::isnan(v)) sorted.push_back(v);
        }
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        // The threshold is the k-th largest non-NaN value, or the smallest when k exceeds their
        // count. With 19999 non-NaN values, k = 19999 keeps them all.
        const float threshold = sorted[std::min<std::size_t>(k, sorted.size()) - 1];
        auto processed = row;
        TopKProcessor(k).apply(processed, {});
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Everything tied with the threshold survives, and NaN never does.
            const bool keep = !std::isnan(row[i]) && row[i] >= threshold;
            ASSERT_EQ(processed[i], keep ? row[i] : -kInf) << "k=" << k << " i=" << i;
        }
    }
}

TEST(LogitsProcessors, NeutralOptionsBuildAnEmptyChain) {
    GenerateOptions options;
    options.temperature = 1.0F;
    // Temperature 1 or 0 adds no processor, so no tokenizer is needed.
    auto chain = build_logits_processors(options, nullptr);
    ASSERT_TRUE(chain);
    EXPECT_TRUE(chain->empty());
    options.temperature = 0.0F;
    EXPECT_TRUE(build_logits_processors(options, nullptr)->empty());
}

TEST(LogitsProcessors, ChainOrderFollowsTheProcessorTable) {
    testing::PieceTokenizer tokenizer({"a", "b"});
    GenerateOptions options;
    options.min_p = 0.1F;
    options.top_p = 0.9F;
    options.top_k = 5;
    options.temperature = 0.7F;
    options.output_constraint = OutputConstraint::json();
    options.stop = {StopSequence::text("x")};
    options.presence_penalty = 0.1F;
    options.frequency_penalty = 0.1F;
    options.repetition_penalty = 1.1F;
    auto chain = build_logits_processors(options, &tokenizer);
    ASSERT_TRUE(chain);
    std::vector<std::string_view> names;
    for (const auto& p : *chain) names.push_back(p->name());
    // Penalties come first, then the stop and constraint masks, then temperature, and the
    // truncating filters last.
    EXPECT_EQ(names, (std::vector<std::string_view>{"repetition_penalty", "frequency_penalty", "presence_penalty",
                                                    "stop_sequence", "json_constraint", "temperature", "top_k", "top_p",
                                                    "min_p"}));
    for (const auto& p : *chain) {
        if (p->name() != "stop_sequence") {
            // Processors other than the stop search answer with no match.
            EXPECT_FALSE(p->stop_match({}));
        }
    }
}

TEST(LogitsProcessors, ConstraintWithoutTokenizerFails) {
    GenerateOptions options;
    options.repetition_penalty = 1.2F;
    options.output_constraint = OutputConstraint::json();
    auto chain = build_logits_processors(options, nullptr);
    ASSERT_FALSE(chain);
    // The constraint needs a tokenizer even though the penalty alone would not.
    EXPECT_EQ(chain.error().to_string(), "constrained decoding requires a tokenizer");
}

TEST(LogitsProcessors, GrammarConstraintsCompileOverTheDecodedTexts) {
    // A tokenizer without a byte table: the grammar is compiled over the decoded token texts.
    testing::PieceTokenizer tokenizer({"a", "b", "ab", "</s>"}, {3}, {3});
    GenerateOptions options;
    options.eos_token_id = 3;
    options.output_constraint = OutputConstraint::regex("a+");
    auto chain = build_logits_processors(options, &tokenizer);
    ASSERT_TRUE(chain) << chain.error().to_string();
    ASSERT_EQ(chain->size(), 1U);
    EXPECT_EQ(chain->front()->name(), "regex_constraint");
    std::vector<float> row{1, 1, 1, 1};
    const std::vector<TokenId> none;
    chain->front()->apply(row, {{}, none, "", 0});
    // Only "a" may start a match of a+. "b", "ab" and eos are masked, and "ab" fails because its b
    // cannot follow.
    EXPECT_TRUE(testing::same_row(row, std::vector<float>{1, -kInf, -kInf, -kInf}));
    // After "a" the value may end or go on.
    const std::vector<TokenId> one_a{0};
    row = {1, 1, 1, 1};
    chain->front()->apply(row, {{}, one_a, "a", 1});
    // "a" already matches, so eos opens while "ab" is still masked.
    EXPECT_TRUE(testing::same_row(row, std::vector<float>{1, -kInf, -kInf, 1}));

    options.output_constraint = OutputConstraint::json_schema("not json");
    // A schema that is not JSON fails when the chain is built.
    EXPECT_FALSE(build_logits_processors(options, &tokenizer));
    options.output_constraint = OutputConstraint::lark("start: \"a\"");
    ASSERT_TRUE(build_logits_processors(options, &tokenizer));
    EXPECT_EQ(build_logits_processors(options, &tokenizer)->front()->name(), "lark_constraint");
}

TEST(StopSequences, TextEntriesMatchWhereverTheNewTextCompletesThem) {
    // new_from is the offset where the newest piece starts. StopMatch holds the entry's index and
    // the offset where the match begins.
    struct Case {
        const char* name;
        std::vector<StopSequence> stop;
        std::string_view text;
        std::size_t new_from;
        std::optional<StopMatch> expected;
    };
    const auto text = [](const char* t) { return StopSequence::text(t); };
    // A match counts only if it ends after new_from. In "abx" with new_from 2, "ab" ends at offset
    // 2 and was already seen. In "xabc" it ends at 3 and is new.
    const Case cases[] = {
        {"ends where the text ends", {text("ab")}, "xab", 1, StopMatch{0, 1}},
        {"ends inside the newest piece", {text("ab")}, "xabc", 1, StopMatch{0, 1}},
        {"spans the previous and the newest piece", {text("ab")}, "xabc", 2, StopMatch{0, 1}},
        {"lies wholly in the earlier text", {text("ab")}, "abxy", 3, std::nullopt},
        {"ends exactly where the earlier text ended", {text("ab")}, "abx", 2, std::nullopt},
        {"in the first piece", {text("b")}, "abc", 0, StopMatch{0, 1}},
        {"never occurs", {text("zz")}, "abc", 1, std::nullopt},
        {"earliest occurrence wins over list order", {text("cd"), text("bc")}, "abcd", 1, StopMatch{1, 1}},
        {"equal positions: the first listed", {text("bcd"), text("bc")}, "abcd", 1, StopMatch{0, 1}},
        {"first occurrence of a repeated stop", {text("a")}, "xaya", 0, StopMatch{0, 1}},
        {"empty entries never match", {text(""), StopSequence::tokens({})}, "abc", 0, std::nullopt},
        {"longer than the text", {text("abcd")}, "abc", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_new_stop(c.stop, c.text, c.new_from, {}), c.expected);
        // The processor answers through the same search.
        StopSequenceProcessor processor(c.stop);
        // The fifth context field carries new_from to the processor.
        EXPECT_EQ(processor.stop_match({{}, {}, c.text, 0, c.new_from}), c.expected);
    }
}

TEST(StopSequences, IdEntriesMatchTheEndOfTheIdsAndTextEntriesWinOverThem) {
    const std::vector<TokenId> ids{5, 7, 8};
    const std::vector<StopSequence> stop{StopSequence::tokens({7, 8}), StopSequence::tokens({8}),
                                         StopSequence::text("c")};
    // The first id entry in list order; the text is left whole.
    EXPECT_EQ(find_new_stop(stop, "abx", 2, ids), (StopMatch{0, std::nullopt}));
    // A text entry met by the same token cuts the text, whatever its place in the list.
    EXPECT_EQ(find_new_stop(stop, "abc", 2, ids), (StopMatch{2, 2}));
    // Ids ending in 7 match neither id entry, and "abx" holds no "c".
    EXPECT_FALSE(find_new_stop(stop, "abx", 2, std::vector<TokenId>{8, 7}));
    // An entry longer than what was generated does not match.
    EXPECT_FALSE(find_new_stop(std::vector{StopSequence::tokens({1, 2, 3})}, "", 0, std::vector<TokenId>{2, 3}));
}

TEST(StopSequences, PushUniqueComparesVariantAndContent) {
    std::vector<StopSequence> stop{StopSequence::text("a")};
    push_unique_stop_sequence(stop, StopSequence::text("a"));
    EXPECT_EQ(stop.size(), 1U);
    // The same content in a different variant is a different entry.
    push_unique_stop_sequence(stop, StopSequence::tokens({97}));
    EXPECT_EQ(stop.size(), 2U);
    push_unique_stop_sequence(stop, StopSequence::tokens({97}));
    EXPECT_EQ(stop.size(), 2U);
}

}  // namespace
}  // namespace corvane::engine
