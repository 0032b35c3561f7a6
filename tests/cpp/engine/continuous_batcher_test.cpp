// The continuous batcher over a scripted batch runner and a one-character-per-token tokenizer.
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "engine/entry/continuous_batcher.hpp"
#include "test_support.hpp"

namespace corvane::engine {
namespace {

using testing::kInf;
using testing::kNaN;

constexpr std::string_view kLetters = "abcdefgh{}\"1 ";
constexpr std::size_t kVocab = kLetters.size();

// Token i is the i-th character of kLetters; text encodes character by character.
class LetterTokenizer final : public TokenizerView {
  public:
    explicit LetterTokenizer(std::vector<TokenId> eos = {}) : eos_(std::move(eos)) {}
    EngineResult<std::string> decode(std::span<const TokenId> ids) const override {
        std::string text;
        for (TokenId id : ids) {
            if (id >= kVocab) return fail("unknown token id {}", id);
            text += kLetters[id];
        }
        return text;
    }
    EngineResult<std::vector<TokenId>> encode(std::string_view text) const override {
        std::vector<TokenId> ids;
        for (char c : text) ids.push_back(static_cast<TokenId>(kLetters.find(c)));
        return ids;
    }
    std::size_t vocab_size() const override { return kVocab; }
    std::optional<TokenId> token_to_id(std::string_view token) const override {
        auto at = kLetters.find(token);
        if (token.size() != 1 || at == std::string_view::npos) return std::nullopt;
        return static_cast<TokenId>(at);
    }
    std::span<const TokenId> eos_token_ids() const override { return eos_; }

  private:
    std::vector<TokenId> eos_;
};

// Rows of a batch whose logits a script computes from the fed token and position; every pass is
// recorded. By default the next token is the fed one plus one.
class ScriptedRunner final : public decode::BatchRunner {
  public:
    struct Pass {
        bool full;
        std::vector<std::size_t> rows;  // the rows that advanced, in feed order
        std::vector<std::int64_t> tokens;
        bool prefill = false;                  // one row's prompt chunk, or a group's
        std::vector<std::size_t> counts = {};  // a group prefill's tokens per part, in part order
    };
    using Script = std::function<std::vector<float>(std::size_t row, std::int64_t token, std::int64_t position)>;

    ScriptedRunner(std::size_t batch, std::uint64_t max_len)
        : lengths_(batch, 0), active_(batch, false), max_len_(max_len) {}

    std::uint64_t batch_size() const override { return lengths_.size(); }
    std::uint64_t max_len() const override { return max_len_; }
    ort::OrtResult<std::uint64_t> row_length(std::size_t row) const override {
        if (fails("row_length")) return refuse();
        return lengths_.at(row);
    }
    std::vector<std::size_t> active_rows() const override {
        std::vector<std::size_t> rows;
        for (std::size_t r = 0; r < active_.size(); ++r)
            if (active_[r]) rows.push_back(r);
        return rows;
    }
    ort::OrtResult<void> deactivate_row(std::size_t row) override {
        if (fails("deactivate") || row >= active_.size()) return refuse();
        active_[row] = false;
        lengths_[row] = 0;
        return {};
    }
    ort::OrtResult<void> assign_row(std::size_t row) override {
        if (fails("assign")) return refuse();
        assigned.push_back(row);
        active_.at(row) = true;
        lengths_[row] = 0;
        return {};
    }
    ort::OrtResult<ort::OrtTensor> advance_rows(std::span<const std::int64_t> ids,
                                                std::span<const std::int64_t> positions,
                                                std::span<const bool> mask) override {
        if (fails("advance_rows")) return refuse();
        for (std::size_t r = 0; r < lengths_.size(); ++r)
            if (mask[r] && poisoned.contains(r)) return refuse();
        Pass pass{true, {}, {}};
        std::vector<float> out(lengths_.size() * kVocab, 0.0F);
        for (std::size_t r = 0; r < lengths_.size(); ++r) {
            if (!mask[r]) continue;
            EXPECT_EQ(positions[r], static_cast<std::int64_t>(lengths_[r]));
            feed(pass, r, ids[r], positions[r], std::span(out).subspan(r * kVocab, kVocab));
        }
        passes.push_back(std::move(pass));
        return ort::OrtTensor::from_f32(std::move(out), {static_cast<std::int64_t>(lengths_.size()), 1, kVocab});
    }
    ort::OrtResult<ort::OrtTensor> advance_active_rows(std::span<const std::int64_t> ids,
                                                       std::span<const std::int64_t> positions) override {
        if (fails("advance_active_rows")) return refuse();
        const auto rows = active_rows();
        for (std::size_t r : rows)
            if (poisoned.contains(r)) return refuse();
        EXPECT_EQ(ids.size(), rows.size());
        Pass pass{false, {}, {}};
        std::vector<float> out(rows.size() * kVocab, 0.0F);
        for (std::size_t k = 0; k < rows.size(); ++k)
            feed(pass, rows[k], ids[k], positions[k], std::span(out).subspan(k * kVocab, kVocab));
        passes.push_back(std::move(pass));
        return ort::OrtTensor::from_f32(std::move(out), {static_cast<std::int64_t>(rows.size()), 1, kVocab});
    }

