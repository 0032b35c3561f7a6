/*
 * Builds server-sent event text for data, error and closing [DONE] events, each ended by a blank
 * line.
 */
#include "server/http/sse.hpp"

#include "server/http/json_writer.hpp"

namespace corvane::http {

std::string sse_data_event(std::string_view json) {
    std::string out;
    // The extra 8 bytes are the 6 of "data: " and the 2 newlines.
    out.reserve(json.size() + 8);
    out.append("data: ").append(json).append("\n\n");
    return out;
}

std::string sse_error_event(std::string_view message) {
    std::string out = "event: error\ndata: {\"error\":{\"message\":";
    json::write_string(out, message);
    out.append(",\"type\":\"server_error\"}}\n\n");
    return out;
}

std::string sse_done_event() { return "data: [DONE]\n\n"; }

}  // namespace corvane::http
