#pragma once
// Steps the generation and session routes share: body extraction, persistent sessions bound
// to their model, driver submission errors, collecting a generation's result, and what the
// streaming tasks need of a model's tokenizer.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "server/api/answers.hpp"
#include "server/api/error.hpp"
#include "server/driver/engine_driver.hpp"
#include "server/hosting/app_state.hpp"
#include "server/hosting/loaded_model.hpp"
#include "server/http/body.hpp"
#include "server/core/generation.hpp"
#include "server/http/sessions.hpp"
#include "server/api/stream.hpp"

namespace corvane::server {

using ModelHandle = std::shared_ptr<LoadedModel>;

// Bodies at least this large are parsed on the blocking pool rather than a connection thread.
inline constexpr std::size_t kLargeJsonBody = 256 * 1024;

// Runs `fn` (request preparation: parsing, rendering, tokenisation) on the runtime's blocking
// pool, so that a heavy request does not hold a connection thread; on the calling thread without
// a runtime.
template <typename F>
core::Async<std::invoke_result_t<F>> off_io(const AppState& state, F fn) {
    if (!state.runtime) co_return fn();
    auto task = state.runtime->blocking(std::move(fn));
    auto result = co_await std::move(task);
    co_return result;
}

// The content-type check, the body under the route's limit and the record reader (off the
// connection threads for a large body); a refusal is the framework's plain-text answer.
template <typename F>
auto read_json_request(const AppState& state, http::Request& request, F read) -> core::Async<
    std::expected<typename decltype(read(std::declval<jsonread::Reader&>()))::value_type, http::Response>> {
    using Record = typename decltype(read(std::declval<jsonread::Reader&>()))::value_type;
    auto bytes = co_await http::read_json_bytes(request);
    std::expected<Record, http::Response> out = std::unexpected(http::Response{});
    if (!bytes) {
        out = std::unexpected(bytes.error().to_response());
        co_return out;
    }
    auto parse = [&bytes, &read] { return http::parse_json_record(*bytes, read); };
    std::optional<decltype(parse())> record;
    if (bytes->size() >= kLargeJsonBody) {
        auto parsing = off_io(state, std::move(parse));
        record.emplace(co_await std::move(parsing));
    } else {
        record.emplace(parse());
    }
    if (!*record)
        out = std::unexpected(record->error().to_response());
    else
        out = std::move(**record);
    co_return out;
}

using RouteAnswer = std::expected<http::Response, api::ApiError>;

// An API error as its HTTP answer: the JSON body, the status, and retry-after when a delay is set.
http::Response error_response(api::ApiError error);
// The response of a route's answer, an error rendered as its JSON body.
http::Response answer_response(RouteAnswer answer);
// The same for a route's core that runs as a coroutine.
core::Async<http::Response> render_answer(core::Async<RouteAnswer>& core);

// A JSON-bodied route: the body read into its record (a refusal answered as the framework's
// plain text), then the core over a copy of the request headers.
template <typename Record>
using JsonRouteCore = core::Async<RouteAnswer> (*)(const AppState&, const std::vector<http::Header>&, Record&);

template <typename F, typename Record>
core::Async<http::Response> json_route(const AppState& state, http::Request& request, F read,
                                       JsonRouteCore<Record> core) {
    auto body = co_await read_json_request(state, request, read);
    if (!body) co_return std::move(body.error());
    auto headers = request.headers;
    auto answer = core(state, headers, *body);
    auto response = co_await render_answer(answer);
    co_return response;
}

// The client signal of a request (null outside a connection).
using ClientSignal = std::shared_ptr<core::ClientGone>;

// A JSON-bodied generation route: as JsonRouteCore, with the signal that its client has gone.
template <typename Record>
using JsonGenerationCore = core::Async<RouteAnswer> (*)(const AppState&, const std::vector<http::Header>&,
                                                        const ClientSignal&, Record&);

template <typename F, typename Record>
core::Async<http::Response> json_route(const AppState& state, http::Request& request, F read,
                                       JsonGenerationCore<Record> core) {
    auto body = co_await read_json_request(state, request, read);
    if (!body) co_return std::move(body.error());
    auto headers = request.headers;
    auto client = request.client;
    auto answer = core(state, headers, client, *body);
    auto response = co_await render_answer(answer);
    co_return response;
}

// Once the client has gone (at once if it has already), the generation's event channel closes:
// the driver stops the generation at its next step, or never starts it.
void stop_when_client_gone(const ClientSignal& client, core::EventReceiver& events);

// The answer to a failed prompt build: a chat template over its rendering limits is the
// client's doing (400 with the render failure); anything else 500 "prompt tokenization failed: {}".
api::ApiError prompt_failure(const std::string& message);

// The owner record of a session created on `model`.
http::SessionOwner session_owner(const ModelHandle& model);
// The loaded model an entry was created on, while that load is alive.
std::shared_ptr<const LoadedModel> owning_model(const http::SessionEntry& entry);

// The engine session of `id` on `model`: the registered one, or a new engine session
// registered under `id` (closing whatever the registry evicted for it). A session registered
// by another model is refused.
core::Async<std::expected<std::uint64_t, api::ApiError>> resolve_session(const AppState& state,
                                                                         const ModelHandle& model,
                                                                         const std::string& id);

// Closes an evicted entry's engine session on the model that owns it; nothing when there is
// none or its model has been unloaded (the engine session went with it).
core::Async<api::Checked> close_evicted_session(const std::optional<http::SessionEntry>& evicted);

// The final output of a generation, or its failure text; token pieces are dropped. The
// receiver is closed before this returns.
core::Async<api::GenerationResult> collect_generation_output(core::EventReceiver& events);

// 429 with retry-after 1, or 500 "engine driver stopped".
api::ApiError submit_error(SubmitError error);

// The session's token count after a generation; 500 "session token count failed: {}".
core::Async<std::expected<std::uint64_t, api::ApiError>> session_token_count(const ModelHandle& model,
                                                                             std::uint64_t engine_session);

// Decoding and log-probabilities for a streaming task, over the model's tokenizer.
std::shared_ptr<const api::StreamSupport> stream_support(std::shared_ptr<const text::ModelTokenizer> tokenizer);

// Adds a submitted request's prompt tokens to corvane_prompt_tokens_total.
void count_prompt_tokens(std::uint64_t tokens);

// Starts a streaming task detached; the tasks own their inputs.
core::Async<void> spawn_chat_stream(api::ChatStreamInputs& inputs);
core::Async<void> spawn_completion_stream(api::CompletionStreamInputs& inputs);

// Names of the response records: the id from one clock reading, `created` from a second.
struct ResponseIdentity {
    std::string id;
    std::uint64_t created = 0;
};
ResponseIdentity chat_identity();
ResponseIdentity completion_identity();

}  // namespace corvane::server
