#pragma once
// Steps shared by the routes: the loaded default model, and a JSON body read into a record.
#include <expected>
#include <memory>

#include "server/api/error.hpp"
#include "server/hosting/app_state.hpp"
#include "server/http/body.hpp"

namespace corvane::routes {

inline constexpr std::string_view kNoModelLoaded = "no model loaded";

// The default model when it is loaded (a use of it); never loads it. Otherwise 500 "no model loaded".
std::expected<std::shared_ptr<server::LoadedModel>, api::ApiError> loaded_default_model(const server::AppState& state);

// The request body read and parsed by `read` (`jsonread::Read<T>(jsonread::Reader&)`), or the
// framework's plain-text rejection.
template <typename F>
http::Async<std::expected<typename decltype(std::declval<F&>()(std::declval<http::jsonread::Reader&>()))::value_type,
                          http::Response>>
read_json_body(http::Request& request, F read) {
    auto bytes = co_await http::read_json_bytes(request);
    if (!bytes) co_return std::unexpected(bytes.error().to_response());
    auto record = http::parse_json_record(*bytes, read);
    if (!record) co_return std::unexpected(record.error().to_response());
    co_return std::move(*record);
}

}  // namespace corvane::routes