    bool prefills_in_chunks() const override { return chunks; }
    ort::OrtResult<ort::OrtTensor> prefill_row(std::size_t row, std::span<const std::int64_t> ids,
                                               std::span<const std::int64_t> positions) override {
        if (fails("prefill_row") || poisoned.contains(row)) return refuse();
        EXPECT_TRUE(chunks);
        Pass pass{false, {}, {}, true};
        std::vector<float> out(kVocab, 0.0F);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(positions[i], static_cast<std::int64_t>(lengths_[row]));
            feed(pass, row, ids[i], positions[i], out);
        }
        passes.push_back(std::move(pass));
        return ort::OrtTensor::from_f32(std::move(out), {1, 1, kVocab});
    }

    decode::GroupPrefill group_prefill() const override { return grouping; }
    ort::OrtResult<ort::OrtTensor> prefill_rows(std::span<const decode::PrefillPart> parts) override {
        if (fails("prefill_rows")) return refuse();
        EXPECT_TRUE(chunks);
        EXPECT_NE(grouping, decode::GroupPrefill::None);
        std::size_t width = 0;
        for (const auto& part : parts) {
            if (poisoned.contains(part.row)) return refuse();
            width = std::max(width, part.tokens.size());
        }
        // As GroupQueryAttention takes it: several rows of many tokens only as their first prompt.
        if (parts.size() > 1 && width > 1) {
            for (const auto& part : parts) {
                EXPECT_EQ(lengths_[part.row], 0U) << "row " << part.row << " has past KV";
            }
        }
        Pass pass{false, {}, {}, true};
        std::vector<float> out(parts.size() * kVocab, 0.0F);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (grouping == decode::GroupPrefill::EqualLengths) {
                EXPECT_EQ(parts[i].tokens.size(), parts.front().tokens.size());
            }
            pass.counts.push_back(parts[i].tokens.size());
            for (std::int64_t token : parts[i].tokens)
                feed(pass, parts[i].row, token, static_cast<std::int64_t>(lengths_[parts[i].row]),
                     std::span(out).subspan(i * kVocab, kVocab));
        }
        passes.push_back(std::move(pass));
        return ort::OrtTensor::from_f32(std::move(out), {static_cast<std::int64_t>(parts.size()), 1, kVocab});
    }

    bool chunks = false;
    decode::GroupPrefill grouping = decode::GroupPrefill::None;
    Script script = [](std::size_t, std::int64_t token, std::int64_t) {
        std::vector<float> row(kVocab, 0.0F);
        row[static_cast<std::size_t>(token + 1) % kVocab] = 1.0F;
        return row;
    };
    std::set<std::string> fail_on;
    std::set<std::size_t> poisoned;  // every pass that feeds one of these rows fails
    std::vector<Pass> passes;
    std::vector<std::size_t> assigned;

  private:
    bool fails(const std::string& op) const { return fail_on.contains(op); }
    static std::unexpected<ort::OrtError> refuse() {
        return std::unexpected(ort::OrtError::invalid_argument("scripted"));
    }
    void feed(Pass& pass, std::size_t row, std::int64_t token, std::int64_t position, std::span<float> out) {
        EXPECT_TRUE(active_[row]);
        pass.rows.push_back(row);
        pass.tokens.push_back(token);
        auto values = script(row, token, position);
        std::copy(values.begin(), values.end(), out.begin());
        ++lengths_[row];
    }

    std::vector<std::uint64_t> lengths_;
    std::vector<bool> active_;
    std::uint64_t max_len_;
};

template <typename R>
std::string error_text(const R& result) {
    return result ? std::string("<ok>") : result.error().to_string();
}

GenerationRequest letters(std::string_view prompt, std::uint64_t max_new_tokens) {
    GenerationRequest r{PromptInput::text(prompt), {}};
    r.options.max_new_tokens = max_new_tokens;
    r.options.greedy = true;
    return r;
}

struct Collected {
    std::map<std::uint64_t, std::string> pieces;
    std::map<std::uint64_t, GenerationOutput> finished;
    std::map<std::uint64_t, std::string> failed;  // the error of each request that failed
    std::vector<std::uint64_t> order;             // request id of every output, in queue order
};

void collect(ContinuousBatcher& batcher, Collected& c) {
    for (auto& out : batcher.drain_outputs()) {
        c.order.push_back(out.request_id);
        EXPECT_FALSE(c.finished.contains(out.request_id)) << "output after the finished one";
        EXPECT_FALSE(c.failed.contains(out.request_id)) << "output after the failure";
        if (const auto* piece = out.piece()) c.pieces[out.request_id] += piece->text;
        if (const auto* done = out.finished()) c.finished.emplace(out.request_id, *done);
        if (const auto* failure = out.failed()) c.failed.emplace(out.request_id, failure->error.to_string());
    }
}

void run_to_idle(ContinuousBatcher& batcher, Collected& c) {
    for (int guard = 0; guard < 1000 && !batcher.is_idle(); ++guard) {
        ASSERT_TRUE(batcher.step().has_value());
        collect(batcher, c);
    }
    ASSERT_TRUE(batcher.is_idle());
}

