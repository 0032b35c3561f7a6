#pragma once
// Structured output: a processor that masks every token a constraint does not allow, and the
// engine's own JSON-value constraint. Grammar constraints (JSON schema, regex, Lark) come from the
// grammar library through a GrammarConstraintBuilder.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json_scan.hpp"
#include "engine/logits_processor.hpp"

namespace corvane::engine {

// One per vocabulary id of the row; the text borrows the processor's token-text table.
struct TokenCandidate {
    std::string_view text;
    TokenId id = 0;
    bool is_eos = false;
};

class TokenConstraint {
public:
    virtual ~TokenConstraint() = default;
    // Sets one flag per candidate (non-zero: it may come next). Candidates beyond the flags
    // written are not allowed.
    virtual void allowed_tokens(const SequenceContext& context, std::span<const TokenCandidate> candidates,
                                std::vector<std::uint8_t>& flags) = 0;
    virtual std::string_view name() const = 0;
};

// Text of each id decoded alone with special tokens skipped; an id that fails to decode has none.
TokenTextTable build_token_text_table(const TokenizerView& tokenizer);

class ConstraintMaskProcessor final : public LogitsProcessor {
public:
    ConstraintMaskProcessor(TokenTextTable token_texts, std::optional<TokenId> eos_token_id,
                            std::unique_ptr<TokenConstraint> constraint);
    void apply(std::span<float> logits, const SequenceContext& context) override;
    std::string_view name() const override { return constraint_->name(); }

private:
    TokenTextTable token_texts_;
    std::optional<TokenId> eos_token_id_;
    std::unique_ptr<TokenConstraint> constraint_;
    std::vector<TokenCandidate> candidates_;  // rebuilt only when the row length changes
    std::vector<std::uint8_t> flags_;
};

// Any single complete JSON value. The scan of the generated text is kept between calls and
// extended when the text grows, so each candidate costs only the scan of its own text.
class JsonValueConstraint final : public TokenConstraint {
public:
    void allowed_tokens(const SequenceContext& context, std::span<const TokenCandidate> candidates,
                        std::vector<std::uint8_t>& flags) override;
    std::string_view name() const override { return "json_constraint"; }

private:
    void rescan(std::string_view text);

    std::string scanned_;                 // the text whose complete scalars the state covers
    std::optional<JsonScanState> state_ = JsonScanState{};  // none: the scanned text is not a JSON prefix
    std::string tail_;                    // trailing bytes of an unfinished UTF-8 sequence
    JsonContinuation continuation_;
    std::string joined_;
};

// The constraint processor of a request (the constraint step of the chain build).
EngineResult<std::unique_ptr<LogitsProcessor>> build_constraint_processor(const OutputConstraint& constraint,
                                                                          std::optional<TokenId> eos_token_id,
                                                                          const TokenizerView* tokenizer,
                                                                          const GrammarConstraintBuilder* grammar);

}  // namespace corvane::engine
