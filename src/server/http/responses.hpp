#pragma once
// The transport's own JSON answers: the API error body, the health body, and the JSON response
// around a body written elsewhere. The answers' records are the API's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace corvane::http {

// The JSON response writer: 200 (or `status`) with content-type application/json.
Response json_response(std::string body, unsigned status = 200);

// {"error":{"message":…,"type":"server_error"}} with its status and optional retry-after.
Response api_error_response(unsigned status, std::string_view message,
                            std::optional<std::uint64_t> retry_after_seconds = std::nullopt);

std::string health_json(std::string_view status, std::string_view model);

}  // namespace corvane::http
