#pragma once
// HTTP/1.1 serving: a listening socket and one coroutine per connection that reads the
// headers, lets the router choose the route (and so the body limit), then hands over the body.
// Slow and idle peers are timed out, the number of open connections is capped, and serving
// can be drained: stop accepting, let the requests in flight finish, then end what remains.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "server/http/router.hpp"
#include "server/http/runtime.hpp"

namespace corvane::http {

struct ServerLimits {
    // From the first byte of a request until its headers are complete.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    // Between requests on a kept-alive connection (and before a new connection's first byte).
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // Longest wait for any progress while reading a body or writing a response.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
    // From a request's first byte, the time its headers and body get beyond the time the body's
    // length takes at `body_min_rate` (for a chunked body, the bytes that have arrived): a body
    // that misses that deadline is answered 408 and its connection closes.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
    std::size_t body_min_rate = 32 * 1024;  // bytes per second
    // What the request bodies in flight may hold together, from their declared length (or, for
    // a chunked body, as it grows) until their handler returns; a body the others leave no room
    // for is answered 503 with retry-after, one larger than the whole budget 413, and its
    // connection closes.
    std::size_t body_memory = 256 * 1024 * 1024;
    // Open connections beyond this are answered 503 and closed; 0: half the descriptor limit,
    // at most 1024.
    std::size_t max_connections = 0;
    // How long a refused connection gets to take its 503 and close (what it sends meanwhile is dropped).
    std::chrono::milliseconds refusal_timeout{std::chrono::seconds(1)};
};

// The connection cap that `max_connections` 0 stands for, from the process's descriptor limit.
std::size_t default_max_connections();

class HttpServer {
  public:
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens a listening socket on a literal socket address ("127.0.0.1:8080", "[::1]:8080").
    // A failure carries the operating system's error text.
    static Result<std::unique_ptr<HttpServer>> bind(Runtime& runtime, const std::string& addr,
                                                    ServerLimits limits = {});

    std::uint16_t port() const;
    std::size_t max_connections() const;
    // Starts accepting connections on the runtime.
    void serve(std::shared_ptr<const Router> router);

    // Stops accepting. Requests already running go on; a new request on an open connection is
    // answered 503 (/health reports "draining") and its connection closes.
    void begin_drain();
    bool draining() const;
    // Requests between their headers and the end of their response, streams included.
    std::size_t requests_in_flight() const;
    std::size_t open_connections() const;
    // Ends what remains: every open stream gets a final error event and "[DONE]", every
    // request still waiting for its handler is answered 503; their connections then close.
    void finish_drain();

    struct Shared;

  private:
    struct Impl;
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::http
