#pragma once
// The server state every route receives a copy of.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "server/api/error.hpp"
#include "server/hosting/model_registry.hpp"
#include "server/http/app.hpp"
#include "server/http/runtime.hpp"
#include "server/http/sessions.hpp"

namespace corvane::server {

struct AppState {
    core::ServerConfig config;
    std::shared_ptr<ModelRegistry> registry;
    std::shared_ptr<http::SessionRegistry> sessions;
    // Where request preparation (template rendering, tokenisation) runs; null: on the calling
    // thread (tests without a runtime).
    http::Runtime* runtime = nullptr;
    // What the decoded images of the requests in flight may hold together; null: no bound.
    std::shared_ptr<MemoryBudget> image_memory;

    // The view the HTTP-only handlers (health, metrics) take.
    http::AppState http_state() const { return {config, registry, sessions}; }
};

// The model of a request's `model` field: the loaded model of that name (blank: the default
// model), else a configured one loaded on demand. 404 "model '{}' not found" for an unknown
// name; 500 "no model loaded" without a default, 500 "failed to load model '{}': {}" when the
// load fails. The task holds copies of the registry handle and of `name`, so it may outlive
// both arguments.
core::Async<std::expected<std::shared_ptr<LoadedModel>, api::ApiError>> resolve_request_model(const AppState& state,
                                                                                              std::string_view name);

}  // namespace corvane::server
