/*
 * Builds engine errors from a failure step and its values, using a table of format templates
 * indexed by FailureStep. Each table entry records how many values it takes in addition to the
 * lower error. Every step_failure overload checks that count and throws std::logic_error when it
 * does not match. The string overloads format the lower message into the template's last place.
 * The EngineError overloads drop the trailing ": {}" and wrap the cause in the remaining outer
 * text.
 */
#include "engine/error.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace corvane::engine {
namespace {

struct StepText {
    std::string_view text;
    int values;
};

// Indexed by the numeric value of FailureStep, so entries must stay in enum order. values counts
// the places before the final lower-error place. Two entries carry the same prompt-tokenizing text
// under different steps.
constexpr std::array<StepText, 33> kSteps{{
    {"Failed to resolve pipeline models: {}", 0},
    {"Failed to load pipeline models: {}", 0},
    {"failed to read trailing_text_embeds tensor: {}", 0},
    {"ORT pipeline component '{}' failed: {}", 1},
    {"ORT every_step component '{}' failed: {}", 1},
    {"Failed to tokenize prompt: {}", 0},
    {"failed to read logits tensor: {}", 0},
    {"failed to build text_embed: {}", 0},
    {"ORT pre-embedder run failed: {}", 0},
    {"failed to read hidden-state tensor: {}", 0},
    {"failed to build inner seed embedding: {}", 0},
    {"failed to coerce value to {}: {}", 1},
    {"Failed to advance KV sequence {}: {}", 1},
    {"Failed to detokenize speculative context: {}", 0},
    {"Failed to materialize target KV for shared_kv: {}", 0},
    {"Failed to create MTP decode session: {}", 0},
    {"Failed to create EAGLE-3 decode session: {}", 0},
    {"Failed to create shared-KV proposer decode session: {}", 0},
    {"Failed to rewind MTP proposal: {}", 0},
    {"MTP proposal step failed: {}", 0},
    {"EAGLE-3 proposal step failed: {}", 0},
    {"shared-KV proposer proposal step failed: {}", 0},
    {"Failed to rewind KV sequence {} to {}: {}", 2},
    {"Failed to materialize rewound KV sequence {}: {}", 1},
    {"Failed to initialize continuous row {}: {}", 1},
    {"Failed to tokenize prompt: {}", 0},
    {"Failed to assign continuous row: {}", 0},
    {"Failed to read continuous row length: {}", 0},
    {"Continuous static-cache prefill failed: {}", 0},
    {"Failed to extract row logits: {}", 0},
    {"Continuous active static-cache step failed: {}", 0},
    {"Continuous static-cache decode step failed: {}", 0},
    {"Failed to deactivate continuous row: {}", 0},
}};

// at() throws std::out_of_range for a step beyond the table. A count mismatch throws logic_error
// before any formatting is tried.
const StepText& step_text(FailureStep step, int values) {
    const auto& entry = kSteps.at(static_cast<std::size_t>(step));
    if (entry.values != values) throw std::logic_error("step_failure: wrong number of values for the step");
    return entry;
}

// The step's text before the lower error's place: every template ends with ": {}".
std::string_view outer_template(FailureStep step, int values) {
    std::string_view text = step_text(step, values).text;
    constexpr std::string_view kLowerPlace = ": {}";
    if (!text.ends_with(kLowerPlace)) throw std::logic_error("step_failure: the lower place must close the template");
    text.remove_suffix(kLowerPlace.size());
    return text;
}

}  // namespace

// Unlike step_failure, these accessors do no count check.
std::string_view failure_template(FailureStep step) { return kSteps.at(static_cast<std::size_t>(step)).text; }
int failure_value_count(FailureStep step) { return kSteps.at(static_cast<std::size_t>(step)).values; }

EngineError step_failure(FailureStep step, std::string_view lower) {
    // The template is picked at run time, so it goes through fmt::runtime. For example, "Failed to
    // advance KV sequence {}: {}" needs the one-value overload, and with value "3" and lower "oom"
    // it gives "Failed to advance KV sequence 3: oom".
    return EngineError(fmt::format(fmt::runtime(step_text(step, 0).text), lower));
}
EngineError step_failure(FailureStep step, std::string_view value, std::string_view lower) {
    return EngineError(fmt::format(fmt::runtime(step_text(step, 1).text), value, lower));
}
EngineError step_failure(FailureStep step, std::string_view first, std::string_view second, std::string_view lower) {
    return EngineError(fmt::format(fmt::runtime(step_text(step, 2).text), first, second, lower));
}

EngineError step_failure(FailureStep step, EngineError cause) {
    // With no values, the stripped text is used as given. For example, "Failed to tokenize prompt"
    // becomes the outer message of the cause.
    return std::move(cause).wrap(std::string(outer_template(step, 0)));
}
EngineError step_failure(FailureStep step, std::string_view value, EngineError cause) {
    // The stripped template still has one place left, which the value fills. For example, "Failed
    // to initialize continuous row {}" with "2" wraps the cause as "Failed to initialize
    // continuous row 2".
    return std::move(cause).wrap(fmt::format(fmt::runtime(outer_template(step, 1)), value));
}

}  // namespace corvane::engine
