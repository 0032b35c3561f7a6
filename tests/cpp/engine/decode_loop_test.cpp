/*
 * Drives run_decode_loop with a scripted ForwardStep and a piece tokenizer. It covers how a run
 * finishes (length, eos, context limit, stop sequence), what reaches a TokenSink, and when the
 * greedy fast path replaces reading the logits row. It also covers how a JSON constraint lets
 * generation pass a stop, and how failures from the step, tokenizer, constraint or sink end the
 * run with their own message. Each fixture call builds a fresh processor chain and DecodeLoopState
 * from the current options, so a test changes options before each run. A last test checks that
 * next_piece_text yields pieces whose concatenation equals decoding all the ids at once.
 */
#include "engine/decode_loop.hpp"

#include <gtest/gtest.h>

#include "engine/constraint.hpp"
#include "kv/admission.hpp"
#include "kv/byte_ledger.hpp"
#include "test_support.hpp"

namespace corvane::engine {
namespace {

// A decoder whose next token is a scripted id (a one-hot row), or the previous token plus one.
class ScriptedStep final : public ForwardStep {
  public:
    ScriptedStep(std::vector<TokenId> prompt, std::size_t vocab, std::vector<TokenId> script = {})
        : history_(std::move(prompt)), vocab_(vocab), script_(std::move(script)) {}

    std::span<const TokenId> history() const override { return history_; }
    EngineResult<std::span<float>> next_logits() override {
        ++logits_calls;
        // fail_at is compared with the call count after the increment, so fail_at = 2 lets the
        // first forward pass succeed and fails the second.
        if (fail_at && logits_calls == *fail_at) return fail("forward pass failed");
        // The row is rebuilt on each call with one peak at the next id. That id depends on
        // history, so the same id comes back until append_token is called.
        row_.assign(vocab_, 0.0F);
        row_[next_id()] = 10.0F;
        return std::span<float>(row_);
    }
    bool has_greedy_fast_path() const override { return fast_path; }
    // Returns the same id the row would peak at, without touching the row or logits_calls, so a
    // test can tell which path the loop took.
    EngineResult<std::optional<TokenId>> next_token_greedy() override {
        ++greedy_calls;
        return std::optional<TokenId>(next_id());
    }
    void append_token(TokenId token) override { history_.push_back(token); }

    bool fast_path = false;
    int logits_calls = 0;
    int greedy_calls = 0;
    std::optional<int> fail_at;

  private:
    TokenId next_id() const {
        // Counts tokens appended after the prompt, which indexes the script. Past the script the
        // next id is the last one plus one, modulo vocab: prompt {1, 2} with vocab 10 gives 3, 4,
        // 5, 6, 7.
        const std::size_t generated = history_.size() - prompt_size_;
        if (generated < script_.size()) return script_[generated];
        return static_cast<TokenId>((history_.back() + 1) % vocab_);
    }

    std::vector<TokenId> history_;
    // Initialized from history_, which is declared earlier, so this captures the prompt length
    // after the constructor has moved the prompt in.
    std::size_t prompt_size_ = history_.size();
    std::size_t vocab_;
    std::vector<TokenId> script_;
    std::vector<float> row_;
};

struct DecodeLoopTest : ::testing::Test {
    // ids 0..9 decode to "t0".."t9"; 10 "a", 11 "b", 12 "c", 13 "bc", 14 "{", 15 "}", 16 "\"k\": 1", 17 eos
    testing::PieceTokenizer tokenizer{
        {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "a", "b", "c", "bc", "{", "}", "\"k\": 1", "</s>"},
        {17},
        {17}};
    // Greedy decoding, five new tokens and eos id 17 are the defaults that each test may override
    // before calling run.
    GenerateOptions options = [] {
        GenerateOptions o;
        o.max_new_tokens = 5;
        o.greedy = true;
        o.eos_token_id = 17;
        return o;
    }();

    EngineResult<GenerationOutput> run(ScriptedStep& step, const TokenSink* sink = nullptr,
                                       std::optional<std::uint64_t> limit = std::nullopt) {
        // Built from the options at call time, so changes a test makes to options take effect on
        // the next run.
        auto chain = build_logits_processors(options, &tokenizer);
        EXPECT_TRUE(chain);
        chain_ = std::move(*chain);
        // The first argument comes back as cached_tokens in the output, as the length test checks
        // with 3.
        DecodeLoopState state(3, options.seed.value_or(0), options.logprobs);
        DecodeLoopInputs inputs{step, options, chain_, tokenizer, limit, sink};
        auto output = run_decode_loop(inputs, state);
        // Copied even when the loop fails, so tests can see which tokens were committed before the
        // error.
        last_ids = state.generated_ids;
        return output;
    }

