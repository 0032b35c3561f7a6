/*
 * Wraps route handlers into `http::Handler` closures and registers the status, embeddings, debug
 * and admin routes. Each `bind` overload captures `state` by value when the route is built, so the
 * closure owns a copy for the router's lifetime. The overloads differ only in the handler's
 * signature: whether it takes the request, and whether it takes the state by value or by const
 * reference.
 */
#include "server/routes/routes.hpp"

#include "server/routes/admin.hpp"
#include "server/routes/debug.hpp"
#include "server/routes/embeddings.hpp"
#include "server/routes/status.hpp"

namespace corvane::routes {
using StateHandler = core::Async<http::Response> (*)(server::AppState);
using RequestHandler = core::Async<http::Response> (*)(server::AppState, http::Request&);
using RefRequestHandler = core::Async<http::Response> (*)(const server::AppState&, http::Request&);

// The request is ignored, and each call passes the closure's state by value, so the handler gets a
// fresh copy.
http::Handler bind(const server::AppState& state, StateHandler handler) {
    return [state, handler](http::Request&) { return handler(state); };
}

http::Handler bind(const server::AppState& state, RequestHandler handler) {
    return [state, handler](http::Request& request) { return handler(state, request); };
}

// The const-reference form reads the closure's copy in place, with no per-call copy.
http::Handler bind(const server::AppState& state, RefRequestHandler handler) {
    return [state, handler](http::Request& request) { return handler(state, request); };
}

void add_status_routes(http::Router& router, const server::AppState& state) {
    // The route keeps its copy of the state; each request reads it in place.
    router.add_direct("GET", "/v1/models", [state](http::Request&) { return list_models_handler(state); });
    router.add("GET", "/v1/status", bind(state, status_handler));
    router.add("GET", "/v1/resources", bind(state, resources_handler));
}

void add_embeddings_route(http::Router& router, const server::AppState& state) {
    router.add("POST", "/v1/embeddings", bind(state, embeddings_handler));
}

void add_debug_routes(http::Router& router, const server::AppState& state) {
    router.add("GET", "/v1/debug/config", bind(state, debug_config_handler));
    router.add("GET", "/v1/debug/sessions", bind(state, debug_sessions_handler));
    router.add("GET", "/v1/debug/kv", bind(state, debug_kv_handler));
    // The trace handlers take no state, so these closures capture nothing.
    router.add("GET", "/v1/debug/trace", [](http::Request&) { return debug_trace_handler(); });
    router.add("GET", "/v1/debug/trace/perfetto", [](http::Request&) { return debug_trace_perfetto_handler(); });
}

void add_admin_routes(http::Router& router, const server::AppState& state) {
    router.add("GET", "/v1/admin/models", bind(state, admin_models_handler));
    // The `{id}` segment reaches the handler through the request.
    router.add("POST", "/v1/admin/models/{id}/load", bind(state, admin_load_model_handler));
    router.add("DELETE", "/v1/admin/models/{id}", bind(state, admin_unload_model_handler));
    router.add("POST", "/v1/admin/resources/vram-limit", bind(state, admin_vram_limit_handler));
}

}  // namespace corvane::routes
