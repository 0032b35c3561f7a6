// Driver handles without a driver thread behind them: every command answers "engine driver
// stopped". Linked only while the driver component is absent from the build.
#include "engine/engine.hpp"
#include "server/driver/engine_driver.hpp"

namespace corvane::server {
namespace {
// The one error that every non-submitting query returns.
std::unexpected<Error> stopped() { return std::unexpected(Error(std::string(kDriverStoppedMessage))); }
}  // namespace

EngineDriver::EngineDriver(std::shared_ptr<DriverState> state) : state_(std::move(state)) {}

// The engine is destroyed at once, and max_batch and capacity go unused. The returned handle has
// no driver thread behind it.
EngineDriver EngineDriver::spawn_batch_driver(std::unique_ptr<engine::Engine> engine, std::uint64_t, std::size_t) {
    engine.reset();
    return EngineDriver(nullptr);
}

// Every query answers "engine driver stopped" without waiting on any queue.
http::Async<Result<std::uint64_t>> EngineDriver::create_session() const { co_return stopped(); }
http::Async<Result<void>> EngineDriver::close_session(std::uint64_t) const { co_return stopped(); }
http::Async<Result<std::uint64_t>> EngineDriver::session_token_count(std::uint64_t) const { co_return stopped(); }
http::Async<Result<kv::ResourceSnapshot>> EngineDriver::resource_stats() const { co_return stopped(); }
http::Async<Result<std::vector<float>>> EngineDriver::embed(const std::vector<engine::TokenId>&,
                                                            const engine::EmbeddingOptions&) const {
    co_return stopped();
}
http::Async<VramLimitAnswer> EngineDriver::set_vram_limit(std::uint64_t) const {
    // The stopped error is placed in the Error alternative of VramLimitAnswer.
    co_return VramLimitAnswer(Error(std::string(kDriverStoppedMessage)));
}
http::Async<std::expected<http::EventReceiver, SubmitError>> EngineDriver::submit_generate(
    std::optional<std::uint64_t>, engine::GenerationRequest&) const {
    // Submissions always report DriverStopped, never CapacityExhausted, and leave the request
    // untouched.
    co_return std::unexpected(SubmitError::DriverStopped);
}
http::Async<std::expected<http::EventReceiver, SubmitError>> EngineDriver::submit_fim(const std::string&,
                                                                                      const std::string&,
                                                                                      const engine::FimTokens&,
                                                                                      engine::GenerateOptions&) const {
    co_return std::unexpected(SubmitError::DriverStopped);
}

}  // namespace corvane::server
