#pragma once
// Any single complete JSON value, checked by the engine's own scanner.
#include "grammar/constraint.hpp"
#include "grammar/json_prefix.hpp"

namespace corvane::grammar {

class JsonValueConstraint final : public TokenConstraint {
public:
    std::string_view name() const override { return "json_constraint"; }

    // End-of-sequence is allowed exactly when the generated text is a complete value; a token with an
    // empty text never is; any other token when the generated text followed by its text still begins
    // a JSON value. The generated text is scanned once per step and each token continues from there.
    void mask_logits(const ConstraintContext& context, const ConstraintVocab& vocab,
                     std::span<float> logits) override;

private:
    JsonScanState scratch_;  // reused per token, so a step allocates nothing once warmed up
};

}  // namespace corvane::grammar
