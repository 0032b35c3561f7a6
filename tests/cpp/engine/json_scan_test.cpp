/*
 * Checks the JSON scanner and the JSON output constraint built on it. json_value_is_complete
 * judges a whole text. scan_json_prefix returns a state holding a stack of open containers while
 * the text can still grow into one value, and nothing once it cannot. JsonContinuation::accepts
 * must give a tail the same answer as rescanning the joined text. The fixture runs
 * ConstraintMaskProcessor over a nine-piece tokenizer and reads a logit still at 0 as an allowed
 * token.
 */
#include "engine/json_scan.hpp"

#include <gtest/gtest.h>

#include "engine/constraint.hpp"
#include "test_support.hpp"

namespace corvane::engine {
namespace {

TEST(JsonScan, CompleteValues) {
    // Each pair is a text and whether it is one finished value. Whitespace around the value is
    // allowed. A leading zero, a trailing comma, a second value, a raw tab inside a string, an
    // unknown escape or a non-ASCII byte outside a string each make the answer false.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"a": [1, 2.5e-3, true, null]})", true},
        {"42", true},
        {R"("text")", true},
        {"{\"a\": [1, 2.5e-3, true, null]}   ", true},
        {"42  ", true},
        {"  \"s\" \n", true},
        {"-0", true},
        {"3.5e2", true},
        {"[]", true},
        {R"({"a": 1)", false},
        {"1.", false},
        {"1e+", false},
        {"-", false},
        {"", false},
        {"{} {}", false},
        {"tru", false},
        {"\"abc", false},
        {"01", false},
        {"[01]", false},
        {"[1,]", false},
        {"{\"a\" 1}", false},
        {"[1}", false},
        {"nul", false},
        {"nulL", false},
        {"\"\\u00e9\"", true},
        {"\"\\u00g9\"", false},
        {"\"a\tb\"", false},
        {"\"\\q\"", false},
        {"\v1\v", true},
        {"\xC2\xA0" "1", true},         // no-break space
        {"1\xE2\x80\xA8", true},        // line separator
        {"[1, \xC3\xA9]", false},       // a non-ASCII character is not a value
        {"\"caf\xC3\xA9\"", true},
    };
    for (const auto& [text, complete] : cases) EXPECT_EQ(json_value_is_complete(text), complete) << text;
}

TEST(JsonScan, PrefixFailuresAndStates) {
    // A prefix that stops inside a literal is still viable. "01" and "{} {" fail at once because
    // no continuation can repair them.
    EXPECT_TRUE(scan_json_prefix("{\"a\": [1, {\"b\": nu"));
    EXPECT_FALSE(scan_json_prefix("01"));
    EXPECT_TRUE(scan_json_prefix("0"));
    EXPECT_FALSE(scan_json_prefix("[01]"));
    EXPECT_FALSE(scan_json_prefix("{} {"));
    EXPECT_FALSE(scan_json_prefix("{,"));
    auto state = scan_json_prefix("{\"k\": [1, ");
    ASSERT_TRUE(state);
    // The open object and the open array give two frames, outermost first, and the test pins the
    // number each frame carries as 4.
    ASSERT_EQ(state->stack.size(), 2U);
    EXPECT_EQ(state->stack[0], (JsonFrame{JsonContainer::Object, 4}));
    EXPECT_EQ(state->stack[1], (JsonFrame{JsonContainer::Array, 4}));
    EXPECT_FALSE(json_state_is_complete(*state));
}

TEST(JsonScan, ContinuationAgreesWithAFullScan) {
    const std::vector<std::string> prefixes = {"", "{", "{\"a\"", "{\"a\": 1", "[[1, [", "\"ab\\", "tr", "-1.5e", "{}"};
    const std::vector<std::string> tails = {"}", "]", ",", " ", "\"x\"", "2", "ue", ": ", "]]", "}}", "u0041\"",
                                            "\"b\": {}}", "0"};
    JsonContinuation continuation;
    for (const auto& prefix : prefixes) {
        auto base = scan_json_prefix(prefix);
        ASSERT_TRUE(base) << prefix;
        for (const auto& tail : tails) {
            EXPECT_EQ(continuation.accepts(*base, tail), scan_json_prefix(prefix + tail).has_value())
                << prefix << " + " << tail;
        }
        // accepts must leave the saved state as it was, because the same base is reused for every
        // tail.
        EXPECT_EQ(*base, *scan_json_prefix(prefix)) << "the base state is untouched";
    }
}

TEST(JsonScan, CompleteUtf8Prefix) {
    EXPECT_EQ(complete_utf8_prefix("ab"), 2U);
    EXPECT_EQ(complete_utf8_prefix("a\xC3"), 1U);
    EXPECT_EQ(complete_utf8_prefix("a\xE2\x80"), 1U);
    EXPECT_EQ(complete_utf8_prefix("a\xE2\x80\xA8"), 4U);
}

struct JsonConstraintFixture : ::testing::Test {
    // 0 "}", 1 "]", 2 " ", 3 special (empty), 4 eos (special), 5 "{\"a\": 1", 6 ",", 7 "\xC3", 8 "\xA9\"}"
    testing::PieceTokenizer tokenizer{{"}", "]", " ", "<s>", "</s>", "{\"a\": 1", ",", "\xC3", "\xA9\"}"}, {3, 4}, {4}};

