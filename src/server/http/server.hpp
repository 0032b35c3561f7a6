#pragma once
// HTTP/1.1 serving: a listening socket and one coroutine per connection that reads the
// headers, lets the router choose the route (and so the body limit), then hands over the body.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "server/http/router.hpp"
#include "server/http/runtime.hpp"

namespace corvane::http {

class HttpServer {
public:
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens a listening socket on a literal socket address ("127.0.0.1:8080", "[::1]:8080").
    // A failure carries the operating system's error text.
    static Result<std::unique_ptr<HttpServer>> bind(Runtime& runtime, const std::string& addr);

    std::uint16_t port() const;
    // Starts accepting connections on the runtime; serving never ends on its own.
    void serve(std::shared_ptr<const Router> router);

private:
    struct Impl;
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::http
