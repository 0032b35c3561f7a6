/*
 * Checks generation requests before the engine acts on them. GenerateOptions::validate tests the
 * sampling fields in a fixed order, stops at the first failure, and then hands any speculation
 * method to that method's own validator. validate_mtp_proposer_spec runs the request-level MTP
 * checks again on the embedded spec, then adds checks for the fields the engine resolved. None of
 * these functions modify their input.
 */
#include "engine/request.hpp"

#include <cmath>

#include "base/try.hpp"

namespace corvane::engine {
namespace {

// Copies the message into an EngineError wrapped in std::unexpected, which converts to a failed
// EngineResult of any value type.
std::unexpected<EngineError> refuse(std::string_view message) {
    return std::unexpected(EngineError(std::string(message)));
}

}  // namespace

// Checks whichever alternative is held: a File is empty when its path is empty, an Initializer
// when its name is empty.
bool MtpWeightSource::empty() const {
    if (const auto* file = std::get_if<File>(&value)) return file->path.empty();
    return std::get<Initializer>(value).name.empty();
}

EngineResult<void> GenerateOptions::validate() const {
    if (max_new_tokens == 0) return refuse("max_new_tokens must be greater than zero");
    // isfinite comes first, so NaN and infinities are refused. A temperature of 0 passes, and
    // selects_greedily then treats the step as greedy.
    if (!std::isfinite(temperature) || temperature < 0.0F) return refuse("temperature must be finite and non-negative");
    // Only a lower bound is enforced, so a top_p above 1 passes.
    if (!std::isfinite(top_p) || top_p < 0.0F) return refuse("top_p must be finite and non-negative");
    if (!std::isfinite(min_p) || min_p < 0.0F || min_p > 1.0F)
        return refuse("min_p must be finite and between 0 and 1");
    // NaN is already refused by isfinite, so !(x > 0) refuses zero and negative values. For
    // example, 0.0 fails while the default 1.0 passes.
    if (!std::isfinite(repetition_penalty) || !(repetition_penalty > 0.0F)) {
        return refuse("repetition_penalty must be finite and greater than zero");
    }
    // Frequency and presence penalties may be negative; only non-finite values are refused.
    if (!std::isfinite(frequency_penalty)) return refuse("frequency_penalty must be finite");
    if (!std::isfinite(presence_penalty)) return refuse("presence_penalty must be finite");
    // These optional fields are checked only when they are set.
    if (max_context && *max_context == 0) return refuse("max_context must be greater than zero when provided");
    if (num_speculative_tokens && *num_speculative_tokens == 0) {
        return refuse("num_speculative_tokens must be greater than zero when provided");
    }
    // Without a speculation method, passing the option checks above is enough.
    if (!speculation) return {};
    const auto& method = speculation->value;
    // Off and DraftModel carry no fields, so they match none of the branches and reach the success
    // return.
    if (const auto* lookup = std::get_if<SpeculationMethod::PromptLookup>(&method)) {
        if (lookup->ngram == 0) return refuse("prompt-lookup ngram must be greater than zero");
        if (lookup->max_tokens == 0) return refuse("prompt-lookup max_tokens must be greater than zero");
    } else if (const auto* mtp = std::get_if<MtpSpeculationSpec>(&method)) {
        // For these three methods, the validator's result is returned as it is.
        return validate_mtp_spec_fields(*mtp);
    } else if (const auto* eagle = std::get_if<Eagle3SpeculationSpec>(&method)) {
        return validate_eagle3_spec(*eagle);
    } else if (const auto* shared = std::get_if<SharedKvSpeculationSpec>(&method)) {
        return validate_shared_kv_spec(*shared);
    }
    return {};
}

EngineResult<void> validate_mtp_spec_fields(const MtpSpeculationSpec& spec) {
    if (spec.head_model.empty()) return refuse("MTP head_model must not be empty");
    if (spec.target_hidden_output.empty()) return refuse("MTP target_hidden_output must not be empty");
    if (spec.embedding_weights.empty() || spec.lm_head_weights.empty()) {
        return refuse("MTP embedding_weights and lm_head_weights must not be empty");
    }
    if (spec.vocab_size == 0 || spec.hidden_size == 0) {
        return refuse("MTP vocab_size and hidden_size must be greater than zero");
    }
    if (spec.num_speculative_tokens == 0) return refuse("MTP num_speculative_tokens must be greater than zero");
    return {};
}

EngineResult<void> validate_eagle3_spec(const Eagle3SpeculationSpec& spec) {
    // Requires exactly three names, all non-empty. For example, {"a", "", "c"} fails, and so do
    // two names even when both are non-empty.
    bool names_ok = spec.target_hidden_outputs.size() == 3;
    for (const auto& name : spec.target_hidden_outputs) names_ok = names_ok && !name.empty();
    if (!names_ok) {
        return refuse(
            "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names");
    }
    if (spec.vocab_size == 0 || spec.hidden_size == 0) {
        return refuse("EAGLE-3 vocab_size and hidden_size must be greater than zero");
    }
    if (spec.num_speculative_tokens == 0) return refuse("EAGLE-3 num_speculative_tokens must be greater than zero");
    return {};
}

EngineResult<void> validate_shared_kv_spec(const SharedKvSpeculationSpec& spec) {
    if (spec.target_hidden_output.empty()) return refuse("shared-KV proposer target_hidden_output must not be empty");
    if (spec.backbone_hidden_size == 0 || spec.vocab_size == 0) {
        return refuse("shared-KV proposer backbone_hidden_size and vocab_size must be greater than zero");
    }
    if (spec.num_speculative_tokens == 0) {
        return refuse("shared-KV proposer num_speculative_tokens must be greater than zero");
    }
    if (spec.shared_kv.empty()) return refuse("shared-KV proposer requires at least one shared_kv binding group");
    // Groups are checked in order, and the first bad group's error is returned.
    for (const auto& group : spec.shared_kv) {
        if (group.name.empty()) return refuse("shared-KV proposer shared_kv group name must not be empty");
        if (group.target_layers.empty()) {
            // Uses the formatting helper so that the message carries the offending group's name.
            return fail("shared-KV proposer shared_kv group '{}' must list at least one target layer", group.name);
        }
    }
    return {};
}

EngineResult<void> validate_mtp_proposer_spec(const MtpHeadSpec& spec) {
    // Returns early on the first failure among the request-level MTP checks, before any head field
    // is examined.
    CORVANE_TRY(validate_mtp_spec_fields(spec.spec));
    if (spec.mtp_hidden_output.empty()) return refuse("MTP mtp_hidden_output must not be empty");
    if (spec.mtp_state_output && spec.mtp_state_output->empty()) {
        return refuse("MTP mtp_state_output must not be empty when provided");
    }
    if (spec.hc_mult == 0) return refuse("MTP hc_mult must be greater than zero");
    // Bsh accepts only hc_mult 1. For example, hc_mult 2 with Bsh is refused here, before the
    // state-output rule below is reached.
    if (spec.hc_mult != 1 && spec.target_hidden_layout == MtpHiddenLayout::Bsh) {
        return refuse("MTP BSH target_hidden_layout requires hc_mult == 1");
    }
    // Any hc_mult above 1 needs a state output to be present. Whether that output is empty was
    // already checked above.
    if (spec.hc_mult != 1 && !spec.mtp_state_output) return refuse("MTP hc_mult > 1 requires mtp_state_output");
    if (spec.embedding.empty()) return fail("MTP {} must not be empty", "embedding_weights");
    if (spec.lm_head.empty()) return fail("MTP {} must not be empty", "lm_head_weights");
    return {};
}

}  // namespace corvane::engine
