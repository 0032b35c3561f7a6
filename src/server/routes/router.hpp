#pragma once
// The server's route table over the full server state.
#include <memory>

#include "server/hosting/app_state.hpp"
#include "server/http/router.hpp"

namespace corvane::server {

// The always-present routes, the debug and admin routes behind their switches, GET /metrics
// last; every handler gets its own copy of the state. `access` guards every route.
std::shared_ptr<const http::Router> build_app_router(const AppState& state, http::AccessPolicy access = {});

}  // namespace corvane::server
