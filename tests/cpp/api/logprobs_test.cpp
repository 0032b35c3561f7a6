/*
 * Tests turning engine logprob records into chat and completion logprob answers, the token text
 * chosen for each id, and the JSON writers. The vocabulary gives the text "a" to ids 1 and 5, a
 * two-byte character plus "t" to id 2, and "<eos>" to id 4, which is special. Together they
 * exercise duplicate texts, byte arrays and special tokens.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fake_tokenizer.hpp"
#include "server/api/logprobs.hpp"

using namespace corvane::api;
namespace core = corvane::core;

namespace {

fakes::FakeTokenizer tokenizer() {
    fakes::FakeTokenizer t;
    t.vocab = {{1, "a"}, {2, "\xc3\xa9t"}, {3, "ab"}, {4, "<eos>"}, {5, "a"}};
    t.special = {4};
    return t;
}

// Sets ids and records separately, so tests can give them different lengths.
core::GenerationOutput output(std::vector<core::TokenLogprobs> records, std::vector<core::TokenId> ids) {
    core::GenerationOutput out;
    out.token_ids = std::move(ids);
    out.logprobs = std::move(records);
    return out;
}

}  // namespace

TEST(Logprobs, TokenTexts) {
    auto t = tokenizer();
    EXPECT_EQ(token_text_for_logprobs(t, 1).value(), "a");
    // Special tokens still get their text here, unlike in decode.
    EXPECT_EQ(token_text_for_logprobs(t, 4).value(), "<eos>");
    EXPECT_EQ(token_text_for_logprobs(t, 99).error(), "token id 99 is not in the tokenizer vocabulary");
}

TEST(Logprobs, Chat) {
    auto t = tokenizer();
    auto out = output(
        {{{{2, -0.5F}, {3, -1.0F}, {1, -2.0F}}, 1, -0.25F}, {{}, 4, -std::numeric_limits<float>::infinity()}}, {1, 4});
    EXPECT_EQ(chat_logprobs_from_output(out, t, false, 2).value(), std::nullopt);
    // Top 2 keeps ids 2 and 3 and drops id 1, the lowest of the three.
    auto lp = chat_logprobs_from_output(out, t, true, 2).value();
    ASSERT_TRUE(lp);
    ASSERT_EQ(lp->content.size(), 2u);
    EXPECT_EQ(lp->content[0].token, "a");
    EXPECT_EQ(lp->content[0].bytes, std::vector<std::uint8_t>{97});
    ASSERT_EQ(lp->content[0].top_logprobs.size(), 2u);
    EXPECT_EQ(lp->content[0].top_logprobs[0].token, "\xc3\xa9t");
    EXPECT_EQ(lp->content[0].top_logprobs[0].bytes, (std::vector<std::uint8_t>{0xc3, 0xa9, 't'}));
    EXPECT_EQ(lp->content[1].token, "<eos>");
    EXPECT_TRUE(lp->content[1].top_logprobs.empty());
    std::string json;
    corvane::api::write_chat_logprobs(json, *lp);
    EXPECT_EQ(
        json,
        R"({"content":[{"token":"a","logprob":-0.25,"bytes":[97],"top_logprobs":[{"token":"ét","logprob":-0.5,"bytes":[195,169,116]},{"token":"ab","logprob":-1.0,"bytes":[97,98]}]},)"
        R"({"token":"<eos>","logprob":null,"bytes":[60,101,111,115,62],"top_logprobs":[]}]})");

    EXPECT_TRUE(chat_logprobs_from_output(out, t, true, 0).value()->content[0].top_logprobs.empty());
    auto missing = out;
    missing.logprobs.reset();
    EXPECT_EQ(chat_logprobs_from_output(missing, t, true, 0).error(), "engine did not return requested logprobs");
    auto short_records = out;
    short_records.token_ids.push_back(1);
    // Three token ids against two records is an error that names both counts.
    EXPECT_EQ(chat_logprobs_from_output(short_records, t, true, 0).error(),
              "engine returned 2 logprob records for 3 generated tokens");
    auto unknown = output({{{}, 99, -1.0F}}, {99});
    // An id missing from the vocab fails the whole conversion.
    EXPECT_EQ(chat_logprobs_from_output(unknown, t, true, 0).error(), "token id 99 is not in the tokenizer vocabulary");
}

TEST(Logprobs, Completion) {
    auto t = tokenizer();
    // Texts of 1, 3 and 2 bytes; alternatives 1 and 5 both read "a": the later value wins.
    auto out = output({{{{3, -1.0F}, {1, -2.0F}, {5, -3.0F}}, 1, -0.5F}, {{}, 2, -0.75F}, {{{1, -0.1F}}, 3, -1.5F}},
                      {1, 2, 3});
    // With no requested count there are no completion logprobs at all.
    EXPECT_EQ(completion_logprobs_from_output(out, t, std::nullopt).value(), std::nullopt);
    auto lp = completion_logprobs_from_output(out, t, 3).value();
    ASSERT_TRUE(lp);
    EXPECT_EQ(lp->tokens, (std::vector<std::string>{"a", "\xc3\xa9t", "ab"}));
    EXPECT_EQ(lp->text_offset, (std::vector<std::uint64_t>{0, 1, 4}));
    // Three alternatives are requested, but "a" appears twice, so two entries remain. They come
    // out ordered by text, "a" before "ab", not by logprob.
    EXPECT_EQ(lp->top_logprobs[0], (std::vector<std::pair<std::string, float>>{{"a", -3.0F}, {"ab", -1.0F}}));
    std::string json;
    corvane::api::write_completion_logprobs(json, *lp);
    EXPECT_EQ(
        json,
        R"({"tokens":["a","ét","ab"],"token_logprobs":[-0.5,-0.75,-1.5],"top_logprobs":[{"a":-3.0,"ab":-1.0},{},{"a":-0.1}],"text_offset":[0,1,4]})");
    auto zero = completion_logprobs_from_output(out, t, 0).value();
    // A count of 0 still yields one top_logprobs entry per token, each empty.
    EXPECT_TRUE(zero->top_logprobs[0].empty());
    auto missing = out;
    missing.logprobs.reset();
    EXPECT_EQ(completion_logprobs_from_output(missing, t, 1).error(), "engine did not return requested logprobs");
}

TEST(Logprobs, TruncateAtStop) {
    using V = std::vector<std::string>;
    EXPECT_EQ(truncate_pieces_at_stop({"ab", "cd", "ef"}, {"de"}), (V{"ab", "c"}));
    // Empty stops are ignored, and a stop that never occurs keeps every piece.
    EXPECT_EQ(truncate_pieces_at_stop({"ab", "cd", "ef"}, {"zz", ""}), (V{"ab", "cd", "ef"}));
    EXPECT_EQ(truncate_pieces_at_stop({"ab", "cd"}, {"cd", "b"}), (V{"a"}));  // the earliest stop wins
    // A cut inside a character moves back to its start.
    EXPECT_EQ(truncate_pieces_at_stop({"x\xc3\xa9", "y"}, {"\xa9y"}), (V{"x"}));
}
