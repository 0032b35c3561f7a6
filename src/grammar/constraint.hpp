#pragma once
// Output constraints that mask a row of next-token logits, and the processor that applies one.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "grammar/token_env.hpp"

namespace corvane::grammar {

// What a constraint sees at a step: the tokens this request generated so far and their text
// (each token decoded on its own), neither holding the token about to be selected.
struct ConstraintContext {
    std::span<const std::uint32_t> generated_ids;
    std::string_view generated_text;
};

// What a constraint knows of the vocabulary: the token-text table and the request's end-of-sequence id.
struct ConstraintVocab {
    const TokenTextTable& token_texts;
    std::optional<std::uint32_t> eos_token_id;
};

class TokenConstraint {
  public:
    virtual ~TokenConstraint() = default;
    // The constraint's name, also the name of its mask processor.
    virtual std::string_view name() const = 0;
    // Sets the logit of every id that may not come next to minus infinity, one entry per id. Fails
    // when no id may come next (the row is then all minus infinity): a generation must end there
    // rather than select from an empty set.
    virtual Result<void> mask_logits(const ConstraintContext& context, const ConstraintVocab& vocab,
                                     std::span<float> logits) = 0;
};

// The logits processor of a constrained request; the engine's processor chain wraps it.
class ConstraintMaskProcessor {
  public:
    // The token-text table is shared: a model may keep one for all its requests.
    ConstraintMaskProcessor(std::shared_ptr<const TokenTextTable> token_texts,
                            std::optional<std::uint32_t> eos_token_id, std::unique_ptr<TokenConstraint> constraint);

    // The constraint's mask; its failure when nothing may come next.
    Result<void> apply(std::span<float> logits, const ConstraintContext& context);
    std::string_view name() const { return constraint_->name(); }

    const TokenTextTable& token_texts() const { return *token_texts_; }
    std::optional<std::uint32_t> eos_token_id() const { return eos_token_id_; }

  private:
    std::shared_ptr<const TokenTextTable> token_texts_;
    std::optional<std::uint32_t> eos_token_id_;
    std::unique_ptr<TokenConstraint> constraint_;
};

// Row helpers shared by the constraints; each returns whether it kept any id.
// Keeps the ids whose bit is set among the first `set_size` bits of `bits`; every other id gets minus infinity.
bool keep_bitset(std::span<float> logits, std::span<const std::uint32_t> bits, std::size_t set_size);
// Keeps only `id` (when present and inside the row); every other id gets minus infinity.
bool keep_only(std::span<float> logits, std::optional<std::uint32_t> id);

}  // namespace corvane::grammar
