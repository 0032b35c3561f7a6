/*
 * Checks the JSON prefix scanner and the JSON value constraint built on it. scan_json_prefix
 * returns a scan state when the text can still grow into one JSON value, and
 * json_value_is_complete says whether the text already is one. The tables pin both answers for
 * numbers, literals, strings, containers and Unicode white space, and for the compact and
 * object-only modes. The state test reads the container stack, mode and counters the scanner
 * leaves behind. The constraint tests drive a ConstraintMaskProcessor over the shared test
 * vocabulary: they check allowed token sets, compare a reused processor against fresh ones, and
 * require completed random walks to be complete values.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "grammar/json_prefix.hpp"
#include "grammar/json_value_constraint.hpp"
#include "test_vocab.hpp"

namespace corvane::grammar {
namespace {

// One row per input text; no row here has prefix false and complete true, since a text that cannot
// be extended cannot be a finished value.
struct Case {
    const char* text;
    bool prefix;    // scan_json_prefix succeeds
    bool complete;  // json_value_is_complete
};

TEST(JsonPrefix, ScansAndCompletesLikeJson) {
    // Rows that stop mid-token, such as "1.", "-", "tru" or an unclosed string, are prefixes only.
    // Rows with a second top-level value, a leading zero, a trailing comma or a mismatched bracket
    // fail at once. "[0" passes where "01" fails because a ']' or '.' may still follow the lone
    // zero.
    const Case cases[] = {
        {R"({"a": [1, 2.5e-3, true, null]})", true, true},
        {R"({"a": [1, 2.5e-3, true, null]}   )", true, true},
        {"42", true, true},
        {"42  ", true, true},
        {"  -0.5E+3", true, true},
        {"3.5e2", true, true},
        {R"("a string")", true, true},
        {R"("a string" )", true, true},
        {"true", true, true},
        {"null\n", true, true},
        {"[]", true, true},
        {"{}", true, true},
        {R"({"a":{"b":[{}, [], "x"]}})", true, true},
        {R"({"a": 1)", true, false},
        {"1.", true, false},
        {"1e+", true, false},
        {"-", true, false},
        {"", true, false},
        {"   ", true, false},
        {"tru", true, false},
        {R"("open)", true, false},
        {"[1, 2", true, false},
        {"{} {}", false, false},
        {"1 2", false, false},
        {"01", false, false},
        {"[01]", false, false},
        {"[0", true, false},
        {".5", false, false},
        {"+1", false, false},
        {"1.5.2", false, false},
        {"tru e", false, false},
        {"nul", true, false},
        {"nulL", false, false},
        {"[1,]", false, false},
        {"{,}", false, false},
        {R"({"a" 1})", false, false},
        {R"({"a": 1,})", false, false},
        {R"({1: 2})", false, false},
        {"[1}", false, false},
        {R"({"a": 1])", false, false},
        {"]", false, false},
        {"x", false, false},
        // Whitespace is the Unicode White_Space property between tokens.
        {"\v[\xC2\xA0"
         "1\xE2\x80\xA8]",
         true, true},
        {"[1\xE2\x80\x8B]", false, false},  // zero-width space is not white space
        // Strings: control characters, escapes.
        {"\"a\tb\"", false, false},
        {R"("\u00e9")", true, true},
        {R"("\u00g9")", false, false},
        {R"("\n\t\"\\\/\b\f\r")", true, true},
        {R"("\x")", false, false},
        {"\"caf\xC3\xA9\"", true, true},
        // A literal compares whole characters: a non-ASCII letter never matches.
        {"t\xC3\xBCre", false, false},
    };
    for (const auto& c : cases) {
        // The brackets around the text make leading and trailing white space visible in a failure
        // message.
        EXPECT_EQ(scan_json_prefix(c.text).has_value(), c.prefix) << '[' << c.text << ']';
        EXPECT_EQ(json_value_is_complete(c.text), c.complete) << '[' << c.text << ']';
    }
}

// In compact mode a single U+0020 may follow ':' or ',' and no other white space is allowed
// outside strings, so {"a": 1 } fails on the space before the brace.
TEST(JsonPrefix, CompactWhitespaceIsOneSpaceAfterColonAndComma) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"a":1,"b":[1,2]})", true},
        {R"({"a": 1, "b": [1, 2]})", true},
        {R"({"a": "x y\n z"})", true},  // inside strings anything goes
        {R"({"a":  1})", false},
        {R"({"a":)"
         "\n1}",
         false},
        {R"({"a": 1 })", false},
        {R"({ "a": 1})", false},
        {R"({"a" : 1})", false},
        {"[1 ,2]", false},
        {"[ 1]", false},
        {" 1", false},
        {"1 ", false},
        {"[1,\t2]", false},
        {"{\"a\":\xC2\xA0"
         "1}",
         false},  // only U+0020
    };
    for (const auto& [text, ok] : cases) {
        EXPECT_EQ(scan_json_prefix(text, /*compact=*/true).has_value(), ok) << '[' << text << ']';
        // Every row is valid in the default mode, so a compact failure can only come from the
        // white-space rule.
        EXPECT_TRUE(scan_json_prefix(text).has_value()) << '[' << text << ']';  // all fine without the rule
    }
}

