#pragma once
// What a driver thread runs: the engine operations its commands map onto, and the batcher of
// one batch episode. `EngineBackend` adapts a real `engine::Engine`; tests script their own.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/entry/continuous_batcher.hpp"
#include "engine/embedding.hpp"
#include "engine/engine_config.hpp"
#include "engine/error.hpp"
#include "engine/entry/fim.hpp"
#include "engine/request.hpp"
#include "kv/governor.hpp"
#include "server/core/metrics.hpp"

namespace corvane::engine {
class Engine;
}

namespace corvane::server {

class DriverBatch {
  public:
    virtual ~DriverBatch() = default;
    virtual engine::EngineResult<std::uint64_t> submit(engine::GenerationRequest request) = 0;
    virtual engine::EngineResult<void> step() = 0;
    virtual std::vector<engine::BatchOutput> drain_outputs() = 0;
    virtual bool is_idle() const = 0;
    // Ends a request whose client has gone, at once and without an output.
    virtual engine::EngineResult<std::optional<engine::CancelledRequest>> cancel(std::uint64_t request_id) = 0;
};

class DriverBackend {
  public:
    virtual ~DriverBackend() = default;

    // The batcher of one episode, or why this model cannot batch.
    virtual engine::EngineResult<std::unique_ptr<DriverBatch>> create_batcher(std::uint64_t max_batch) = 0;
    // The speculation method that requests get by default ("off" when none).
    virtual std::string_view default_speculation() const { return "off"; }

    virtual engine::EngineResult<engine::GenerationOutput> generate(const engine::GenerationRequest& request) = 0;
    virtual engine::EngineResult<engine::GenerationOutput> generate_streaming(const engine::GenerationRequest& request,
                                                                              const engine::TokenSink* sink) = 0;
    virtual engine::EngineResult<engine::GenerationOutput> generate_in_session(std::uint64_t session,
                                                                               const engine::GenerationRequest& request,
                                                                               const engine::TokenSink* sink) = 0;
    virtual engine::EngineResult<std::uint64_t> create_session() = 0;
    virtual engine::EngineResult<void> close_session(std::uint64_t session) = 0;
    virtual engine::EngineResult<std::uint64_t> session_token_count(std::uint64_t session) = 0;
    virtual engine::EngineResult<std::vector<float>> embed(std::span<const engine::TokenId> ids,
                                                           const engine::EmbeddingOptions& options) = 0;
    virtual kv::ResourceSnapshot resource_snapshot() = 0;
    // The part of the snapshot the metrics page shows; the driver thread reads it after every
    // operation that may change it, so it must stay cheap.
    virtual core::ResourceSnapshot resource_gauges() = 0;
    virtual std::expected<kv::ResourceSnapshot, engine::VramLimitError> set_vram_limit(std::uint64_t bytes) = 0;
    // The options of a fill-in-the-middle request: end-of-sequence and marker stops added.
    virtual engine::GenerateOptions prepare_fim_options(const engine::FimTokens& tokens,
                                                        engine::GenerateOptions options) = 0;
};

std::unique_ptr<DriverBackend> engine_backend(std::unique_ptr<engine::Engine> engine);

}  // namespace corvane::server
