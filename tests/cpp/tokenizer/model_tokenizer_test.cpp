/*
 * Tests ModelTokenizer loading from a directory: end-of-sequence ids gathered from
 * generation_config.json and tokenizer_config.json with a fallback, error kinds for bad files, and
 * encoding and decoding around special tokens. SetUp writes a WordLevel tokenizer.json with eight
 * vocabulary words, added special tokens <s> (8) and </s> (2), and a BertProcessing post-processor
 * that wraps input in <s> and </s>. Each test may add config files before calling load.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::text {
namespace {

using Ids = std::vector<std::uint32_t>;

class ModelTokenizerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("corvane_tok_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        nlohmann::json vocab = {{"[UNK]", 0}, {"hello", 1}, {"</s>", 2}, {"<eos>", 3},
                                {"x", 4},     {"y", 5},     {"z", 6},    {"end", 7}};
        auto j = testing::word_level(
            vocab, {{"added_tokens", {testing::added("<s>", 8, true), testing::added("</s>", 2, true)}},
                    {"post_processor", {{"type", "BertProcessing"}, {"sep", {"</s>", 2}}, {"cls", {"<s>", 8}}}}});
        write("tokenizer.json", j.dump());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    TokenizerResult<ModelTokenizer> load() { return load_tokenizer_bundle(dir_ / "tokenizer.json"); }

    std::filesystem::path dir_;
};

TEST_F(ModelTokenizerTest, GenerationConfigEosForms) {
    struct Case {
        const char* value;
        Ids want;
    };
    // Only non-negative integers that fit in 32 bits count, alone or inside nested arrays. In "[2,
    // [32000, 2]]" the nesting is flattened and the repeated 2 kept once; 4294967296 is 2^32 and
    // too large; 2.0 is refused even though integral.
    const Case cases[] = {
        {"2", {2}},    {"[2, [32000, 2]]", {2, 32000}},
        {"-1", {}},    {"2.5", {}},
        {"2.0", {}},   {"4294967296", {}},
        {"\"2\"", {}}, {"null", {}},
        {"{}", {}},    {"true", {}},
    };
    for (const Case& c : cases) {
        write("generation_config.json", std::string("{\"eos_token_id\": ") + c.value + "}");
        write("tokenizer_config.json", "{}");
        auto t = load();
        ASSERT_TRUE(t) << t.error().to_string();
        Ids want = c.want;
        if (want.empty()) want = {2, 3};  // falls back to "</s>" then "<eos>"
        EXPECT_EQ(t->eos_token_ids(), want) << c.value;
    }
}

TEST_F(ModelTokenizerTest, BothFilesContributeInOrder) {
    write("generation_config.json", R"({"eos_token_id": 2})");
    write("tokenizer_config.json", R"({"eos_token": "end"})");
    // The generation config's id comes first, then tokenizer_config's eos_token resolved through
    // the vocabulary ("end" is 7).
    EXPECT_EQ(load()->eos_token_ids(), (Ids{2, 7}));
    write("tokenizer_config.json", R"({"eos_token": {"content": "</s>"}})");
    // "</s>" resolves to 2, which is already present and is not repeated.
    EXPECT_EQ(load()->eos_token_ids(), (Ids{2}));
    write("generation_config.json", "{}");
    write("tokenizer_config.json", R"({"eos_token": {"content": 7}})");
    // A non-string content or an unknown token adds nothing. With the generation config empty, the
    // fallback "</s>", "<eos>" applies.
    EXPECT_EQ(load()->eos_token_ids(), (Ids{2, 3}));
    write("tokenizer_config.json", R"({"eos_token": "unknown-token"})");
    EXPECT_EQ(load()->eos_token_ids(), (Ids{2, 3}));
}

TEST_F(ModelTokenizerTest, FallbackTokensAllFound) { EXPECT_EQ(load()->eos_token_ids(), (Ids{2, 3})); }

TEST_F(ModelTokenizerTest, MalformedConfigFailsTheLoad) {
    write("generation_config.json", "{\"eos_token_id\": ");
    auto t = load();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, TokenizerError::Kind::InvalidArgument);
    std::string want = "Invalid argument: invalid JSON in " + (dir_ / "generation_config.json").string() + ": ";
    EXPECT_TRUE(t.error().to_string().starts_with(want)) << t.error().to_string();
}

TEST_F(ModelTokenizerTest, BrokenTokenizerIsATokenizerError) {
    write("tokenizer.json", "{}");
    auto t = load();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, TokenizerError::Kind::Tokenizer);
}

TEST_F(ModelTokenizerTest, EncodeAddsAndDecodeSkipsSpecialTokens) {
    auto t = load();
    ASSERT_TRUE(t);
    // The post-processor wraps the words: <s> hello x </s> gives 8, 1, 4, 2.
    EXPECT_EQ(*t->encode("hello x"), (Ids{8, 1, 4, 2}));
    EXPECT_EQ(*t->decode(Ids{8, 1, 4, 2}), "hello x");
    // Decoding skips special tokens, so a sequence of only specials decodes to an empty string.
    EXPECT_EQ(*t->decode(Ids{8, 2}), "");
    EXPECT_EQ(t->token_to_id("hello"), 1u);
    // token_to_id looks up one vocabulary entry and does not tokenize, so a phrase gives no id.
    EXPECT_EQ(t->token_to_id("hello x"), std::nullopt);
}

}  // namespace
}  // namespace corvane::text
