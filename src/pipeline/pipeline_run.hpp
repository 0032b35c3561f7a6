#pragma once
// One pipeline request: its record, the optional-input pass, tensor routing and the decoder step
// of an autoregressive pipeline, and the readers of the nested audio-code generation.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "decode/engine_session.hpp"
#include "engine/request.hpp"
#include "metadata/records.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::pipeline {

class PipelineEngine;

// Endpoint or label text ("component.port") -> tensor; a later insert replaces the earlier one.
using TensorMap = std::map<std::string, ort::OrtTensor>;
using PresenceKeys = std::set<std::string>;

struct PipelineRunState {
    engine::GenerationRequest request;
    std::optional<std::uint64_t> num_image_tiles;
    TensorMap tensors;
    PresenceKeys presence_keys;

    static PipelineRunState create(engine::GenerationRequest request) { return {std::move(request), {}, {}, {}}; }
};

// Zero fallbacks for the absent optional inputs, after checking the supplied ones against the
// request's presence keys.
Result<TensorMap> apply_optional_inputs(const PipelineEngine& engine, TensorMap tensors, const PresenceKeys& keys);
// The error of a component input with no tensor; `keys` null when no set is given.
Error missing_pipeline_input_error(const PipelineEngine& engine, const std::string& component, const std::string& input,
                                   const PresenceKeys* keys);
using FallbackSymbols = std::map<std::string, std::int64_t>;
Result<void> bind_fallback_symbol(FallbackSymbols& symbols, const std::string& symbol, std::int64_t value,
                                  const std::string& label);

// An owned copy converted between Float32, Float16 and BFloat16; other pairs copied unchanged.
Result<ort::OrtTensor> coerce_value(const ort::OrtTensor& tensor, ort::TensorElementType target);

struct EveryStepInput {
    std::string input;
    std::string endpoint;
    std::string missing_message;
    std::optional<std::string> source;
    ort::TensorElementType element_type;
};

struct EveryStepComponent {
    std::string component;
    std::vector<EveryStepInput> inputs;
    std::optional<std::string> token_input;
    const ort::OrtSession* session = nullptr;
};

struct DecoderRoute {
    std::string source;
    std::string port;
    bool prompt_only = false;  // fed with the prompt step only (prompt positions)
};

struct PipelineDecodeContext {
    std::vector<EveryStepComponent> every_step;
    std::vector<DecoderRoute> routes;
    std::vector<std::uint32_t> token_ids;
    const ort::OrtSession* decoder = nullptr;
    decode::EngineDecodeSession* session = nullptr;
    TensorMap routed;
    std::uint64_t prompt_length = 0;
    std::uint64_t step = 0;
};

// One decode step: every-step components, routed decoder inputs, one forward pass; the last
// position's logits.
Result<std::vector<float>> run_pipeline_step(PipelineDecodeContext& context);

// Nested generation readers.
Result<const ort::OrtTensor*> find_named_output(const std::vector<std::string>& names,
                                                std::span<const ort::OrtTensor> values, const std::string& name,
                                                bool fuzzy);
Result<std::uint64_t> argmax_last_logits_row(const ort::OrtTensor& logits);
Result<ort::OrtTensor> last_hidden_state_seed(const ort::OrtTensor& hidden);
std::optional<std::string> find_per_code_embedding_output(const std::vector<std::string>& names);

// The dataflow and gates a request's phases read, with its presence keys.
struct PhaseView {
    const std::vector<metadata::DataflowEdge>& dataflow;
    const std::map<std::string, std::string>& gates;
    const PresenceKeys& keys;
    // No gate, or a gate whose key the request names.
    bool active(const std::string& component) const;
    // The first edge into `endpoint` from an active component (or from an endpoint without one).
    const metadata::DataflowEdge* active_edge_into(const std::string& endpoint) const;
};

// Int64 [1, n] prompt ids under each listed component's io.token_input, unless fed otherwise.
Result<void> seed_prompt_token_inputs(const PipelineEngine& engine, const std::vector<std::string>& components,
                                      const PhaseView& view, std::span<const std::uint32_t> prompt, TensorMap& tensors);
// Runs each active listed component once, storing its outputs under "component.output".
Result<void> run_phase_components(const PipelineEngine& engine, const std::vector<std::string>& components,
                                  const PhaseView& view, TensorMap& tensors);
Result<decode::NamedTensors> gather_component_inputs(const PipelineEngine& engine, const std::string& component,
                                                     const ort::OrtSession& session, const PhaseView& view,
                                                     const TensorMap& tensors);
// The gate error of a decoder that cannot run, if it is gated off.
std::optional<Error> gated_off_error(const PhaseView& view, std::string_view role, const std::string& component);

// "[a, b, c]"
std::string shape_text(std::span<const std::int64_t> dims);

}  // namespace corvane::pipeline
