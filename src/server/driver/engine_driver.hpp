#pragma once
// The handle through which request handlers reach a model's driver thread: the command channel,
// the admission semaphore that bounds queued plus running generations, and one operation per
// command. Handles are cheap to copy; the driver thread ends once every copy is gone and its
// queue is served.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "engine/embedding.hpp"
#include "engine/engine_config.hpp"
#include "engine/error.hpp"
#include "engine/entry/fim.hpp"
#include "engine/request.hpp"
#include "kv/governor.hpp"
#include "media/chat_images.hpp"
#include "server/core/async.hpp"
#include "server/core/generation.hpp"
#include "server/core/metrics.hpp"

namespace corvane::engine {
class Engine;
}

namespace corvane::server {

inline constexpr std::string_view kDriverStoppedMessage = "engine driver stopped";

// How long an idle driver's first batched generation waits for others sent with it (see
// gather_arrivals in driver_thread.cpp for why).
inline constexpr std::chrono::microseconds kDefaultAdmissionWindow{3000};

enum class SubmitError { CapacityExhausted, DriverStopped };

// The answer of a VRAM-limit change: the snapshot after the change, the limit's refusal, or an
// engine failure.
using VramLimitAnswer = std::variant<kv::ResourceSnapshot, engine::VramLimitError, Error>;

struct DriverState;  // the channel's sending side and the semaphore, shared by every copy

class EngineDriver {
  public:
    // Moves the engine onto a new thread "corvane-batch-driver" that batches up to `max_batch`
    // sessionless generations; `capacity` (at least 1) bounds both the command queue and the
    // admitted generations.
    static EngineDriver spawn_batch_driver(std::unique_ptr<engine::Engine> engine, std::uint64_t max_batch,
                                           std::size_t capacity,
                                           std::chrono::microseconds window = kDefaultAdmissionWindow);

    core::Async<Result<std::uint64_t>> create_session() const;
    core::Async<Result<void>> close_session(std::uint64_t session) const;
    core::Async<Result<std::uint64_t>> session_token_count(std::uint64_t session) const;
    core::Async<Result<kv::ResourceSnapshot>> resource_stats() const;
    core::Async<Result<std::vector<float>>> embed(const std::vector<engine::TokenId>& ids,
                                                  const engine::EmbeddingOptions& options) const;
    core::Async<VramLimitAnswer> set_vram_limit(std::uint64_t bytes) const;
    // The resource figures the driver thread last published, read without a command (none for a
    // pipeline model or a stopped handle): what the metrics page shows, however busy the driver is.
    std::optional<core::ResourceSnapshot> published_resources() const;
    // Free admission permits at this moment (generations that could still be admitted).
    std::size_t available_permits() const;

    // Generating commands take one admission permit without waiting (none free:
    // CapacityExhausted, nothing sent), then wait for room in the command queue. The request
    // is moved from.
    core::Async<std::expected<core::EventReceiver, SubmitError>> submit_generate(
        std::optional<std::uint64_t> session, engine::GenerationRequest& request) const;
    // A pipeline generation with its image tensors; both are moved from.
    core::Async<std::expected<core::EventReceiver, SubmitError>> submit_pipeline_generate(
        engine::GenerationRequest& request, std::vector<media::ImageInputEntry>& images,
        std::vector<media::ImageExpansionSummary>& summaries) const;
    core::Async<std::expected<core::EventReceiver, SubmitError>> submit_fim(const std::string& prefix,
                                                                            const std::string& suffix,
                                                                            const engine::FimTokens& tokens,
                                                                            engine::GenerateOptions& options) const;

    // A handle over null state has no driver thread: every operation answers as a stopped driver.
    explicit EngineDriver(std::shared_ptr<DriverState> state);

  private:
    std::shared_ptr<DriverState> state_;
};

}  // namespace corvane::server
