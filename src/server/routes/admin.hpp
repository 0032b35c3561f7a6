#pragma once
// Operator routes behind --enable-admin-endpoints: list, load and unload configured models, and
// change the default model's VRAM limit at run time.
#include "server/hosting/app_state.hpp"
#include "server/core/async.hpp"
#include "server/http/message.hpp"

namespace corvane::routes {

core::Async<http::Response> admin_models_handler(server::AppState state);
core::Async<http::Response> admin_load_model_handler(server::AppState state, http::Request& request);
core::Async<http::Response> admin_unload_model_handler(server::AppState state, http::Request& request);
core::Async<http::Response> admin_vram_limit_handler(server::AppState state, http::Request& request);

}  // namespace corvane::routes
