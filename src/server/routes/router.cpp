#include "server/routes/router.hpp"

#include "server/http/app.hpp"
#include "server/routes/routes.hpp"

namespace corvane::server {

std::shared_ptr<const http::Router> build_app_router(const AppState& state) {
    auto router = std::make_shared<http::Router>();
    // The HTTP-only handlers take the narrow view of the state.
    auto http_route = [&state](http::Async<http::Response> (*handler)(http::AppState)) {
        return [view = state.http_state(), handler](http::Request&) { return handler(view); };
    };

    router->add("GET", "/health", http_route(http::health_handler));

    routes::add_status_routes(*router, state);
    // OpenAI routes (chat completions, completions, audio transcription) and session routes join here.
    routes::add_embeddings_route(*router, state);

    if (state.config.enable_debug_endpoints) routes::add_debug_routes(*router, state);
    if (state.config.enable_admin_endpoints) routes::add_admin_routes(*router, state);

    router->add("GET", "/metrics", http_route(http::metrics_handler));
    return router;
}

}  // namespace corvane::server
