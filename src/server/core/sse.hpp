#pragma once
// The bytes of a streamed answer, shared by the transport and the API's streaming tasks: the
// sender a task writes whole events into, the server-sent event framing (data, error and done
// events) and the error body that every answer shares. What a data event carries (the chunk
// records) is the API's; here it is only bytes.
#include <string>
#include <string_view>

#include "server/core/channel.hpp"

namespace corvane::core {

// Items of a streamed response body, already framed (for server-sent events: whole events).
using BodySender = Sender<std::string>;

// {"error":{"message":…,"type":"server_error"}}
std::string error_json(std::string_view message);

// "data: {json}\n\n"
std::string sse_data_event(std::string_view json);
// The data event of a chunk, written into one buffer: `chunk.write_json(out)` appends its JSON.
template <typename Chunk>
std::string sse_chunk_event(const Chunk& chunk) {
    std::string out;
    out.reserve(136);
    out.append("data: ");
    chunk.write_json(out);
    out.append("\n\n");
    return out;
}
// "event: error\ndata: {"error":{"message":…,"type":"server_error"}}\n\n"
std::string sse_error_event(std::string_view message);
// "data: [DONE]\n\n"
std::string sse_done_event();

}  // namespace corvane::core
