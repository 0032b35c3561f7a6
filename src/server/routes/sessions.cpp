// POST /v1/sessions and DELETE /v1/sessions/{id}: persistent sessions created on the default
// model, each closed on the model that owns it.
#include "base/try.hpp"
#include "base/json_writer.hpp"
#include "server/http/responses.hpp"
#include "server/routes/generation_routes.hpp"
#include "server/routes/generation_support.hpp"

namespace corvane::server {
namespace {

api::ApiError no_model_loaded() { return api::ApiError::internal("no model loaded"); }

std::string session_created_json(std::string_view id) {
    std::string out = "{\"id\":";
    json::write_string(out, id);
    json::write_key(out, "object");
    json::write_string(out, "session");
    out.push_back('}');
    return out;
}

core::Async<RouteAnswer> create_session(const AppState& state) {
    ModelHandle model = state.registry->get_loaded("");
    if (!model) co_return RouteAnswer(std::unexpected(no_model_loaded()));
    if (model->is_pipeline)
        co_return RouteAnswer(
            std::unexpected(api::ApiError::bad_request("sessions are not supported by pipeline models")));
    auto id = http::generate_session_id();
    if (!id)
        co_return RouteAnswer(
            std::unexpected(api::ApiError::internal("session id generation failed: " + id.error().to_string())));
    auto created = co_await model->driver.create_session();
    if (!created)
        co_return RouteAnswer(
            std::unexpected(api::ApiError::internal("session create failed: " + created.error().message())));
    // At the session limit the registry evicts its least recently used entry; that session's engine
    // state is released on the model that owns it.
    auto evicted = state.sessions->insert(*id, http::SessionEntry{*created, session_owner(model)});
    if (!evicted)
        co_return RouteAnswer(
            std::unexpected(api::ApiError::internal("session registry failed: " + evicted.error().message())));
    CORVANE_CO_TRY(co_await close_evicted_session(*evicted));
    co_return RouteAnswer(http::json_response(session_created_json(*id)));
}

core::Async<RouteAnswer> delete_session(const AppState& state, const std::string& id) {
    if (!state.registry->get_loaded("")) co_return RouteAnswer(std::unexpected(no_model_loaded()));
    auto removed = state.sessions->remove(id);
    if (!removed)
        co_return RouteAnswer(
            std::unexpected(api::ApiError::internal("session registry failed: " + removed.error().message())));
    if (!*removed)
        co_return RouteAnswer(std::unexpected(api::ApiError{"session " + id + " not found", 404, std::nullopt}));
    // The engine session lives in the model that created it, not necessarily the default one;
    // a model that has been unloaded took its sessions with it.
    if (auto owner = owning_model(**removed)) {
        auto closed = co_await owner->driver.close_session((*removed)->engine_session_id);
        if (!closed)
            co_return RouteAnswer(
                std::unexpected(api::ApiError::internal("session close failed: " + closed.error().message())));
    }
    co_return RouteAnswer(http::Response::empty(204));
}

}  // namespace

core::Async<http::Response> create_session_handler(const AppState& state, http::Request&) {
    auto core = create_session(state);
    auto response = co_await render_answer(core);
    co_return response;
}

core::Async<http::Response> delete_session_handler(const AppState& state, http::Request& request) {
    std::string id(request.param("id"));
    auto core = delete_session(state, id);
    auto response = co_await render_answer(core);
    co_return response;
}

}  // namespace corvane::server
