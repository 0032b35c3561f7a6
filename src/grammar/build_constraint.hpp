#pragma once
// The constraint step of a request's processor chain: output constraint -> ConstraintMaskProcessor.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "grammar/constraint.hpp"
#include "grammar/token_env.hpp"

namespace corvane::grammar {

// Json: any one complete JSON value, JsonObject: one JSON object (neither has a text); the others
// carry their grammar text.
enum class ConstraintKind { Json, JsonObject, JsonSchema, Regex, Lark };

// Builds the constraint over the token-text table (and, for grammars, the model tokenizer's byte
// table with the decoded texts as fallback) and wraps it with the table and end-of-sequence id.
// `cache`, when given, keeps the model's token environments across requests.
Result<std::unique_ptr<ConstraintMaskProcessor>> build_constraint_processor(
    ConstraintKind kind, std::string_view text, const Result<ByteTokenTable>& tokenizer_table,
    std::shared_ptr<const TokenTextTable> token_texts, std::optional<std::uint32_t> eos_token_id,
    TokenEnvCache* cache = nullptr);

}  // namespace corvane::grammar