// With object_only set, only an object may be the top-level value; empty text and a lone "{" still
// pass as prefixes because they can grow into one.
TEST(JsonPrefix, ObjectOnlyTakesOneObjectAtTopLevel) {
    const Case cases[] = {
        {"", true, false},       {"{", true, false},      {"{}", true, true},     {R"({"a": [1, "x"]})", true, true},
        {"1", false, false},     {"\"a\"", false, false}, {"[{}]", false, false}, {"true", false, false},
        {"{} {}", false, false}, {"{}1", false, false},
    };
    for (const auto& c : cases) {
        const auto state = scan_json_prefix(c.text, /*compact=*/false, /*object_only=*/true);
        EXPECT_EQ(state.has_value(), c.prefix) << '[' << c.text << ']';
        // The state is checked before is_complete is called, so a failed scan counts as
        // incomplete.
        EXPECT_EQ(state && state->is_complete(), c.complete) << '[' << c.text << ']';
    }
}

TEST(JsonPrefix, StateTracksContainersAndModes) {
    // The stack holds the outer object, the array and the inner object in opening order, and the
    // scan ends between tokens right after the key string "b".
    auto state = scan_json_prefix(R"({"a": [1, {"b")");
    ASSERT_TRUE(state);
    ASSERT_EQ(state->stack.size(), 3u);
    EXPECT_EQ(state->stack[0].kind, JsonScanState::Container::Object);
    EXPECT_EQ(state->stack[0].position, 4);
    EXPECT_EQ(state->stack[1].kind, JsonScanState::Container::Array);
    EXPECT_EQ(state->stack[1].position, 4);
    EXPECT_EQ(state->stack[2].position, 2);
    EXPECT_EQ(state->mode, JsonScanState::Mode::Between);

    // The scan ends inside an unfinished exponent, so the mode stays Number.
    state = scan_json_prefix("[-1.2e");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->mode, JsonScanState::Mode::Number);
    EXPECT_EQ(state->number, 5);

    state = scan_json_prefix(R"(["\u00)");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->mode, JsonScanState::Mode::String);
    EXPECT_EQ(state->hex_due, 2);
}

using testing::allowed_ids;
using testing::test_vocab;

