// The transport against careless and hostile clients: body framing, the bearer key, timeouts,
// the connection cap, and draining with open streams.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/http/framing.hpp"
#include "server/http/responses.hpp"
#include "server/http/sse.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

using namespace corvane::http;
using namespace corvane::core;
using namespace corvane::http::testing;
using namespace std::chrono_literals;

namespace {

// Streams one event, then waits for the gate before finishing with "[DONE]".
struct Gate {
    std::mutex mutex;
    std::optional<BodySender> sender;
};

std::shared_ptr<Router> hardening_router(std::shared_ptr<Gate> gate = nullptr) {
    auto router = std::make_shared<Router>();
    router->add("GET", "/health", [](Request&) -> Async<Response> { co_return json_response(health_json("ok", "m")); });
    router->add("GET", "/metrics", [](Request&) -> Async<Response> { co_return Response::text(200, "metrics"); });
    router->add("POST", "/echo", [](Request& req) -> Async<Response> {
        auto body = co_await req.read_body();
        if (!body) co_return Response::text(400, body.error().reason);
        co_return Response::text(200, std::to_string(body->size()));
    });
    router->add("DELETE", "/v1/admin/models/{id}", [](Request& req) -> Async<Response> {
        co_return Response::text(200, "unloaded " + std::string(req.param("id")));
    });
    router->add("GET", "/stream", [gate](Request&) -> Async<Response> {
        auto [response, sender] = Response::event_stream();
        std::string first = "data: {\"n\":1}\n\n";
        (void)co_await sender.send(std::move(first));
        std::lock_guard lock(gate->mutex);
        gate->sender = std::move(sender);
        co_return std::move(response);
    });
    return router;
}

TEST(TransferEncoding, OnlyAFinalSingleChunkedIsUnderstood) {
    struct Case {
        std::vector<std::string_view> values;
        bool content_length;
        unsigned version;
        unsigned status;
    };
    const Case cases[] = {
        {{}, true, 11, 0},
        {{"chunked"}, false, 11, 0},
        {{"Chunked"}, false, 11, 0},
        {{" chunked "}, false, 11, 0},
        {{"chunked, identity"}, false, 11, 400},
        {{"identity"}, false, 11, 400},
        {{"xchunked"}, false, 11, 400},
        {{"chunked", "identity"}, false, 11, 400},
        {{""}, false, 11, 400},
        {{","}, false, 11, 400},
        {{"gzip, chunked"}, false, 11, 501},
        {{"gzip", "chunked"}, false, 11, 501},
        {{"chunked, chunked"}, false, 11, 501},
        {{"chunked"}, true, 11, 400},
        {{"chunked"}, false, 10, 400},
    };
    for (const auto& c : cases) {
        auto verdict = check_transfer_encoding(c.values, c.content_length, c.version);
        std::string shown;
        for (auto v : c.values) shown += "[" + std::string(v) + "]";
        EXPECT_EQ(verdict.status, c.status) << shown << " content_length=" << c.content_length;
    }
}

TEST(BearerKey, MatchesOnlyTheExactKey) {
    struct Case {
        std::optional<std::string_view> header;
        bool matches;
    };
    const Case cases[] = {
        {"Bearer sk-test", true},   {"bearer sk-test", true},  {"Bearer   sk-test ", true}, {"Bearer sk-tes", false},
        {"Bearer sk-test2", false}, {"Bearer sk-tesT", false}, {"Basic sk-test", false},    {"Bearersk-test", false},
        {"Bearer ", false},         {"sk-test", false},        {std::nullopt, false},       {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bearer_key_matches(c.header, "sk-test"), c.matches) << (c.header ? *c.header : "<none>");
    EXPECT_FALSE(bearer_key_matches("Bearer ", ""));
}

TEST(Smuggling, UnknownCodingsAreRefusedAndNothingAfterThemRuns) {
    TestServer server(hardening_router());
    const std::string smuggled = "DELETE /v1/admin/models/plain HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string coding;
        unsigned status;
    };
    for (const auto& c :
         {Case{"chunked, identity", 400}, Case{"identity", 400}, Case{"xchunked", 400}, Case{"gzip, chunked", 501}}) {
        Connection conn(server.port());
        ASSERT_TRUE(
            conn.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" + smuggled));
        auto raw = conn.read_to_end();
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.coding << ": " << raw.substr(0, 60);
        EXPECT_EQ(raw.find("unloaded"), std::string::npos) << c.coding;
    }
    // A body framed by chunked alone is read whole, and the connection goes on.
    Connection conn(server.port());
    ASSERT_TRUE(
        conn.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto raw = conn.read_to_end();
    EXPECT_NE(raw.find("\r\n\r\n5"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\"status\":\"ok\""), std::string::npos) << raw;
}

TEST(ApiKey, EveryRouteButHealthNeedsTheKey) {
    auto router = hardening_router();
    router->set_access({"sk-test", false});
    TestServer server(router);
    const std::string key = "Authorization: Bearer sk-test\r\n";
    EXPECT_EQ(request(server.port(), "GET", "/health", "", "").status, 200u);
    auto refused = request(server.port(), "DELETE", "/v1/admin/models/plain", "", "");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.header("www-authenticate").value_or(""), "Bearer");
    EXPECT_NE(refused.body.find("\"message\":\"invalid or missing API key\""), std::string::npos);
    EXPECT_EQ(request(server.port(), "GET", "/metrics", "", "").status, 401u);
    EXPECT_EQ(request(server.port(), "GET", "/nowhere", "", "").status, 401u);
    EXPECT_EQ(request(server.port(), "GET", "/metrics", "", "", "Authorization: Bearer wrong\r\n").status, 401u);
    EXPECT_EQ(request(server.port(), "GET", "/metrics", "", "", key).status, 200u);
    EXPECT_EQ(request(server.port(), "DELETE", "/v1/admin/models/plain", "", "", key).body, "unloaded plain");
}

TEST(ApiKey, MetricsCanStayOpenForScrapers) {
    auto router = hardening_router();
    router->set_access({"sk-test", true});
    TestServer server(router);
    EXPECT_EQ(request(server.port(), "GET", "/metrics", "", "").status, 200u);
    EXPECT_EQ(request(server.port(), "DELETE", "/v1/admin/models/plain", "", "").status, 401u);
}

// Reads until `marker` has arrived (or the connection ends); what was read.
std::string read_until(Connection& conn, std::string_view marker) {
    std::string out;
    while (out.find(marker) == std::string::npos) {
        auto part = conn.read_some();
        if (part.empty()) break;
        out += part;
    }
    return out;
}

// Milliseconds until the server closes the connection (read returns end of stream).
// Whether the server ended the connection (the client's own receive timeout is 10 s).
bool closed_by_server(Connection& conn) {
    conn.read_to_end();
    return conn.peer_closed();
}

TEST(Timeouts, IdleSlowHeadersAndStalledBodiesAreClosed) {
    ServerLimits limits;
    limits.idle_timeout = 300ms;
    limits.header_timeout = 300ms;
    limits.body_timeout = 300ms;
    TestServer server(hardening_router(), limits);

    Connection silent(server.port());
    EXPECT_TRUE(closed_by_server(silent));

    Connection slow_headers(server.port());
    ASSERT_TRUE(slow_headers.send_all("GET /health HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(closed_by_server(slow_headers));

    Connection stalled_body(server.port());
    ASSERT_TRUE(stalled_body.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    EXPECT_TRUE(closed_by_server(stalled_body));

    // A keep-alive connection serves its request, then closes once idle.
    Connection kept(server.port());
    ASSERT_TRUE(kept.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto raw = kept.read_to_end();
    EXPECT_NE(raw.find("200 OK"), std::string::npos);
    EXPECT_TRUE(kept.peer_closed());
    for (auto* c : {&silent, &slow_headers, &stalled_body, &kept}) c->close();
    for (int i = 0; i < 200 && server.server().open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.server().open_connections(), 0u);
}

TEST(Timeouts, ABodyThatKeepsArrivingIsReadWhole) {
    ServerLimits limits;
    limits.body_timeout = 400ms;
    TestServer server(hardening_router(), limits);
    Connection conn(server.port());
    ASSERT_TRUE(conn.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 6\r\n\r\n"));
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(conn.send_all("x"));
    }
    auto r = parse_response(conn.read_to_end());
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "6");
}

TEST(ConnectionCap, ConnectionsBeyondTheCapGet503) {
    ServerLimits limits;
    limits.max_connections = 2;
    TestServer server(hardening_router(), limits);
    Connection a(server.port());
    Connection b(server.port());
    for (int i = 0; i < 100 && server.server().open_connections() < 2; ++i) std::this_thread::sleep_for(10ms);
    auto refused = request(server.port(), "GET", "/health", "", "");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.header("retry-after").value_or(""), "1");
    a.close();
    b.close();
    for (int i = 0; i < 100 && server.server().open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(request(server.port(), "GET", "/health", "", "").status, 200u);
    EXPECT_GE(default_max_connections(), 1u);
}

TEST(Drain, StreamsEndWithAnErrorEventAndDone) {
    auto gate = std::make_shared<Gate>();
    TestServer server(hardening_router(gate));
    Connection idle(server.port());
    ASSERT_TRUE(idle.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(read_until(idle, "\"status\":\"ok\"").find("200 OK"), std::string::npos);

    Connection streaming(server.port());
    ASSERT_TRUE(streaming.send_all("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(read_until(streaming, "{\"n\":1}").find("{\"n\":1}"), std::string::npos);
    // The idle connection's request leaves the count just after its reply is written.
    for (int i = 0; i < 500 && server.server().requests_in_flight() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.server().requests_in_flight(), 1u);

    server.server().begin_drain();
    // Nothing new is accepted; a request on an open connection is refused and it closes.
    ASSERT_TRUE(idle.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto health = parse_response(idle.read_to_end());
    EXPECT_EQ(health.status, 503u);
    EXPECT_NE(health.body.find("\"status\":\"draining\""), std::string::npos);
    EXPECT_EQ(server.server().requests_in_flight(), 1u);

    server.server().finish_drain();
    auto rest = streaming.read_to_end();
    EXPECT_NE(rest.find("event: error\ndata: {\"error\":{\"message\":\"server is shutting down\""), std::string::npos)
        << rest;
    EXPECT_NE(rest.find("data: [DONE]\n\n"), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest;
    for (int i = 0; i < 100 && server.server().requests_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.server().requests_in_flight(), 0u);
}

TEST(Drain, AStreamThatFinishesInTimeIsNotTouched) {
    auto gate = std::make_shared<Gate>();
    TestServer server(hardening_router(gate));
    Connection streaming(server.port());
    ASSERT_TRUE(streaming.send_all("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(read_until(streaming, "{\"n\":1}").find("{\"n\":1}"), std::string::npos);
    server.server().begin_drain();
    {
        std::lock_guard lock(gate->mutex);
        ASSERT_TRUE(gate->sender);
        EXPECT_EQ(gate->sender->try_send(sse_done_event()), TrySend::sent);
        gate->sender.reset();
    }
    auto rest = streaming.read_to_end();
    EXPECT_EQ(rest.find("event: error"), std::string::npos) << rest;
    EXPECT_NE(rest.find("data: [DONE]\n\n"), std::string::npos);
    for (int i = 0; i < 100 && server.server().requests_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.server().requests_in_flight(), 0u);
}

TEST(Drain, AHandlerStillWaitingIsAnswered503) {
    struct Waiting {
        std::mutex mutex;
        std::optional<Sender<int>> release;
    };
    auto waiting = std::make_shared<Waiting>();
    auto router = std::make_shared<Router>();
    router->add("GET", "/slow", [waiting](Request&) -> Async<Response> {
        // Waits as a request waiting for its model would.
        auto [sender, receiver] = channel<int>(1);
        {
            std::lock_guard lock(waiting->mutex);
            waiting->release = std::move(sender);
        }
        (void)co_await receiver.receive();
        co_return Response::text(200, "late");
    });
    TestServer server(router);
    Connection conn(server.port());
    ASSERT_TRUE(conn.send_all("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 100 && server.server().requests_in_flight() == 0; ++i) std::this_thread::sleep_for(10ms);
    server.server().finish_drain();
    auto r = parse_response(conn.read_some());
    EXPECT_EQ(r.status, 503u);
    EXPECT_NE(r.body.find("server is shutting down"), std::string::npos);
    std::lock_guard lock(waiting->mutex);
    waiting->release.reset();
}

}  // namespace
