#include "server/http/app.hpp"

#include "server/http/metrics_text.hpp"
#include "server/http/responses.hpp"

namespace corvane::http {

std::string default_model_label(const AppState& state) {
    if (state.registry)
        if (auto id = state.registry->default_model_id()) return *id;
    return "corvane-model";
}

Response health_handler(const AppState& state) {
    std::string model;
    if (state.registry) model = state.registry->default_model_id().value_or("");
    return json_response(health_json("ok", model));
}

Response metrics_handler(const AppState& state) {
    std::optional<core::ResourceSnapshot> resources;
    if (state.registry) resources = state.registry->default_resources();
    auto page = metrics_page(resources ? &*resources : nullptr);
    auto response = Response::with_body(200, "text/plain; version=0.0.4; charset=utf-8", std::move(page.requests));
    response.shared_tail = std::move(page.rest);
    return response;
}

std::shared_ptr<const Router> build_router(AppState state) {
    auto router = std::make_shared<Router>();
    // The route keeps its copy of the state for the router's lifetime; each request reads it in place.
    auto route = [&state](Response (*handler)(const AppState&)) {
        return [state, handler](Request&) { return handler(state); };
    };
    // Always present, in table order; the OpenAI, session and status routes join here.
    router->add_direct("GET", "/health", route(health_handler));
    if (state.config.enable_debug_endpoints) {
        // Debug routes join here.
    }
    if (state.config.enable_admin_endpoints) {
        // Admin routes join here.
    }
    router->add_direct("GET", "/metrics", route(metrics_handler));
    return router;
}

}  // namespace corvane::http
