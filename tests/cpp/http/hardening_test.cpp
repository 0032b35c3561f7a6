// The transport against careless and hostile clients: body framing, folded headers, the bearer
// key, the Host and Origin rules, timeouts and body deadlines, the body memory, the connection
// cap, and draining with open streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/http/body.hpp"
#include "server/http/framing.hpp"
#include "server/http/responses.hpp"
#include "server/core/sse.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

using namespace corvane::http;
using namespace corvane::core;
using namespace corvane::http::testing;
using namespace std::chrono_literals;

namespace {

// Streams one event, then waits for the gate before finishing with "[DONE]".
struct Gate {
    // The /stream handler stores the sender from a server worker while the test thread reads or
    // resets it, so both sides take this mutex first.
    std::mutex mutex;
    // Empty until a /stream request has run its handler. The tests either finish the stream
    // through it or leave it held so that draining has an open stream to end.
    std::optional<BodySender> sender;
};

// Only the /stream route dereferences the gate, so a test that requests /stream must pass one.
// Every other route works with the default null.
std::shared_ptr<Router> hardening_router(std::shared_ptr<Gate> gate = nullptr) {
    auto router = std::make_shared<Router>();
    // The body carries "status":"ok", which the smuggling and drain tests search for in raw
    // responses.
    router->add("GET", "/health", [](Request&) -> Async<Response> { co_return json_response(health_json("ok", "m")); });
    // A plain route, with no body to read, for the tests of whether the API key is demanded.
    router->add("GET", "/metrics", [](Request&) -> Async<Response> { co_return Response::text(200, "metrics"); });
    // Echoes the byte count of the body rather than the body itself, so a test can check framing
    // by a short number such as "5" or "600".
    router->add("POST", "/echo", [](Request& req) -> Async<Response> {
        auto body = co_await req.read_body();
        // A body that could not be read is answered 400 with the read error's reason as plain
        // text.
        if (!body) co_return Response::text(400, body.error().reason);
        co_return Response::text(200, std::to_string(body->size()));
    });
    // As the JSON routes answer a body that could not be read.
    router->add("POST", "/read", [](Request& req) -> Async<Response> {
        auto body = co_await req.read_body();
        // Unlike /echo, the read error goes through body_read_rejection. The body-memory test
        // relies on this to see its 413 and exact message.
        if (!body) co_return body_read_rejection(body.error()).to_response();
        co_return Response::text(200, std::to_string(body->size()));
    });
    // Its answer, "unloaded <id>", is the mark the smuggling and fold tests look for: if it
    // appears, a request hidden after a rejected one was run.
    router->add("DELETE", "/v1/admin/models/{id}", [](Request& req) -> Async<Response> {
        co_return Response::text(200, "unloaded " + std::string(req.param("id")));
    });
    // The gate is captured by shared pointer, so it outlives this handler and stays reachable from
    // the test thread.
    router->add("GET", "/stream", [gate](Request&) -> Async<Response> {
        auto [response, sender] = Response::event_stream();
        // This event is sent before the response is returned, and the result of the send is thrown
        // away. The tests then wait for {"n":1} to show that the stream is live.
        std::string first = "data: {\"n\":1}\n\n";
        (void)co_await sender.send(std::move(first));
        // The sender is parked in the gate under its lock, so the stream stays open past the
        // handler's return until the test or a drain ends it.
        std::lock_guard lock(gate->mutex);
        gate->sender = std::move(sender);
        co_return std::move(response);
    });
    return router;
}

// Status 0 means the Transfer-Encoding is accepted. Each entry of values is one header line,
// content_length says whether Content-Length is also present, and 11 or 10 stands for HTTP/1.1 or
// 1.0.
TEST(TransferEncoding, OnlyAFinalSingleChunkedIsUnderstood) {
    struct Case {
        std::vector<std::string_view> values;
        bool content_length;
        unsigned version;
        unsigned status;
    };
    // Per the table, chunked is matched without regard to case or surrounding spaces. An extra
    // coding after it, an unknown or empty coding, Content-Length alongside it, or HTTP/1.0 give
    // 400. A coding before chunked, or chunked twice, gives 501.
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
        // Wraps each header value in brackets so an empty value or stray spaces are visible in a
        // failure message.
        std::string shown;
        for (auto v : c.values) shown += "[" + std::string(v) + "]";
        EXPECT_EQ(verdict.status, c.status) << shown << " content_length=" << c.content_length;
    }
}

