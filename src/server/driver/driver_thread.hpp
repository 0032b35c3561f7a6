#pragma once
// The driver thread of one single model: the loop over its command queue, the batch episodes
// and the per-request handling of every other command.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/entry/fim.hpp"
#include "engine/request.hpp"
#include "server/driver/admission.hpp"
#include "server/core/channel.hpp"
#include "server/core/metrics.hpp"
#include "server/driver/driver_backend.hpp"
#include "server/driver/driver_command.hpp"
#include "server/driver/engine_driver.hpp"

namespace corvane::server {

// What every copy of an `EngineDriver` shares.
struct DriverState {
    core::Sender<DriverCommand> commands;
    std::shared_ptr<AdmissionSemaphore> admission;
    // Null for a driver that has no resource figures (a pipeline's).
    std::shared_ptr<core::PublishedResources> resources;
};

// Publishes the backend's resource figures, on the driver thread, after each operation that may
// change them and before its answer goes out: a client never sees an answer that the figures
// have not caught up with. The cell is written only when the figures did change.
class ResourcePublisher {
  public:
    // Without a cell it publishes nothing.
    ResourcePublisher(DriverBackend& backend, std::shared_ptr<core::PublishedResources> cell,
                      std::optional<core::ResourceSnapshot> published = std::nullopt);
    void operator()();

  private:
    DriverBackend& backend_;
    std::shared_ptr<core::PublishedResources> cell_;
    std::optional<core::ResourceSnapshot> published_;
};

// Linux keeps at most 15 bytes of a thread name, so "corvane-batch-driver" is cut short.
inline constexpr const char* kBatchDriverThreadName = "corvane-batch-d";

// Starts a named, detached driver thread that owns `backend`; `capacity` (at least 1) bounds the
// command queue and the admission permits; `window` is how long an idle driver's first batched
// generation waits for others to share its first pass (zero: not at all). Throws
// std::runtime_error "failed to spawn corvane engine driver: …" when the thread cannot be started.
EngineDriver spawn_driver(std::unique_ptr<DriverBackend> backend, std::uint64_t max_batch, std::size_t capacity,
                          std::chrono::microseconds window = kDefaultAdmissionWindow);

// The text of a driver thread that could not be started: "failed to spawn corvane {kind} driver: {what}"
// (kind "engine" or "pipeline").
std::string driver_spawn_error(std::string_view kind, std::string_view what);

// Starts `body` on a detached thread named `thread_name` (named before the handle returns); throws
// std::runtime_error with `driver_spawn_error(kind, …)` when the thread cannot be started.
void start_driver_thread(const char* thread_name, std::string_view kind, std::move_only_function<void()> body);

// The thread body: probes batching once, then serves commands until every sender is gone and
// nothing is queued.
void run_engine_driver(DriverBackend& backend, core::Receiver<DriverCommand>& commands, std::uint64_t max_batch,
                       std::chrono::microseconds window, ResourcePublisher& publish);

// Serves one command outside a batch episode, start to finish; `publish` (when given) runs
// before the command's answer is sent.
void handle_driver_command(DriverBackend& backend, DriverCommand command, ResourcePublisher* publish = nullptr);

// A fill-in-the-middle generation: the marker prompt with stop entries for end-of-sequence and
// every marker; `sink` sees each token (and can stop the generation).
engine::EngineResult<engine::GenerationOutput> run_fim_generation(DriverBackend& backend, std::string_view prefix,
                                                                  std::string_view suffix,
                                                                  const engine::GenerateOptions& options,
                                                                  const engine::FimTokens& tokens,
                                                                  const engine::TokenSink* sink);

// Drops commands taken from the queue but never served; generating ones leave the
// requests-waiting gauge. Their replies and event streams end unanswered.
void drop_unserved(std::deque<DriverCommand>& commands);

// The end of every driver thread, once its loop has returned or thrown: from here every send fails,
// what is still queued ends unanswered, and the engine's freed memory goes back to the system.
void end_driver_thread(core::Receiver<DriverCommand>& commands, std::unique_ptr<void, void (*)(void*)> backend);
// `what` is null for an exception that is not a std::exception.
void log_driver_exception(std::string_view kind, const char* what);

// Runs a driver loop on its thread: an exception ends the loop (logged), never the process.
template <class Backend, class Loop>
void run_driver_thread(std::string_view kind, std::unique_ptr<Backend> backend, core::Receiver<DriverCommand>& commands,
                       Loop&& loop) {
    try {
        loop(*backend);
    } catch (const std::exception& e) {
        log_driver_exception(kind, e.what());
    } catch (...) {
        log_driver_exception(kind, nullptr);
    }
    end_driver_thread(commands, {backend.release(), [](void* b) { delete static_cast<Backend*>(b); }});
}

}  // namespace corvane::server
