/*
 * Implements the steps the generation and session routes share: turning failures into API errors
 * and HTTP responses, binding a session id to an engine session on the model that created it,
 * draining a generation's event channel down to its final result, and starting detached streaming
 * tasks. A registry entry keeps its model only through a reference it must lock, so an entry can
 * outlive its model's load and is then handled as if absent. Streaming tasks decode tokens and
 * build log-probabilities through TokenizerStreamSupport, which holds a shared pointer to the
 * tokenizer for as long as the task keeps it.
 */
#include "server/routes/generation_support.hpp"

#include <variant>

#include "base/try.hpp"
#include "server/api/logprobs.hpp"
#include "server/api/responses.hpp"
#include "server/api/tokenizer.hpp"
#include "server/core/clock.hpp"
#include "server/core/metrics.hpp"
#include "server/http/responses.hpp"
#include "text/template/chat_template.hpp"

namespace corvane::server {
namespace {

using SessionAnswer = std::expected<std::uint64_t, api::ApiError>;

api::ApiError registry_failure(const Error& error) {
    return api::ApiError::internal("session registry failed: " + error.message());
}

api::ApiError other_model_refusal(const std::string& id, const std::string& owner, const std::string& model) {
    return api::ApiError::bad_request("session " + id + " belongs to model '" + owner +
                                      "' and cannot be used with model '" + model + "'");
}

class TokenizerStreamSupport final : public api::StreamSupport {
  public:
    // tokenizer_ is declared before api_, so it is set first and api_ is built over the tokenizer
    // it now owns; reordering the fields would dereference tokenizer_ before it is set.
    explicit TokenizerStreamSupport(std::shared_ptr<const text::ModelTokenizer> tokenizer)
        : tokenizer_(std::move(tokenizer)), api_(*tokenizer_) {}

    Result<std::string> decode_token(std::uint32_t id) const override {
        // A single id is decoded as a one-element span over the parameter itself.
        return CORVANE_TRY(api_.decode(std::span<const std::uint32_t>(&id, 1)));
    }

    Result<api::ChatLogprobs> chat_logprobs(const core::GenerationOutput& output, std::uint32_t top) const override {
        // A tokenizer error propagates; an empty optional becomes a default ChatLogprobs, so a
        // success always carries a record.
        return CORVANE_TRY(api::chat_logprobs_from_output(output, api_, true, top)).value_or(api::ChatLogprobs{});
    }

    Result<api::CompletionLogprobs> completion_logprobs(const core::GenerationOutput& output,
                                                        std::uint32_t top) const override {
        return CORVANE_TRY(api::completion_logprobs_from_output(output, api_, top)).value_or(api::CompletionLogprobs{});
    }