    // A fresh processor per call means no cached scan is reused, and eos defaults to id 4.
    std::vector<std::uint8_t> allowed(std::string_view text, std::optional<TokenId> eos = 4) {
        auto processor = ConstraintMaskProcessor(build_token_text_table(tokenizer), eos,
                                                 std::make_unique<JsonValueConstraint>());
        std::vector<float> row(9, 0.0F);
        processor.apply(row, {{}, {}, text, 0});
        std::vector<std::uint8_t> flags;
        for (float v : row) flags.push_back(v == 0.0F);
        return flags;
    }
};

TEST_F(JsonConstraintFixture, ObjectWithNumericMemberAndNoClosingBrace) {
    // After {"a": 1 the number may go on or the object may go on or close, so "}", " " and ","
    // stay open. "]", the piece that would start a second object, a lone non-ASCII byte and eos
    // are all masked.
    EXPECT_EQ(allowed("{\"a\": 1"), (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 0, 1, 0, 0}));
    // After the closing brace only whitespace and the end of sequence remain.
    EXPECT_EQ(allowed("{\"a\": 1}"), (std::vector<std::uint8_t>{0, 0, 1, 0, 1, 0, 0, 0, 0}));
    // Without an eos id in the options nothing marks the end of sequence.
    EXPECT_EQ(allowed("{\"a\": 1}", std::nullopt), (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST_F(JsonConstraintFixture, CachedScanFollowsTheGrowingText) {
    ConstraintMaskProcessor processor(build_token_text_table(tokenizer), 4, std::make_unique<JsonValueConstraint>());
    auto flags_for = [&](std::string_view text) {
        std::vector<float> row(9, 0.0F);
        processor.apply(row, {{}, {}, text, 0});
        std::vector<std::uint8_t> flags;
        for (float v : row) flags.push_back(v == 0.0F);
        return flags;
    };
    // An empty text allows only whitespace and the piece that opens an object, and eos is masked
    // because nothing has been produced.
    EXPECT_EQ(flags_for(""), (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(flags_for("{\"a\": 1"), allowed("{\"a\": 1"));
    EXPECT_EQ(flags_for("{\"a\": 1,"), allowed("{\"a\": 1,"));
    // A text ending inside a multi-byte character: the next piece completes it.
    EXPECT_EQ(flags_for("\"caf\xC3"), allowed("\"caf\xC3"));
    EXPECT_EQ(flags_for("\"caf\xC3")[8], 0);  // the closing brace has no object to close
    EXPECT_EQ(flags_for("[\"caf\xC3")[8], 0);
    // A shorter, unrelated text is scanned afresh.
    EXPECT_EQ(flags_for("{"), allowed("{"));
    // "x" can start no JSON value, so every token is masked, whitespace and eos included.
    EXPECT_EQ(flags_for("x"), (std::vector<std::uint8_t>(9, 0)));
}

}  // namespace
}  // namespace corvane::engine
