#pragma once
// The error a route answers with: a message, an HTTP status and an optional retry delay,
// sent as {"error":{"message":…,"type":"server_error"}}.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

struct ApiError {
    std::string message;
    std::uint16_t status = 500;
    std::optional<std::uint64_t> retry_after;  // whole seconds

    static ApiError bad_request(std::string_view message) { return {std::string(message), 400, std::nullopt}; }
    static ApiError internal(std::string message) { return {std::move(message), 500, std::nullopt}; }
    // 429 with a retry delay of one second.
    static ApiError capacity_exhausted();

    // The compact JSON body alone.
    std::string body_json() const;

    bool operator==(const ApiError&) const = default;
};

using Checked = std::expected<void, ApiError>;

inline constexpr std::string_view kCapacityExceeded =
    "generation capacity exceeded; retry after the server finishes queued work";
inline constexpr std::string_view kDriverStopped = "engine driver stopped";

}  // namespace corvane::api
