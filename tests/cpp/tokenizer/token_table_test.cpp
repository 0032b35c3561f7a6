/*
 * Checks that build_token_byte_table turns each token id back into its raw bytes. Byte-level vocab
 * entries map back to bytes, SentencePiece-style entries go through byte fallback, and added
 * tokens keep their literal content along with their special flag. The end-of-sequence id comes
 * from the ModelTokenizer wrapper, and stays empty when a bare tokenizer is passed in.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "text/tokenizer/token_table.hpp"

namespace corvane::text {
namespace {

TEST(TokenByteTable, ByteLevelTokensMapBackToBytes) {
    // "Ġ" stands for the space byte, "Ã¦" for 0xE6.
    nlohmann::json vocab = {{"[UNK]", 0}, {"\xC4\xA0hi", 1}, {"\xC3\xA6", 2}, {"plain", 3}};
    auto t = testing::load(testing::word_level(
        vocab, {{"decoder", {{"type", "ByteLevel"}}},
                {"added_tokens", {testing::added("<|end|>", 5, true), testing::added("<tool>", 4, false)}}}));
    auto table = build_token_byte_table(ModelTokenizer(t, {5, 1}));
    // There is one entry per id up to the largest id. The added tokens at ids 4 and 5 therefore
    // give six entries, not the four from the vocab.
    ASSERT_EQ(table.tokens.size(), 6u);
    EXPECT_EQ(table.tokens[1].bytes, " hi");
    EXPECT_EQ(table.tokens[2].bytes, "\xE6");
    EXPECT_EQ(table.tokens[3].bytes, "plain");
    EXPECT_EQ(table.tokens[4].bytes, "<tool>");
    EXPECT_EQ(table.tokens[5].bytes, "<|end|>");
    EXPECT_TRUE(table.tokens[5].special);
    EXPECT_FALSE(table.tokens[4].special);
    EXPECT_EQ(table.eos_token_id, 5u);
}

TEST(TokenByteTable, SentencePieceTokens) {
    nlohmann::json vocab = {{"<unk>", 0}, {"<0x0A>", 1}, {"\xE2\x96\x81the", 2}, {"ing", 3}};
    auto t = testing::load(testing::word_level(
        vocab, {{"decoder", {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}}}}));
    auto table = build_token_byte_table(t);
    EXPECT_EQ(table.tokens[1].bytes, "\n");
    EXPECT_EQ(table.tokens[2].bytes, " the");
    EXPECT_EQ(table.tokens[3].bytes, "ing");
    // No decoder step rewrites the unknown token, so its entry keeps its vocab text unchanged.
    EXPECT_EQ(table.tokens[0].bytes, "<unk>");
    EXPECT_EQ(table.eos_token_id, std::nullopt);
}

}  // namespace
}  // namespace corvane::text