class BatcherTest : public ::testing::Test {
  protected:
    std::unique_ptr<ContinuousBatcher> make(std::size_t rows, std::uint64_t max_len = 32,
                                            std::optional<std::uint64_t> cap = std::nullopt) {
        auto owned = std::make_unique<ScriptedRunner>(rows, max_len);
        runner = owned.get();
        return ContinuousBatcher::create(std::move(owned), tokenizer, cap, rows).value();
    }
    // A runner that takes a row's prompt in chunks of up to `chunk` tokens.
    std::unique_ptr<ContinuousBatcher> make_chunked(std::size_t rows, std::uint64_t chunk) {
        auto owned = std::make_unique<ScriptedRunner>(rows, 32);
        owned->chunks = true;
        runner = owned.get();
        return ContinuousBatcher::create(std::move(owned), tokenizer, std::nullopt, rows, chunk).value();
    }
    // A chunked runner whose prompt passes take several rows.
    std::unique_ptr<ContinuousBatcher> make_grouped(std::size_t rows, std::uint64_t chunk, decode::GroupPrefill mode) {
        auto owned = std::make_unique<ScriptedRunner>(rows, 32);
        owned->chunks = true;
        owned->grouping = mode;
        runner = owned.get();
        return ContinuousBatcher::create(std::move(owned), tokenizer, std::nullopt, rows, chunk).value();
    }
    LetterTokenizer tokenizer{{7}};  // "h" ends a sequence
    ScriptedRunner* runner = nullptr;
};

TEST_F(BatcherTest, ZeroRowsIsRefused) {
    auto result = ContinuousBatcher::create(std::make_unique<ScriptedRunner>(1, 8), tokenizer, std::nullopt, 0);
    EXPECT_EQ(error_text(result), "continuous batch max_batch must be greater than zero");
}

TEST_F(BatcherTest, RequestIdsCountRejectedSubmits) {
    auto batcher = make(2);
    EXPECT_EQ(batcher->submit(letters("a", 1)).value(), 0U);
    EXPECT_EQ(error_text(batcher->submit(letters("a", 0))), "max_new_tokens must be greater than zero");
    EXPECT_EQ(error_text(batcher->submit(letters("", 1))), "prompt must contain at least one token");
    EXPECT_EQ(error_text(batcher->submit({PromptInput::tokens({}), {}})), "prompt must contain at least one token");
    auto ids = letters("", 1);
    ids.prompt = PromptInput::tokens({0, 1});
    EXPECT_EQ(batcher->submit(ids).value(), 4U);
    // The token-id prompt was not re-encoded: a-b continues with c.
    Collected c;
    run_to_idle(*batcher, c);
    EXPECT_EQ(c.finished.at(4).text, "c");
}

TEST_F(BatcherTest, FiveRequestsOverTwoRowsFinishInOrderWithTheirPieces) {
    auto batcher = make(2);
    // Each continues its last letter; "h" is the end of sequence.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"a", 3}, {"ef", 5}, {"b", 2}, {"c", 9}, {"g", 4}};
    for (const auto& [prompt, n] : cases) batcher->submit(letters(prompt, n)).value();
    Collected c;
    run_to_idle(*batcher, c);
    const std::vector<std::pair<std::string, FinishReason>> expected = {{"bcd", FinishReason::length()},
                                                                        {"gh", FinishReason::eos()},
                                                                        {"cd", FinishReason::length()},
                                                                        {"defgh", FinishReason::eos()},
                                                                        {"h", FinishReason::eos()}};
    for (std::uint64_t id = 0; id < expected.size(); ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(c.finished.at(id).text, expected[id].first);
        EXPECT_EQ(c.finished.at(id).finish_reason, expected[id].second);
        EXPECT_EQ(c.pieces.at(id), expected[id].first);
        EXPECT_EQ(c.finished.at(id).cached_tokens, 0U);
    }
    // Rows 0 and 1 in submit order; then each freed row takes the oldest waiting request.
    EXPECT_EQ(runner->assigned, (std::vector<std::size_t>{0, 1, 1, 0, 1}));
}

TEST_F(BatcherTest, IdleOnlyWhenNothingWaitsRunsOrIsQueued) {
    auto batcher = make(1, 3);
    EXPECT_TRUE(batcher->is_idle());
    // A prompt as long as the context limit finishes at submit, without a row.
    auto id = batcher->submit(letters("abc", 4)).value();
    EXPECT_FALSE(batcher->is_idle());
    auto outs = batcher->drain_outputs();
    ASSERT_EQ(outs.size(), 1U);
    EXPECT_EQ(outs[0].request_id, id);
    ASSERT_NE(outs[0].finished(), nullptr);
    EXPECT_EQ(outs[0].finished()->finish_reason, FinishReason::context_limit());
    EXPECT_EQ(outs[0].finished()->text, "");
    EXPECT_TRUE(outs[0].finished()->token_ids.empty());
    EXPECT_TRUE(batcher->is_idle());
    EXPECT_TRUE(runner->assigned.empty());

    batcher->submit(letters("a", 1)).value();
    EXPECT_FALSE(batcher->is_idle());
    ASSERT_TRUE(batcher->step().has_value());
    // The row is free again but its outputs are still queued.
    EXPECT_FALSE(batcher->is_idle());
    outs = batcher->drain_outputs();
    ASSERT_EQ(outs.size(), 2U);
    EXPECT_NE(outs[0].piece(), nullptr);
    EXPECT_NE(outs[1].finished(), nullptr);
    EXPECT_EQ(outs[0].piece()->finish_reason, std::nullopt);
    EXPECT_TRUE(batcher->is_idle());
}

