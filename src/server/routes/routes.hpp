#pragma once
// Registration of the model and status, embeddings, debug and admin routes on a route table;
// each handler call gets its own copy of the state.
#include "server/hosting/app_state.hpp"
#include "server/http/router.hpp"

namespace corvane::routes {

// A route handler over its own copy of the state.
http::Handler bind(const server::AppState& state, core::Async<http::Response> (*handler)(server::AppState));
http::Handler bind(const server::AppState& state,
                   core::Async<http::Response> (*handler)(server::AppState, http::Request&));
http::Handler bind(const server::AppState& state,
                   core::Async<http::Response> (*handler)(const server::AppState&, http::Request&));

// GET /v1/models, GET /v1/status, GET /v1/resources.
void add_status_routes(http::Router& router, const server::AppState& state);
// POST /v1/embeddings.
void add_embeddings_route(http::Router& router, const server::AppState& state);
// The five /v1/debug routes.
void add_debug_routes(http::Router& router, const server::AppState& state);
// The four /v1/admin routes.
void add_admin_routes(http::Router& router, const server::AppState& state);

}  // namespace corvane::routes
