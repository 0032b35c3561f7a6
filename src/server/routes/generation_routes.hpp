#pragma once
// The generation routes (chat completions, completions with fill-in-the-middle) and the
// session routes. Each handler reads what it needs of the request before its first
// suspension; the state is the route table's copy, which outlives every request.
#include "server/hosting/app_state.hpp"
#include "server/core/async.hpp"
#include "server/http/message.hpp"

namespace corvane::server {

// POST /v1/chat/completions
core::Async<http::Response> chat_completions_handler(const AppState& state, http::Request& request);
// POST /v1/completions
core::Async<http::Response> completions_handler(const AppState& state, http::Request& request);
// POST /v1/sessions (the body is ignored)
core::Async<http::Response> create_session_handler(const AppState& state, http::Request& request);
// DELETE /v1/sessions/{id}
core::Async<http::Response> delete_session_handler(const AppState& state, http::Request& request);

}  // namespace corvane::server
