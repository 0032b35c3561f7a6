// The string search over a JSON value that the fill-in-the-middle detection uses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speculative/json_search.hpp"

namespace corvane::speculative {
namespace {

// Only string values are searched: keys, numbers and literals never match, separate strings are
// not joined, and the match is case-sensitive.
TEST(JsonValueContainsText, SearchesStringValuesOnly) {
    struct Case {
        const char* name;
        const char* json;
        const char* needle;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"nested token content", R"({"added_tokens_decoder": {"5": {"content": "<|fim_prefix|>"}}})", "<|fim_prefix|>",
         true},
        {"inside a longer string", R"({"chat_template": "a <|fim_middle|> b"})", "<|fim_middle|>", true},
        {"only as a key", R"({"<|fim_suffix|>": 1})", "<|fim_suffix|>", false},
        {"split across array strings", R"(["<|fim_", "prefix|>"])", "<|fim_prefix|>", false},
        {"case differs", R"(["<PRE>"])", "<pre>", false},
        {"number digits", R"({"a": 12345})", "234", false},
        {"true false null", R"([true, false, null])", "true", false},
        {"empty array", R"([])", "x", false},
        {"empty object", R"({})", "x", false},
        {"only scalars", R"([1, true, null, {"a": 2.5}])", "", false},
        {"needle longer than every string", R"(["ab", {"c": "de"}])", "abcde", false},
        {"empty needle with a string", R"([1, {"a": "z"}])", "", true},
        {"empty needle, key only", R"({"key": 1})", "", false},
        {"top-level string equal to the needle", R"("<MID>")", "<MID>", true},
        {"escaped source text", R"(["\u003cSUF\u003e"])", "<SUF>", true},
        {"deep array in object", R"({"a": [[{"b": ["x", "y<MID>"]}]]})", "<MID>", true},
    };
    for (const auto& c : cases) {
        // parse throws on malformed JSON. The case name is streamed so a failure identifies its
        // row.
        EXPECT_EQ(json_value_contains_text(nlohmann::json::parse(c.json), c.needle), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace corvane::speculative