TEST_F(BatcherTest, CancelledRequestsLeaveTheQueueOrFreeTheirRowAtOnce) {
    auto batcher = make(1);
    const auto running = batcher->submit(letters("a", 6)).value();
    const auto queued = batcher->submit(letters("b", 2)).value();
    const auto next = batcher->submit(letters("e", 2)).value();
    Collected c;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(batcher->step().has_value());
        collect(*batcher, c);
    }
    EXPECT_EQ(c.pieces.at(running), "bc");
    auto waiting = batcher->cancel(queued).value();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->started);
    EXPECT_EQ(waiting->generated, 0U);
    auto row = batcher->cancel(running).value();
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->started);
    EXPECT_EQ(row->generated, 2U);
    EXPECT_FALSE(batcher->cancel(running).value().has_value());  // no longer held
    run_to_idle(*batcher, c);
    // Nothing more of the cancelled two; the next request takes the freed row from length 0.
    EXPECT_EQ(c.pieces.at(running), "bc");
    EXPECT_FALSE(c.finished.contains(running));
    EXPECT_FALSE(c.pieces.contains(queued));
    EXPECT_FALSE(c.finished.contains(queued));
    EXPECT_EQ(c.finished.at(next).text, "fg");
    EXPECT_EQ(runner->assigned, (std::vector<std::size_t>{0, 0}));
}

TEST_F(BatcherTest, ContextLimits) {
    struct Case {
        std::optional<std::uint64_t> cap;
        std::optional<std::uint64_t> max_context;
        std::uint64_t max_new_tokens;
        std::string expected;
        FinishReason reason;
    };
    // max_len 6, prompt "ab": the limit is the smallest of max_len and the cap (or else max_context).
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 10, "cdef", FinishReason::context_limit()},
        {std::nullopt, 4, 10, "cd", FinishReason::context_limit()},
        {std::nullopt, 40, 10, "cdef", FinishReason::context_limit()},
        {3, 5, 10, "c", FinishReason::context_limit()},
        {std::nullopt, 4, 2, "cd", FinishReason::length()},  // both at once: Length
    };
    for (const auto& test : cases) {
        auto batcher = make(1, 6, test.cap);
        auto request = letters("ab", test.max_new_tokens);
        request.options.max_context = test.max_context;
        batcher->submit(request).value();
        Collected c;
        run_to_idle(*batcher, c);
        EXPECT_EQ(c.finished.at(0).text, test.expected);
        EXPECT_EQ(c.finished.at(0).finish_reason, test.reason);
    }
}

TEST_F(BatcherTest, EosOnTheLastAllowedTokenFinishesWithEos) {
    auto batcher = make(1);
    batcher->submit(letters("g", 1)).value();
    Collected c;
    run_to_idle(*batcher, c);
    EXPECT_EQ(c.finished.at(0).finish_reason, FinishReason::eos());
    EXPECT_EQ(c.finished.at(0).text, "h");
}

TEST_F(BatcherTest, StopStringFinishesWithItsIndex) {
    auto batcher = make(1);
    auto request = letters("a", 10);
    request.options.stop = {StopSequence::text("zz"), StopSequence::text("cd")};
    batcher->submit(request).value();
    Collected c;
    run_to_idle(*batcher, c);
    EXPECT_EQ(c.finished.at(0).finish_reason, FinishReason::stop_sequence(1));
    // The text ends where the stop begins; the ids keep the token that completed it.
    EXPECT_EQ(c.finished.at(0).text, "b");
    EXPECT_EQ(c.finished.at(0).token_ids.size(), 3U);
}

TEST_F(BatcherTest, RowAdmittedAfterSamplingWaitsForTheNextStepAndForcesAFullPass) {
    auto batcher = make(2);
    batcher->submit(letters("a", 1)).value();
    batcher->submit(letters("c", 3)).value();
    batcher->submit(letters("e", 2)).value();
    // Step 1: both rows prefill one token each and are sampled; request 0 ends, and the step
    // ends with its sampling: no pass after it.
    ASSERT_TRUE(batcher->step().has_value());
    EXPECT_EQ(runner->assigned, (std::vector<std::size_t>{0, 1}));
    const std::size_t after_first = runner->passes.size();
    // Step 2: request 2 takes row 0; the decode pass leaves that row (still to prefill) out and
    // runs over the whole batch, then the row is prefilled and both are sampled.
    ASSERT_TRUE(batcher->step().has_value());
    EXPECT_EQ(runner->assigned, (std::vector<std::size_t>{0, 1, 0}));
    ASSERT_GT(runner->passes.size(), after_first);
    const auto& full = runner->passes[after_first];
    EXPECT_TRUE(full.full);
    EXPECT_EQ(full.rows, (std::vector<std::size_t>{1}));
    EXPECT_EQ(full.tokens, (std::vector<std::int64_t>{3}));
    // Step 3: both rows decode: the pass is over the active rows only.
    auto outs = batcher->drain_outputs();
    ASSERT_TRUE(batcher->step().has_value());
    const auto& active = runner->passes.back();
    EXPECT_FALSE(active.full);
    EXPECT_EQ(active.rows, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(active.tokens, (std::vector<std::int64_t>{5, 4}));
    // Step 1: piece and finished of request 0, piece of request 1; step 2: rows in order.
    std::vector<std::uint64_t> ids;
    for (const auto& out : outs) ids.push_back(out.request_id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 0, 1, 2, 1}));
}

