/*
 * Builds the logits processor for a structured-output request. It decodes every vocabulary id into
 * a text table, chooses the grammar kind from the request's constraint variant, and passes the
 * kind, grammar text, byte table and texts to the grammar component. The resulting mask processor
 * is wrapped as a ConstraintProcessor. The text table is rebuilt on every call.
 */
#include "engine/constraint.hpp"

#include "base/try.hpp"
#include "grammar/build_constraint.hpp"

namespace corvane::engine {

grammar::TokenTextTable build_token_text_table(const TokenizerView& tokenizer) {
    // Each id is decoded as a one-element span, and a decode error becomes an absent entry instead
    // of failing the whole table.
    return grammar::build_token_text_table(tokenizer.vocab_size(), [&](std::uint32_t id) -> std::optional<std::string> {
        auto text = tokenizer.decode(std::span(&id, 1));
        if (!text) return std::nullopt;
        return std::move(*text);
    });
}

EngineResult<std::unique_ptr<LogitsProcessor>> build_constraint_processor(const OutputConstraint& constraint,
                                                                          std::optional<TokenId> eos_token_id,
                                                                          const TokenizerView* tokenizer,
                                                                          grammar::TokenEnvCache* cache) {
    // This check must come first because both the text table and the byte table are read from the
    // tokenizer.
    if (tokenizer == nullptr) return fail("constrained decoding requires a tokenizer");
    auto texts = std::make_shared<const grammar::TokenTextTable>(build_token_text_table(*tokenizer));
    // Json is the default; object_only narrows it to JsonObject, and a Grammar variant replaces it
    // below.
    grammar::ConstraintKind kind = grammar::ConstraintKind::Json;
    if (const auto* json = std::get_if<OutputConstraint::Json>(&constraint.value); json && json->object_only)
        kind = grammar::ConstraintKind::JsonObject;
    std::string_view text;
    // Non-grammar kinds pass this placeholder error as the byte table, together with empty text;
    // only a Grammar spec asks the tokenizer for a real table.
    Result<grammar::ByteTokenTable> byte_table = fail("no grammar");
    if (const auto* spec = std::get_if<OutputConstraint::Grammar>(&constraint.value)) {
        // Any grammar kind other than JsonSchema or Regex maps to Lark.
        kind = spec->kind == GrammarKind::JsonSchema ? grammar::ConstraintKind::JsonSchema
               : spec->kind == GrammarKind::Regex    ? grammar::ConstraintKind::Regex
                                                     : grammar::ConstraintKind::Lark;
        text = spec->text;
        byte_table = tokenizer->byte_token_table();
    }
    auto mask =
        CORVANE_TRY(grammar::build_constraint_processor(kind, text, byte_table, std::move(texts), eos_token_id, cache));
    return std::make_unique<ConstraintProcessor>(std::move(mask));
}

}  // namespace corvane::engine
