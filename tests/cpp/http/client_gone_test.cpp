// The signal that a request's client has gone: fired when the client closes its connection while
// its handler waits or its stream is written, never for a client that is still there (one that
// has already sent its next request included).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "server/core/sse.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

using namespace corvane::http;
using namespace corvane::core;
using namespace corvane::http::testing;
using namespace std::chrono_literals;

namespace {

// What the handlers and the test share: how many requests saw their client go, and the sender
// that releases a waiting handler (or keeps a stream open).
struct Watched {
    std::atomic<int> gone{0};
    std::mutex mutex;
    std::optional<Sender<int>> release;
    std::optional<BodySender> stream;

    bool waiting() {
        std::lock_guard lock(mutex);
        return release.has_value() || stream.has_value();
    }
};

std::shared_ptr<Router> watched_router(std::shared_ptr<Watched> w) {
    auto router = std::make_shared<Router>();
    router->add("GET", "/health", [](Request&) -> Async<Response> { co_return Response::text(200, "ok"); });
    // Reads the body, then waits for a release as a request waits for its generation.
    router->add("POST", "/wait", [w](Request& req) -> Async<Response> {
        auto body = co_await req.read_body();
        auto [sender, receiver] = channel<int>(1);
        req.client->on_gone(receiver.closer());
        {
            std::lock_guard lock(w->mutex);
            w->release = std::move(sender);
        }
        auto released = co_await receiver.receive();
        if (!released) ++w->gone;
        co_return Response::text(200, "released");
    });
    // Subscribes only once released: the watch starts then, however long ago the client left.
    router->add("POST", "/late", [w](Request& req) -> Async<Response> {
        auto body = co_await req.read_body();
        auto [sender, receiver] = channel<int>(1);
        {
            std::lock_guard lock(w->mutex);
            w->release = std::move(sender);
        }
        auto released = co_await receiver.receive();
        (void)released;
        auto [work, work_done] = channel<int>(1);
        req.client->on_gone(work_done.closer());
        auto finished = co_await work_done.receive();
        if (!finished) ++w->gone;
        co_return Response::text(200, "done");
    });
    router->add("GET", "/stream", [w](Request& req) -> Async<Response> {
        auto [response, sender] = Response::event_stream();
        std::string first = "data: {\"n\":1}\n\n";
        (void)co_await sender.send(std::move(first));
        req.client->on_gone([w] { ++w->gone; });
        std::lock_guard lock(w->mutex);
        w->stream = std::move(sender);
        co_return std::move(response);
    });
    return router;
}

// Polls, bounded, until `done` holds.
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(ClientGone, TheWatchStartsOnTheFirstSubscriptionOnly) {
    ClientGone gone;
    int watches = 0;
    int stops = 0;
    gone.watch_on_first_subscription([&] { ++watches; });
    EXPECT_EQ(watches, 0);
    gone.on_gone([&] { ++stops; });
    gone.on_gone([&] { ++stops; });
    EXPECT_EQ(watches, 1);
    EXPECT_EQ(stops, 0);
    gone.fire();
    EXPECT_EQ(stops, 2);

    // A watch that finds the client gone at once stops what was just subscribed.
    ClientGone left;
    left.watch_on_first_subscription([&] { left.fire(); });
    left.on_gone([&] { ++stops; });
    EXPECT_EQ(stops, 3);
}

TEST(ClientGone, FiresWhenTheClientClosesWhileItsHandlerWaitsOrItsStreamIsOpen) {
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"waiting handler", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
        {"open stream", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = std::make_shared<Watched>();
        TestServer server(watched_router(w));
        Connection conn(server.port());
        ASSERT_TRUE(conn.send_all(c.request));
        ASSERT_TRUE(eventually([&] { return w->waiting(); }));
        EXPECT_EQ(w->gone.load(), 0);
        conn.close();
        EXPECT_TRUE(eventually([&] { return w->gone.load() == 1; }));
        EXPECT_TRUE(eventually([&] { return server.server().requests_in_flight() == 0; }));
        std::lock_guard lock(w->mutex);
        w->release.reset();
        w->stream.reset();
    }
}

TEST(ClientGone, FiresWhenSubscribedAfterTheClientHasLeft) {
    auto w = std::make_shared<Watched>();
    TestServer server(watched_router(w));
    Connection conn(server.port());
    ASSERT_TRUE(conn.send_all("POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
    ASSERT_TRUE(eventually([&] { return w->waiting(); }));
    conn.close();
    {
        std::lock_guard lock(w->mutex);
        ASSERT_EQ(w->release->try_send(1), TrySend::sent);
    }
    EXPECT_TRUE(eventually([&] { return w->gone.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return server.server().requests_in_flight() == 0; }));
}

TEST(ClientGone, AClientThatHasSentItsNextRequestIsStillThere) {
    auto w = std::make_shared<Watched>();
    TestServer server(watched_router(w));
    Connection conn(server.port());
    // Pipelined: the second request's bytes arrive while the first handler waits.
    ASSERT_TRUE(conn.send_all("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
    ASSERT_TRUE(eventually([&] { return w->waiting(); }));
    ASSERT_TRUE(conn.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A wait the watch may answer: nothing may fire meanwhile.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(w->mutex);
        ASSERT_EQ(w->release->try_send(1), TrySend::sent);
    }
    std::string both;
    for (int i = 0; i < 20 && both.find("ok") == std::string::npos; ++i) both += conn.read_some();
    EXPECT_NE(both.find("released"), std::string::npos) << both;
    EXPECT_NE(both.find("\r\n\r\nok"), std::string::npos) << both;
    EXPECT_EQ(w->gone.load(), 0);
}

}  // namespace
