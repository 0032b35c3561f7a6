/*
 * Exercises grammar constraints built from regex, Lark and JSON-schema text over the shared test
 * vocabulary. Most tests build a GrammarConstraint, wrap it in a ConstraintMaskProcessor with the
 * shared token texts and an end-of-sequence id, and compare the ids that allowed_ids reports after
 * a prefix of generated ids. Others call advance and consumed directly to see how a matcher steps,
 * completes or blocks. Further cases cover the fallback from the model tokenizer's byte table to
 * the decoded token texts, build errors, and the TokenEnvCache that lets constraints share one
 * token environment.
 */
#include <algorithm>
#include <cmath>
#include <regex>

#include <gtest/gtest.h>

#include "grammar/grammar_constraint.hpp"
#include "test_vocab.hpp"

namespace corvane::grammar {
namespace {

using testing::allowed_ids;
using testing::test_vocab;
using Ids = std::vector<std::uint32_t>;

// Copied once on first use; every later call returns the same object.
const Result<ByteTokenTable>& model_table() {
    static const Result<ByteTokenTable> table = test_vocab().table;
    return table;
}

// Goes through build_grammar_constraint, so the tokenizer table is tried before the decoded texts,
// and throws on a build error so the test stops with the library's message instead of
// dereferencing an empty result.
ConstraintMaskProcessor make_processor(GrammarKind kind, std::string_view text,
                                       std::optional<std::uint32_t> eos = test_vocab().eos,
                                       const Result<ByteTokenTable>& table = model_table()) {
    auto constraint = build_grammar_constraint(kind, text, table, test_vocab().texts, eos);
    if (!constraint) throw std::runtime_error(constraint.error().to_string());
    return ConstraintMaskProcessor(test_vocab().shared_texts, eos, std::move(*constraint));
}

TEST(TokenTextTable, DecodesEachIdAlone) {
    // Id 1 decodes to nothing and every other id to id + 1 copies of 'x', so three ids give "x",
    // an empty slot and "xxx".
    const auto table = build_token_text_table(3, [](std::uint32_t id) -> std::optional<std::string> {
        if (id == 1) return std::nullopt;
        return std::string(id + 1, 'x');
    });
    EXPECT_EQ(table, (TokenTextTable{"x", std::nullopt, "xxx"}));
    std::vector<std::uint32_t> asked;
    const auto empty = build_token_text_table(0, [&](std::uint32_t id) -> std::optional<std::string> {
        asked.push_back(id);
        return std::nullopt;
    });
    // Asked for zero ids, the builder still decodes id 0 and returns one entry.
    EXPECT_EQ(empty.size(), 1u);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{0}));
}

TEST(GrammarConstraint, NamesFollowTheKind) {
    EXPECT_EQ(make_processor(GrammarKind::JsonSchema, R"({"type":"integer"})").name(), "json_schema_constraint");
    EXPECT_EQ(make_processor(GrammarKind::Regex, "a+").name(), "regex_constraint");
    EXPECT_EQ(make_processor(GrammarKind::Lark, "start: \"a\"").name(), "lark_constraint");
}

TEST(GrammarConstraint, FirstStepAllowsWhatTheGrammarCanStartWith) {
    const auto& v = test_vocab();
    auto processor = make_processor(GrammarKind::Regex, "ab(c|d)");
    // Single byte "a" and the merges "ab" and "abc" can start the text.
    EXPECT_EQ(allowed_ids(processor, v, {}), (Ids{v.id_of("a"), v.id_of("ab"), v.id_of("abc")}));
    const Ids after_ab = {v.id_of("ab")};
    // After the merge "ab" only the last letter is open, so "c" and "d" are the only choices.
    EXPECT_EQ(allowed_ids(processor, v, after_ab), (Ids{v.id_of("c"), v.id_of("d")}));
}

