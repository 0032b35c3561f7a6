// The handle's operations: reply commands wait for their one-shot answer; generating commands
// take a permit without waiting and hand back the generation's event receiver.
#include "server/driver/engine_driver.hpp"

#include <utility>

#include "engine/entry/engine.hpp"
#include "server/driver/driver_thread.hpp"
#include "server/core/metrics.hpp"

namespace corvane::server {
namespace {

using SubmitResult = std::expected<core::EventReceiver, SubmitError>;

Error driver_stopped() { return Error(std::string(kDriverStoppedMessage)); }

template <typename Answer>
Answer stopped_answer() {
    if constexpr (std::is_same_v<Answer, VramLimitAnswer>) {
        return Answer(std::in_place_index<2>, driver_stopped());
    } else {
        return std::unexpected(driver_stopped());
    }
}

// The handle's operations are plain functions that hand the shared state and the command's
// fields to these coroutines at once, so an operation started later never reaches back into
// the handle it was called on.

// Sends the command that `build` makes around a reply sender and waits for the answer. The
// state is let go once the command is queued, so a pending answer never keeps the queue open.
template <typename Answer, typename Build>
core::Async<Answer> ask(std::shared_ptr<DriverState> state, Build build) {
    if (!state) co_return stopped_answer<Answer>();
    core::OneShotReceiver<Answer> reply;
    DriverCommand command = build(reply.sender());
    const bool sent = co_await state->commands.send(command);
    state.reset();
    if (!sent) co_return stopped_answer<Answer>();
    auto answer = co_await reply.receive();
    if (!answer) co_return stopped_answer<Answer>();
    co_return std::move(*answer);
}

// Takes a permit without waiting, then sends the generating command that `build` makes around
// the event sender and the permit. The event channel holds every event of a generation of at most
// `max_new_tokens` pieces.
template <typename Build>
core::Async<SubmitResult> submit(std::shared_ptr<DriverState> state, std::uint64_t max_new_tokens, Build build) {
    if (!state) co_return std::unexpected(SubmitError::DriverStopped);
    auto permit = state->admission->try_acquire();
    if (!permit) co_return std::unexpected(SubmitError::CapacityExhausted);
    auto channel = core::event_channel(max_new_tokens);
    core::metrics().requests_waiting.fetch_add(1);
    DriverCommand command = build(std::move(channel.first), std::move(*permit));
    const bool sent = co_await state->commands.send(command);
    if (!sent) {
        { auto dropped = std::move(command); }  // returns the permit and closes the event channel
        core::decrement_saturating(core::metrics().requests_waiting);
        co_return std::unexpected(SubmitError::DriverStopped);
    }
    co_return SubmitResult(std::move(channel.second));
}

}  // namespace

EngineDriver::EngineDriver(std::shared_ptr<DriverState> state) : state_(std::move(state)) {}

std::size_t EngineDriver::available_permits() const { return state_ ? state_->admission->available() : 0; }

EngineDriver EngineDriver::spawn_batch_driver(std::unique_ptr<engine::Engine> engine, std::uint64_t max_batch,
                                              std::size_t capacity, std::chrono::microseconds window) {
    return spawn_driver(engine_backend(std::move(engine)), max_batch, capacity, window);
}

core::Async<Result<std::uint64_t>> EngineDriver::create_session() const {
    return ask<Result<std::uint64_t>>(
        state_, [](auto reply) { return DriverCommand{DriverCommand::CreateSession{std::move(reply)}}; });
}

core::Async<Result<void>> EngineDriver::close_session(std::uint64_t session) const {
    return ask<Result<void>>(state_, [session](auto reply) {
        return DriverCommand{DriverCommand::CloseSession{session, std::move(reply)}};
    });
}

core::Async<Result<std::uint64_t>> EngineDriver::session_token_count(std::uint64_t session) const {
    return ask<Result<std::uint64_t>>(state_, [session](auto reply) {
        return DriverCommand{DriverCommand::SessionTokenCount{session, std::move(reply)}};
    });
}

core::Async<Result<kv::ResourceSnapshot>> EngineDriver::resource_stats() const {
    return ask<Result<kv::ResourceSnapshot>>(
        state_, [](auto reply) { return DriverCommand{DriverCommand::ResourceStats{std::move(reply)}}; });
}

std::optional<core::ResourceSnapshot> EngineDriver::published_resources() const {
    if (!state_ || !state_->resources) return std::nullopt;
    return state_->resources->read();
}

core::Async<Result<std::vector<float>>> EngineDriver::embed(const std::vector<engine::TokenId>& ids,
                                                            const engine::EmbeddingOptions& options) const {
    return ask<Result<std::vector<float>>>(state_, [ids, options](auto reply) mutable {
        return DriverCommand{DriverCommand::Embeddings{std::move(ids), std::move(options), std::move(reply)}};
    });
}

core::Async<VramLimitAnswer> EngineDriver::set_vram_limit(std::uint64_t bytes) const {
    return ask<VramLimitAnswer>(state_, [bytes](auto reply) {
        return DriverCommand{DriverCommand::SetVramLimit{bytes, std::move(reply)}};
    });
}

core::Async<SubmitResult> EngineDriver::submit_generate(std::optional<std::uint64_t> session,
                                                        engine::GenerationRequest& request) const {
    const std::uint64_t max_new_tokens = request.options.max_new_tokens;
    auto boxed = std::make_unique<engine::GenerationRequest>(std::move(request));
    return submit(state_, max_new_tokens,
                  [session, boxed = std::move(boxed)](core::EventSender events, AdmissionPermit permit) mutable {
                      return DriverCommand{
                          DriverCommand::Generate{session, std::move(boxed), std::move(events), std::move(permit)}};
                  });
}

core::Async<SubmitResult> EngineDriver::submit_pipeline_generate(
    engine::GenerationRequest& request, std::vector<media::ImageInputEntry>& images,
    std::vector<media::ImageExpansionSummary>& summaries) const {
    const std::uint64_t max_new_tokens = request.options.max_new_tokens;
    auto boxed = std::make_unique<engine::GenerationRequest>(std::move(request));
    return submit(
        state_, max_new_tokens,
        [boxed = std::move(boxed), images = std::move(images), summaries = std::move(summaries)](
            core::EventSender events, AdmissionPermit permit) mutable {
            return DriverCommand{DriverCommand::PipelineGenerate{std::move(boxed), std::move(events), std::move(permit),
                                                                 std::move(images), std::move(summaries)}};
        });
}

core::Async<SubmitResult> EngineDriver::submit_fim(const std::string& prefix, const std::string& suffix,
                                                   const engine::FimTokens& tokens,
                                                   engine::GenerateOptions& options) const {
    const std::uint64_t max_new_tokens = options.max_new_tokens;
    auto boxed = std::make_unique<engine::GenerateOptions>(std::move(options));
    return submit(
        state_, max_new_tokens,
        [prefix, suffix, tokens, boxed = std::move(boxed)](core::EventSender events, AdmissionPermit permit) mutable {
            return DriverCommand{
                DriverCommand::Fim{prefix, suffix, tokens, std::move(boxed), std::move(events), std::move(permit)}};
        });
}

}  // namespace corvane::server
