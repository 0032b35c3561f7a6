/*
 * Builds a small word-level tokenizer from JSON in the tokenizers format and wraps it in a
 * ModelTokenizer whose end ids are {3}. Through ModelTokenizerApi it then checks that text encodes
 * to ids, that an id maps to the text shown in logprobs, and how end-of-sequence stops are set up.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/api/logprobs.hpp"
#include "server/api/options.hpp"
#include "text/tokenizer/model_tokenizer.hpp"

using namespace corvane;

namespace {

// Whitespace splitting over a fixed vocabulary means "hi there" encodes to 1 and 2; ids 3 and 4
// are special added tokens.
text::ModelTokenizer word_tokenizer() {
    auto added = [](int id, const char* content) {
        return nlohmann::json{{"id", id},        {"content", content}, {"special", true},    {"single_word", false},
                              {"lstrip", false}, {"rstrip", false},    {"normalized", false}};
    };
    nlohmann::json j = {
        {"version", "1.0"},
        {"added_tokens", {added(3, "</s>"), added(4, "<|im_end|>")}},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
        {"post_processor", nullptr},
        {"decoder", nullptr},
        {"model",
         {{"type", "WordLevel"},
          {"vocab", {{"[UNK]", 0}, {"hi", 1}, {"there", 2}, {"</s>", 3}, {"<|im_end|>", 4}}},
          {"unk_token", "[UNK]"}}},
    };
    auto tokenizer = text::Tokenizer::from_json(j.dump());
    // Throwing makes a broken fixture fail the test instead of yielding an unusable tokenizer.
    if (!tokenizer) throw std::runtime_error(tokenizer.error().to_string());
    return text::ModelTokenizer(std::move(*tokenizer), {3});
}

}  // namespace

TEST(ModelTokenizerApi, EncodeDecodeAndSpecialTokens) {
    const auto model = word_tokenizer();
    const api::ModelTokenizerApi tokenizer(model);
    EXPECT_EQ(tokenizer.encode("hi there").value(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(api::token_text_for_logprobs(tokenizer, 2).value(), "there");
    // Special tokens decode to nothing and are shown by their own string.
    EXPECT_EQ(api::token_text_for_logprobs(tokenizer, 3).value(), "</s>");
    EXPECT_EQ(api::token_text_for_logprobs(tokenizer, 99).error(), "token id 99 is not in the tokenizer vocabulary");

    engine::GenerateOptions options;
    api::add_eos_stop_tokens(options, tokenizer);
    // The first end id becomes eos_token_id, and each end token gets a one-token stop: 4 as well
    // as 3, though only 3 was passed in.
    EXPECT_EQ(options.eos_token_id, 3u);
    EXPECT_EQ(options.stop, (std::vector<engine::StopSequence>{engine::StopSequence::tokens({3}),
                                                               engine::StopSequence::tokens({4})}));
}