  private:
    std::shared_ptr<const text::ModelTokenizer> tokenizer_;
    api::ModelTokenizerApi api_;
};

// The stream task's result is discarded so that the detached wrapper has nothing to return.
core::Async<void> run_chat_stream(api::ChatStreamInputs inputs) {
    auto task = api::stream_chat_completion(std::move(inputs));
    (void)co_await std::move(task);
}

core::Async<void> run_completion_stream(api::CompletionStreamInputs inputs) {
    auto task = api::stream_completion(std::move(inputs));
    (void)co_await std::move(task);
}

}  // namespace

api::ApiError prompt_failure(const std::string& message) {
    // Render-limit failures are recognised only by this prefix, so such messages must begin with
    // text::kRenderLimitFailure to be answered as 400.
    if (message.starts_with(text::kRenderLimitFailure)) return api::ApiError::bad_request(message);
    return api::ApiError::internal("prompt tokenization failed: " + message);
}

http::Response error_response(api::ApiError error) {
    return http::api_error_response(error.status, error.message, error.retry_after);
}

http::Response answer_response(RouteAnswer answer) {
    if (!answer) return error_response(std::move(answer.error()));
    return std::move(*answer);
}

core::Async<http::Response> render_answer(core::Async<RouteAnswer>& core) {
    auto answer = co_await std::move(core);
    co_return answer_response(std::move(answer));
}

http::SessionOwner session_owner(const ModelHandle& model) {
    // The model's shared pointer is stored as an owner of type void, so the registry needs no
    // knowledge of LoadedModel; owning_model casts it back.
    return {model->id, std::static_pointer_cast<const void>(model)};
}

std::shared_ptr<const LoadedModel> owning_model(const http::SessionEntry& entry) {
    // The result is null once the model's load has ended, because the lock then fails.
    return std::static_pointer_cast<const LoadedModel>(entry.owner.instance.lock());
}

core::Async<std::expected<std::uint64_t, api::ApiError>> resolve_session(const AppState& state,
                                                                         const ModelHandle& model,
                                                                         const std::string& id) {
    auto& sessions = *state.sessions;
    // touch fails on a registry error; otherwise it yields an entry only when id is registered.
    auto known = sessions.touch(id);
    if (!known) co_return SessionAnswer(std::unexpected(registry_failure(known.error())));
    // An entry whose model load has ended lost its engine session with it: start afresh.
    if (*known) {
        const auto& entry = **known;
        auto owner = owning_model(entry);
        // Only a live owner under another model id is refused; an entry whose owner is gone skips
        // this check and falls through to a new engine session.
        if (owner && entry.owner.model != model->id)
            co_return SessionAnswer(std::unexpected(other_model_refusal(id, entry.owner.model, model->id)));
        // The match is on the load instance, not the id: a model reloaded under the same id is a
        // new LoadedModel, so its old entry falls through and gets a fresh engine session.
        if (owner.get() == model.get()) co_return SessionAnswer(entry.engine_session_id);
    }

    auto created = co_await model->driver.create_session();
    if (!created)
        co_return SessionAnswer(
            std::unexpected(api::ApiError::internal("session create failed: " + created.error().message())));
    // The new entry replaces whatever was under id; the registry hands back what it evicted, which
    // is closed before answering, and a failed close fails the request even though the new session
    // is already registered.
    auto evicted = sessions.insert(id, http::SessionEntry{*created, session_owner(model)});
    if (!evicted) co_return SessionAnswer(std::unexpected(registry_failure(evicted.error())));
    CORVANE_CO_TRY(co_await close_evicted_session(*evicted));
    co_return SessionAnswer(*created);
}

core::Async<api::Checked> close_evicted_session(const std::optional<http::SessionEntry>& evicted) {
    if (!evicted) co_return api::Checked{};
    auto owner = owning_model(*evicted);
    if (!owner) co_return api::Checked{};
    auto closed = co_await owner->driver.close_session(evicted->engine_session_id);
    if (!closed)
        co_return api::Checked(
            std::unexpected(api::ApiError::internal("evicted session close failed: " + closed.error().message())));
    co_return api::Checked{};
}

core::Async<api::GenerationResult> collect_generation_output(core::EventReceiver& events) {
    // The receiver is moved into this frame, so it is destroyed when the coroutine ends, on every
    // return path.
    core::EventReceiver receiver = std::move(events);
    // Only the result counts here: token pieces must not fill the channel and stop the generation.
    receiver.skip(&core::is_token_piece);
    for (;;) {
        auto event = co_await receiver.receive();
        // An empty event means the channel closed with neither output nor error, which falls
        // through to the "ended before result" failure.
        if (!event) break;
        if (auto* done = std::get_if<core::GenerationOutput>(&*event))
            co_return api::GenerationResult(std::move(*done));
        if (auto* failed = std::get_if<core::GenerationError>(&*event))
            co_return api::GenerationResult(std::unexpected(std::move(failed->message)));
    }
    co_return api::GenerationResult(std::unexpected(std::string("generation stream ended before result")));
}

void stop_when_client_gone(const ClientSignal& client, core::EventReceiver& events) {
    // Without a client signal, outside a connection, nothing is registered and the generation runs
    // to its end.
    if (client) client->on_gone(events.closer());
}

api::ApiError submit_error(SubmitError error) {
    // Any SubmitError other than CapacityExhausted maps to the driver-stopped 500.
    if (error == SubmitError::CapacityExhausted) return api::ApiError::capacity_exhausted();
    return api::ApiError::internal(std::string(api::kDriverStopped));
}

core::Async<std::expected<std::uint64_t, api::ApiError>> session_token_count(const ModelHandle& model,
                                                                             std::uint64_t engine_session) {
    auto count = co_await model->driver.session_token_count(engine_session);
    if (!count)
        co_return SessionAnswer(
            std::unexpected(api::ApiError::internal("session token count failed: " + count.error().message())));
    co_return SessionAnswer(*count);
}

std::shared_ptr<const api::StreamSupport> stream_support(std::shared_ptr<const text::ModelTokenizer> tokenizer) {
    return std::make_shared<TokenizerStreamSupport>(std::move(tokenizer));
}

void count_prompt_tokens(std::uint64_t tokens) { core::metrics().prompt_tokens_total.fetch_add(tokens); }

core::Async<void> spawn_chat_stream(api::ChatStreamInputs& inputs) {
    // The inputs are moved into the task before it is spawned, so the caller's inputs are left
    // moved-from and the task owns them.
    core::Async<void> task = run_chat_stream(std::move(inputs));
    co_await core::spawn_detached(task);
}

core::Async<void> spawn_completion_stream(api::CompletionStreamInputs& inputs) {
    core::Async<void> task = run_completion_stream(std::move(inputs));
    co_await core::spawn_detached(task);
}

ResponseIdentity chat_identity() {
    // id and created come from separate clock readings, so they can differ by one second when a
    // second boundary falls between the two calls.
    auto id = api::chat_completion_id(core::unix_seconds());
    return {std::move(id), core::unix_seconds()};
}

ResponseIdentity completion_identity() {
    auto id = api::completion_id(core::unix_seconds());
    return {std::move(id), core::unix_seconds()};
}

}  // namespace corvane::server
