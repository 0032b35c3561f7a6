#pragma once
// The server state every route receives a copy of, and the route table built from it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/core/metrics.hpp"
#include "server/core/server_config.hpp"
#include "server/http/router.hpp"
#include "server/http/sessions.hpp"

namespace corvane::http {

// What the HTTP side needs of the model registry; the serving core implements it.
class ModelRegistry {
  public:
    virtual ~ModelRegistry() = default;
    // The id of the first configured model, loaded or not.
    virtual std::optional<std::string> default_model_id() const = 0;
    // Configured model ids in configuration order.
    virtual std::vector<std::string> model_ids() const = 0;
    // The default model's resource figures as its driver last published them, when it is loaded
    // and has them; read without waiting for the driver.
    virtual std::optional<core::ResourceSnapshot> default_resources() const = 0;
};

// Cheap to copy: the configuration is copied, the registries are shared.
struct AppState {
    core::ServerConfig config;
    std::shared_ptr<ModelRegistry> registry;
    std::shared_ptr<SessionRegistry> sessions;
};

// The default model's id, or "corvane-model".
std::string default_model_label(const AppState& state);

// Direct handlers: they answer at once, reading the state in place.
Response health_handler(const AppState& state);
Response metrics_handler(const AppState& state);

// The route table: the always-present routes, the debug and admin routes behind their
// switches, GET /metrics last; every request passes the middleware.
std::shared_ptr<const Router> build_router(AppState state);

}  // namespace corvane::http
