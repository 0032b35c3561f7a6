#pragma once
// PipelineEngine: a loaded pipeline package with its component sessions and validated plan.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "decode/engine_session.hpp"
#include "engine/engine_config.hpp"
#include "engine/request.hpp"
#include "pipeline/package.hpp"
#include "pipeline/pipeline_run.hpp"
#include "pipeline/plan.hpp"
#include "pipeline/scheduler.hpp"

namespace corvane::pipeline {

class PipelineEngine {
  public:
    // Builds the scheduler registry, then the engine.
    static Result<std::unique_ptr<PipelineEngine>> load(const std::filesystem::path& dir,
                                                        const engine::EngineConfig& config);
    static Result<std::unique_ptr<PipelineEngine>> build(const std::filesystem::path& dir,
                                                         const engine::EngineConfig& config,
                                                         const SchedulerRegistry& registry);

    const PipelineComponents& components() const { return components_; }
    const PipelinePlan& plan() const { return plan_; }
    const std::string& primary_component() const { return primary_component_; }
    std::uint64_t fixed_state_budget() const { return fixed_state_budget_; }
    bool has_decoder_session() const { return decoder_session_.has_value(); }

    // The component's session, or null.
    const ort::OrtSession* component(const std::string& name) const;
    // The component's own tokenizer, else the default one, else null.
    std::shared_ptr<const text::ModelTokenizer> component_tokenizer(const std::string& name) const;
    // The primary component's tokenizer; "no tokenizer available for '{}'".
    Result<std::shared_ptr<const text::ModelTokenizer>> primary_tokenizer() const;
    const metadata::PipelineSpec& spec() const { return components_.package.pipeline; }

    // One request, on the thread that owns the engine: a nested plan generates its code grid, an
    // autoregressive plan streams its pieces through `sink`; other plans are refused.
    Result<engine::GenerationOutput> generate(PipelineRunState state, const engine::TokenSink* sink);
    Result<std::pair<engine::GenerationOutput, TensorMap>> generate_autoregressive(PipelineRunState state,
                                                                                   const engine::TokenSink* sink);
    Result<std::pair<engine::GenerationOutput, TensorMap>> generate_nested(PipelineRunState state);

  private:
    PipelineEngine(PipelineComponents components, PipelinePlan plan)
        : components_(std::move(components)), plan_(std::move(plan)) {}

    PipelineComponents components_;
    std::optional<decode::EngineDecodeSession> decoder_session_;
    std::string primary_component_;
    PipelinePlan plan_;
    std::uint64_t fixed_state_budget_ = 0;
};

inline constexpr std::string_view kPipelineNativeBackendMessage =
    "the native backend was requested for a pipeline model, but this build of corvane-engine was compiled without the "
    "'native-backend' feature. Rebuild with `--features native-backend` (and `cuda` for GPU) to run pipelines "
    "natively, or set decode_backend = EngineDecodeBackend::Ort (or CORVANE_BACKEND=ort) to use ONNX Runtime.";

}  // namespace corvane::pipeline
