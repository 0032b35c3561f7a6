#pragma once
// The driver thread of a pipeline model: pipeline generations one at a time, every other command
// refused. It shares the single-model driver's command queue, admission permits, event channel,
// metrics and stream forwarding.
#include <cstddef>
#include <memory>

#include "engine/request.hpp"
#include "media/chat_images.hpp"
#include "pipeline/pipeline_run.hpp"
#include "server/core/channel.hpp"
#include "server/driver/driver_command.hpp"
#include "server/driver/engine_driver.hpp"

namespace corvane::pipeline {
class PipelineEngine;
}

namespace corvane::server {

// Linux keeps at most 15 bytes of a thread name, so "corvane-pipeline-driver" is cut short.
inline constexpr const char* kPipelineDriverThreadName = "corvane-pipelin";

inline constexpr std::string_view kPipelineSessionsRefused = "sessions are not supported by pipeline models";
inline constexpr std::string_view kPipelineGenerateRefused = "invalid generation route for pipeline model";
inline constexpr std::string_view kPipelineEmbeddingsRefused = "embeddings are not supported by pipeline models";
inline constexpr std::string_view kPipelineGovernorRefused = "resource governor is not available for pipeline models";

// What the pipeline driver runs; `pipeline_backend` adapts a real PipelineEngine, tests script their own.
class PipelineBackend {
  public:
    virtual ~PipelineBackend() = default;
    virtual Result<engine::GenerationOutput> generate(pipeline::PipelineRunState state,
                                                      const engine::TokenSink* sink) = 0;
};

std::unique_ptr<PipelineBackend> pipeline_backend(std::unique_ptr<pipeline::PipelineEngine> engine);

// Starts the named, detached pipeline driver thread; `capacity` (at least 1) bounds the command
// queue and the admission permits. Throws std::runtime_error "failed to spawn corvane pipeline
// driver: …" when the thread cannot be started.
EngineDriver spawn_pipeline_driver(std::unique_ptr<PipelineBackend> backend, std::size_t capacity);

// The request's run state with its image tensors placed under their endpoints, after the order,
// uniqueness, element type and shape checks (What/Why/How messages).
Result<pipeline::PipelineRunState> inject_pipeline_tensors(engine::GenerationRequest request,
                                                           std::vector<media::ImageInputEntry> images,
                                                           const std::vector<media::ImageExpansionSummary>& summaries);

// The thread body: serves commands until every sender is gone and nothing is queued.
void run_pipeline_driver(PipelineBackend& backend, core::Receiver<DriverCommand>& commands);

}  // namespace corvane::server