// The options the tool-call grammar passes: one optional space after ':' and ',', no other whitespace.
TEST(GrammarConstraint, CompactJsonSchemaWhitespace) {
    const auto& v = test_vocab();
    const std::string schema =
        R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},"required":["a","b"],)"
        R"("additionalProperties":false,"x-guidance":{"whitespace_flexible":false,"key_separator":": ?",)"
        R"("item_separator":", ?"}})";
    // A matcher only moves forward: a fresh one per prefix.
    auto allowed_after = [&](const Ids& ids) {
        auto processor = make_processor(GrammarKind::JsonSchema, schema);
        return allowed_ids(processor, v, ids);
    };
    auto contains = [](const Ids& ids, std::uint32_t id) { return std::ranges::find(ids, id) != ids.end(); };
    // No whitespace is allowed before the opening brace.
    EXPECT_FALSE(contains(allowed_after({}), v.id_of(" ")));
    const Ids colon = v.ids_of(R"({"a":)");
    const auto after_colon = allowed_after(colon);
    EXPECT_TRUE(contains(after_colon, v.id_of(" ")));
    EXPECT_TRUE(contains(after_colon, v.id_of("1")));
    // A newline and a two-space token both go beyond the single optional space.
    EXPECT_FALSE(contains(after_colon, v.id_of("\n")));
    EXPECT_FALSE(contains(after_colon, v.id_of("  ")));
    Ids spaced = colon;
    spaced.push_back(v.id_of(" "));
    // With the one optional space already taken, another space is refused.
    EXPECT_FALSE(contains(allowed_after(spaced), v.id_of(" ")));
    const auto after_value = allowed_after(v.ids_of(R"({"a": 1)"));
    // After a value only the item separator may follow, not whitespace; the merged token ", \"" is
    // allowed because it spells the separator, its optional space and the next key's quote.
    EXPECT_FALSE(contains(after_value, v.id_of(" ")));
    EXPECT_FALSE(contains(after_value, v.id_of("\n")));
    EXPECT_TRUE(contains(after_value, v.id_of(",")));
    EXPECT_TRUE(contains(after_value, v.id_of(", \"")));
}

TEST(GrammarConstraint, CompletedGrammarAllowsOnlyEndOfSequence) {
    const auto& v = test_vocab();
    const Ids done = {v.id_of("abc")};
    const std::pair<GrammarKind, const char*> grammars[] = {
        {GrammarKind::Regex, "abc"},
        {GrammarKind::Lark, R"(start: "ab" "c")"},
        {GrammarKind::JsonSchema, R"({"const": "abc"})"},
    };
    for (const auto& [kind, text] : grammars) {
        auto processor = make_processor(kind, text);
        // The JSON-schema constant is a JSON string, so it is spelled with its quotes; the other
        // two grammars take the bare merge "abc".
        const auto ids = kind == GrammarKind::JsonSchema ? v.ids_of(R"("abc")") : done;
        EXPECT_EQ(allowed_ids(processor, v, ids), (Ids{v.eos})) << text;
    }

    // A grammar that may stop or go on allows end-of-sequence beside the continuations.
    auto optional_tail = make_processor(GrammarKind::Regex, "abc(d)?");
    // The optional "d" keeps the grammar open, so both it and end-of-sequence are allowed.
    EXPECT_EQ(allowed_ids(optional_tail, v, done), (Ids{v.id_of("d"), v.eos}));

    // Without an end-of-sequence id nothing may follow a completed grammar.
    auto constraint = GrammarConstraint::from_decoded_vocab(GrammarKind::Regex, "abc", v.texts, std::nullopt);
    ASSERT_TRUE(constraint) << constraint.error().to_string();
    ConstraintMaskProcessor no_eos(v.shared_texts, std::nullopt, std::move(*constraint));
    const Ids full = {v.id_of("a"), v.id_of("b"), v.id_of("c")};
    EXPECT_TRUE(allowed_ids(no_eos, v, full).empty());
}

TEST(GrammarConstraint, CompleteStepReportedWhenNothingCanFollow) {
    const auto& v = test_vocab();
    // Built from the tokenizer table and vocabulary size, and driven through advance without a
    // mask processor.
    auto constraint = GrammarConstraint::from_tokenizer(GrammarKind::Regex, "abc", v.table, v.size(), v.eos);
    ASSERT_TRUE(constraint) << constraint.error().to_string();
    const Ids done = {v.id_of("ab"), v.id_of("c"), v.eos};
    // Each call passes the whole prefix generated so far: after "ab" more is needed, after "ab"
    // "c" the regex is matched.
    EXPECT_EQ((*constraint)->advance(std::span(done).first(1)).kind, GrammarConstraint::StepKind::Allowed);
    EXPECT_EQ((*constraint)->advance(std::span(done).first(2)).kind, GrammarConstraint::StepKind::Complete);
    // The library takes nothing after completion, not even end-of-sequence.
    EXPECT_EQ((*constraint)->advance(done).kind, GrammarConstraint::StepKind::Blocked);
    // The refused end-of-sequence id is not counted; the matcher stays at the two ids it accepted.
    EXPECT_EQ((*constraint)->consumed(), 2u);
}