    LogitsProcessorChain chain_;
    std::vector<TokenId> last_ids;
};

TEST_F(DecodeLoopTest, LengthFinishWithCounterDecoder) {
    ScriptedStep step({1, 2}, 10);
    auto output = run(step);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->finish_reason, FinishReason::length());
    EXPECT_EQ(output->token_ids, (std::vector<TokenId>{3, 4, 5, 6, 7}));
    EXPECT_EQ(output->text, "t3t4t5t6t7");
    EXPECT_EQ(output->cached_tokens, 3U);
    EXPECT_FALSE(output->logprobs);
    // Two prompt tokens plus five generated: every generated token, the last one included, is
    // appended to the step.
    EXPECT_EQ(step.history().size(), 7U);
}

TEST_F(DecodeLoopTest, OneTokenOnly) {
    options.max_new_tokens = 1;
    ScriptedStep step({4}, 10);
    auto output = run(step);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->finish_reason, FinishReason::length());
    EXPECT_EQ(output->text, "t5");
}

TEST_F(DecodeLoopTest, GreedyFastPathNeverReadsTheRow) {
    ScriptedStep step({1}, 10);
    step.fast_path = true;
    ASSERT_TRUE(run(step));
    EXPECT_EQ(step.logits_calls, 0);
    // One greedy call per generated token, and the row is never built.
    EXPECT_EQ(step.greedy_calls, 5);
    options.logprobs = true;
    ScriptedStep with_logprobs({1}, 10);
    with_logprobs.fast_path = true;
    auto output = run(with_logprobs);
    ASSERT_TRUE(output);
    // Asking for logprobs makes the loop read the row on every step even though the step offers
    // the fast path.
    EXPECT_EQ(with_logprobs.logits_calls, 5);
    ASSERT_TRUE(output->logprobs);
    EXPECT_EQ(output->logprobs->size(), 5U);
    EXPECT_EQ(output->logprobs->front().token, 2U);
}

TEST_F(DecodeLoopTest, PipelineLoopReadsTheRowEveryStep) {
    ScriptedStep step({1}, 10);
    step.fast_path = true;
    LogitsProcessorChain chain;
    DecodeLoopState state(0, std::nullopt, false);
    DecodeLoopInputs inputs{step, options, chain, tokenizer, std::nullopt};
    // Turning this off forces the row path even when the step offers greedy decoding.
    inputs.allow_greedy_fast_path = false;
    auto output = run_decode_loop(inputs, state);
    ASSERT_TRUE(output);
    EXPECT_EQ(step.logits_calls, 5);
    EXPECT_EQ(step.greedy_calls, 0);
    EXPECT_EQ(output->token_ids, (std::vector<TokenId>{2, 3, 4, 5, 6}));
}

TEST_F(DecodeLoopTest, ContextLimit) {
    ScriptedStep at_limit({1, 2, 3}, 10);
    // The limit counts the prompt: with three prompt tokens and a limit of 3, nothing is
    // generated; with a limit of 4, one token is generated before the context-limit finish.
    auto output = run(at_limit, nullptr, 3);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->finish_reason, FinishReason::context_limit());
    EXPECT_TRUE(output->token_ids.empty());
    ScriptedStep one_more({1, 2, 3}, 10);
    output = run(one_more, nullptr, 4);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->finish_reason, FinishReason::context_limit());
    EXPECT_EQ(output->token_ids, (std::vector<TokenId>{4}));
}

TEST_F(DecodeLoopTest, EosFinishStreamsAnEmptyPiece) {
    // Id 10 and then eos 17 are generated; the eos id stays in token_ids, and its piece has empty
    // text and carries the finish reason.
    ScriptedStep step({1}, 18, {10, 17});
    std::vector<std::pair<std::string, std::optional<FinishReason>>> pieces;
    TokenSink sink = [&](const TokenPiece& piece) -> EngineResult<void> {
        pieces.emplace_back(std::string(piece.text), piece.finish_reason);
        return {};
    };
    auto output = run(step, &sink);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->finish_reason, FinishReason::eos());
    EXPECT_EQ(output->token_ids.back(), 17U);
    ASSERT_EQ(pieces.size(), 2U);
    EXPECT_EQ(pieces[1].first, "");
    EXPECT_EQ(pieces[1].second, FinishReason::eos());
    EXPECT_FALSE(pieces[0].second);
}

