#include "server/routes/router.hpp"

#include "server/http/app.hpp"

namespace corvane::server {

std::shared_ptr<const http::Router> build_app_router(const AppState& state) {
    auto router = std::make_shared<http::Router>();
    // The HTTP-only handlers take the narrow view of the state.
    auto http_route = [&state](http::Async<http::Response> (*handler)(http::AppState)) {
        return [view = state.http_state(), handler](http::Request&) { return handler(view); };
    };

    router->add("GET", "/health", http_route(http::health_handler));

    // OpenAI routes (chat completions, completions, models, embeddings, audio transcription),
    // session and status routes join here.

    if (state.config.enable_debug_endpoints) {
        // Debug routes join here.
    }
    if (state.config.enable_admin_endpoints) {
        // Admin routes join here.
    }

    router->add("GET", "/metrics", http_route(http::metrics_handler));
    return router;
}

}  // namespace corvane::server
