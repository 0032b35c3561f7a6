#pragma once
// Requests and responses as route handlers see them: no socket, no framework types.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/core/async.hpp"
#include "server/core/channel.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/header.hpp"
#include "server/core/sse.hpp"

namespace corvane::http {

inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
inline constexpr std::size_t kTranscriptionBodyLimit = 26'214'400;
inline constexpr std::size_t kResponseChannelCapacity = 16;

using core::Header;

// Why a request body could not be read whole.
struct BodyReadFailure {
    bool too_large = false;
    std::string reason;  // "length limit exceeded" for the route's limit
    // The answer it calls for: 413 over the route's limit or larger than the server's whole body
    // memory, 408 when the body missed its deadline, 503 when the other bodies in flight hold the
    // body memory for now; else 400.
    unsigned status = 400;
};

// The not-yet-read body of a request; read at most once, under the route's limit.
class BodySource {
  public:
    virtual ~BodySource() = default;
    virtual core::Async<std::expected<std::string, BodyReadFailure>> read_all(std::size_t limit) = 0;
};

// The "http.request" span of one request.
struct RequestSpan {
    bool enabled = false;
    std::uint64_t trace_id = 0;
    std::string method;
    std::string path;
    std::optional<unsigned> status;
    std::optional<std::uint64_t> latency_ms;

    // "http.request{trace_id=… method=… path=…}": handlers put it before the lines they log
    // for the request (the logging layer keeps no span context across suspensions).
    std::string describe() const;
};

// Lives until its handler returns: a task the handler spawns copies what it needs.
struct Request {
    std::string method;
    std::string target;     // as sent, with the query
    std::string path;       // without the query; "/" when empty
    unsigned version = 11;  // 11 for HTTP/1.1, 10 for HTTP/1.0
    std::vector<Header> headers;
    std::vector<std::pair<std::string, std::string>> params;  // path parameters
    std::size_t body_limit = kDefaultBodyLimit;
    BodySource* body = nullptr;
    RequestSpan span;
    // Set when the server has begun shutting down: the request is refused with 503.
    bool draining = false;
    // Fired by the connection once the client has gone (after the body is read, until the answer
    // is written); what the request starts for its client stops on it. Null outside a connection.
    std::shared_ptr<core::ClientGone> client;

    // First header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    std::string_view param(std::string_view name) const;
    // Reads the whole body under `body_limit`; an empty body when there is no source.
    core::Async<std::expected<std::string, BodyReadFailure>> read_body();
};

using core::BodySender;
using BodyReceiver = core::Receiver<std::string>;

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    // When set, text that follows `body` on the wire: one immutable buffer that answers share
    // instead of each copying it (the metrics page's blocks that did not move between scrapes).
    std::shared_ptr<const std::string> shared_tail;
    // When set, the body is streamed from this channel until every sender is gone.
    std::shared_ptr<BodyReceiver> stream;

    static Response empty(unsigned status);
    static Response with_body(unsigned status, std::string content_type, std::string body);
    static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
    static Response json(unsigned status, std::string body);  // application/json
    // A text/event-stream response fed by the returned channel's sender.
    static std::pair<Response, BodySender> event_stream(std::size_t capacity = kResponseChannelCapacity);

    Response& with_header(std::string name, std::string value);
    // The length of `body` and `shared_tail` together, and the two as one text.
    std::size_t body_size() const;
    std::string whole_body() const;
    std::optional<std::string_view> header(std::string_view name) const;
};

using core::iequals;

}  // namespace corvane::http