TEST_F(BatcherTest, RequestsAdmittedTogetherPrefillInSharedPasses) {
    // The script's logits depend on the row's own tokens only, through the position.
    auto script = [](std::size_t, std::int64_t token, std::int64_t position) {
        std::vector<float> row(kVocab, 0.0F);
        row[static_cast<std::size_t>(token + position + 1) % 7] = 1.0F;
        return row;
    };
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {{"abc", 4}, {"d", 3}, {"ef", 5}};
    // Each request alone in a one-row batch.
    std::vector<std::string> alone;
    for (const auto& [prompt, n] : cases) {
        auto batcher = make(1);
        runner->script = script;
        batcher->submit(letters(prompt, n)).value();
        Collected c;
        run_to_idle(*batcher, c);
        alone.push_back(c.finished.at(0).text);
    }

    auto batcher = make(3);
    runner->script = script;
    for (const auto& [prompt, n] : cases) batcher->submit(letters(prompt, n)).value();
    ASSERT_TRUE(batcher->step().has_value());
    // Pass t feeds token t of every prompt longer than t: 3 passes for 3 prompts, not 6.
    ASSERT_GE(runner->passes.size(), 3U);
    const std::vector<std::vector<std::size_t>> rows = {{0, 1, 2}, {0, 2}, {0}};
    const std::vector<std::vector<std::int64_t>> tokens = {{0, 3, 4}, {1, 5}, {2}};
    for (std::size_t t = 0; t < rows.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(runner->passes[t].full);
        EXPECT_EQ(runner->passes[t].rows, rows[t]);
        EXPECT_EQ(runner->passes[t].tokens, tokens[t]);
    }
    Collected c;
    collect(*batcher, c);
    run_to_idle(*batcher, c);
    for (std::uint64_t id = 0; id < cases.size(); ++id) EXPECT_EQ(c.finished.at(id).text, alone[id]) << id;
}

TEST_F(BatcherTest, RunningRowsStayOutOfALaterJointPrefill) {
    auto batcher = make(3);
    batcher->submit(letters("a", 6)).value();
    ASSERT_TRUE(batcher->step().has_value());
    batcher->submit(letters("bc", 2)).value();
    batcher->submit(letters("d", 2)).value();
    const std::size_t before = runner->passes.size();
    ASSERT_TRUE(batcher->step().has_value());
    // Row 0's decode pass, then two prefill passes over the new rows only; all three are sampled.
    ASSERT_GE(runner->passes.size(), before + 3);
    EXPECT_EQ(runner->passes[before].rows, (std::vector<std::size_t>{0}));
    EXPECT_EQ(runner->passes[before + 1].rows, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(runner->passes[before + 2].rows, (std::vector<std::size_t>{1}));
    Collected c;
    run_to_idle(*batcher, c);
    EXPECT_EQ(c.finished.at(0).text, "bcdefg");
    EXPECT_EQ(c.finished.at(1).text, "de");
    EXPECT_EQ(c.finished.at(2).text, "ef");
}

TEST_F(BatcherTest, ChunkedPromptRunsOneChunkPerStepWhileARowDecodes) {
    // Logits from the row's own tokens only, through the position.
    auto script = [](std::size_t, std::int64_t token, std::int64_t position) {
        std::vector<float> row(kVocab, 0.0F);
        row[static_cast<std::size_t>(token + position + 1) % 7] = 1.0F;
        return row;
    };
    auto alone = make_chunked(1, 64);
    runner->script = script;
    alone->submit(letters("abcdefgab", 3)).value();
    Collected reference;
    run_to_idle(*alone, reference);

    auto batcher = make_chunked(2, 4);
    runner->script = script;
    batcher->submit(letters("a", 12)).value();
    ASSERT_TRUE(batcher->step().has_value());
    batcher->submit(letters("abcdefgab", 3)).value();
    Collected c;
    collect(*batcher, c);
    // Nine prompt tokens in chunks of four: three steps, each the running row's decode pass,
    // which leaves the row being prefilled out, and then one chunk.
    const std::vector<std::vector<std::int64_t>> chunks = {{0, 1, 2, 3}, {4, 5, 6, 0}, {1}};
    for (const auto& chunk : chunks) {
        const std::size_t before = runner->passes.size();
        ASSERT_TRUE(batcher->step().has_value());
        collect(*batcher, c);
        ASSERT_GE(runner->passes.size(), before + 2);
        EXPECT_FALSE(runner->passes[before].prefill);
        EXPECT_EQ(runner->passes[before].rows.front(), 0U);
        EXPECT_TRUE(runner->passes[before + 1].prefill);
        EXPECT_EQ(runner->passes[before + 1].rows, std::vector<std::size_t>(chunk.size(), 1));
        EXPECT_EQ(runner->passes[before + 1].tokens, chunk);
        const auto index = static_cast<std::size_t>(&chunk - chunks.data());
        EXPECT_EQ(c.pieces[0].size(), index + 2) << "the running row got a token every step";
    }
    // The last chunk left the prompt's logits pending: sampled in the same step.
    EXPECT_EQ(c.pieces[1].size(), 1U);
    run_to_idle(*batcher, c);
    EXPECT_EQ(c.finished.at(1).text, reference.finished.at(0).text);
    EXPECT_EQ(c.finished.at(0).text.size(), 12U);
}

TEST_F(BatcherTest, ChunkedPromptsRunWholeWhenNoRowDecodes) {
    auto batcher = make_chunked(3, 2);
    batcher->submit(letters("abcde", 2)).value();
    batcher->submit(letters("bcd", 2)).value();
    ASSERT_TRUE(batcher->step().has_value());
    // Oldest first, every chunk in the first step, and both rows sampled in it.
    std::vector<std::vector<std::int64_t>> prefills;
    for (const auto& pass : runner->passes)
        if (pass.prefill) prefills.push_back(pass.tokens);
    EXPECT_EQ(prefills, (std::vector<std::vector<std::int64_t>>{{0, 1}, {2, 3}, {4}, {1, 2}, {3}}));
    Collected c;
    collect(*batcher, c);
    EXPECT_EQ(c.pieces[0], "f");
    EXPECT_EQ(c.pieces[1], "e");
    run_to_idle(*batcher, c);
    EXPECT_EQ(c.finished.at(0).text, "fg");
    EXPECT_EQ(c.finished.at(1).text, "ef");
}

// Logits from the row's own tokens only, through the position.
std::vector<float> position_script(std::size_t, std::int64_t token, std::int64_t position) {
    std::vector<float> row(kVocab, 0.0F);
    row[static_cast<std::size_t>(token + position + 1) % 7] = 1.0F;
    return row;
}

// Prompt passes of one step: the rows of each, and each row's tokens in it.
std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> prefill_passes(
    const std::vector<ScriptedRunner::Pass>& passes, std::size_t from = 0) {
    std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> out;
    for (std::size_t i = from; i < passes.size(); ++i) {
        const auto& pass = passes[i];
        if (!pass.prefill) continue;
        std::vector<std::size_t> rows;
        for (std::size_t r : pass.rows)
            if (rows.empty() || rows.back() != r) rows.push_back(r);
        out.emplace_back(rows, pass.counts.empty() ? std::vector<std::size_t>{pass.tokens.size()} : pass.counts);
    }
    return out;
}

TEST_F(BatcherTest, PromptsAdmittedTogetherShareOnePaddedPass) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"abcde", 4}, {"bcd", 3}, {"gfedcbag", 5}, {"cdefab", 4}};
    std::vector<std::string> alone;
    for (const auto& [prompt, n] : cases) {
        auto batcher = make_chunked(1, 64);
        runner->script = position_script;
        batcher->submit(letters(prompt, n)).value();
        Collected c;
        run_to_idle(*batcher, c);
        alone.push_back(c.finished.at(0).text);
    }

    auto batcher = make_grouped(4, 64, decode::GroupPrefill::Padded);
    runner->script = position_script;
    for (const auto& [prompt, n] : cases) batcher->submit(letters(prompt, n)).value();
    ASSERT_TRUE(batcher->step().has_value());
    // One pass, oldest first, each row with its whole prompt; every row sampled in the same step.
    using Passes = decltype(prefill_passes(runner->passes));
    EXPECT_EQ(prefill_passes(runner->passes), (Passes{{{0, 1, 2, 3}, {5, 3, 8, 6}}}));
    Collected c;
    collect(*batcher, c);
    EXPECT_EQ(c.pieces.size(), 4U);
    run_to_idle(*batcher, c);
    for (std::uint64_t id = 0; id < cases.size(); ++id) EXPECT_EQ(c.finished.at(id).text, alone[id]) << id;
}

