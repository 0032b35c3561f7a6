// Per-request handling: each command maps onto one engine operation, answered on its reply or
// event channel.
#include <utility>

#include "server/driver/batch_delivery.hpp"
#include "server/driver/core_events.hpp"
#include "server/driver/driver_thread.hpp"
#include "server/core/metrics.hpp"

namespace corvane::server {
namespace {

constexpr std::string_view kInvalidPipelineRoute = "invalid pipeline generation route for single model";

// Visitor over the command variant: each overload runs one backend operation and answers on that
// command's reply or event channel.
struct CommandHandler {
    DriverBackend& backend;
    // May be null, and then no resource figures are published.
    ResourcePublisher* publish;

    // The figures are published before the answer that follows the operation goes out.
    template <typename Sender, typename Answer>
    void answer(Sender& reply, Answer&& value) {
        if (publish) (*publish)();
        reply.send(std::forward<Answer>(value));
    }

    void operator()(DriverCommand::CreateSession& c) { answer(c.reply, backend.create_session()); }
    void operator()(DriverCommand::CloseSession& c) { answer(c.reply, backend.close_session(c.session)); }
    // These answer directly, with no publishing of resource figures.
    void operator()(DriverCommand::SessionTokenCount& c) { c.reply.send(backend.session_token_count(c.session)); }
    void operator()(DriverCommand::Embeddings& c) { c.reply.send(backend.embed(c.input, c.options)); }
    void operator()(DriverCommand::ResourceStats& c) { c.reply.send(backend.resource_snapshot()); }

    void operator()(DriverCommand::SetVramLimit& c) {
        auto changed = backend.set_vram_limit(c.limit);
        // A refused limit goes back in alternative 1 with nothing published; an accepted one
        // publishes first, then sends the fresh snapshot in alternative 0.
        if (!changed) {
            c.reply.send(VramLimitAnswer(std::in_place_index<1>, std::move(changed.error())));
        } else {
            answer(c.reply, VramLimitAnswer(std::in_place_index<0>, backend.resource_snapshot()));
        }
    }

    void operator()(DriverCommand::PipelineGenerate& c) {
        // This route is always refused here. It still leaves the waiting gauge, like every
        // generating command that is taken.
        core::decrement_saturating(core::metrics().requests_waiting);
        (void)c.events.try_send(core::DriverEvent{core::GenerationError{std::string(kInvalidPipelineRoute)}});
    }

    void operator()(DriverCommand::Generate& c) {
        // The request is moved out and the optional emptied, so the command no longer carries one.
        const auto request = std::move(*c.request);
        c.request.reset();
        core::decrement_saturating(core::metrics().requests_waiting);
        // The record owns the sender and the permit until this call returns; its destruction after
        // offer_result ends the stream and frees the permit.
        InFlightRequest record(std::move(c.events), std::move(c.permit));
        // The sink captures the record by reference, so it must not outlive this call.
        const engine::TokenSink sink = [&record](const engine::TokenPiece& piece) { return record.take_piece(piece); };
        auto result = c.session ? backend.generate_in_session(*c.session, request, &sink)
                                : backend.generate_streaming(request, &sink);
        // Publishing comes before the result is offered, so a client that sees its result also
        // sees updated figures.
        if (publish) (*publish)();
        offer_result(record, std::move(result));
    }

    void operator()(DriverCommand::Fim& c) {
        core::decrement_saturating(core::metrics().requests_waiting);
        InFlightRequest record(std::move(c.events), std::move(c.permit));
        // Only the result is sent; the pieces are counted, and stop the generation once its client has gone.
        const engine::TokenSink sink = [&record](const engine::TokenPiece& piece) {
            return record.take_piece(piece, false);
        };
        // The pieces only count toward `generated` and detect a departed client, since forward is
        // false.
        auto result = run_fim_generation(backend, c.prefix, c.suffix, *c.options, c.fim_tokens, &sink);
        if (publish) (*publish)();
        offer_result(record, std::move(result));
    }
};

}  // namespace

void offer_result(InFlightRequest& record, engine::EngineResult<engine::GenerationOutput> result) {
    // A failure with the client gone counts as abandoned mid-generation with the tokens so far; a
    // client leaving after 7 tokens records (true, 7).
    if (!result && record.abandoned()) core::metrics_record_abandoned(true, record.generated);
    if (result) {
        core::metrics_record_completion(record.timer, result->token_ids.size(), result->cached_tokens);
        (void)record.offer(core::DriverEvent{core_output(std::move(*result))});
    } else {
        (void)record.offer(core::DriverEvent{core::GenerationError{result.error().message()}});
    }
}

void handle_driver_command(DriverBackend& backend, DriverCommand command, ResourcePublisher* publish) {
    std::visit(CommandHandler{backend, publish}, command.value);
}

ResourcePublisher::ResourcePublisher(DriverBackend& backend, std::shared_ptr<core::PublishedResources> cell,
                                     std::optional<core::ResourceSnapshot> published)
    : backend_(backend), cell_(std::move(cell)), published_(std::move(published)) {}

void ResourcePublisher::operator()() {
    // Without a cell there is nowhere to publish.
    if (!cell_) return;
    auto now = backend_.resource_gauges();
    // Publishes only on change; repeated calls with unchanged gauges cost one read and a
    // comparison.
    if (published_ == now) return;
    cell_->publish(now);
    published_ = now;
}

engine::EngineResult<engine::GenerationOutput> run_fim_generation(DriverBackend& backend, std::string_view prefix,
                                                                  std::string_view suffix,
                                                                  const engine::GenerateOptions& options,
                                                                  const engine::FimTokens& tokens,
                                                                  const engine::TokenSink* sink) {
    // The prompt is the FIM-formatted text around prefix and suffix, and the backend adds the FIM
    // stops to the options.
    engine::GenerationRequest request{engine::PromptInput::text(engine::format_fim_prompt(tokens, prefix, suffix)),
                                      backend.prepare_fim_options(tokens, options)};
    return backend.generate_streaming(request, sink);
}

void drop_unserved(std::deque<DriverCommand>& commands) {
    for (const auto& command : commands) {
        // Only generating commands were counted as waiting; the others leave the gauge as it is.
        if (command.is_generating()) core::decrement_saturating(core::metrics().requests_waiting);
    }
    commands.clear();
}

}  // namespace corvane::server
