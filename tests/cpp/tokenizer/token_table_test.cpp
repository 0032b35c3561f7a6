#include <gtest/gtest.h>

#include "test_support.hpp"
#include "text/tokenizer/token_table.hpp"

namespace corvane::text {
namespace {

TEST(TokenByteTable, ByteLevelTokensMapBackToBytes) {
    // "Ġ" stands for the space byte, "Ã¦" for 0xE6.
    nlohmann::json vocab = {{"[UNK]", 0}, {"\xC4\xA0hi", 1}, {"\xC3\xA6", 2}, {"plain", 3}};
    auto t = testing::load(testing::word_level(
        vocab, {{"decoder", {{"type", "ByteLevel"}}}, {"added_tokens", {testing::added("<|end|>", 5, true), testing::added("<tool>", 4, false)}}}));
    auto table = build_token_byte_table(t, 5);
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table.bytes[1], " hi");
    EXPECT_EQ(table.bytes[2], "\xE6");
    EXPECT_EQ(table.bytes[3], "plain");
    EXPECT_EQ(table.bytes[4], "<tool>");
    EXPECT_EQ(table.bytes[5], "\xFF<|end|>");
    EXPECT_TRUE(table.special[5]);
    EXPECT_FALSE(table.special[4]);
    EXPECT_EQ(table.eos_token_id, 5u);
}

TEST(TokenByteTable, SentencePieceTokens) {
    nlohmann::json vocab = {{"<unk>", 0}, {"<0x0A>", 1}, {"\xE2\x96\x81the", 2}, {"ing", 3}};
    auto t = testing::load(testing::word_level(
        vocab, {{"decoder", {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}}}}));
    auto table = build_token_byte_table(t);
    EXPECT_EQ(table.bytes[1], "\n");
    EXPECT_EQ(table.bytes[2], " the");
    EXPECT_EQ(table.bytes[3], "ing");
}

TEST(TokenTextTable, DecodesEveryIdAlone) {
    nlohmann::json vocab = {{"[UNK]", 0}, {"a", 1}, {"b", 2}};
    auto t = testing::load(testing::word_level(vocab, {{"added_tokens", {testing::added("<s>", 4, true)}}}));
    ModelTokenizer model(t, {4});
    auto texts = build_token_text_table(model);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[1], "a");
    EXPECT_EQ(texts[3], "");  // no token: decodes to nothing
    EXPECT_EQ(texts[4], "");  // special
    auto env = decoded_token_byte_table(texts, 1);
    EXPECT_EQ(env.bytes[1], "\xFF<eos>");
    EXPECT_EQ(env.bytes[2], "b");
    EXPECT_EQ(env.size(), 5u);
}

}  // namespace
}  // namespace corvane::text
