#include "server/routes/router.hpp"

#include "server/http/app.hpp"
#include "server/routes/generation_routes.hpp"
#include "server/routes/routes.hpp"
#include "server/routes/transcriptions.hpp"

namespace corvane::server {

std::shared_ptr<const http::Router> build_app_router(const AppState& state, http::AccessPolicy access) {
    auto router = std::make_shared<http::Router>();
    router->set_access(std::move(access));
    // The HTTP-only handlers take the narrow view of the state, kept by the route and read in place.
    auto http_route = [&state](http::Response (*handler)(const http::AppState&)) {
        return [view = state.http_state(), handler](http::Request&) { return handler(view); };
    };
    auto route = [&state](auto handler) { return routes::bind(state, handler); };

    router->add_direct("GET", "/health", http_route(http::health_handler));
    routes::add_status_routes(*router, state);
    router->add("POST", "/v1/sessions", route(create_session_handler));
    router->add("DELETE", "/v1/sessions/{id}", route(delete_session_handler));
    router->add("POST", "/v1/completions", route(completions_handler));
    routes::add_embeddings_route(*router, state);
    // Audio files are far larger than JSON requests: this route alone gets the larger body limit.
    router->add("POST", "/v1/audio/transcriptions", route(routes::transcriptions_handler),
                {http::kTranscriptionBodyLimit});
    router->add("POST", "/v1/chat/completions", route(chat_completions_handler));

    if (state.config.enable_debug_endpoints) routes::add_debug_routes(*router, state);
    if (state.config.enable_admin_endpoints) routes::add_admin_routes(*router, state);

    router->add_direct("GET", "/metrics", http_route(http::metrics_handler));
    return router;
}

}  // namespace corvane::server