// Token 17 matches both eos and the stop entry. Eos is checked first, and the stop at index 0 is
// reported only once stop_on_eos is off.
TEST_F(DecodeLoopTest, EosBeforeAStopEntryForTheSameId) {
    options.stop = {StopSequence::tokens({17})};
    ScriptedStep step({1}, 18, {17});
    auto output = run(step);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->finish_reason, FinishReason::eos());
    options.stop_on_eos = false;
    ScriptedStep again({1}, 18, {17});
    output = run(again);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->finish_reason, FinishReason::stop_sequence(0));
}

TEST_F(DecodeLoopTest, TextStopsEndTheTextWhereTheyBegin) {
    testing::PieceTokenizer words{{"Hello", " world", " cycles", " and", " more", " text", "</s>"}, {6}, {6}};
    const std::vector<std::string> pieces{"Hello", " world", " cycles", " and", " more", " text"};
    for (const auto& c : testing::stop_cases(pieces)) {
        SCOPED_TRACE(c.name);
        const auto expected = testing::stop_outcome(pieces, c.stops);
        options.max_new_tokens = 6;
        options.stop.clear();
        for (const auto& stop : c.stops) options.stop.push_back(StopSequence::text(stop));
        auto chain = build_logits_processors(options, &words).value();
        std::vector<std::pair<std::string, std::optional<FinishReason>>> streamed;
        TokenSink sink = [&](const TokenPiece& piece) -> EngineResult<void> {
            streamed.emplace_back(std::string(piece.text), piece.finish_reason);
            return {};
        };
        // Prompt id 6 is the eos piece, but the script emits ids 0 to 5, the six words in order,
        // and the step never adds an eos.
        ScriptedStep step({6}, 7, {0, 1, 2, 3, 4, 5});
        DecodeLoopState state(0, std::nullopt, false);
        auto output = run_decode_loop({step, options, chain, words, std::nullopt, &sink}, state);
        ASSERT_TRUE(output) << output.error().to_string();
        // No matching stop means all six tokens run out against max_new_tokens of 6, a length
        // finish.
        const auto reason = expected.index ? FinishReason::stop_sequence(*expected.index) : FinishReason::length();
        EXPECT_EQ(output->text, expected.text);
        EXPECT_EQ(output->finish_reason, reason);
        EXPECT_EQ(output->token_ids.size(), expected.tokens);
        // No token after the one that completed the stop; the pieces are the tokens' own texts.
        EXPECT_EQ(step.history().size(), 1 + expected.tokens);
        ASSERT_EQ(streamed.size(), expected.tokens);
        // The streamed piece is the whole token text even when the stop begins inside it; only
        // output->text is cut.
        EXPECT_EQ(streamed.back().first, pieces[expected.tokens - 1]);
        EXPECT_EQ(streamed.back().second, expected.index ? std::optional(reason) : std::nullopt);
    }
    // The case of the report: a stop inside " cycles" ends the text at " c".
    EXPECT_EQ(testing::stop_outcome(pieces, {"ycl", "Hello!"}), (testing::StopOutcome{"Hello world c", 3, 0}));
}

TEST_F(DecodeLoopTest, JsonGoesOnPastAStopThatWouldCutTheValueOpen) {
    options.output_constraint = OutputConstraint::json();
    options.max_new_tokens = 5;
    // "{" "\"k\": 1" "}" then eos: the stop "}" would cut the value open, so generation goes on.
    options.stop = {StopSequence::text("}")};
    ScriptedStep step({1}, 18, {14, 16, 15, 17});
    auto output = run(step);
    ASSERT_TRUE(output);
    // Eos arrives as the fourth token, within the limit of five, and adds no text of its own.
    EXPECT_EQ(output->finish_reason, FinishReason::eos());
    EXPECT_EQ(output->text, "{\"k\": 1}");
}

TEST_F(DecodeLoopTest, JsonGoesOnPastAStopEntryUntilComplete) {
    options.output_constraint = OutputConstraint::json();
    options.stop = {StopSequence::text("1")};
    options.max_new_tokens = 2;
    ScriptedStep step({1}, 18, {14, 16, 15});
    // With two tokens the value is "{" plus "\"k\": 1", still open, and the length finish turns
    // that into an error.
    auto output = run(step);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().to_string(), std::string(kIncompleteJsonMessage));
    // An Eos finish with the same incomplete text does not fail.
    options.max_new_tokens = 5;
    ScriptedStep eos({1}, 18, {14, 16, 17});
    output = run(eos);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->finish_reason, FinishReason::eos());
}