TEST(GrammarConstraint, SchemaThatIsNotJsonFailsBeforeDecoding) {
    const auto& v = test_vocab();
    // The schema text is cut off mid-object, so it is not valid JSON.
    auto constraint =
        build_grammar_constraint(GrammarKind::JsonSchema, R"({"type": "object",)", model_table(), v.texts, v.eos);
    ASSERT_FALSE(constraint);
    const auto& chain = constraint.error().chain();
    // The first entry of the chain reports that both the tokenizer route and the fallback over
    // decoded texts failed, and the next entry is not empty.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_TRUE(chain[0].starts_with("initialising the grammar library with the model tokenizer failed (")) << chain[0];
    EXPECT_NE(chain[0].find("fallback over decoded token texts failed"), std::string::npos) << chain[0];
    EXPECT_FALSE(chain[1].empty());
}

TEST(GrammarConstraint, EndOfSequenceOutsideTheVocabularyFailsTheBuild) {
    const auto& v = test_vocab();
    // Ids run from 0 to size - 1, so an end-of-sequence id equal to the size lies one past the
    // last token.
    const auto eos = static_cast<std::uint32_t>(v.size());
    auto constraint = build_grammar_constraint(GrammarKind::Regex, "a+", model_table(), v.texts, eos);
    ASSERT_FALSE(constraint);
    EXPECT_NE(constraint.error().to_string().find("out of range"), std::string::npos) << constraint.error().to_string();
}

TEST(GrammarConstraint, InvalidGrammarsFailWithTheLibraryMessage) {
    const auto& v = test_vocab();
    // Each case is malformed in its own way: an unclosed group, a rule that is never defined, an
    // unknown JSON type, and a regex with an embedded NUL byte, which the explicit length of 3
    // keeps in the string.
    const std::vector<std::pair<GrammarKind, std::string>> cases = {
        {GrammarKind::Regex, "a(b"},
        {GrammarKind::Lark, "start: undefined_rule"},
        {GrammarKind::JsonSchema, R"({"type": "no-such-type"})"},
        {GrammarKind::Regex, std::string("a\0b", 3)},
    };
    for (const auto& [kind, text] : cases) {
        auto constraint = GrammarConstraint::from_decoded_vocab(kind, text, v.texts, v.eos);
        ASSERT_FALSE(constraint) << text;
        EXPECT_FALSE(constraint.error().message().empty());
    }
}

// Both an error in place of the byte table and a byte table with more entries than the decoded
// texts send the build to the fallback, whose environment has exactly one token per decoded text.
TEST(GrammarConstraint, FallsBackToDecodedTextsWhenTheTokenizerFails) {
    const auto& v = test_vocab();
    Result<ByteTokenTable> unusable = std::unexpected(Error("tokenizer has no byte-level form"));
    Result<ByteTokenTable> too_large = v.table;
    too_large->tokens.push_back({"extra", false});  // more entries than the token-text table
    for (const Result<ByteTokenTable>* table : {&unusable, &too_large}) {
        auto constraint = build_grammar_constraint(GrammarKind::Regex, "[ab]{2}", *table, v.texts, v.eos);
        ASSERT_TRUE(constraint) << constraint.error().to_string();
        EXPECT_EQ((*constraint)->env().vocab_size(), v.texts.size());
        ConstraintMaskProcessor processor(v.shared_texts, v.eos, std::move(*constraint));
        EXPECT_EQ(allowed_ids(processor, v, {}), (Ids{v.id_of("a"), v.id_of("b"), v.id_of("ab")}));
    }
}

TEST(GrammarConstraint, CachedEnvironmentsAreSharedAcrossRequests) {
    const auto& v = test_vocab();
    // Constraints built with the same table and end-of-sequence id reuse one environment even
    // across grammar kinds; a different end-of-sequence id gets its own.
    TokenEnvCache cache;
    auto first = build_grammar_constraint(GrammarKind::Regex, "a+", model_table(), v.texts, v.eos, &cache);
    auto second = build_grammar_constraint(GrammarKind::Lark, "start: \"b\"", model_table(), v.texts, v.eos, &cache);
    auto other_eos = build_grammar_constraint(GrammarKind::Regex, "a+", model_table(), v.texts, 0u, &cache);
    ASSERT_TRUE(first && second && other_eos);
    EXPECT_EQ(&(*first)->env(), &(*second)->env());
    EXPECT_NE(&(*first)->env(), &(*other_eos)->env());

    // The fallback environment is kept under its own key.
    const Result<ByteTokenTable> unusable = std::unexpected(Error("no byte-level form"));
    auto fallback = build_grammar_constraint(GrammarKind::Regex, "a+", unusable, v.texts, v.eos, &cache);
    auto fallback_again = build_grammar_constraint(GrammarKind::Regex, "b+", unusable, v.texts, v.eos, &cache);
    ASSERT_TRUE(fallback && fallback_again);
    EXPECT_NE(&(*fallback)->env(), &(*first)->env());
    EXPECT_EQ(&(*fallback)->env(), &(*fallback_again)->env());
}

