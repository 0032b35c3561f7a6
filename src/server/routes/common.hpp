#pragma once
// The loaded default model, as the routes that act on it without loading it take it.
#include <expected>
#include <memory>

#include "server/api/error.hpp"
#include "server/hosting/app_state.hpp"

namespace corvane::routes {

inline constexpr std::string_view kNoModelLoaded = "no model loaded";

// The default model when it is loaded (a use of it); never loads it. Otherwise 500 "no model loaded".
std::expected<std::shared_ptr<server::LoadedModel>, api::ApiError> loaded_default_model(const server::AppState& state);

}  // namespace corvane::routes
