/*
 * Builds the transport's JSON answers on Response::json: a plain wrapper, an error answer whose
 * body comes from core::error_json, and a health body written field by field with the JSON writer.
 */
#include "server/http/responses.hpp"

#include "base/json_writer.hpp"
#include "server/core/sse.hpp"

namespace corvane::http {

Response json_response(std::string body, unsigned status) { return Response::json(status, std::move(body)); }

Response api_error_response(unsigned status, std::string_view message, std::optional<std::uint64_t> retry_after) {
    auto response = Response::json(status, core::error_json(message));
    // The header is added only when a retry time is given; a value of 0 still yields "retry-after:
    // 0".
    if (retry_after) response.with_header("retry-after", std::to_string(*retry_after));
    return response;
}

std::string health_json(std::string_view status, std::string_view model) {
    std::string out = "{\"status\":";
    json::write_string(out, status);
    json::write_key(out, "model");
    json::write_string(out, model);
    out.push_back('}');
    return out;
}

}  // namespace corvane::http
