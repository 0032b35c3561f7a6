#include "server/http/app.hpp"

#include "server/http/metrics_text.hpp"
#include "server/http/responses.hpp"

namespace corvane::http {

std::string default_model_label(const AppState& state) {
    if (state.registry)
        if (auto id = state.registry->default_model_id()) return *id;
    return "corvane-model";
}

core::Async<Response> health_handler(AppState state) {
    std::string model;
    if (state.registry) model = state.registry->default_model_id().value_or("");
    co_return json_response(health_json("ok", model));
}

core::Async<Response> metrics_handler(AppState state) {
    std::string body = render_metrics();
    if (state.registry) {
        auto snapshot = co_await state.registry->default_resource_stats();
        if (snapshot) body += render_resource_gauges(*snapshot);
    }
    co_return Response::with_body(200, "text/plain; version=0.0.4; charset=utf-8", std::move(body));
}

std::shared_ptr<const Router> build_router(AppState state) {
    auto router = std::make_shared<Router>();
    // Each handler gets its own copy of the state.
    auto route = [&state](core::Async<Response> (*handler)(AppState)) {
        return [state, handler](Request&) { return handler(state); };
    };
    // Always present, in table order; the OpenAI, session and status routes join here.
    router->add("GET", "/health", route(health_handler));
    if (state.config.enable_debug_endpoints) {
        // Debug routes join here.
    }
    if (state.config.enable_admin_endpoints) {
        // Admin routes join here.
    }
    router->add("GET", "/metrics", route(metrics_handler));
    return router;
}

}  // namespace corvane::http
