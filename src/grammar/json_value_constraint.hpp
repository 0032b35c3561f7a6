#pragma once
// Any single complete JSON value, or with `object_only` one JSON object, in compact whitespace (at
// most one space after ':' and ',', nothing else), checked by the engine's own scanner.
#include <cstdint>
#include <string>
#include <vector>

#include "grammar/constraint.hpp"
#include "grammar/json_prefix.hpp"

namespace corvane::grammar {

class JsonValueConstraint final : public TokenConstraint {
  public:
    explicit JsonValueConstraint(bool object_only = false) : object_only_(object_only) {}

    std::string_view name() const override { return "json_constraint"; }

    // End-of-sequence is allowed exactly when the generated text is a complete value; a token with an
    // empty text never is; any other token when the generated text followed by its text still begins
    // a JSON value (an object with `object_only`). Fails when the generated text begins no value, or
    // when nothing may follow it.
    Result<void> mask_logits(const ConstraintContext& context, const ConstraintVocab& vocab,
                             std::span<float> logits) override;

  private:
    // The allowed set depends only on the scanner state, which repeats often (every step inside a
    // string, say): the sets of the last few states are kept.
    struct CachedSet {
        std::string state;
        std::vector<std::uint32_t> bits;
    };
    static constexpr std::size_t cache_capacity = 16;

    void compute(const JsonScanState& state, const ConstraintVocab& vocab, std::size_t row_size,
                 std::vector<std::uint32_t>& bits);

    bool object_only_;
    const TokenTextTable* texts_ = nullptr;  // the table the cached sets were computed over
    std::vector<CachedSet> cache_;           // most recently used last
    std::string key_;
    JsonScanState scratch_;
};

}  // namespace corvane::grammar
