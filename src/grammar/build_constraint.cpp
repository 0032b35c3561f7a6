/*
 * Turns a requested output constraint into a mask processor. Json and JsonObject get the built-in
 * JSON constraint, and every other kind is compiled as a grammar by the grammar library. The
 * result is wrapped with the shared token-text table and the end-of-sequence id.
 */
#include "grammar/build_constraint.hpp"

#include "base/try.hpp"
#include "grammar/grammar_constraint.hpp"
#include "grammar/json_value_constraint.hpp"

namespace corvane::grammar {

Result<std::unique_ptr<ConstraintMaskProcessor>> build_constraint_processor(
    ConstraintKind kind, std::string_view text, const Result<ByteTokenTable>& tokenizer_table,
    std::shared_ptr<const TokenTextTable> token_texts, std::optional<std::uint32_t> eos_token_id,
    TokenEnvCache* cache) {
    std::unique_ptr<TokenConstraint> constraint;
    if (kind == ConstraintKind::Json || kind == ConstraintKind::JsonObject) {
        constraint = std::make_unique<JsonValueConstraint>(kind == ConstraintKind::JsonObject);
    } else {
        // Any kind that is neither JsonSchema nor Regex falls to Lark, and `text` is ignored on
        // the JSON branch above.
        const GrammarKind grammar = kind == ConstraintKind::JsonSchema ? GrammarKind::JsonSchema
                                    : kind == ConstraintKind::Regex    ? GrammarKind::Regex
                                                                       : GrammarKind::Lark;
        constraint =
            CORVANE_TRY(build_grammar_constraint(grammar, text, tokenizer_table, *token_texts, eos_token_id, cache));
    }
    return std::make_unique<ConstraintMaskProcessor>(std::move(token_texts), eos_token_id, std::move(constraint));
}

}  // namespace corvane::grammar
