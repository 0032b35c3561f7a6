#pragma once
// The engine's error: a message with a chain of context messages. Failures received from a lower
// layer are wrapped in an engine error whose message names the step (`step_failure`).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::engine {

using EngineError = corvane::Error;
template <typename T>
using EngineResult = corvane::Result<T>;

// The steps whose lower failures get a fixed context message; the lower error's own message fills
// the last place of each template, other places take the values listed beside the step.
enum class FailureStep : std::uint8_t {
    ResolvePipelineModels,         // "Failed to resolve pipeline models: {}"
    LoadPipelineModels,            // "Failed to load pipeline models: {}"
    ReadTrailingTextEmbeds,        // "failed to read trailing_text_embeds tensor: {}"
    PipelineComponent,             // "ORT pipeline component '{}' failed: {}" (component)
    EveryStepComponent,            // "ORT every_step component '{}' failed: {}" (component)
    PipelineTokenizePrompt,        // "Failed to tokenize prompt: {}"
    ReadLogitsTensor,              // "failed to read logits tensor: {}"
    BuildTextEmbed,                // "failed to build text_embed: {}"
    PreEmbedderRun,                // "ORT pre-embedder run failed: {}"
    ReadHiddenStateTensor,         // "failed to read hidden-state tensor: {}"
    BuildInnerSeedEmbedding,       // "failed to build inner seed embedding: {}"
    CoerceValue,                   // "failed to coerce value to {}: {}" (element type)
    AdvanceKvSequence,             // "Failed to advance KV sequence {}: {}" (sequence id)
    DetokenizeSpeculativeContext,  // "Failed to detokenize speculative context: {}"
    MaterializeSharedKv,           // "Failed to materialize target KV for shared_kv: {}"
    CreateMtpSession,              // "Failed to create MTP decode session: {}"
    CreateEagle3Session,           // "Failed to create EAGLE-3 decode session: {}"
    CreateSharedKvSession,         // "Failed to create shared-KV proposer decode session: {}"
    RewindMtpProposal,             // "Failed to rewind MTP proposal: {}"
    MtpProposalStep,               // "MTP proposal step failed: {}"
    Eagle3ProposalStep,            // "EAGLE-3 proposal step failed: {}"
    SharedKvProposalStep,          // "shared-KV proposer proposal step failed: {}"
    RewindKvSequence,              // "Failed to rewind KV sequence {} to {}: {}" (sequence id, length)
    MaterializeRewoundKv,          // "Failed to materialize rewound KV sequence {}: {}" (sequence id)
    InitializeContinuousRow,       // "Failed to initialize continuous row {}: {}" (row)
    ContinuousTokenizePrompt,      // "Failed to tokenize prompt: {}"
    AssignContinuousRow,           // "Failed to assign continuous row: {}"
    ReadContinuousRowLength,       // "Failed to read continuous row length: {}"
    ContinuousPrefill,             // "Continuous static-cache prefill failed: {}"
    ExtractRowLogits,              // "Failed to extract row logits: {}"
    ContinuousActiveStep,          // "Continuous active static-cache step failed: {}"
    ContinuousDecodeStep,          // "Continuous static-cache decode step failed: {}"
    DeactivateContinuousRow,       // "Failed to deactivate continuous row: {}"
};

// The message template of a step.
std::string_view failure_template(FailureStep step);
// How many values besides the lower message the step's template takes (0, 1 or 2).
int failure_value_count(FailureStep step);

// The engine error of a step over a lower failure known only as text: the text in the last place.
// Throws std::logic_error when the number of values does not fit.
EngineError step_failure(FailureStep step, std::string_view lower);
EngineError step_failure(FailureStep step, std::string_view value, std::string_view lower);
EngineError step_failure(FailureStep step, std::string_view first, std::string_view second, std::string_view lower);
// The same over a lower error, kept as the cause: the step's text without its last place wraps it,
// so message() reads exactly as the text form above.
EngineError step_failure(FailureStep step, EngineError cause);
EngineError step_failure(FailureStep step, std::string_view value, EngineError cause);

// Errors without a lower failure.
inline constexpr std::string_view kDpmSchedulerPoisoned = "dpm++ scheduler state poisoned";
inline constexpr std::string_view kEulerAncestralNeedsNoise =
    "euler_ancestral is stochastic; the loop must call step_with_noise";

}  // namespace corvane::engine
