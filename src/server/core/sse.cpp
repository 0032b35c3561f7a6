/*
 * Builds the bytes of a streamed answer: the error JSON body, a data event wrapping JSON, an error
 * event that puts an "event: error" line before its data line, and the closing [DONE] event.
 */
#include "server/core/sse.hpp"

#include "base/json_writer.hpp"

namespace corvane::core {

std::string error_json(std::string_view message) {
    std::string out;
    // 48 bytes cover the fixed text around the message, including its quotes.
    out.reserve(message.size() + 48);
    out.append("{\"error\":{\"message\":");
    json::write_string(out, message);
    out.append(",\"type\":\"server_error\"}}");
    return out;
}

std::string sse_data_event(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 8);
    out.append("data: ").append(json).append("\n\n");
    return out;
}

std::string sse_error_event(std::string_view message) {
    std::string out = "event: error\n";
    out.append(sse_data_event(error_json(message)));
    return out;
}

std::string sse_done_event() { return "data: [DONE]\n\n"; }

}  // namespace corvane::core
