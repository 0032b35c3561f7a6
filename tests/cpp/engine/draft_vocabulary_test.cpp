// A draft model's tokenizer must give every id the token the model's gives it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/entry/engine.hpp"

namespace corvane::engine {
namespace {

// A word-level tokenizer over `vocab` with `added` as added tokens (content, id).
text::Tokenizer word_tokenizer(const nlohmann::json& vocab,
                               const std::vector<std::pair<std::string, int>>& added = {}) {
    // Each pair becomes an added_tokens entry in the tokenizers JSON layout, marked special and
    // not normalized, and keeps the id the caller gives it.
    nlohmann::json added_tokens = nlohmann::json::array();
    for (const auto& [content, id] : added)
        added_tokens.push_back({{"id", id},
                                {"content", content},
                                {"special", true},
                                {"single_word", false},
                                {"lstrip", false},
                                {"rstrip", false},
                                {"normalized", false}});
    // Whitespace splitting and a WordLevel model map each word straight to its vocab id. "[UNK]"
    // is named as the unknown token, so every vocab passed in here carries it.
    nlohmann::json j = {
        {"version", "1.0"},
        {"added_tokens", added_tokens},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
        {"post_processor", nullptr},
        {"decoder", nullptr},
        {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}}},
    };
    // A fixture that fails to parse throws with the tokenizer's own error text, so the test stops
    // instead of comparing against a broken tokenizer.
    auto tokenizer = text::Tokenizer::from_json(j.dump());
    if (!tokenizer) throw std::runtime_error(tokenizer.error().to_string());
    return std::move(*tokenizer);
}

TEST(DraftVocabulary, TheDraftMustMapEveryTokenToTheModelsId) {
    // Ids 0 to 3 here, plus "</s>" at 4, give the model five ids that every case is compared
    // against.
    const nlohmann::json base = {{"[UNK]", 0}, {"the", 1}, {"fox", 2}, {"dog", 3}};
    const auto model = word_tokenizer(base, {{"</s>", 4}});
    struct Case {
        const char* name;
        text::Tokenizer draft;
        std::string message;  // empty: accepted
    };
    const std::string prefix = "draft model vocabulary differs from the model's: ";
    // In these messages the differing ids are counted over the larger of the two vocabularies, and
    // the lowest one is named. Swapping "the" and "dog" changes ids 1 and 3, giving 2 of 5 with id
    // 1 first. Two extra added tokens make 7 ids, and ids 5 and 6 have no token in the model.
    // Dropping "</s>" gives 1 of 5, and the model's id 4 has no token in the draft.
    const Case cases[] = {
        {"the same vocabulary", word_tokenizer(base, {{"</s>", 4}}), ""},
        {"two ids swapped", word_tokenizer({{"[UNK]", 0}, {"the", 3}, {"fox", 2}, {"dog", 1}}, {{"</s>", 4}}),
         prefix + "2 of 5 ids stand for other tokens (the draft's vocabulary has 5 ids, the model's 5); the first is "
                  "id 1: \"dog\" in the draft, \"the\" in the model"},
        {"a larger vocabulary", word_tokenizer(base, {{"</s>", 4}, {"<pad>", 5}, {"<extra>", 6}}),
         prefix + "2 of 7 ids stand for other tokens (the draft's vocabulary has 7 ids, the model's 5); the first is "
                  "id 5: \"<pad>\" in the draft, no token in the model"},
        {"a smaller vocabulary", word_tokenizer(base),
         prefix + "1 of 5 ids stand for other tokens (the draft's vocabulary has 4 ids, the model's 5); the first is "
                  "id 4: no token in the draft, \"</s>\" in the model"},
        {"another added token", word_tokenizer(base, {{"<|end|>", 4}}),
         prefix + "1 of 5 ids stand for other tokens (the draft's vocabulary has 5 ids, the model's 5); the first is "
                  "id 4: \"<|end|>\" in the draft, \"</s>\" in the model"},
    };
    // A gtest streamed message is evaluated only when the check fails, so error() is read only
    // from a refused result. ASSERT_FALSE returns from the whole test, not just this case, so the
    // later cases do not run once an expected refusal is missing.
    for (const auto& c : cases) {
        auto checked = check_draft_vocabulary(model, c.draft);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().to_string();
        } else {
            ASSERT_FALSE(checked.has_value()) << c.name;
            EXPECT_EQ(checked.error().to_string(), c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvane::engine
