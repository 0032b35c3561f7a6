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
    explicit TestServer(std::shared_ptr<const Router> router, ServerLimits limits = {}) : runtime_(2, 2) {
        auto server = HttpServer::bind(runtime_, "127.0.0.1:0", limits);
        EXPECT_TRUE(server) << server.error().to_string();
        server_ = std::move(*server);
        server_->serve(std::move(router));
        runtime_.start();
    }
    ~TestServer() {
        runtime_.shutdown();
        server_.reset();
    }

    std::uint16_t port() const { return server_->port(); }
    HttpServer& server() { return *server_; }
    Runtime& runtime() { return runtime_; }

  private:
    Runtime runtime_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace corvane::http::testing