// Builds a processor from the vocabulary's decoded texts, the given end-of-sequence id and a
// JsonValueConstraint that accepts any top-level value.
ConstraintMaskProcessor json_processor(std::optional<std::uint32_t> eos = test_vocab().eos) {
    return ConstraintMaskProcessor(test_vocab().shared_texts, eos, std::make_unique<JsonValueConstraint>());
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(JsonValueConstraint, AllowsWhatContinuesTheValue) {
    const auto& v = test_vocab();
    auto processor = json_processor();
    EXPECT_EQ(processor.name(), "json_constraint");

    // After {"a": 1 the number may go on, the object may close, or a comma-and-quote merge may
    // follow. "]" closes nothing that is open, and end-of-sequence would end an unfinished value.
    const auto open = v.ids_of(R"({"a": 1)");
    auto allowed = allowed_ids(processor, v, open);
    EXPECT_TRUE(contains(allowed, v.id_of("}")));
    EXPECT_TRUE(contains(allowed, v.id_of("2")));
    EXPECT_TRUE(contains(allowed, v.id_of(", \"")));
    EXPECT_FALSE(contains(allowed, v.id_of("]")));
    EXPECT_FALSE(contains(allowed, v.eos));
    EXPECT_FALSE(contains(allowed, v.call));  // a special token has an empty text

    // Compact whitespace: nothing may follow the closed value but end-of-sequence.
    auto closed = open;
    closed.push_back(v.id_of("}"));
    // The expected vector is exact: after the closing brace no other id keeps a finite logit.
    EXPECT_EQ(allowed_ids(processor, v, closed), std::vector<std::uint32_t>{v.eos});

    // One space after ':' and ',', then no more; never a newline.
    const auto colon = v.ids_of(R"({"a":)");
    allowed = allowed_ids(processor, v, colon);
    EXPECT_TRUE(contains(allowed, v.id_of(" ")));
    EXPECT_FALSE(contains(allowed, v.id_of("  ")));
    EXPECT_FALSE(contains(allowed, v.id_of("\n")));
    auto spaced = colon;
    spaced.push_back(v.id_of(" "));
    allowed = allowed_ids(processor, v, spaced);
    EXPECT_FALSE(contains(allowed, v.id_of(" ")));
    EXPECT_TRUE(contains(allowed, v.id_of("1")));
}

TEST(JsonValueConstraint, ObjectOnlyStartsWithABrace) {
    const auto& v = test_vocab();
    ConstraintMaskProcessor object(v.shared_texts, v.eos, std::make_unique<JsonValueConstraint>(true));
    // The expected order follows token ids: the byte "{" precedes the merged token {" that comes
    // after the 256 byte tokens.
    EXPECT_EQ(allowed_ids(object, v, {}), (std::vector<std::uint32_t>{v.id_of("{"), v.id_of("{\"")}));
    // Inside the object any value may come, as with any top-level value.
    auto any = json_processor();
    const auto inside = v.ids_of(R"({"a":)");
    EXPECT_EQ(allowed_ids(object, v, inside), allowed_ids(any, v, inside));
    // Each walk runs at most 300 steps. Every walk must begin with a brace, but only walks that
    // reached end-of-sequence must be complete values.
    for (std::uint32_t seed : {2u, 6u, 10u}) {
        ConstraintMaskProcessor walker(v.shared_texts, v.eos, std::make_unique<JsonValueConstraint>(true));
        const auto walk = testing::random_walk(walker, v, seed, /*decoded=*/true, 300);
        EXPECT_TRUE(walk.text.starts_with("{")) << walk.text;
        if (walk.completed) {
            EXPECT_TRUE(json_value_is_complete(walk.text)) << walk.text;
        }
    }
}

TEST(JsonValueConstraint, BrokenPrefixAllowsNothing) {
    const auto& v = test_vocab();
    auto processor = json_processor();
    // "]" cannot close an object, so the scan fails and the processor masks every id,
    // end-of-sequence included.
    const auto broken = v.ids_of("{]");
    EXPECT_TRUE(allowed_ids(processor, v, broken).empty());
}

TEST(JsonValueConstraint, RememberedSetsMatchFreshOnes) {
    // One constraint across a document (states repeat inside strings and arrays) against a fresh one per step.
    const auto& v = test_vocab();
    auto kept = json_processor();
    const auto ids = v.ids_of(R"({"name": "abcabc", "tags": [12, 12, [true], {"ok": null}], "age": -1.5})");
    // n runs up to ids.size() inclusive, so the fully closed document, where only end-of-sequence
    // remains, is compared too.
    for (std::size_t n = 0; n <= ids.size(); ++n) {
        const auto prefix = std::span(ids).first(n);
        auto fresh = json_processor();
        EXPECT_EQ(allowed_ids(kept, v, prefix), allowed_ids(fresh, v, prefix)) << "after " << n << " tokens";
    }
    // A longer row is a different question.
    auto fresh = json_processor();
    // The kept processor has already answered the empty prefix on a vocabulary-sized row. Here the
    // row has 40 extra ids, and the answer must still equal a fresh processor's.
    EXPECT_EQ(allowed_ids(kept, v, {}, v.size() + 40), allowed_ids(fresh, v, {}, v.size() + 40));
}

TEST(JsonValueConstraint, RandomWalksEndAsOneJsonValue) {
    const auto& v = test_vocab();
    int completed = 0;
    for (std::uint32_t seed : {1u, 5u, 9u, 13u, 17u, 21u}) {
        auto processor = json_processor();
        const auto walk = testing::random_walk(processor, v, seed, /*decoded=*/true, 300);
        if (!walk.completed) continue;  // an unbounded language: a walk may run out of steps
        ++completed;
        EXPECT_TRUE(json_value_is_complete(walk.text)) << walk.text;
    }
    // At least three of the six seeds must reach end-of-sequence within 300 steps, so a constraint
    // that rarely allows it fails here.
    EXPECT_GE(completed, 3);
}

}  // namespace
}  // namespace corvane::grammar
