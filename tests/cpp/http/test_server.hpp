#pragma once
// A server on an ephemeral loopback port for the tests.
#include <memory>

#include <gtest/gtest.h>

#include "server/http/router.hpp"
#include "server/http/runtime.hpp"
#include "server/http/server.hpp"

namespace corvane::http::testing {

class TestServer {
  public:
    // On a runtime of its own.
    explicit TestServer(std::shared_ptr<const Router> router, ServerLimits limits = {})
        : own_(std::make_unique<Runtime>(2, 2)), runtime_(*own_) {
        start(std::move(router), limits);
    }
    // On `runtime`, the one the routes' state (its model registry) hands blocking work to, as in
    // the product: a pool thread's wake-up then goes to the I/O context of the same runtime, and
    // shutting it down joins both before either is destroyed. The server shuts it down when it goes.
    TestServer(Runtime& runtime, std::shared_ptr<const Router> router, ServerLimits limits = {}) : runtime_(runtime) {
        start(std::move(router), limits);
    }
    ~TestServer() {
        runtime_.shutdown();
        server_.reset();
    }

    std::uint16_t port() const { return server_->port(); }
    HttpServer& server() { return *server_; }
    Runtime& runtime() { return runtime_; }

  private:
    void start(std::shared_ptr<const Router> router, ServerLimits limits) {
        auto server = HttpServer::bind(runtime_, "127.0.0.1:0", limits);
        EXPECT_TRUE(server) << server.error().to_string();
        server_ = std::move(*server);
        server_->serve(std::move(router));
        runtime_.start();
    }

    std::unique_ptr<Runtime> own_;
    Runtime& runtime_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace corvane::http::testing
