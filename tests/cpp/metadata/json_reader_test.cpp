// The JSON text reader: syntax, number forms, positions and the document entry points.
#include <gtest/gtest.h>

#include "base/json_cursor.hpp"
#include "test_support.hpp"

namespace corvane::metadata {
namespace {

using testing::read_json;

// Columns are 1-based and point at the last character consumed. "x" after "{\"model\": null}" is
// the 16th character, and empty input reports column 0. A byte-order mark and a form feed are not
// skipped as whitespace. A top-level array is read as the positional form: the first element is
// schema_version and the second is required_capabilities. At most 13 elements are accepted, so the
// 14th, starting at column 65, counts as trailing characters. "speculator_config" is another name
// for "speculative", so using both, in either order, is a duplicate. Its "method" fills
// proposal_type, with defaults for the rest. Keys are matched after unescaping, exactly and
// case-sensitively; other keys are ignored along with their contents.
TEST(JsonReader, DocumentEntryPoint) {
    const testing::Case cases[] = {
        {"{\"model\": null}\n  ", "{\"required_capabilities\":[]}"},
        {"{\"model\": null}x", "error: trailing characters at line 1 column 16"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {" \n ", "error: EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "error: expected value at line 1 column 1"},
        {"{} {}", "error: trailing characters at line 1 column 4"},
        {"{}\f", "error: trailing characters at line 1 column 3"},
        {"\"x\"", "error: invalid type: string \"x\", expected struct InferenceMetadata at line 1 column 3"},
        {"7", "error: invalid type: integer `7`, expected struct InferenceMetadata at line 1 column 1"},
        {"null", "error: invalid type: null, expected struct InferenceMetadata at line 1 column 4"},
        {"[]", "{\"required_capabilities\":[]}"},
        {"[\"v1\", [\"kv_cache\"]]", "{\"schema_version\":\"v1\",\"required_capabilities\":[\"kv_cache\"]}"},
        {"[null,[],null,null,null,null,null,null,null,null,null,null,null,null]",
         "error: trailing characters at line 1 column 65"},
        {"{\"schema_version\": \"v9 beta\"}", "{\"schema_version\":\"v9 beta\",\"required_capabilities\":[]}"},
        {"{\"schema_version\": 1}", "error: invalid type: integer `1`, expected a string at line 1 column 20"},
        {"{\"required_capabilities\": null}", "error: invalid type: null, expected a sequence at line 1 column 30"},
        {"{\"required_capabilities\": [\"a\", \"a\"]}", "{\"required_capabilities\":[\"a\",\"a\"]}"},
        {"{\"$schema\": {\"x\": [1, {\"y\": null}]}, \"comment\": \"z\"}", "{\"required_capabilities\":[]}"},
        {"{\"model\": null, \"model\": {}}", "error: duplicate field `model` at line 1 column 23"},
        {"{\"speculative\": {\"method\": \"mtp\"}, \"speculator_config\": null}",
         "error: duplicate field `speculative` at line 1 column 54"},
        {"{\"speculator_config\": null, \"speculative\": 5}",
         "error: duplicate field `speculative` at line 1 column 41"},
        {"{\"speculator_config\": {\"method\": \"mtp\"}}",
         "{\"required_capabilities\":[],\"speculative\":{\"proposal_type\":\"mtp\",\"num_speculative_tokens\":4,"
         "\"shared_kv\":[]}}"},
        {"{\"mod\\u0065l\": 3}",
         "error: invalid type: integer `3`, expected struct ModelCapabilities at line 1 column 16"},
        {"{\"Model\": 3, \"model \": 3, \"\": 3}", "{\"required_capabilities\":[]}"},
        {"{\"speculative\": 5}",
         "error: invalid type: integer `5`, expected struct SpeculatorConfig at line 1 column 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_json(c.document), c.expected) << c.document;
}

// Reading from an in-memory value gives the same results without positions. Null is reported as a
// unit value, and the 14-element array is refused by its length.
TEST(ValueReader, DocumentRoot) {
    const testing::Case cases[] = {
        {"{}", "{\"required_capabilities\":[]}"},
        {"[\"v1\", [\"kv_cache\"]]", "{\"schema_version\":\"v1\",\"required_capabilities\":[\"kv_cache\"]}"},
        {"[null,[],null,null,null,null,null,null,null,null,null,null,null,null]",
         "error: invalid length 14, expected fewer elements in array"},
        {"{\"required_capabilities\": null}", "error: invalid type: unit value, expected a sequence"},
        {"7", "error: invalid type: integer `7`, expected struct InferenceMetadata"},
        {"{\"speculative\": {\"method\": \"mtp\"}, \"speculator_config\": null}",
         "error: duplicate field `speculative`"},
        {"{\"schema_version\": 1.5}", "error: invalid type: floating point `1.5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::read_value(c.document), c.expected) << c.document;
}

// Unknown fields are skipped by a generic parser with its own messages. A trailing comma in their
// arrays reads as "expected value", while in required_capabilities it reads as "trailing comma".
// Likewise, 1e999 is ignored under an unknown key but is out of range for temperature, where
// column 36 is its last digit. An escaped surrogate pair becomes one four-byte UTF-8 sequence.
TEST(JsonReader, SyntaxErrors) {
    const testing::Case cases[] = {
        {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
        {"{\"a\": 1 \"b\": 2}", "error: expected `,` or `}` at line 1 column 9"},
        {"{\"a\": 1,}", "error: trailing comma at line 1 column 9"},
        {"{\"model\": {},}", "error: trailing comma at line 1 column 14"},
        {"{\"required_capabilities\": [\"a\",]}", "error: trailing comma at line 1 column 32"},
        {"{\"required_capabilities\": [\"a\" \"b\"]}", "error: expected `,` or `]` at line 1 column 32"},
        {"{\"a\": [1,]}", "error: expected value at line 1 column 10"},
        {"{\"a\": {\"b\": 1,}}", "error: key must be a string at line 1 column 15"},
        {"{a: 1}", "error: key must be a string at line 1 column 2"},
        {"{\"a\": nul}", "error: expected ident at line 1 column 10"},
        {"{\"a\": tru", "error: EOF while parsing a value at line 1 column 9"},
        {"{\"a\": 01}", "error: invalid number at line 1 column 8"},
        {"{\"a\": 1.}", "error: invalid number at line 1 column 9"},
        {"{\"a\": -}", "error: invalid number at line 1 column 8"},
        {"{\"a\": 1e999}", "{\"required_capabilities\":[]}"},
        {"{\"generation\": {\"temperature\": 1e999}}", "error: number out of range at line 1 column 36"},
        {"{\"a\": \"x\ty\"}",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"{\"schema_version\": \"x\ty\"}",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
        {"{\"schema_version\": \"\\q\"}", "error: invalid escape at line 1 column 22"},
        {"{\"schema_version\": \"\\uDC00\"}", "error: lone leading surrogate in hex escape at line 1 column 26"},
        {"{\"schema_version\": \"\\uD800x\"}", "error: unexpected end of hex escape at line 1 column 27"},
        {"{\"schema_version\": \"\\uD83D\\uDE00\"}",
         "{\"schema_version\":\"\xF0\x9F\x98\x80\",\"required_capabilities\":[]}"},
        {"{\"schema_version\": \"ab", "error: EOF while parsing a string at line 1 column 22"},
        {"{\"model\": {}", "error: EOF while parsing an object at line 1 column 12"},
        {"{\"required_capabilities\": [\"a\"", "error: EOF while parsing a list at line 1 column 30"},
        {"{\"a\": [1, 2", "error: EOF while parsing a list at line 1 column 11"},
        {"{\"a\": NULL}", "error: expected value at line 1 column 7"},
        {"{\"a\":\n  [1,\n   x]}", "error: expected value at line 3 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_json(c.document), c.expected) << c.document;
}

TEST(JsonReader, NestingBudget) {
    std::string deep = "{\"unknown\": " + std::string(500, '[') + std::string(500, ']') + "}";
    // Five hundred levels pass inside an unknown field, so the skipped value is not held to the
    // 128-level limit below.
    EXPECT_EQ(read_json(deep), "{\"required_capabilities\":[]}");

    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // The free value reader allows 127 levels and fails on the 128th bracket, at column 128.
    EXPECT_TRUE(json_value_from_str(nested(127)));
    auto too_deep = json_value_from_str(nested(128));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 128");

    // Inside a record every enclosing bracket counts: root object, strategy record, `kv_cache` free value.
    std::string doc =
        "{\"pipeline\": {\"models\": {}, \"strategy\": {\"kind\": \"k\", \"kv_cache\": " + nested(125) + "}}}";
    // The root object, the pipeline object and the strategy object add 3 levels to the nested 125,
    // making 128, one past the limit. With 124 the total is 127, which passes.
    auto r = InferenceMetadata::from_json_str(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    std::string ok =
        "{\"pipeline\": {\"models\": {}, \"strategy\": {\"kind\": \"k\", \"kv_cache\": " + nested(124) + "}}}";
    EXPECT_TRUE(InferenceMetadata::from_json_str(ok));
}

TEST(JsonReader, FreeFormValues) {
    auto v = json_value_from_str(" [1, \"s\", null] ");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), "[1,\"s\",null]");
    auto two = json_value_from_str("1 2");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().to_string(), "trailing characters at line 1 column 3");

    auto obj = json_value_from_str("{\"b\": 1, \"a\": 2, \"b\": 3}");
    ASSERT_TRUE(obj);
    // A repeated key keeps its first position but takes the last value.
    EXPECT_EQ(obj->dump(), "{\"b\":3,\"a\":2}");

    auto numbers =
        json_value_from_str("[1.0, 1, -1, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808]");
    ASSERT_TRUE(numbers);
    const auto& a = numbers->as_array();
    // Any fraction or exponent makes a float, and so does -0. Integers are unsigned when
    // non-negative and signed when negative, and 2^64 no longer fits in either type, so it becomes
    // a float.
    EXPECT_TRUE(a[0].is_float());
    EXPECT_TRUE(a[1].is_unsigned());
    EXPECT_TRUE(a[2].is_signed());
    EXPECT_TRUE(a[3].is_float());
    EXPECT_EQ(a[4].as_unsigned(), 18446744073709551615ull);
    EXPECT_TRUE(a[5].is_float());
    EXPECT_EQ(a[6].as_signed(), INT64_MIN);
}

TEST(JsonReader, UnsignedField) {
    auto field = [](std::string_view value) {
        return read_json("{\"generation\": {\"top_k\": " + std::string(value) + "}}");
    };
    EXPECT_EQ(field("7"), "{\"required_capabilities\":[],\"generation\":{\"top_k\":7}}");
    // 7e0 is reported as 7.0: an exponent alone makes the value a float, which a usize field
    // refuses.
    EXPECT_EQ(field("7.0"), "error: invalid type: floating point `7.0`, expected usize at line 1 column 28");
    EXPECT_EQ(field("7e0"), "error: invalid type: floating point `7.0`, expected usize at line 1 column 28");
    EXPECT_EQ(field("-0"), "error: invalid type: floating point `-0.0`, expected usize at line 1 column 27");
    EXPECT_EQ(field("-7"), "error: invalid value: integer `-7`, expected usize at line 1 column 27");
    EXPECT_EQ(field("\"7\""), "error: invalid type: string \"7\", expected usize at line 1 column 28");
    EXPECT_EQ(field("18446744073709551615"),
              "{\"required_capabilities\":[],\"generation\":{\"top_k\":18446744073709551615}}");
    // The value starts at column 26, so the twenty digits end at column 45, where the error
    // points.
    EXPECT_EQ(field("18446744073709551616"),
              "error: invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 45");
    // An explicit null leaves the field absent, and the generation section is written as an empty
    // object.
    EXPECT_EQ(field("null"), "{\"required_capabilities\":[],\"generation\":{}}");
}

TEST(JsonReader, FloatFields) {
    // The array form of generation puts temperature second. 1e39 fits a double but exceeds the
    // float range, so it becomes infinity instead of an error.
    auto t = InferenceMetadata::from_json_str("{\"generation\": [null, 1e39]}");
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_TRUE(std::isinf(*t->generation->temperature));
    auto big = InferenceMetadata::from_json_str("{\"generation\": {\"temperature\": 16777217}}");
    ASSERT_TRUE(big);
    // A float has a 24-bit significand, so 16777217 rounds to 16777216.
    EXPECT_EQ(*big->generation->temperature, 16777216.0f);
    auto one = InferenceMetadata::from_json_str("{\"generation\": {\"temperature\": 1}}");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one->generation->temperature, 1.0f);
}

}  // namespace
}  // namespace corvane::metadata