TEST(GrammarConstraint, DecodedTextsMarkEndOfSequenceAsSpecial) {
    // The end-of-sequence entry is "\xFF<eos>": the text "<eos>" cannot be produced through it.
    const auto& v = test_vocab();
    auto texts = v.texts;
    // Give the end-of-sequence id the plain text "<eos>" in this copy of the texts.
    texts[v.eos] = "<eos>";
    auto constraint = GrammarConstraint::from_decoded_vocab(GrammarKind::Regex, "<eos>", texts, v.eos);
    ASSERT_TRUE(constraint) << constraint.error().to_string();
    ConstraintMaskProcessor processor(std::make_shared<const TokenTextTable>(texts), v.eos, std::move(*constraint));
    // Only the single byte "<" starts the text; the end-of-sequence token is not offered as a way
    // to spell "<eos>".
    EXPECT_EQ(allowed_ids(processor, v, {}), (Ids{v.id_of("<")}));
}

TEST(GrammarConstraint, SpecialTokensAreMatchedByName) {
    const auto& v = test_vocab();
    // The Lark grammar names the special token <|call|> directly, so the first step allows only
    // that id.
    auto processor = make_processor(GrammarKind::Lark, "start: <|call|> /[a-c]/");
    EXPECT_EQ(allowed_ids(processor, v, {}), (Ids{v.call}));
    const Ids after_call = {v.call};
    // After the special token the grammar continues with an ordinary character class.
    EXPECT_EQ(allowed_ids(processor, v, after_call), (Ids{v.id_of("a"), v.id_of("b"), v.id_of("c")}));
}

TEST(GrammarConstraint, RewoundOrRefusedIdsBlockEveryToken) {
    const auto& v = test_vocab();
    auto processor = make_processor(GrammarKind::Regex, "[a-z]+");
    const Ids two = {v.id_of("a"), v.id_of("b")};
    EXPECT_FALSE(allowed_ids(processor, v, two).empty());
    // Shorter than what the matcher already consumed: nothing is allowed from then on.
    EXPECT_TRUE(allowed_ids(processor, v, std::span(two).first(1)).empty());

    auto refused = make_processor(GrammarKind::Regex, "[a-z]+");
    const Ids with_digit = {v.id_of("a"), v.id_of("1")};
    // The digit is refused, so nothing is allowed after it.
    EXPECT_TRUE(allowed_ids(refused, v, with_digit).empty());
    const Ids with_more = {v.id_of("a"), v.id_of("1"), v.id_of("b")};
    // Ids after a refused one change nothing; the processor stays blocked.
    EXPECT_TRUE(allowed_ids(refused, v, with_more).empty());

    // A bare constraint shows how far advance gets before the refusal.
    auto constraint = GrammarConstraint::from_tokenizer(GrammarKind::Regex, "[a-z]+", v.table, v.size(), v.eos);
    ASSERT_TRUE(constraint);
    EXPECT_EQ((*constraint)->advance(with_digit).kind, GrammarConstraint::StepKind::Blocked);
    EXPECT_EQ((*constraint)->consumed(), 1u);  // stops before the refused id
    // An id five past the vocabulary is refused like a grammar mismatch, after the valid "a".
    const Ids out_of_vocab = {v.id_of("a"), static_cast<std::uint32_t>(v.size() + 5)};
    auto other = GrammarConstraint::from_tokenizer(GrammarKind::Regex, "[a-z]+", v.table, v.size(), v.eos);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->advance(out_of_vocab).kind, GrammarConstraint::StepKind::Blocked);
    EXPECT_EQ((*other)->consumed(), 1u);
}

TEST(GrammarConstraint, IdsBeyondTheVocabularyAreMasked) {
    const auto& v = test_vocab();
    auto processor = make_processor(GrammarKind::Regex, "[a-z]+");
    // The row is 70 entries wider than the vocabulary; the highest allowed id must still lie
    // inside it, so the extra entries are masked.
    const auto allowed = allowed_ids(processor, v, {}, v.size() + 70);
    ASSERT_FALSE(allowed.empty());
    EXPECT_LT(allowed.back(), v.size());
}

}  // namespace
}  // namespace corvane::grammar
