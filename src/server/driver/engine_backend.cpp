// The driver backend over a loaded engine.
#include "base/try.hpp"
#include "engine/entry/engine.hpp"
#include "server/driver/core_events.hpp"
#include "server/driver/driver_backend.hpp"
#include "speculative/driver.hpp"

namespace corvane::server {
namespace {

// Owns the engine's continuous batcher and forwards each DriverBatch call to it. A batch episode
// destroys this object after its in-flight maps, so the batcher outlives every record that still
// names one of its rows.
class EngineBatch final : public DriverBatch {
  public:
    explicit EngineBatch(std::unique_ptr<engine::ContinuousBatcher> batcher) : batcher_(std::move(batcher)) {}

    engine::EngineResult<std::uint64_t> submit(engine::GenerationRequest request) override {
        return batcher_->submit(std::move(request));
    }
    // A failed step ends the whole episode: the driver sends the error to every request still in
    // flight.
    engine::EngineResult<void> step() override { return batcher_->step(); }
    std::vector<engine::BatchOutput> drain_outputs() override { return batcher_->drain_outputs(); }
    // The episode stops stepping once this is true, after a step or after abandoned rows are
    // stopped.
    bool is_idle() const override { return batcher_->is_idle(); }
    engine::EngineResult<std::optional<engine::CancelledRequest>> cancel(std::uint64_t request_id) override {
        return batcher_->cancel(request_id);
    }

  private:
    std::unique_ptr<engine::ContinuousBatcher> batcher_;
};

// Owns the loaded engine and passes every DriverBackend operation straight to it. spawn_driver
// moves the backend into the driver thread, so these calls run on that thread one command at a
// time.
class EngineBackend final : public DriverBackend {
  public:
    explicit EngineBackend(std::unique_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

    // Besides opening each episode's batcher, this serves as the driver's start-up probe. If it
    // fails there, every command takes the per-request path.
    engine::EngineResult<std::unique_ptr<DriverBatch>> create_batcher(std::uint64_t max_batch) override {
        return std::make_unique<EngineBatch>(CORVANE_TRY(engine_->create_continuous_batcher(max_batch)));
    }
    // The driver logs this name at start and treats "off" as no speculation. Batched rows never
    // speculate whatever it says.
    std::string_view default_speculation() const override { return speculative::method_name(engine_->speculation()); }
    engine::EngineResult<engine::GenerationOutput> generate(const engine::GenerationRequest& request) override {
        return engine_->generate(request);
    }
    engine::EngineResult<engine::GenerationOutput> generate_streaming(const engine::GenerationRequest& request,
                                                                      const engine::TokenSink* sink) override {
        return engine_->generate_streaming(request, sink);
    }
    engine::EngineResult<engine::GenerationOutput> generate_in_session(std::uint64_t session,
                                                                       const engine::GenerationRequest& request,
                                                                       const engine::TokenSink* sink) override {
        return engine_->generate_in_session(session, request, sink);
    }
    engine::EngineResult<std::uint64_t> create_session() override { return engine_->create_session(); }
    engine::EngineResult<void> close_session(std::uint64_t session) override { return engine_->close_session(session); }
    engine::EngineResult<std::uint64_t> session_token_count(std::uint64_t session) override {
        return engine_->session_token_count(session);
    }
    engine::EngineResult<std::vector<float>> embed(std::span<const engine::TokenId> ids,
                                                   const engine::EmbeddingOptions& options) override {
        return engine_->embed(ids, options);
    }
    kv::ResourceSnapshot resource_snapshot() override { return engine_->resource_snapshot(); }
    // Converts the engine's snapshot into the server's published figures. spawn_driver publishes
    // the first of these before the driver thread starts.
    core::ResourceSnapshot resource_gauges() override { return core_resources(engine_->resource_snapshot()); }
    std::expected<kv::ResourceSnapshot, engine::VramLimitError> set_vram_limit(std::uint64_t bytes) override {
        return engine_->set_vram_limit(bytes);
    }
    engine::GenerateOptions prepare_fim_options(const engine::FimTokens& tokens,
                                                engine::GenerateOptions options) override {
        // Needs the engine's tokenizer view to add the FIM stop entries to the caller's options.
        return engine::prepare_fim_options(engine_->tokenizer_view(), tokens, std::move(options));
    }

  private:
    std::unique_ptr<engine::Engine> engine_;
};

}  // namespace

// The factory spawn_batch_driver passes to spawn_driver, which takes ownership of the engine
// through this backend.
std::unique_ptr<DriverBackend> engine_backend(std::unique_ptr<engine::Engine> engine) {
    return std::make_unique<EngineBackend>(std::move(engine));
}

}  // namespace corvane::server