// Allows every token for `open_steps` steps, then none.
class ClosingConstraint final : public grammar::TokenConstraint {
  public:
    explicit ClosingConstraint(std::size_t open_steps) : open_steps_(open_steps) {}
    std::string_view name() const override { return "closing_constraint"; }
    Result<void> mask_logits(const grammar::ConstraintContext& context, const grammar::ConstraintVocab&,
                             std::span<float> logits) override {
        // Passes the logits untouched while fewer than open_steps tokens have been generated, then
        // masks every id to minus infinity and returns an error.
        if (context.generated_ids.size() < open_steps_) return {};
        std::fill(logits.begin(), logits.end(), -std::numeric_limits<float>::infinity());
        return fail("output constraint allows no token: stand-in");
    }

  private:
    std::size_t open_steps_;
};

TEST_F(DecodeLoopTest, AConstraintThatAllowsNothingEndsTheGenerationWithItsFailure) {
    // Run once on the greedy path and once sampled at temperature 1, so that both selection paths
    // meet the failure.
    for (bool sampled : {false, true}) {
        options.greedy = !sampled;
        options.temperature = sampled ? 1.0F : 0.0F;
        std::vector<TokenPiece> pieces;
        TokenSink sink = [&](const TokenPiece& piece) -> EngineResult<void> {
            pieces.push_back(piece);
            return {};
        };
        LogitsProcessorChain chain;
        // A text table of 18 entries, each "t", one per tokenizer id.
        auto texts = std::make_shared<const grammar::TokenTextTable>(grammar::TokenTextTable(18, std::string("t")));
        chain.push_back(std::make_unique<ConstraintProcessor>(std::make_unique<grammar::ConstraintMaskProcessor>(
            texts, options.eos_token_id, std::make_unique<ClosingConstraint>(2))));
        ScriptedStep step({1}, 18);
        DecodeLoopState state(0, 7, false);
        DecodeLoopInputs inputs{step, options, chain, tokenizer, std::nullopt, &sink};
        auto output = run_decode_loop(inputs, state);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().message(), "output constraint allows no token: stand-in");
        // The two steps it allowed were committed and streamed; nothing was selected after.
        EXPECT_EQ(state.generated_ids.size(), 2U);
        EXPECT_EQ(pieces.size(), 2U);
        EXPECT_EQ(step.history().size(), 3U);
    }
}

TEST_F(DecodeLoopTest, SinkFailureEndsTheGeneration) {
    ScriptedStep step({1}, 10);
    // The sink fails on the first piece, yet token 2 is already in generated_ids, so a token is
    // committed before it is streamed.
    TokenSink sink = [](const TokenPiece&) -> EngineResult<void> { return fail("stream receiver closed"); };
    auto output = run(step, &sink);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().to_string(), "stream receiver closed");
    EXPECT_EQ(last_ids, (std::vector<TokenId>{2}));
}

TEST_F(DecodeLoopTest, FailuresKeepTheirMessages) {
    ScriptedStep failing({1}, 10);
    // Non-greedy sampling at temperature 0 with logprobs on takes the row path, where the second
    // forward call fails.
    failing.fail_at = 2;
    options.greedy = false;
    options.temperature = 0.0F;
    options.logprobs = true;
    auto output = run(failing);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().to_string(), "forward pass failed");

    options.logprobs = false;
    options.stop = {StopSequence::text("x")};
    tokenizer.fail_id = 3;
    // Prompt 2 makes the first generated id 3, which the tokenizer refuses; the loop wraps its
    // message with the token id.
    ScriptedStep undecodable({2}, 10);
    output = run(undecodable);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().to_string(), "Failed to detokenize token 3: unknown token id 3");
}

