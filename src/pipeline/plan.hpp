#pragma once
// PipelinePlan: the closed, validated description of how a pipeline's components run, one
// variant per strategy kind, built once when the model loads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "metadata/records.hpp"
#include "pipeline/scheduler.hpp"

namespace corvane::pipeline {

using ComponentGates = std::map<std::string, std::string>;  // component -> presence key

struct AutoregressivePlan {
    std::string decoder;
    std::vector<std::string> prologue_components;
    std::vector<std::string> every_step_components;
    std::vector<std::string> final_components;
    std::vector<metadata::DataflowEdge> dataflow;
    ComponentGates component_gates;
};

struct NestedPreEmbedder {
    std::string component;
    std::string feed_input;   // the outer decoder's input fed by the pre-embedder
    std::string feed_output;  // the pre-embedder's output on that edge
    std::string frame_codes_input;
    std::optional<std::string> text_embed_input;
};

struct NestedPrefillEmbedder {
    std::string component;
    std::string prompt_input;
    std::string prefill_output;
    std::string trailing_output;
};

struct NestedAutoregressivePlan {
    std::string outer;
    std::string inner;
    std::string hidden_output;
    std::string hidden_input;
    std::vector<std::string> prologue_components;
    std::vector<std::string> final_components;
    std::vector<metadata::DataflowEdge> dataflow;
    std::optional<NestedPreEmbedder> pre_embedder;
    std::optional<NestedPrefillEmbedder> prefill_embedder;
    ComponentGates component_gates;
    std::uint64_t num_code_groups = 1;
    std::uint64_t max_tokens = 1;
};

struct SinglePassPlan {
    std::string model;
    std::vector<std::string> prologue_components;
    std::vector<metadata::DataflowEdge> dataflow;
    ComponentGates component_gates;
};

struct LoopPort {
    std::string output;
    std::string input;
    bool operator==(const LoopPort&) const = default;
};

struct IterativePlan {
    std::optional<metadata::SchedulerSpec> scheduler_spec;
    std::string denoiser;
    std::vector<std::string> prologue_components;
    std::vector<std::string> final_components;
    std::vector<LoopPort> loop_ports;
    std::vector<metadata::DataflowEdge> dataflow;
    std::optional<std::string> timestep_input;
    std::optional<std::vector<float>> timesteps;
    std::optional<std::string> cfg_conditioning_input;
    std::optional<float> guidance_scale;
    SchedulerRegistry scheduler_registry;
    ComponentGates component_gates;
    std::uint64_t num_steps = 1;
    std::uint64_t start_step = 0;
    SharedScheduler scheduler;  // set exactly when scheduler_spec is
};

struct CompositeStage {
    std::string name;
    std::string model;
    bool operator==(const CompositeStage&) const = default;
};

struct CompositePlan {
    std::vector<CompositeStage> stages;
    std::vector<metadata::DataflowEdge> dataflow;
    ComponentGates component_gates;
};

struct PipelinePlan {
    std::variant<AutoregressivePlan, NestedAutoregressivePlan, SinglePassPlan, IterativePlan, CompositePlan> value;

    static Result<PipelinePlan> build(const metadata::PipelineSpec& spec, const SchedulerRegistry& registry);

    // A component's presence key, or none.
    std::optional<std::string> component_gate(const std::string& component) const;
    // "autoregressive", "nested_autoregressive", "single_pass", "iterative", "composite".
    std::string_view kind_name() const;
    // The component that drives the plan.
    const std::string& primary_component() const;
    // Lines that describe the plan, for reports.
    std::vector<std::string> describe() const;
};

// Components in smallest-name-first topological order; "pipeline dataflow contains a cycle".
Result<std::vector<std::string>> topological_component_order(const metadata::PipelineSpec& spec);
// (component, port); "pipeline endpoint must be component.port: {}".
Result<std::pair<std::string, std::string>> parse_endpoint(std::string_view endpoint);
Result<std::string> endpoint_component(std::string_view endpoint);
// The first nested autoregressive strategy of a strategy tree (depth first over stages).
const metadata::PipelineStrategy* find_nested_strategy(const metadata::PipelineStrategy& strategy);
// The first decoder of a stage's strategy tree.
std::optional<std::string> find_stage_decoder(const metadata::PipelineStrategyStage& stage);
ComponentGates component_gate_map(const metadata::PipelineSpec& spec);

}  // namespace corvane::pipeline
