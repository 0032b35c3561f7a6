#include "engine/constraint.hpp"

#include <limits>

namespace corvane::engine {

TokenTextTable build_token_text_table(const TokenizerView& tokenizer) {
    const std::size_t size = tokenizer.vocab_size();
    TokenTextTable table(size);
    for (std::size_t id = 0; id < size; ++id) {
        const TokenId token = static_cast<TokenId>(id);
        if (auto text = tokenizer.decode(std::span(&token, 1))) table[id] = std::move(*text);
    }
    return table;
}

ConstraintMaskProcessor::ConstraintMaskProcessor(TokenTextTable token_texts, std::optional<TokenId> eos_token_id,
                                                 std::unique_ptr<TokenConstraint> constraint)
    : token_texts_(std::move(token_texts)), eos_token_id_(eos_token_id), constraint_(std::move(constraint)) {}

void ConstraintMaskProcessor::apply(std::span<float> logits, const SequenceContext& context) {
    if (candidates_.size() != logits.size()) {
        candidates_.resize(logits.size());
        for (std::size_t id = 0; id < logits.size(); ++id) {
            auto& candidate = candidates_[id];
            candidate.id = static_cast<TokenId>(id);
            candidate.text = id < token_texts_.size() && token_texts_[id] ? std::string_view(*token_texts_[id])
                                                                          : std::string_view();
            candidate.is_eos = eos_token_id_ && *eos_token_id_ == id;
        }
    }
    flags_.clear();
    constraint_->allowed_tokens(context, candidates_, flags_);
    for (std::size_t id = 0; id < logits.size(); ++id) {
        if (id >= flags_.size() || !flags_[id]) logits[id] = -std::numeric_limits<float>::infinity();
    }
}

void JsonValueConstraint::rescan(std::string_view text) {
    const std::size_t whole = complete_utf8_prefix(text);
    const bool extends = state_ && tail_.empty() && text.starts_with(scanned_);
    if (extends) {
        if (!continue_json_scan(*state_, text.substr(scanned_.size(), whole - scanned_.size()))) state_.reset();
    } else {
        state_ = scan_json_prefix(text.substr(0, whole));
    }
    scanned_.assign(text.substr(0, whole));
    tail_.assign(text.substr(whole));
}

void JsonValueConstraint::allowed_tokens(const SequenceContext& context, std::span<const TokenCandidate> candidates,
                                         std::vector<std::uint8_t>& flags) {
    const std::string_view text = context.generated_text;
    if (text.size() != scanned_.size() + tail_.size() || !text.starts_with(scanned_) || !text.ends_with(tail_)) {
        rescan(text);
    }
    bool complete = false;
    if (state_) {
        if (tail_.empty()) {
            complete = json_state_is_complete(*state_);
        } else {
            JsonScanState whole = *state_;
            complete = continue_json_scan(whole, tail_) && json_state_is_complete(whole);
        }
    }
    flags.assign(candidates.size(), 0);
    if (!state_) {
        for (std::size_t i = 0; i < candidates.size(); ++i) flags[i] = candidates[i].is_eos && complete;
        return;
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& candidate = candidates[i];
        if (candidate.is_eos) {
            flags[i] = complete;
        } else if (candidate.text.empty()) {
            flags[i] = 0;
        } else if (tail_.empty()) {
            flags[i] = continuation_.accepts(*state_, candidate.text);
        } else {
            joined_.assign(tail_);
            joined_.append(candidate.text);
            flags[i] = continuation_.accepts(*state_, joined_);
        }
    }
}

EngineResult<std::unique_ptr<LogitsProcessor>> build_constraint_processor(const OutputConstraint& constraint,
                                                                          std::optional<TokenId> eos_token_id,
                                                                          const TokenizerView* tokenizer,
                                                                          const GrammarConstraintBuilder* grammar) {
    if (tokenizer == nullptr) return fail("constrained decoding requires a tokenizer");
    TokenTextTable table = build_token_text_table(*tokenizer);
    std::unique_ptr<TokenConstraint> token_constraint;
    if (constraint.is_json()) {
        token_constraint = std::make_unique<JsonValueConstraint>();
    } else {
        const auto& spec = std::get<OutputConstraint::Grammar>(constraint.value);
        if (grammar == nullptr || !*grammar) return fail("grammar-constrained decoding is not available in this build");
        auto built = (*grammar)(spec.kind, spec.text, *tokenizer, table, eos_token_id);
        if (!built) return std::unexpected(std::move(built.error()));
        token_constraint = std::move(*built);
    }
    return std::make_unique<ConstraintMaskProcessor>(std::move(table), eos_token_id, std::move(token_constraint));
}

}  // namespace corvane::engine
