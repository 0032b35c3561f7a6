#include "server/http/responses.hpp"

#include <chrono>

#include "server/http/json_writer.hpp"

namespace corvane::http {

std::uint64_t unix_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Response json_response(std::string body, unsigned status) { return Response::json(status, std::move(body)); }

Response api_error_response(unsigned status, std::string_view message, std::optional<std::uint64_t> retry_after) {
    std::string body;
    body.reserve(128);
    body.append("{\"error\":{\"message\":");
    json::write_string(body, message);
    body.append(",\"type\":\"server_error\"}}");
    auto response = Response::json(status, std::move(body));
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
