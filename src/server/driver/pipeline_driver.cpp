// The pipeline driver thread: blocking receive, one pipeline generation at a time.
#include "server/driver/pipeline_driver.hpp"

#include <malloc.h>
#include <pthread.h>

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "pipeline/pipeline_engine.hpp"
#include "server/driver/batch_delivery.hpp"
#include "server/driver/driver_thread.hpp"
#include "server/http/metrics.hpp"

namespace corvane::server {
namespace {

auto log() { return logging::logger("corvane_server::driver"); }

class EngineBackend final : public PipelineBackend {
public:
    explicit EngineBackend(std::unique_ptr<pipeline::PipelineEngine> engine) : engine_(std::move(engine)) {}
    Result<engine::GenerationOutput> generate(pipeline::PipelineRunState state, const engine::TokenSink* sink) override {
        return engine_->generate(std::move(state), sink);
    }

private:
    std::unique_ptr<pipeline::PipelineEngine> engine_;
};

Error refusal(std::string_view message) { return Error(std::string(message)); }

struct PipelineCommandHandler {
    PipelineBackend& backend;

    void operator()(DriverCommand::CreateSession& c) { c.reply.send(std::unexpected(refusal(kPipelineSessionsRefused))); }
    void operator()(DriverCommand::CloseSession& c) { c.reply.send(std::unexpected(refusal(kPipelineSessionsRefused))); }
    void operator()(DriverCommand::SessionTokenCount& c) {
        c.reply.send(std::unexpected(refusal(kPipelineSessionsRefused)));
    }
    void operator()(DriverCommand::Embeddings& c) { c.reply.send(std::unexpected(refusal(kPipelineEmbeddingsRefused))); }
    void operator()(DriverCommand::ResourceStats& c) { c.reply.send(std::unexpected(refusal(kPipelineGovernorRefused))); }
    void operator()(DriverCommand::SetVramLimit& c) {
        c.reply.send(VramLimitAnswer(std::in_place_index<2>, refusal(kPipelineGovernorRefused)));
    }
    void operator()(DriverCommand::Generate& c) { refuse(c.events); }
    void operator()(DriverCommand::Fim& c) { refuse(c.events); }

    void operator()(DriverCommand::PipelineGenerate& c) {
        auto request = std::move(*c.request);
        c.request.reset();
        http::decrement_saturating(http::metrics().requests_waiting);
        InFlightRequest record(std::move(c.events), std::move(c.permit));
        const engine::TokenSink sink = [&record](const engine::TokenPiece& piece) {
            return forward_piece_to_stream(record.timer, record.events(), piece);
        };
        offer_result(record, backend.generate(pipeline::PipelineRunState::create(std::move(request)), &sink));
    }

    static void refuse(http::EventSender& events) {
        http::decrement_saturating(http::metrics().requests_waiting);
        (void)events.try_send(http::DriverEvent{http::GenerationError{std::string(kPipelineGenerateRefused)}});
    }
};

void pipeline_thread_main(std::unique_ptr<PipelineBackend> backend, CommandReceiver<DriverCommand> commands) {
    try {
        run_pipeline_driver(*backend, commands);
    } catch (const std::exception& e) {
        log()->error("pipeline driver ended by an exception: {}", e.what());
    } catch (...) {
        log()->error("pipeline driver ended by an unknown exception");
    }
    auto left = commands.close();
    drop_unserved(left);
    backend.reset();
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

std::unique_ptr<PipelineBackend> pipeline_backend(std::unique_ptr<pipeline::PipelineEngine> engine) {
    return std::make_unique<EngineBackend>(std::move(engine));
}

void run_pipeline_driver(PipelineBackend& backend, CommandReceiver<DriverCommand>& commands) {
    while (auto command = commands.receive_blocking()) std::visit(PipelineCommandHandler{backend}, command->value);
}

EngineDriver spawn_pipeline_driver(std::unique_ptr<PipelineBackend> backend, std::size_t capacity) {
    auto [sender, receiver] = command_queue<DriverCommand>(capacity);
    auto admission = AdmissionSemaphore::create(capacity);
    try {
        std::thread thread(pipeline_thread_main, std::move(backend), std::move(receiver));
        pthread_setname_np(thread.native_handle(), kPipelineDriverThreadName);
        thread.detach();
    } catch (const std::system_error& e) {
        throw std::runtime_error(fmt::format("failed to spawn corvane engine driver: {}", e.what()));
    }
    return EngineDriver(std::make_shared<DriverState>(DriverState{std::move(sender), std::move(admission)}));
}

}  // namespace corvane::server
