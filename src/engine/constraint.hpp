#pragma once
// The constraint step of the processor chain: a structured-output request gets the grammar
// component's mask processor (the JSON value constraint, or a JSON-schema, regex or Lark grammar),
// wrapped as a logits processor of the chain.
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/logits_processor.hpp"
#include "grammar/constraint.hpp"
#include "grammar/token_env.hpp"

namespace corvane::engine {

class ConstraintProcessor final : public LogitsProcessor {
  public:
    explicit ConstraintProcessor(std::unique_ptr<grammar::ConstraintMaskProcessor> mask) : mask_(std::move(mask)) {}
    void apply(std::span<float> logits, const SequenceContext& context) override {
        auto masked = mask_->apply(logits, grammar::ConstraintContext{context.generated_ids, context.generated_text});
        if (masked)
            failure_.reset();
        else
            failure_ = std::move(masked.error());
    }
    std::string_view name() const override { return mask_->name(); }
    const EngineError* failure() const override { return failure_ ? &*failure_ : nullptr; }

  private:
    std::unique_ptr<grammar::ConstraintMaskProcessor> mask_;
    std::optional<EngineError> failure_;
};

// Each id decoded alone with special tokens skipped; an id that fails to decode has no text.
grammar::TokenTextTable build_token_text_table(const TokenizerView& tokenizer);

// The processor of the request's constraint; needs the tokenizer ("constrained decoding requires
// a tokenizer"). The model's token environments may be kept in `cache` across requests.
EngineResult<std::unique_ptr<LogitsProcessor>> build_constraint_processor(const OutputConstraint& constraint,
                                                                          std::optional<TokenId> eos_token_id,
                                                                          const TokenizerView* tokenizer,
                                                                          grammar::TokenEnvCache* cache = nullptr);

}  // namespace corvane::engine
