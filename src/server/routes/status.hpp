#pragma once
// The read-only model and status routes: GET /v1/models, GET /v1/status, GET /v1/resources.
// (GET /health and GET /metrics are the HTTP layer's.)
#include "server/hosting/app_state.hpp"
#include "server/core/async.hpp"
#include "server/http/message.hpp"

namespace corvane::routes {

// Answers at once (a direct route).
http::Response list_models_handler(const server::AppState& state);
core::Async<http::Response> status_handler(server::AppState state);
core::Async<http::Response> resources_handler(server::AppState state);

}  // namespace corvane::routes
