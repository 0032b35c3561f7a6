#pragma once
// The server state every route receives a copy of.
#include <memory>

#include "server/hosting/model_registry.hpp"
#include "server/http/app.hpp"
#include "server/http/sessions.hpp"

namespace corvane::server {

struct AppState {
    http::ServerConfig config;
    std::shared_ptr<ModelRegistry> registry;
    std::shared_ptr<http::SessionRegistry> sessions;

    // The view the HTTP-only handlers (health, metrics) take.
    http::AppState http_state() const { return {config, registry, sessions}; }
};

}  // namespace corvane::server
