/*
 * Tests how grammar steps that cannot go on are reported. failure_after applies a processor to an
 * all-zero logit row for a prefix of ids and returns the error message, or an empty string when
 * some token stays allowed. library_failure and is_grammar_limit_failure turn raw grammar-library
 * messages into ones that name the limit reached. The processors are checked against a large
 * schema, an oversized Lark grammar and each way a step can allow nothing.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "grammar/grammar_constraint.hpp"
#include "grammar/grammar_limits.hpp"
#include "grammar/json_value_constraint.hpp"
#include "test_vocab.hpp"

namespace corvane::grammar {
namespace {

using testing::allowed_ids;
using testing::test_vocab;
using Ids = std::vector<std::uint32_t>;

ConstraintMaskProcessor make_processor(GrammarKind kind, std::string_view text,
                                       std::optional<std::uint32_t> eos = test_vocab().eos) {
    // Calls from_tokenizer directly with the tokenizer table and vocabulary size, so no
    // decoded-text fallback is involved.
    auto constraint = GrammarConstraint::from_tokenizer(kind, text, test_vocab().table, test_vocab().size(), eos);
    if (!constraint) throw std::runtime_error(constraint.error().to_string());
    return ConstraintMaskProcessor(test_vocab().shared_texts, eos, std::move(*constraint));
}

// The failure of the step after `ids`, or "" when the step allows a token; a failed step leaves
// nothing selectable in the row.
std::string failure_after(ConstraintMaskProcessor& processor, const Ids& ids) {
    // Zero logits everywhere, so a successful apply leaves some entry above minus infinity.
    std::vector<float> row(test_vocab().size(), 0.0f);
    std::string text;  // the grammar constraint reads only the ids
    for (auto id : ids)
        if (id < test_vocab().size()) text += test_vocab().text_of(std::span(&id, 1));
    auto masked = processor.apply(row, ConstraintContext{ids, text});
    if (masked) return "";
    // On failure the whole row must be masked to minus infinity.
    for (float logit : row) EXPECT_EQ(logit, -INFINITY);
    return masked.error().message();
}

std::string object_schema(int properties) {
    // For 2 properties this gives
    // {"type":"object","properties":{"p0":{"type":"integer"},"p1":{"type":"integer"}}}; none is
    // required, so each property is optional.
    std::string schema = R"({"type":"object","properties":{)";
    for (int i = 0; i < properties; ++i)
        schema += (i ? "," : "") + std::string("\"p") + std::to_string(i) + R"(":{"type":"integer"})";
    return schema + "}}";
}

TEST(LibraryFailure, NamesTheLimitTheLibraryReached) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Parser Error: Current row has 2007 items; max is 2000; consider ...\n<non-verbose/>",
         "output grammar too complex: the grammar library's limit max_items_in_row (10000) was reached: Parser Error: "
         "Current row has 2007 items; max is 2000; consider ..."},
        {"parser error: Too many items (limit 50000; mask); try avoiding single-byte/short lexemes",
         "output grammar too complex: the grammar library's limit step_max_items (50000) was reached: parser error: "
         "Too many items (limit 50000; mask); try avoiding single-byte/short lexemes"},
        {"lexer error: too many expressions constructed",
         "output grammar too complex: the grammar library's limit step_lexer_fuel (200000) was reached: lexer error: "
         "too many expressions constructed"},
        {"lexer error: too many states: 250000 >= 250000",
         "output grammar too complex: the grammar library's limit max_lexer_states (250000) was reached: lexer error: "
         "too many states: 250000 >= 250000"},
        {"token not allowed", "output constraint allows no token: the grammar refused token 7: token not allowed"},
    };
    for (const auto& [library, expected] : cases) {
        // Each library message is matched to the limit it reports, the trailing "<non-verbose/>"
        // line is dropped, and a message tied to no limit becomes a plain allows-no-token error
        // carrying the given context.
        const auto error = library_failure("the grammar refused token 7", library);
        EXPECT_EQ(error.message(), expected);
        // A limit failure is still recognised when its message sits inside a longer one.
        EXPECT_EQ(is_grammar_limit_failure("generation failed: " + error.message()),
                  expected.starts_with(kGrammarTooComplex));
    }
}

// An object of 500 optional properties opens about 2000 parser items after its brace: past the
// library's default row limit, inside ours.
TEST(GrammarLimits, AnObjectOf500PropertiesIsFollowed) {
    const auto& v = test_vocab();
    auto processor = make_processor(GrammarKind::JsonSchema, object_schema(500));
    const Ids ids = v.ids_of(R"({"p1":3,"p499":5})");
    // The same processor is given every prefix in turn, from empty to the whole object, as during
    // generation; none may fail.
    for (std::size_t n = 0; n <= ids.size(); ++n)
        ASSERT_EQ(failure_after(processor, Ids(ids.begin(), ids.begin() + n)), "") << n;
    // Once the object closes, only end-of-sequence remains.
    EXPECT_EQ(allowed_ids(processor, v, ids), (Ids{v.eos}));
}

TEST(GrammarLimits, AGrammarPastTheRowLimitEndsWithTheLimitNamed) {
    // After "x", every one of 10001 alternatives is open at once.
    std::string lark = "start: \"x\" alt\nalt: r0";
    for (int i = 1; i <= 10000; ++i) lark += " | r" + std::to_string(i);
    lark += "\n";
    // Each rule r<i> matches the literal "y<i>", so every alternative has its own full text.
    for (int i = 0; i <= 10000; ++i) lark += "r" + std::to_string(i) + ": \"y" + std::to_string(i) + "\"\n";
    auto processor = make_processor(GrammarKind::Lark, lark);
    // Before "x" only one literal is open, so the first step succeeds.
    EXPECT_EQ(failure_after(processor, {}), "");
    const auto failure = failure_after(processor, {test_vocab().id_of("x")});
    EXPECT_TRUE(
        failure.starts_with("output grammar too complex: the grammar library's limit max_items_in_row (10000) "
                            "was reached: "))
        << failure;
    // The library's own message carries the 10000 row limit in force, not its default of 2000.
    EXPECT_NE(failure.find("max is 10000"), std::string::npos) << failure;
    EXPECT_TRUE(is_grammar_limit_failure(failure));
}

TEST(GrammarLimits, StepsThatAllowNothingSayWhy) {
    const auto& v = test_vocab();
    auto rewound = make_processor(GrammarKind::Regex, "[a-z]+");
    const Ids two = {v.id_of("a"), v.id_of("b")};
    // Two ids are consumed first, so the shorter prefix that follows asks the matcher to go back.
    EXPECT_EQ(failure_after(rewound, two), "");
    EXPECT_EQ(failure_after(rewound, {v.id_of("a")}),
              "output constraint allows no token: the grammar cannot take back generated tokens (1 generated, 2 "
              "already consumed)");

    auto refused = make_processor(GrammarKind::Regex, "[a-z]+");
    const auto failure = failure_after(refused, {v.id_of("a"), v.id_of("1")});
    EXPECT_TRUE(failure.starts_with(
        fmt::format("output constraint allows no token: the grammar refused token {}: ", v.id_of("1"))))
        << failure;
    // A refused token is a mismatch, not a reached limit.
    EXPECT_FALSE(is_grammar_limit_failure(failure));

    auto no_eos = make_processor(GrammarKind::Regex, "abc", std::nullopt);
    EXPECT_EQ(failure_after(no_eos, {v.id_of("abc")}),
              "output constraint allows no token: the grammar is complete and the request has no end-of-sequence "
              "token");

    auto outside = make_processor(GrammarKind::Regex, "[a-z]+");
    // An id five past the vocabulary is reported with both the id and the vocabulary size.
    EXPECT_EQ(failure_after(outside, {static_cast<std::uint32_t>(v.size() + 5)}),
              fmt::format("output constraint allows no token: token {} is outside the grammar's vocabulary of {}",
                          v.size() + 5, v.size()));
}

TEST(GrammarLimits, JsonStepsThatAllowNothingSayWhy) {
    const auto& v = test_vocab();
    // The JSON value constraint needs no grammar text; without an end-of-sequence id, a finished
    // value leaves nothing to allow.
    ConstraintMaskProcessor json(v.shared_texts, std::nullopt, std::make_unique<JsonValueConstraint>());
    // A closing bracket cannot follow an opening brace.
    EXPECT_EQ(failure_after(json, v.ids_of("{]")),
              "output constraint allows no token: the generated text does not begin a JSON value");
    EXPECT_EQ(failure_after(json, v.ids_of("{}")),
              "output constraint allows no token: the JSON value is complete and the request has no end-of-sequence "
              "token");
}

}  // namespace
}  // namespace corvane::grammar
