#pragma once
// Operator routes behind --enable-debug-endpoints: the serving configuration, the registered
// sessions (redacted), cache and queue counters, and the captured decode trace.
#include "server/hosting/app_state.hpp"
#include "server/core/async.hpp"
#include "server/http/message.hpp"

namespace corvane::routes {

inline constexpr std::string_view kPerfettoEndpoint = "/v1/debug/trace/perfetto";

core::Async<http::Response> debug_config_handler(server::AppState state);
core::Async<http::Response> debug_sessions_handler(server::AppState state);
core::Async<http::Response> debug_kv_handler(server::AppState state);
core::Async<http::Response> debug_trace_handler();
core::Async<http::Response> debug_trace_perfetto_handler();

}  // namespace corvane::routes
