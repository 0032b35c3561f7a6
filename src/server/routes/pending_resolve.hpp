#pragma once
// Stand-in until the hosting target provides it.
#include <expected>
#include <memory>
#include <string>

#include "server/api/error.hpp"
#include "server/hosting/app_state.hpp"

namespace corvane::server {

http::Async<std::expected<std::shared_ptr<LoadedModel>, api::ApiError>> resolve_request_model(const AppState& state,
                                                                                            const std::string& name);

}  // namespace corvane::server