// Per the table, the scheme word matches in any case and spaces around the key are ignored. The
// key itself must match exactly, case included: "sk-tesT" and "sk-test2" fail.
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
    // An empty configured key never matches, not even a header whose token is also empty.
    EXPECT_FALSE(bearer_key_matches("Bearer ", ""));
}

// has_obs_fold is true whenever a header line starts with a space or tab, even the first one after
// the request line and with bare LF endings. A tab or spaces inside a value do not count.
TEST(HeadFraming, FoldedLinesAndTheEndOfTheHead) {
    struct Case {
        std::string_view head;
        bool folded;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX-A: a b\t c\r\n\r\n", false},
        {"GET / HTTP/1.1\nX-A: 1\n\t2\n\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_obs_fold(c.head), c.folded) << c.head;

    struct End {
        std::string_view bytes;
        std::size_t end;
    };
    // head_end gives the offset just past the blank line, or 0 while it has not arrived. For "GET
    // / HTTP/1.1\r\n" (16) plus "Host: x\r\n" (9) plus "\r\n" (2), that is 27; the LF-only form is
    // 15+8+1 = 24.
    const End ends[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27}, {"GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY", 27},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0},      {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
        {"GET / HTTP/1.1\nHost: x\n\n", 24},       {"", 0},
    };
    for (const auto& e : ends) EXPECT_EQ(head_end(e.bytes), e.end) << e.bytes;
    // Counts the bytes of CR and LF before the first line: "\r\n\r\n" is 4 bytes.
    EXPECT_EQ(leading_empty_lines("\r\n\r\nGET"), 4u);
    EXPECT_EQ(leading_empty_lines("\nGET"), 1u);
    EXPECT_EQ(leading_empty_lines("GET"), 0u);
}

// The folded Transfer-Encoding hides "chunked" on a continuation line. The server must answer 400
// and stop reading, so neither the chunked terminator nor the DELETE pipelined behind it is
// processed.
TEST(HeadFraming, AFoldedHeaderIsRefusedAndNothingAfterItRuns) {
    TestServer server(hardening_router());
    for (std::string fold : {"\t", " "}) {
        Connection conn(server.port());
        ASSERT_TRUE(conn.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n" + fold +
                                  "chunked\r\n\r\n0\r\n\r\nDELETE /v1/admin/models/plain HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto raw = conn.read_to_end();
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw.substr(0, 60);
        EXPECT_EQ(raw.find("unloaded"), std::string::npos);
        // Searching from offset 1 skips the first status line. A second "HTTP/1.1" would mean a
        // second response was written on the connection.
        EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos);
    }
    // Empty lines before a request line are passed over.
    Connection conn(server.port());
    // The leading CRLF is skipped rather than treated as a bad request line.
    ASSERT_TRUE(conn.send_all("\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(parse_response(conn.read_to_end()).status, 200u);
}

TEST(BrowserGuard, HostAndOriginTable) {
    // The allowed names are written in mixed case and one ends in a dot, so the table shows names
    // are compared without case and without a trailing dot: "proxy.local" matches "Proxy.Local.".
    const HostRule loopback{"127.0.0.1", {"api.example.com", "Proxy.Local."}};
    // With the listening address set to every address, any address literal in Host passes, but an
    // unlisted name such as myhost.lan is still refused.
    const HostRule everywhere{"0.0.0.0", {}};
    // "[0:0::1]" passing under this rule shows the Host address is compared as an address, not as
    // text.
    const HostRule v6{"::1", {}};
    // A "*" entry lets any name through the Host check.
    const HostRule any_host{"127.0.0.1", {"*"}};
    using Hosts = std::vector<std::string_view>;
    struct Case {
        const HostRule* rule;
        std::string_view method;
        unsigned version;
        Hosts hosts;
        std::optional<std::string_view> origin;
        unsigned status;
    };
    const Case cases[] = {
        // The Host names the listening address, localhost or an allowed name, with or without a port.
        {&loopback, "GET", 11, {"127.0.0.1:8080"}, std::nullopt, 0},
        {&loopback, "GET", 11, {"127.0.0.1"}, std::nullopt, 0},
        {&loopback, "GET", 11, {"localhost:8080"}, std::nullopt, 0},
        {&loopback, "GET", 11, {"LocalHost."}, std::nullopt, 0},
        {&loopback, "GET", 11, {"api.example.com"}, std::nullopt, 0},
        {&loopback, "GET", 11, {"API.example.com:443"}, std::nullopt, 0},
        {&loopback, "GET", 11, {"proxy.local"}, std::nullopt, 0},
        // Any other name (a rebound one above all) or address is refused.
        {&loopback, "GET", 11, {"evil.example:8080"}, std::nullopt, 403},
        {&loopback, "GET", 11, {"127.0.0.1.nip.io"}, std::nullopt, 403},
        {&loopback, "GET", 11, {"localhost.evil.example"}, std::nullopt, 403},
        {&loopback, "GET", 11, {"example.com"}, std::nullopt, 403},
        {&loopback, "GET", 11, {"127.0.0.2"}, std::nullopt, 403},
        {&loopback, "GET", 11, {"[::1]:8080"}, std::nullopt, 403},
        {&loopback, "GET", 11, {"2130706433"}, std::nullopt, 403},
        // Malformed, missing or repeated Host values are 400.
        {&loopback, "GET", 11, {"127.0.0.1:99999"}, std::nullopt, 400},
        {&loopback, "GET", 11, {"127.0.0.1:80x"}, std::nullopt, 400},
        {&loopback, "GET", 11, {"user@127.0.0.1"}, std::nullopt, 400},
        {&loopback, "GET", 11, {""}, std::nullopt, 400},
        {&loopback, "GET", 11, {"[::1"}, std::nullopt, 400},
        {&loopback, "GET", 11, {}, std::nullopt, 400},
        {&loopback, "GET", 10, {}, std::nullopt, 0},
        {&loopback, "GET", 11, {"127.0.0.1", "127.0.0.1"}, std::nullopt, 400},
        // Listening on every address: any address literal, names only when allowed.
        {&everywhere, "GET", 11, {"192.168.1.20:8080"}, std::nullopt, 0},
        {&everywhere, "GET", 11, {"[fe80::1]:8080"}, std::nullopt, 0},
        {&everywhere, "GET", 11, {"localhost"}, std::nullopt, 0},
        {&everywhere, "GET", 11, {"myhost.lan"}, std::nullopt, 403},
        {&v6, "GET", 11, {"[::1]:8080"}, std::nullopt, 0},
        {&v6, "GET", 11, {"[0:0::1]"}, std::nullopt, 0},
        {&v6, "GET", 11, {"127.0.0.1"}, std::nullopt, 403},
        {&any_host, "GET", 11, {"whatever.example"}, std::nullopt, 0},
        // A request that changes state comes from the server's own origin or from none.
        {&loopback, "POST", 11, {"127.0.0.1:8080"}, std::nullopt, 0},
        {&loopback, "POST", 11, {"127.0.0.1:8080"}, "http://127.0.0.1:8080", 0},
        {&loopback, "POST", 11, {"localhost:8080"}, "HTTP://LOCALHOST:8080", 0},
        {&loopback, "POST", 11, {"api.example.com"}, "https://api.example.com", 0},
        {&loopback, "POST", 11, {"api.example.com"}, "https://api.example.com:443", 0},
        {&loopback, "POST", 11, {"api.example.com:443"}, "https://api.example.com", 0},
        {&loopback, "POST", 11, {"127.0.0.1:8080"}, "http://evil.example", 403},
        {&loopback, "POST", 11, {"127.0.0.1:8080"}, "http://127.0.0.1:9090", 403},
        {&loopback, "POST", 11, {"127.0.0.1:8080"}, "http://localhost:8080", 403},
        {&loopback, "POST", 11, {"127.0.0.1:8080"}, "null", 403},
        {&loopback, "POST", 11, {"127.0.0.1:8080"}, "file://127.0.0.1:8080", 403},
        {&loopback, "POST", 11, {"127.0.0.1:8080"}, "", 403},
        {&loopback, "DELETE", 11, {"127.0.0.1:8080"}, "http://evil.example", 403},
        {&loopback, "PUT", 11, {"127.0.0.1:8080"}, "http://evil.example", 403},
        {&loopback, "POST", 10, {}, "http://127.0.0.1:8080", 403},
        // Reading requests are not refused for their Origin (the answer is not readable there).
        {&loopback, "GET", 11, {"127.0.0.1:8080"}, "http://evil.example", 0},
        {&loopback, "HEAD", 11, {"127.0.0.1:8080"}, "http://evil.example", 0},
        {&loopback, "OPTIONS", 11, {"127.0.0.1:8080"}, "http://evil.example", 0},
    };
    // For each case, the guard is called with the rule, method, version, every Host value and the
    // Origin. All inputs are printed on failure, since the table alone does not say which row
    // failed.
    for (const auto& c : cases) {
        auto verdict = check_browser_guard(*c.rule, c.method, c.version, c.hosts, c.origin);
        std::string hosts;
        for (auto h : c.hosts) hosts += "[" + std::string(h) + "]";
        EXPECT_EQ(verdict.status, c.status)
            << c.rule->listen_host << " " << c.method << " " << hosts << " origin " << c.origin.value_or("<none>");
    }
}

// In set_access the empty first field means no API key. The HostRule adds "proxy.example" to the
// names accepted beside the listening address.
TEST(BrowserGuard, AServerWithoutAKeyRefusesForeignHostsAndOrigins) {
    auto router = hardening_router();
    router->set_access({"", false, HostRule{"127.0.0.1", {"proxy.example"}}});
    TestServer server(router);
    EXPECT_EQ(request(server.port(), "GET", "/health").status, 200u);
    // A second Host beside the client's own is 400.
    auto foreign = request(server.port(), "GET", "/health", "", "", "Host: evil.example\r\n");
    Connection conn(server.port());
    // A raw connection lets the test pick a Host of its own: a name that is not allowed is refused
    // 403, and with a JSON error body.
    ASSERT_TRUE(
        conn.send_all("DELETE /v1/admin/models/plain HTTP/1.1\r\nHost: rebound.example:8080\r\n"
                      "Connection: close\r\n\r\n"));
    auto rebound = parse_response(conn.read_to_end());
    EXPECT_EQ(rebound.status, 403u);
    EXPECT_NE(rebound.body.find("\"error\":{\"message\":"), std::string::npos) << rebound.body;
    EXPECT_EQ(foreign.status, 400u);
    // The Host is the client's own but the Origin is foreign, and DELETE changes state, so the
    // guard refuses it.
    auto cross =
        request(server.port(), "DELETE", "/v1/admin/models/plain", "", "text/plain", "Origin: http://evil.example\r\n");
    EXPECT_EQ(cross.status, 403u);
    EXPECT_NE(cross.body.find("cross-origin request refused"), std::string::npos) << cross.body;
    EXPECT_EQ(request(server.port(), "DELETE", "/v1/admin/models/plain", "", "", "Origin: http://127.0.0.1\r\n").body,
              "unloaded plain");
    // Both checks pass through the allowed proxy name: its Host is listed and its https Origin
    // names the same host.
    Connection proxied(server.port());
    ASSERT_TRUE(
        proxied.send_all("DELETE /v1/admin/models/plain HTTP/1.1\r\nHost: proxy.example\r\n"
                         "Origin: https://proxy.example\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(parse_response(proxied.read_to_end()).body, "unloaded plain");

    // With a key the key is the guard: the same foreign requests pass with it.
    auto keyed = hardening_router();
    // Once a key is set, the Host and Origin checks are not applied. The foreign Host and Origin
    // below reach the handler because the bearer key matches.
    keyed->set_access({"sk-test", false, HostRule{"127.0.0.1", {}}});
    TestServer key_server(keyed);
    Connection with_key(key_server.port());
    ASSERT_TRUE(
        with_key.send_all("DELETE /v1/admin/models/plain HTTP/1.1\r\nHost: evil.example\r\n"
                          "Origin: http://evil.example\r\nAuthorization: Bearer sk-test\r\n"
                          "Connection: close\r\n\r\n"));
    EXPECT_EQ(parse_response(with_key.read_to_end()).body, "unloaded plain");
}

// For each coding the expected status differs, but in every case the DELETE appended after the
// headers must never run. If the server guessed a framing, it could read that DELETE as a second
// request.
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
    // Chunk size 5 carries "hello", so /echo answers "5" right after the head. That is why
    // "\r\n\r\n5" is searched for. The pipelined health request is then answered too, proving the
    // chunked body ended where the server thought it did.
    ASSERT_TRUE(
        conn.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto raw = conn.read_to_end();
    EXPECT_NE(raw.find("\r\n\r\n5"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\"status\":\"ok\""), std::string::npos) << raw;
}

// The second field of set_access is false, so /metrics also needs the key. Only /health is open.
TEST(ApiKey, EveryRouteButHealthNeedsTheKey) {
    auto router = hardening_router();
    router->set_access({"sk-test", false});
    TestServer server(router);
    const std::string key = "Authorization: Bearer sk-test\r\n";
    EXPECT_EQ(request(server.port(), "GET", "/health", "", "").status, 200u);
    auto refused = request(server.port(), "DELETE", "/v1/admin/models/plain", "", "");
    EXPECT_EQ(refused.status, 401u);
    // The 401 carries a WWW-Authenticate value of "Bearer" and a JSON message.
    EXPECT_EQ(refused.header("www-authenticate").value_or(""), "Bearer");
    EXPECT_NE(refused.body.find("\"message\":\"invalid or missing API key\""), std::string::npos);
    EXPECT_EQ(request(server.port(), "GET", "/metrics", "", "").status, 401u);
    // An unknown route is 401 rather than 404, so the key is checked before route lookup can
    // reveal what exists.
    EXPECT_EQ(request(server.port(), "GET", "/nowhere", "", "").status, 401u);
    EXPECT_EQ(request(server.port(), "GET", "/metrics", "", "", "Authorization: Bearer wrong\r\n").status, 401u);
    EXPECT_EQ(request(server.port(), "GET", "/metrics", "", "", key).status, 200u);
    EXPECT_EQ(request(server.port(), "DELETE", "/v1/admin/models/plain", "", "", key).body, "unloaded plain");
}

TEST(ApiKey, MetricsCanStayOpenForScrapers) {
    auto router = hardening_router();
    // The second field of set_access set to true opens /metrics without the key. Every other
    // guarded route still needs it.
    router->set_access({"sk-test", true});
    TestServer server(router);
    EXPECT_EQ(request(server.port(), "GET", "/metrics", "", "").status, 200u);
    EXPECT_EQ(request(server.port(), "DELETE", "/v1/admin/models/plain", "", "").status, 401u);
}

// Reads until `marker` has arrived (or the connection ends); what was read.
std::string read_until(Connection& conn, std::string_view marker) {
    // The whole buffer is searched on each pass, so a marker split across two reads is still
    // found.
    std::string out;
    while (out.find(marker) == std::string::npos) {
        auto part = conn.read_some();
        // An empty read is taken as the end of the connection. The partial text is then returned,
        // so callers must check for the marker themselves.
        if (part.empty()) break;
        out += part;
    }
    return out;
}

// Milliseconds until the server closes the connection (read returns end of stream).
// Whether the server ended the connection (the client's own receive timeout is 10 s).
bool closed_by_server(Connection& conn) {
    // read_to_end returns either at end of stream or when the client's own timeout expires.
    // peer_closed tells the two apart, so a server that never closes gives false instead of a
    // passing test.
    conn.read_to_end();
    return conn.peer_closed();
}

TEST(Timeouts, IdleSlowHeadersAndStalledBodiesAreClosed) {
    // All three limits are 300 ms, far below the client's 10 s receive timeout, so a close seen
    // here can only come from the server.
    ServerLimits limits;
    limits.idle_timeout = 300ms;
    limits.header_timeout = 300ms;
    limits.body_timeout = 300ms;
    TestServer server(hardening_router(), limits);

    Connection silent(server.port());
    // Sends nothing at all, so only the idle or header timeout can end it.
    EXPECT_TRUE(closed_by_server(silent));

    Connection slow_headers(server.port());
    // The head never gets its blank line, so the request is never complete.
    ASSERT_TRUE(slow_headers.send_all("GET /health HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(closed_by_server(slow_headers));

    Connection stalled_body(server.port());
    // Content-Length promises 100 bytes but only 3 arrive, so the body read stalls.
    ASSERT_TRUE(stalled_body.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    EXPECT_TRUE(closed_by_server(stalled_body));

    // A keep-alive connection serves its request, then closes once idle.
    Connection kept(server.port());
    // Without Connection: close, the connection stays open after the reply. read_to_end can only
    // finish because the idle timeout then closes it.
    ASSERT_TRUE(kept.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto raw = kept.read_to_end();
    EXPECT_NE(raw.find("200 OK"), std::string::npos);
    EXPECT_TRUE(kept.peer_closed());
    for (auto* c : {&silent, &slow_headers, &stalled_body, &kept}) c->close();
    // Polls up to 200 × 10 ms = 2 s for the server to drop each closed connection from its count.
    for (int i = 0; i < 200 && server.server().open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.server().open_connections(), 0u);
}

// body_timeout measures the gap between arrivals, not the whole body. The 6 bytes come 150 ms
// apart, totalling 900 ms, yet each gap stays under 400 ms, so /echo answers "6".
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

TEST(Timeouts, ABodyThatTricklesPastItsDeadlineIs408) {
    // body_timeout of 2 s is never reached between bytes. The whole-request deadline of 300 ms is
    // what expires, lengthened by the body's size at body_min_rate bytes per second, as the
    // comment below spells out.
    ServerLimits limits;
    limits.body_timeout = 2s;
    limits.request_timeout = 300ms;
    limits.body_min_rate = 1000;  // 100 bytes: 100 ms more
    TestServer server(hardening_router(), limits);
    for (std::string framing : {"Content-Length: 100\r\n", "Transfer-Encoding: chunked\r\n"}) {
        Connection conn(server.port());
        ASSERT_TRUE(conn.send_all("POST /echo HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n"));
        // Every byte comes well within the progress timeout, but the body as a whole is late.
        std::string raw;
        // Sends one body byte, or a one-byte chunk, every 50 ms for up to 40 rounds (2 s). A
        // Content-Length body of 100 bytes would take 5 s. The loop stops as soon as any reply
        // bytes arrive or a send fails.
        for (int i = 0; i < 40 && raw.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            if (!conn.send_all(framing.starts_with("Content") ? "x" : "1\r\nx\r\n")) break;
            raw = conn.read_some_now();
        }
        raw += conn.read_to_end();
        auto r = parse_response(raw);
        // The late body must be answered 408 with Connection: close, since the rest of the body is
        // still unread on the connection.
        EXPECT_EQ(r.status, 408u) << framing << raw;
        EXPECT_NE(r.body.find("did not arrive in time"), std::string::npos) << r.body;
        EXPECT_EQ(r.header("connection").value_or(""), "close");
    }
}

TEST(BodyMemory, BodiesBeyondTheBudgetGet503UntilRoomIsMade) {
    ServerLimits limits;
    // The budget is shared by all bodies being read at once. A declared Content-Length appears to
    // claim its full size up front, and a chunked body counts as it grows.
    limits.body_memory = 1000;
    TestServer server(hardening_router(), limits);
    // One body holds 600 bytes of the 1000 while it arrives.
    Connection held(server.port());
    ASSERT_TRUE(held.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\nabc"));
    // Waits until the held request is in flight. The extra 50 ms below then gives its body room
    // time to be taken before the competing request arrives.
    for (int i = 0; i < 100 && server.server().requests_in_flight() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    // 600 held plus 600 more would be 1200, over the 1000 budget. The request is refused 503 with
    // Retry-After: 1, because waiting could free room.
    auto refused = request(server.port(), "POST", "/echo", std::string(600, 'y'), "text/plain");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.header("retry-after").value_or(""), "1");
    EXPECT_NE(refused.body.find("too many request bodies"), std::string::npos) << refused.body;
    // A chunked body is counted as it grows.
    std::string chunks;
    // Chunk size 0x64 is 100 bytes, so ten chunks make 1000. Beside the 600 held, the running
    // count passes 1000 once more than 400 bytes have arrived.
    for (int i = 0; i < 10; ++i) chunks += "64\r\n" + std::string(100, 'z') + "\r\n";
    Connection chunked(server.port());
    ASSERT_TRUE(chunked.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
                                 "0\r\n\r\n"));
    EXPECT_EQ(parse_response(chunked.read_to_end()).status, 503u);
    // A small one still fits beside the held body.
    EXPECT_EQ(request(server.port(), "POST", "/echo", std::string(300, 'y'), "text/plain").body, "300");
    // Once the held body is done, its room is free again.
    ASSERT_TRUE(held.send_all(std::string(597, 'x')));
    EXPECT_EQ(parse_response(read_until(held, "\r\n\r\n600")).status, 200u);
    // 900 fits only if the held body's 600 were released when its request finished.
    EXPECT_EQ(request(server.port(), "POST", "/echo", std::string(900, 'y'), "text/plain").body, "900");
}

TEST(BodyMemory, ABodyLargerThanTheWholeBudgetIs413NotRetryLater) {
    ServerLimits limits;
    limits.body_memory = 100;
    TestServer server(hardening_router(), limits);
    const std::string expected =
        "Failed to buffer the request body: the body is larger than the server's body memory "
        "of 100 bytes";
    // Declared, on an idle server: no retry could ever make room for it.
    auto declared = request(server.port(), "POST", "/read", std::string(130, 'x'), "text/plain");
    EXPECT_EQ(declared.status, 413u);
    EXPECT_FALSE(declared.header("retry-after").has_value());
    EXPECT_EQ(declared.body, expected);
    // Chunked: once what has arrived passes the budget. Its buffer may grow past the budget
    // before that without being refused.
    auto chunked = [&](const std::string& body) {
        Connection conn(server.port());
        EXPECT_TRUE(
            conn.send_all("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n" +
                          fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n"));
        return parse_response(conn.read_to_end());
    };
    // 101 bytes pass the budget of 100 by one byte and get the same 413 message as a declared
    // body.
    auto over = chunked(std::string(101, 'y'));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, expected);
    // Exactly 100 bytes are accepted, so the budget is inclusive for chunked and, on the next
    // line, declared bodies.
    auto within = chunked(std::string(100, 'y'));
    EXPECT_EQ(within.status, 200u);
    EXPECT_EQ(within.body, "100");
    EXPECT_EQ(request(server.port(), "POST", "/read", std::string(100, 'x'), "text/plain").body, "100");
}

TEST(ConnectionCap, ConnectionsBeyondTheCapGet503) {
    ServerLimits limits;
    limits.max_connections = 2;
    TestServer server(hardening_router(), limits);
    // Two open connections fill the cap. The loop waits until the server has counted both, since
    // connecting does not wait for the server to accept.
    Connection a(server.port());
    Connection b(server.port());
    for (int i = 0; i < 100 && server.server().open_connections() < 2; ++i) std::this_thread::sleep_for(10ms);
    // The third connection is still answered, with 503 and Retry-After: 1, rather than left
    // unanswered.
    auto refused = request(server.port(), "GET", "/health", "", "");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.header("retry-after").value_or(""), "1");
    a.close();
    b.close();
    // Polls up to 1 s for both closed connections to leave the count before a new request is
    // expected to be served.
    for (int i = 0; i < 100 && server.server().open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(request(server.port(), "GET", "/health", "", "").status, 200u);
    EXPECT_GE(default_max_connections(), 1u);
}

TEST(ConnectionCap, RefusalsRacingTheirDeadlineLeaveTheServerServing) {
    // A refused connection's client sends just as its deadline passes: the deadline and the read
    // complete on different workers, and the socket must still close exactly once.
    ServerLimits limits;
    // One held connection fills the cap, so every client below is refused. Each refused socket is
    // given only 20 ms before its deadline.
    limits.max_connections = 1;
    limits.refusal_timeout = 20ms;
    Runtime runtime(4, 2);
    TestServer server(runtime, hardening_router(), limits);
    Connection holder(server.port());
    for (int i = 0; i < 100 && server.server().open_connections() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.server().open_connections(), 1u);

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    // Sixteen clients, each seeded by its index so every run draws the same waits, keep connecting
    // for 2 s.
    for (unsigned seed = 0; seed < 16; ++seed) {
        clients.emplace_back([&, seed] {
            std::mt19937 rng(seed);
            // Waits between 15 and 25 ms, straddling the 20 ms refusal deadline, so some requests
            // arrive just before it and some just after.
            std::uniform_int_distribution<int> wait_us(15'000, 25'000);
            while (!stop) {
                Connection c(server.port());
                std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
                (void)c.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
                // Only the first 64 bytes are read, enough to tell a 503 status line apart from
                // anything else.
                if (c.read_some(64).starts_with("HTTP/1.1 503")) ++refused;
            }
        });
    }
    std::this_thread::sleep_for(2s);
    stop = true;
    for (auto& c : clients) c.join();
    // At least one refusal must have been read, so the race was really exercised.
    EXPECT_GT(refused.load(), 0);

    holder.close();
    // After the holder leaves, the count must return to zero within 5 s and a new request must be
    // served. A refused socket that lost track of its state would keep the server from recovering.
    for (int i = 0; i < 500 && server.server().open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(request(server.port(), "GET", "/health", "", "").status, 200u);
}

TEST(Drain, StreamsEndWithAnErrorEventAndDone) {
    auto gate = std::make_shared<Gate>();
    TestServer server(hardening_router(gate));
    // The idle connection is kept alive after its reply, so it is still open when the drain
    // begins.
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
    // The refused request does not add to the count, which still holds only the stream.
    EXPECT_EQ(server.server().requests_in_flight(), 1u);

    // finish_drain ends the stream held in the gate: an SSE error event, then [DONE], then the
    // chunked terminator "0\r\n\r\n", after which the count falls to 0.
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
    // Only begin_drain is called, so the stream is left running and the test finishes it itself.
    server.server().begin_drain();
    {
        std::lock_guard lock(gate->mutex);
        // The sender must already be in the gate, since the first event was read only after the
        // handler stored it.
        ASSERT_TRUE(gate->sender);
        // try_send must report sent while draining has begun. Resetting the sender afterwards ends
        // the stream, so read_to_end can return.
        EXPECT_EQ(gate->sender->try_send(sse_done_event()), TrySend::sent);
        gate->sender.reset();
    }
    auto rest = streaming.read_to_end();
    // A stream that finished on its own gets no error event added by the drain.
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
    // The handler blocks on receive until something arrives on a channel whose sender only the
    // test holds, so it cannot finish by itself.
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
    // Polls up to 1 s for the handler to be in flight before draining, so the drain meets a
    // handler that is still waiting.
    for (int i = 0; i < 100 && server.server().requests_in_flight() == 0; ++i) std::this_thread::sleep_for(10ms);
    // finish_drain is called without begin_drain. The waiting request is still answered 503 with
    // "server is shutting down" instead of being left unanswered.
    server.server().finish_drain();
    auto r = parse_response(conn.read_some());
    EXPECT_EQ(r.status, 503u);
    EXPECT_NE(r.body.find("server is shutting down"), std::string::npos);
    // The sender is dropped under the lock only after the checks, so the 503 above came from the
    // drain and not from the handler waking up.
    std::lock_guard lock(waiting->mutex);
    waiting->release.reset();
}

}  // namespace
