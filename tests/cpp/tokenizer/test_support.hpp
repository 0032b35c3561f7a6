/*
 * Builds tokenizer.json documents as JSON values for tests. word_level gives a complete WordLevel
 * document that callers extend, added builds one added_tokens entry, and load parses a document
 * through Tokenizer::from_json.
 */
#pragma once
// Small tokenizer.json documents for the unit tests.
#include <string>

#include <nlohmann/json.hpp>

#include "text/tokenizer/tokenizer.hpp"

namespace corvane::text::testing {

// A WordLevel tokenizer over whitespace-split words, with the given extra members.
inline nlohmann::json word_level(const nlohmann::json& vocab, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json j = {
        {"version", "1.0"},
        {"added_tokens", nlohmann::json::array()},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
        {"post_processor", nullptr},
        {"decoder", nullptr},
        {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}}},
    };
    // Each extra member replaces the default wholesale; nested objects are not merged.
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
}

inline nlohmann::json added(const std::string& content, int id, bool special,
                            nlohmann::json flags = nlohmann::json::object()) {
    nlohmann::json a = {{"id", id},        {"content", content}, {"special", special}, {"single_word", false},
                        {"lstrip", false}, {"rstrip", false},    {"normalized", false}};
    // Given flags override the all-false defaults one key at a time.
    for (auto& [k, v] : flags.items()) a[k] = v;
    return a;
}

inline Tokenizer load(const nlohmann::json& j) {
    auto t = Tokenizer::from_json(j.dump());
    // Throws so that a malformed test document stops the test with the tokenizer's own message.
    if (!t) throw std::runtime_error(t.error().to_string());
    return *t;
}

}  // namespace corvane::text::testing
