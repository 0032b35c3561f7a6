// POST /v1/completions: a plain prompt continued, or with `suffix` a fill-in-the-middle
// request framed by the model's marker tokens.

#include "base/try.hpp"
#include "server/api/answers.hpp"
#include "server/api/checks.hpp"
#include "server/api/options.hpp"
#include "server/api/requests.hpp"
#include "server/api/responses.hpp"
#include "server/api/tokenizer.hpp"
#include "server/http/responses.hpp"
#include "server/routes/generation_routes.hpp"
#include "server/routes/generation_support.hpp"

namespace corvane::server {
namespace {

using Submitted = std::expected<core::EventReceiver, api::ApiError>;

// FIM work carries its own prompt count; any other work is read as a BuiltGeneration.
std::uint64_t prompt_tokens_of(const api::CompletionWork& work) {
    if (const auto* fim = std::get_if<api::FimRequest>(&work)) return fim->prompt_tokens;
    return std::get<api::BuiltGeneration>(work).prompt_tokens;
}

// Sends FIM work to submit_fim and everything else to submit_generate, then maps a driver failure
// to an ApiError through submit_error. Both branches overwrite the initial DriverStopped error
// before it is read.
core::Async<Submitted> submit_completion(const AppState& state, const ModelHandle& model, api::CompletionWork& work,
                                         const std::optional<std::string>& session_id) {
    std::expected<core::EventReceiver, SubmitError> events = std::unexpected(SubmitError::DriverStopped);
    // Fill-in-the-middle goes to the engine's own road (prefix, suffix and the model's marker tokens),
    // never through a session: check_fim_request has refused a session header already.
    if (auto* fim = std::get_if<api::FimRequest>(&work)) {
        // A model without FIM marker tokens answers 400 here, before anything is submitted.
        if (!model->fim_tokens) co_return Submitted(std::unexpected(api::ApiError::bad_request(api::kFimUnsupported)));
        auto submit = model->driver.submit_fim(fim->prefix, fim->suffix, *model->fim_tokens, fim->options);
        events = co_await std::move(submit);
    } else {
        std::optional<std::uint64_t> engine_session;
        if (session_id) {
            // The session header is turned into an engine session only on this path; a failure to
            // resolve it returns early as the route's error.
            CORVANE_CO_TRY(engine_session, co_await resolve_session(state, model, *session_id));
        }
        auto submit = model->driver.submit_generate(engine_session, std::get<api::BuiltGeneration>(work).request);
        events = co_await std::move(submit);
    }
    if (!events) co_return Submitted(std::unexpected(submit_error(events.error())));
    co_return Submitted(std::move(*events));
}

core::Async<RouteAnswer> completions(const AppState& state, const std::vector<http::Header>& headers,
                                     const ClientSignal& client, api::CompletionRequest& request) {
    CORVANE_CO_TRY(ModelHandle model, co_await resolve_request_model(state, request.model));
    // Pipeline models are refused with 400 before the request body is validated.
    if (model->is_pipeline)
        co_return RouteAnswer(
            std::unexpected(api::ApiError::bad_request("/v1/completions is not supported by pipeline models")));
    CORVANE_CO_TRY(api::validate_completion_request(request, state.config.max_output_tokens));
    CORVANE_CO_TRY(std::optional<std::string> session_id, api::parse_session_header(headers));
    // check_fim_request sees whether the model has FIM tokens and whether a session header came,
    // so that submit_completion never meets a FIM request with a session.
    CORVANE_CO_TRY(api::check_fim_request(request, model->fim_tokens.has_value(), session_id.has_value()));

    auto identity = completion_identity();
    std::vector<std::string> stop;
    // The stop list is built only for streaming; the non-streamed answer is shaped by
    // completion_answer from the request itself.
    if (request.stream) stop = api::stop_list(request.stop);

    api::ModelTokenizerApi tokenizer(*model->tokenizer);
    // The lambda captures request, tokenizer and model by reference; this is sound because the
    // coroutine awaits the work at the next lines while they are all still alive.
    auto build = [&] { return api::build_completion_request(request, tokenizer, model->fim_tokens); };
    auto building = off_io(state, std::move(build));
    CORVANE_CO_TRY(api::CompletionWork work, co_await std::move(building));
    // The same count feeds the context check, the prompt-token metric and the usage block.
    const std::uint64_t prompt_tokens = prompt_tokens_of(work);
    CORVANE_CO_TRY(api::check_context_limit(prompt_tokens, request.max_tokens, model->model_max_context));

    CORVANE_CO_TRY(core::EventReceiver events, co_await submit_completion(state, model, work, session_id));
    // The event receiver is tied to the client signal before either answer path starts reading it.
    stop_when_client_gone(client, events);

    if (request.stream) {
        // On the streaming path prompt tokens are counted as soon as the stream is set up; the
        // collected path below counts them only when the result succeeded.
        count_prompt_tokens(prompt_tokens);
        auto stream = http::Response::event_stream();
        http::Response response = std::move(stream.first);
        std::optional<std::uint32_t> logprobs;
        // The legacy completions API carries the number of alternatives in `logprobs` itself (OpenAI
        // allows at most 5; validate_completion_request checks it).
        if (request.logprobs) logprobs = static_cast<std::uint32_t>(*request.logprobs);
        api::CompletionStreamInputs inputs{
            std::move(stream.second), std::move(events), {std::move(identity.id), identity.created, request.model},
            std::move(stop),          logprobs,          stream_support(model->tokenizer)};
        // The stream task is started with the sender half, and the response holding the receiving
        // half is returned at once as the event-stream answer.
        co_await spawn_completion_stream(inputs);
        co_return RouteAnswer(std::move(response));
    }

    auto result = co_await collect_generation_output(events);
    if (result) count_prompt_tokens(prompt_tokens);
    // completion_answer turns either a result or a failed collection into a choice or an error
    // answer.
    CORVANE_CO_TRY(auto answer, api::completion_answer(request, std::move(result), tokenizer));
    api::CompletionResponse body{std::move(identity.id),
                                 identity.created,
                                 request.model,
                                 {std::move(answer.choice)},
                                 api::usage_of(prompt_tokens, answer.completion_tokens)};
    co_return RouteAnswer(http::json_response(body.to_json()));
}

}  // namespace

core::Async<http::Response> completions_handler(const AppState& state, http::Request& request) {
    return json_route(state, request, api::records::read_completion_request, completions);
}

}  // namespace corvane::server
