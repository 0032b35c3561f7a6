/*
 * Checks ModelTokenizerView, which exposes a text::ModelTokenizer to the engine: decoding,
 * vocabulary lookups, eos ids and the byte token table that grammar constraints compile against.
 * word_tokenizer builds a four-word WordLevel tokenizer from JSON, with "</s>" as a special added
 * token and id 3 as eos. The last two tests feed the view to build_logits_processors.
 */
#include "engine/model_tokenizer_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/constraint.hpp"
#include "engine/logits_processor.hpp"

namespace corvane::engine {
namespace {

text::ModelTokenizer word_tokenizer() {
    nlohmann::json j = {
        {"version", "1.0"},
        {"added_tokens",
         {{{"id", 3},
           {"content", "</s>"},
           {"special", true},
           {"single_word", false},
           {"lstrip", false},
           {"rstrip", false},
           {"normalized", false}}}},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
        {"post_processor", nullptr},
        {"decoder", nullptr},
        {"model",
         {{"type", "WordLevel"}, {"vocab", {{"[UNK]", 0}, {"{", 1}, {"}", 2}, {"</s>", 3}}}, {"unk_token", "[UNK]"}}},
    };
    auto tokenizer = text::Tokenizer::from_json(j.dump());
    // Throwing stops the test with the tokenizer's own error text if the definition is rejected.
    if (!tokenizer) throw std::runtime_error(tokenizer.error().to_string());
    return text::ModelTokenizer(std::move(*tokenizer), {3});
}

TEST(ModelTokenizerView, DecodesSkippingSpecialTokens) {
    const auto tokenizer = word_tokenizer();
    const ModelTokenizerView view(tokenizer);
    const std::vector<TokenId> brace{1};
    const std::vector<TokenId> eos{3};
    EXPECT_EQ(*view.decode(brace), "{");
    // The eos token is special and decodes to nothing.
    EXPECT_EQ(*view.decode(eos), "");
    EXPECT_EQ(view.vocab_size(), 4U);
    EXPECT_EQ(view.token_to_id("</s>"), 3U);
    // The eos ids match the {3} given to ModelTokenizer.
    EXPECT_EQ(std::vector<TokenId>(view.eos_token_ids().begin(), view.eos_token_ids().end()), eos);
}

TEST(ModelTokenizerView, ByteTableFeedsGrammars) {
    const auto tokenizer = word_tokenizer();
    const ModelTokenizerView view(tokenizer);
    auto table = view.byte_token_table();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->tokens.size(), 4U);
    EXPECT_EQ(table->tokens[1].bytes, "{");
    EXPECT_TRUE(table->tokens[3].special);
    EXPECT_EQ(table->eos_token_id, 3U);
    GenerateOptions options;
    options.eos_token_id = 3;
    options.output_constraint = OutputConstraint::regex("\\{\\}");
    auto chain = build_logits_processors(options, &view);
    ASSERT_TRUE(chain) << chain.error().to_string();
    std::vector<float> row(4, 0.0F);
    const std::vector<TokenId> none;
    (*chain)[0]->apply(row, {{}, none, "", 0});
    EXPECT_EQ(row[1], 0.0F);
    EXPECT_EQ(row[2], -std::numeric_limits<float>::infinity());
}

TEST(ModelTokenizerView, DrivesTheJsonConstraint) {
    const auto tokenizer = word_tokenizer();
    const ModelTokenizerView view(tokenizer);
    GenerateOptions options;
    options.output_constraint = OutputConstraint::json();
    options.eos_token_id = 3;
    auto chain = build_logits_processors(options, &view);
    ASSERT_TRUE(chain);
    std::vector<float> row(4, 0.0F);
    (*chain)[0]->apply(row, {{}, {}, "{", 0});
    // "[UNK]" decodes to its text and cannot follow "{"; "}" closes the object; no end yet.
    EXPECT_EQ(row[2], 0.0F);
    EXPECT_EQ(row[1], -std::numeric_limits<float>::infinity());
    // The object is still open, so eos stays masked.
    EXPECT_EQ(row[3], -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace corvane::engine
