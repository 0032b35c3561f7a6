/*
 * Provides the ContinuousBatcher entry points without any batching behind them. create, submit,
 * step and Engine::create_continuous_batcher all fail with the same message, drain_outputs returns
 * an empty list, and is_idle always reports true. Impl carries no state.
 */
#include "engine/continuous_batcher.hpp"

#include "engine/engine.hpp"

namespace corvane::engine {

// Placeholder until batching lands: no decoder batches, so drivers take the per-request path.
struct ContinuousBatcher::Impl {};

ContinuousBatcher::ContinuousBatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as std::unique_ptr<Impl> needs in order to destroy
// it.
ContinuousBatcher::~ContinuousBatcher() = default;

EngineResult<std::unique_ptr<ContinuousBatcher>> ContinuousBatcher::create(std::unique_ptr<decode::BatchRunner>,
                                                                           const TokenizerView&,
                                                                           std::optional<std::uint64_t>,
                                                                           std::uint64_t) {
    return fail("continuous batching is not available");
}
EngineResult<std::uint64_t> ContinuousBatcher::submit(GenerationRequest) { return fail("continuous batching is not available"); }
EngineResult<void> ContinuousBatcher::step() { return fail("continuous batching is not available"); }
std::vector<BatchOutput> ContinuousBatcher::drain_outputs() { return {}; }
// Since no request can ever be submitted, the batcher is always idle.
bool ContinuousBatcher::is_idle() const { return true; }

EngineResult<std::unique_ptr<ContinuousBatcher>> Engine::create_continuous_batcher(std::uint64_t) const {
    return fail("continuous batching is not available");
}

}  // namespace corvane::engine
