#include "grammar/json_value_constraint.hpp"

#include <limits>

namespace corvane::grammar {

void JsonValueConstraint::mask_logits(const ConstraintContext& context, const ConstraintVocab& vocab,
                                      std::span<float> logits) {
    constexpr float minus_infinity = -std::numeric_limits<float>::infinity();
    const auto prefix = scan_json_prefix(context.generated_text);
    const bool complete = prefix && prefix->is_complete();
    for (std::size_t id = 0; id < logits.size(); ++id) {
        bool allowed = false;
        if (vocab.eos_token_id && *vocab.eos_token_id == id) {
            allowed = complete;
        } else if (prefix && id < vocab.token_texts.size() && vocab.token_texts[id] &&
                   !vocab.token_texts[id]->empty()) {
            scratch_ = *prefix;
            allowed = scratch_.feed(*vocab.token_texts[id]);
        }
        if (!allowed) logits[id] = minus_infinity;
    }
}

}  // namespace corvane::grammar
