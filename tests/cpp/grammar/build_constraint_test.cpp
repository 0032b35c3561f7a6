/*
 * Checks that build_constraint_processor turns each ConstraintKind and its text into a processor
 * that reports the kind's name, the given end-of-sequence id and the very token-text table it was
 * handed, and whose first step allows the token "t". A JSON schema that does not parse makes the
 * build fail with a message naming the grammar library's initialisation.
 */
#include <gtest/gtest.h>

#include "grammar/build_constraint.hpp"
#include "test_vocab.hpp"

namespace corvane::grammar {
namespace {

using testing::allowed_ids;
using testing::test_vocab;

TEST(BuildConstraintProcessor, BuildsTheConstraintOfEachKind) {
    const auto& v = test_vocab();
    const Result<ByteTokenTable> table = v.table;
    const struct {
        ConstraintKind kind;
        const char* text;
        const char* name;
    } cases[] = {
        {ConstraintKind::Json, "", "json_constraint"},
        {ConstraintKind::JsonSchema, R"({"type": "boolean"})", "json_schema_constraint"},
        {ConstraintKind::Regex, "t[a-z]*", "regex_constraint"},
        {ConstraintKind::Lark, R"(start: "t" /[a-z]*/)", "lark_constraint"},
    };
    for (const auto& c : cases) {
        auto processor = build_constraint_processor(c.kind, c.text, table, v.shared_texts, v.eos);
        ASSERT_TRUE(processor) << c.name << ": " << processor.error().to_string();
        EXPECT_EQ((*processor)->name(), c.name);
        EXPECT_EQ((*processor)->eos_token_id(), v.eos);
        // Compares addresses, so the processor must hold the shared table itself, not a copy of
        // it.
        EXPECT_EQ(&(*processor)->token_texts(), v.shared_texts.get());
        // Every kind here lets "true" start with its first letter.
        const auto allowed = allowed_ids(**processor, v, {});
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), v.id_of("t")), allowed.end()) << c.name;
    }
}

TEST(BuildConstraintProcessor, GrammarFailureFailsTheBuild) {
    const auto& v = test_vocab();
    // The text is not JSON, so the schema cannot be compiled and the build returns an error
    // instead of a processor.
    auto processor = build_constraint_processor(ConstraintKind::JsonSchema, "not json", v.table, v.shared_texts, v.eos);
    ASSERT_FALSE(processor);
    EXPECT_TRUE(processor.error().message().starts_with("initialising the grammar library"));
}

}  // namespace
}  // namespace corvane::grammar