TEST_F(DecodeLoopTest, SeededSamplingReproducesAndAdmissionCountsTokens) {
    options.greedy = false;
    options.temperature = 1.0F;
    options.max_new_tokens = 12;
    auto sample = [&](std::uint64_t seed) {
        options.seed = seed;
        // A flat row: every id equally likely, so only the draws decide.
        struct Flat final : ForwardStep {
            std::vector<TokenId> h{0};
            std::vector<float> row = std::vector<float>(10, 0.0F);
            std::span<const TokenId> history() const override { return h; }
            EngineResult<std::span<float>> next_logits() override { return std::span<float>(row); }
            void append_token(TokenId t) override { h.push_back(t); }
        } flat;
        kv::AdmissionQueue admission({}, std::make_shared<kv::KvByteLedger>(1U << 20));
        // Request 9 is admitted here and the same id is passed to the loop below, which lets the
        // queue's count be checked afterwards.
        auto admitted = admission.enqueue_and_admit(9, 1, 12, 1);
        EXPECT_TRUE(admitted);
        LogitsProcessorChain chain;
        DecodeLoopState state(0, seed, false);
        DecodeLoopInputs inputs{flat, options, chain, tokenizer, std::nullopt, nullptr, &admission, 9};
        auto output = run_decode_loop(inputs, state);
        EXPECT_TRUE(output);
        // All 12 tokens, the max_new_tokens value, were counted against the running request.
        EXPECT_EQ(admission.running().at(0).generated_tokens, 12U);
        return output->token_ids;
    };
    EXPECT_EQ(sample(5), sample(5));
    // Equal seeds give identical sequences; seeds 5 and 6 give different ones.
    EXPECT_NE(sample(5), sample(6));
}

TEST(EnsureCompleteJson, OnlyLengthAndContextFinishesNeedAValue) {
    GenerateOptions options;
    options.output_constraint = OutputConstraint::json();
    EXPECT_TRUE(ensure_complete_json(options, "{", FinishReason::eos()));
    EXPECT_TRUE(ensure_complete_json(options, "{", FinishReason::stop_sequence(0)));
    // Only the length finish fails on "{"; context_limit would also need a value, and "{}"
    // satisfies it.
    EXPECT_FALSE(ensure_complete_json(options, "{", FinishReason::length()));
    EXPECT_TRUE(ensure_complete_json(options, "{}", FinishReason::context_limit()));
    options.output_constraint.reset();
    // With no output constraint, incomplete text passes even on a length finish.
    EXPECT_TRUE(ensure_complete_json(options, "{", FinishReason::length()));
}

}  // namespace
}  // namespace corvane::engine

namespace corvane::engine {
namespace {

// A sentencepiece-like decoder: "_" marks a word start and becomes a space, except at the very
// start of the decoded text; "<0xE2>"-style pieces hold the bytes of one multi-byte character.
class SpaceMarkTokenizer final : public TokenizerView {
  public:
    // The leading "_" is dropped only at the start of the whole text, so a piece decoded alone can
    // differ from the same piece decoded in context.
    EngineResult<std::string> decode(std::span<const TokenId> ids) const override {
        std::string text;
        for (TokenId id : ids) text += pieces_.at(id);
        if (!text.empty() && text.front() == '_') text.erase(0, 1);
        for (auto& c : text)
            if (c == '_') c = ' ';
        // A lone lead byte decodes to U+FFFD, as byte-fallback tokenizers do.
        if (auto pos = text.find('\xE2'); pos != std::string::npos && pos + 3 > text.size())
            text.replace(pos, std::string::npos, "\xEF\xBF\xBD");
        return text;
    }
    std::size_t vocab_size() const override { return pieces_.size(); }
    // Returns no token lookups and no eos ids, so only decode is used here.
    std::optional<TokenId> token_to_id(std::string_view) const override { return std::nullopt; }
    std::span<const TokenId> eos_token_ids() const override { return {}; }

  private:
    std::vector<std::string> pieces_ = {"_Hello", "_world", "!", "\xE2", "\x82\xAC", "_again"};
};

TEST(NextPieceText, StreamedPiecesConcatenateToTheWholeText) {
    SpaceMarkTokenizer tokenizer;
    // A fresh state with no ids yet; each loop step pushes one id and then asks for that id's
    // piece.
    DecodeLoopState state(0, 1, false);
    std::string streamed;
    std::vector<std::string> pieces;
    for (TokenId id : {0u, 1u, 2u, 3u, 4u, 5u}) {
        state.generated_ids.push_back(id);
        auto piece = next_piece_text(tokenizer, state);
        ASSERT_TRUE(piece) << piece.error().to_string();
        pieces.emplace_back(*piece);
        streamed += *piece;
    }
    // The first word has no leading space because it starts the text. The piece for id 3 is empty
    // and the next piece carries both bytes, so an incomplete character is never streamed as a
    // replacement.
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " world", "!", "", "\xE2\x82\xAC", " again"}));
    // Concatenating the streamed pieces gives the same text as one decode of every id.
    EXPECT_EQ(streamed, *tokenizer.decode(state.generated_ids));
}

}  // namespace
}  // namespace corvane::engine