TEST_F(BatcherTest, GroupPassesKeepTheChunkBudgetAndBucketByLength) {
    struct Case {
        const char* name;
        decode::GroupPrefill mode;
        std::uint64_t chunk;
        std::vector<std::string> prompts;
        std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> passes;
    };
    const std::vector<Case> cases = {
        // 2 x 24 > 16: a narrower first pass with both rows; the rest of each prompt continues after
        // its KV, alone.
        {"narrowed",
         decode::GroupPrefill::Padded,
         16,
         {"abcdefgabcdefgabcdefgabc", "abcdefgabcdefgabcdefgabc"},
         {{{0, 1}, {8, 8}}, {{0}, {16}}, {{1}, {16}}}},
        // A 2-token prompt beside a 30-token one would be 28 tokens of padding: a pass of its own.
        {"bucketed",
         decode::GroupPrefill::Padded,
         64,
         {"abcdefgabcdefgabcdefgabcdefgab", "ab", "abcdefgabcdefgabcdefgabcdefga"},
         {{{0, 2}, {30, 29}}, {{1}, {2}}}},
        // Equal chunks only: the oldest row's width; then the rest of the second alone (it has KV
        // by then), and the third.
        {"equal",
         decode::GroupPrefill::EqualLengths,
         64,
         {"abcd", "abcdef", "ab"},
         {{{0, 1}, {4, 4}}, {{1}, {2}}, {{2}, {2}}}},
        // 3 x 10 > 24: the two oldest whole, then the third alone.
        {"whole",
         decode::GroupPrefill::Padded,
         24,
         {"abcdefgabc", "abcdefgab", "abcdefgabc"},
         {{{0, 1}, {10, 9}}, {{2}, {10}}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto batcher = make_grouped(test.prompts.size(), test.chunk, test.mode);
        for (const auto& prompt : test.prompts) batcher->submit(letters(prompt, 2)).value();
        ASSERT_TRUE(batcher->step().has_value());
        EXPECT_EQ(prefill_passes(runner->passes), test.passes);
        Collected c;
        run_to_idle(*batcher, c);
        EXPECT_EQ(c.finished.size(), test.prompts.size());
    }
}

TEST_F(BatcherTest, GroupPassRunsOneChunkPerStepWhileARowDecodes) {
    auto batcher = make_grouped(3, 8, decode::GroupPrefill::Padded);
    runner->script = position_script;
    batcher->submit(letters("a", 12)).value();
    ASSERT_TRUE(batcher->step().has_value());
    batcher->submit(letters("abcdefg", 3)).value();
    batcher->submit(letters("bcdefga", 3)).value();
    Collected c;
    collect(*batcher, c);
    // Two rows of 7 tokens in passes of at most 8, each step after the running row's decode pass:
    // 4 + 4 together, then the 3 left of each alone, since both rows have KV by then.
    using Passes = decltype(prefill_passes(runner->passes));
    for (const auto& expected : {Passes{{{1, 2}, {4, 4}}}, Passes{{{1}, {3}}, {{2}, {3}}}}) {
        const std::size_t before = runner->passes.size();
        ASSERT_TRUE(batcher->step().has_value());
        collect(*batcher, c);
        ASSERT_EQ(runner->passes.size(), before + 1 + expected.size());
        EXPECT_FALSE(runner->passes[before].prefill);
        EXPECT_EQ(prefill_passes(runner->passes, before + 1), expected);
    }
    EXPECT_EQ(c.pieces[0].size(), 3U) << "the running row got a token every step";
    EXPECT_EQ(c.pieces[1].size(), 1U);
    EXPECT_EQ(c.pieces[2].size(), 1U);
    run_to_idle(*batcher, c);
    EXPECT_EQ(c.finished.size(), 3U);
}

TEST_F(BatcherTest, ArgMaxOfTiesNanAndInfinities) {
    struct Case {
        std::vector<float> row;
        TokenId expected;
    };
    const std::vector<Case> cases = {
        {{0, 2, 5, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
        {{kNaN, kNaN, 3, kNaN, 3, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
        {std::vector<float>(kVocab, kNaN), 0},
        {std::vector<float>(kVocab, -kInf), 0},
        {{-kInf, kNaN, -kInf, -1, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf}, 3},
    };
    for (const auto& test : cases) {
        for (bool greedy : {true, false}) {
            auto batcher = make(1);
            runner->script = [&](std::size_t, std::int64_t, std::int64_t) { return test.row; };
            auto request = letters("a", 1);
            // Either the greedy flag with a positive temperature, or temperature 0 alone.
            request.options.greedy = greedy;
            request.options.temperature = greedy ? 1.5F : 0.0F;
            batcher->submit(request).value();
            Collected c;
            run_to_idle(*batcher, c);
            EXPECT_EQ(c.finished.at(0).token_ids, std::vector<TokenId>{test.expected});
        }
    }
}

TEST_F(BatcherTest, SeedIsOffsetByTheRowIndex) {
    // A flat row: the draw alone decides, so equal draws mean equal generators.
    auto sample = [&](std::size_t occupied_before, std::uint64_t seed) {
        auto batcher = make(2);
        runner->script = [](std::size_t, std::int64_t, std::int64_t) { return std::vector<float>(kVocab, 0.0F); };
        for (std::size_t i = 0; i < occupied_before; ++i) batcher->submit(letters("a", 6)).value();
        auto request = letters("a", 6);
        request.options.greedy = false;
        request.options.seed = seed;
        request.options.stop_on_eos = false;
        const auto id = batcher->submit(request).value();
        Collected c;
        run_to_idle(*batcher, c);
        return c.finished.at(id).token_ids;
    };
    EXPECT_EQ(sample(0, 5), sample(0, 5));
    // Row 1 with seed 5 draws as row 0 with seed 6.
    EXPECT_EQ(sample(1, 5), sample(0, 6));
    EXPECT_NE(sample(1, 5), sample(0, 5));
}

TEST_F(BatcherTest, LogprobsAreRecordedPerToken) {
    auto batcher = make(1);
    auto request = letters("a", 3);
    request.options.logprobs = true;
    request.options.top_logprobs = 2;
    batcher->submit(request).value();
    Collected c;
    run_to_idle(*batcher, c);
    const auto& logprobs = c.finished.at(0).logprobs;
    ASSERT_TRUE(logprobs.has_value());
    ASSERT_EQ(logprobs->size(), 3U);
    EXPECT_EQ((*logprobs)[0].token, 1U);
    EXPECT_EQ((*logprobs)[0].top.size(), 2U);
}

TEST_F(BatcherTest, IncompleteJsonOutputEndsOnlyItsOwnRequest) {
    auto json = letters("a", 1);
    json.options.output_constraint = OutputConstraint::json();
    // A prompt at the context limit cannot finish a JSON value: the submit fails.
    auto at_limit = make(1, 1);
    EXPECT_EQ(error_text(at_limit->submit(json)), kIncompleteJsonMessage);
    // Row 0 keeps writing "{" and stops at max_new_tokens in the middle of the value: that request
    // ends with the JSON error, after its piece; the plain requests beside it run to their ends.
    auto batcher = make(4);
    runner->script = [](std::size_t row, std::int64_t token, std::int64_t) {
        std::vector<float> logits(kVocab, 0.0F);
        logits[row == 0 ? kLetters.find('{') : static_cast<std::size_t>(token + 1) % kVocab] = 1.0F;
        return logits;
    };
    batcher->submit(json).value();
    for (const char* prompt : {"a", "b", "c"}) batcher->submit(letters(prompt, 4)).value();
    Collected c;
    run_to_idle(*batcher, c);
    EXPECT_EQ(c.failed, (std::map<std::uint64_t, std::string>{{0, std::string(kIncompleteJsonMessage)}}));
    EXPECT_EQ(c.pieces.at(0), "{");
    EXPECT_FALSE(c.finished.contains(0));
    EXPECT_EQ(c.finished.at(1).text, "bcde");
    EXPECT_EQ(c.finished.at(2).text, "cdef");
    EXPECT_EQ(c.finished.at(3).text, "defg");
}

TEST_F(BatcherTest, RunnerFailuresEndTheirRequestWithTheirStep) {
    // Each fails within the first or second step: admission (assign, prefill), the decode pass
    // of a sampled row. The request ends with the failure; the batcher goes on, idle.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"assign", "Failed to assign continuous row: Invalid argument: scripted"},
        {"row_length", "Failed to read continuous row length: Invalid argument: scripted"},
        {"advance_rows", "Continuous static-cache prefill failed: Invalid argument: scripted"},
        {"advance_active_rows", "Continuous active static-cache step failed: Invalid argument: scripted"},
    };
    for (const auto& [op, message] : cases) {
        SCOPED_TRACE(op);
        auto batcher = make(1);
        batcher->submit(letters("a", 5)).value();
        if (op == "advance_active_rows") {
            ASSERT_TRUE(batcher->step().has_value());
        }
        runner->fail_on.insert(op);
        Collected c;
        ASSERT_TRUE(batcher->step().has_value());
        collect(*batcher, c);
        EXPECT_EQ(c.failed, (std::map<std::uint64_t, std::string>{{0, message}}));
        EXPECT_TRUE(batcher->is_idle());
        // The row is free for the next request once the runner works again.
        runner->fail_on.clear();
        batcher->submit(letters("b", 2)).value();
        run_to_idle(*batcher, c);
        EXPECT_EQ(c.finished.at(1).text, "cd");
    }
    auto chunked = make_chunked(1, 4);
    chunked->submit(letters("abc", 2)).value();
    runner->fail_on.insert("prefill_row");
    Collected c;
    ASSERT_TRUE(chunked->step().has_value());
    collect(*chunked, c);
    EXPECT_EQ(c.failed.at(0), "Continuous static-cache prefill failed: Invalid argument: scripted");
    // A runner that cannot release a row fails the step: it can no longer be trusted.
    auto batcher = make(1);
    batcher->submit(letters("a", 1)).value();
    runner->fail_on.insert("deactivate");
    EXPECT_EQ(error_text(batcher->step()), "Failed to deactivate continuous row: Invalid argument: scripted");
    auto failing = std::make_unique<ScriptedRunner>(2, 8);
    failing->fail_on.insert("deactivate");
    EXPECT_EQ(error_text(ContinuousBatcher::create(std::move(failing), tokenizer, std::nullopt, 2)),
              "Failed to initialize continuous row 0: Invalid argument: scripted");
}

// A pass over several rows that fails runs its rows again one at a time: only the row that fails
// alone ends, with its own error, and the others give what they give alone, in every kind of pass.
TEST_F(BatcherTest, AFailedPassEndsOnlyTheRowsThatFailAlone) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"abc", 6}, {"bcdefg", 5}, {"cd", 7}, {"defgab", 4}};
    auto alone_text = [&](const std::string& prompt, std::uint64_t n) {
        auto batcher = make_chunked(1, 64);
        runner->script = position_script;
        batcher->submit(letters(prompt, n)).value();
        Collected c;
        run_to_idle(*batcher, c);
        return c.finished.at(0).text;
    };
    struct Case {
        const char* name;
        bool chunked;
        std::size_t poison_at_step;  // row 2 fails every pass from this step on
        std::string error;
    };
    const std::vector<Case> kinds = {
        {"token prompt pass", false, 0, "Continuous static-cache prefill failed: Invalid argument: scripted"},
        {"group prompt pass", true, 0, "Continuous static-cache prefill failed: Invalid argument: scripted"},
        {"active decode pass", true, 2, "Continuous static-cache decode step failed: Invalid argument: scripted"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        auto batcher = kind.chunked ? make_grouped(4, 64, decode::GroupPrefill::Padded) : make(4);
        runner->script = position_script;
        auto* scripted = runner;
        for (const auto& [prompt, n] : cases) batcher->submit(letters(prompt, n)).value();
        Collected c;
        for (std::size_t step = 0; step < 100 && !batcher->is_idle(); ++step) {
            if (step == kind.poison_at_step) scripted->poisoned.insert(2);
            ASSERT_TRUE(batcher->step().has_value());
            collect(*batcher, c);
        }
        ASSERT_TRUE(batcher->is_idle());
        EXPECT_EQ(c.failed, (std::map<std::uint64_t, std::string>{{2, kind.error}}));
        for (std::uint64_t id : {0, 1, 3}) {
            EXPECT_EQ(c.finished.at(id).text, alone_text(cases[id].first, cases[id].second)) << id;
            EXPECT_EQ(c.pieces.at(id), c.finished.at(id).text) << id;
        }
    }
}

TEST_F(BatcherTest, AGroupPassTheRunnerRefusesRunsItsRowsAloneAndEndsGrouping) {
    auto batcher = make_grouped(4, 64, decode::GroupPrefill::Padded);
    runner->script = position_script;
    runner->fail_on.insert("prefill_rows");
    batcher->submit(letters("abc", 3)).value();
    batcher->submit(letters("bcde", 3)).value();
    ASSERT_TRUE(batcher->step().has_value());
    // The refused group, then each row alone: nobody fails.
    using Passes = decltype(prefill_passes(runner->passes));
    EXPECT_EQ(prefill_passes(runner->passes), (Passes{{{0}, {3}}, {{1}, {4}}}));
    Collected c;
    collect(*batcher, c);
    // Prompts admitted later run alone too, without trying the group again.
    runner->fail_on.clear();
    const std::size_t before = runner->passes.size();
    batcher->submit(letters("cd", 3)).value();
    batcher->submit(letters("de", 3)).value();
    run_to_idle(*batcher, c);
    const auto later = prefill_passes(runner->passes, before);
    EXPECT_EQ(later, (Passes{{{2}, {2}}, {{3}, {2}}}));
    EXPECT_TRUE(c.failed.empty());
    EXPECT_EQ(c.finished.size(), 4U);
}

}  // namespace
}  // namespace corvane::engine
