/*
 * Tests the HTTP layer end to end, mostly over real connections. Each test builds an AppState
 * around FakeRegistry, then a router from build_router plus test routes shaped like the API, and
 * runs it behind a TestServer that request and Connection talk to. The tests cover 404/405 routing
 * with Allow headers, path parameters, the segment limit, HEAD served by GET routes, body
 * extraction and size limits, trace ids and request counting, the served metrics page, the
 * response head compared with Beast's, and connection handling for keep-alive, unread bodies and
 * 100-continue. Counters and trace ids are process-global, so the exact counts assume a fresh
 * process.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <boost/beast/http.hpp>

#include "base/logging.hpp"
#include "server/http/app.hpp"
#include "server/http/body.hpp"
#include "server/http/metrics_text.hpp"
#include "server/api/responses.hpp"
#include "server/http/response_head.hpp"
#include "server/http/responses.hpp"
#include "test_client.hpp"
#include "test_records.hpp"
#include "test_server.hpp"

using namespace corvane::http;
using namespace corvane::core;
using namespace corvane::http::testing;
namespace bhttp = boost::beast::http;

namespace {

// A registry with one model, "tiny". The resource snapshot is a plain public field so a test can
// switch the resource gauges on between scrapes.
class FakeRegistry final : public ModelRegistry {
  public:
    std::optional<ResourceSnapshot> snapshot;
    std::optional<std::string> default_model_id() const override { return "tiny"; }
    std::vector<std::string> model_ids() const override { return {"tiny"}; }
    std::optional<ResourceSnapshot> default_resources() const override { return snapshot; }
};

// The two flags decide whether build_router adds the debug and admin routes. The session registry
// holds 4 entries.
AppState test_state(bool debug = false, bool admin = false) {
    AppState state;
    state.config.enable_debug_endpoints = debug;
    state.config.enable_admin_endpoints = admin;
    state.registry = std::make_shared<FakeRegistry>();
    state.sessions = std::make_shared<SessionRegistry>(4);
    return state;
}

// The core table plus test routes shaped like the API's: a JSON route, a session route with
// a path id, and a large-upload route.
std::shared_ptr<Router> test_router() {
    // Copies the built table into a new router so test routes can be added without changing what
    // build_router returns.
    auto router = std::make_shared<Router>(*build_router(test_state()));
    // Reads the body (content-type and size checks), parses it, and answers with the message
    // count, so each rejection stage can be reached over HTTP.
    router->add("POST", "/v1/chat/completions", [](Request& req) -> Async<Response> {
        auto bytes = co_await read_json_bytes(req);
        if (!bytes) co_return bytes.error().to_response();
        auto record = parse_json_record(*bytes, read_test_request);
        if (!record) co_return record.error().to_response();
        co_return json_response("{\"messages\":" + std::to_string(record->messages.size()) + "}");
    });
    router->add("POST", "/v1/sessions", [](Request&) -> Async<Response> { co_return Response::empty(200); });
    // The 404 message echoes the decoded id, so a test can see how the path parameter reached the
    // handler.
    router->add("DELETE", "/v1/sessions/{id}", [](Request& req) -> Async<Response> {
        co_return api_error_response(404, "session " + std::string(req.param("id")) + " not found");
    });
    // The route passes its own body limit in RouteOptions instead of the default.
    router->add(
        "POST", "/v1/audio/transcriptions",
        [](Request& req) -> Async<Response> {
            auto body = co_await req.read_body();
            if (!body) co_return body_read_rejection(body.error()).to_response();
            co_return json_response(corvane::api::transcription_json(std::to_string(body->size())));
        },
        RouteOptions{kTranscriptionBodyLimit});
    // Answers with its span description and the latest trace id, so tests can read both from the
    // body.
    router->add("GET", "/trace", [](Request& req) -> Async<Response> {
        co_return Response::text(200, req.span.describe() + " " + latest_trace_id_hex());
    });
    return router;
}

}  // namespace

TEST(Router, NotFoundAndMethodNotAllowed) {
    TestServer server(test_router());
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
        std::optional<std::string> allow;
    };
    // Trailing slashes do not match. Debug and admin routes are absent when disabled. 405 answers
    // carry an Allow header listing the methods for that path, with HEAD following GET.
    const Case cases[] = {
        {"GET", "/nowhere", 404, std::nullopt},         {"GET", "/health/", 404, std::nullopt},
        {"GET", "/v1/sessions/", 404, std::nullopt},    {"GET", "/v1/debug/config", 404, std::nullopt},
        {"GET", "/v1/admin/models", 404, std::nullopt}, {"GET", "/v1/sessions", 405, "POST"},
        {"POST", "/v1/sessions/abc", 405, "DELETE"},    {"POST", "/health", 405, "GET,HEAD"},
        {"DELETE", "/metrics", 405, "GET,HEAD"},
    };
    for (const auto& c : cases) {
        auto r = request(server.port(), c.method, c.path, "", "");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        // 404 and 405 answers have empty bodies.
        EXPECT_EQ(r.body, "") << c.path;
        EXPECT_EQ(r.header("allow"), c.allow) << c.path;
    }
}

// A parameter with invalid UTF-8 is refused with a plain-text 400 before the handler runs. Valid
// multi-byte text ("café") reaches the handler unchanged.
TEST(Router, PathParameterThatIsNotUtf8IsRefusedBeforeTheHandler) {
    TestServer server(test_router());
    auto refused = request(server.port(), "DELETE",
                           "/v1/sessions/ab\xff"
                           "cd",
                           "", "");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "Invalid URL: path parameter is not valid UTF-8");
    auto read = request(server.port(), "DELETE", "/v1/sessions/caf\xc3\xa9", "", "");
    EXPECT_EQ(read.status, 404u);
    EXPECT_NE(read.body.find("session caf\xc3\xa9 not found"), std::string::npos) << read.body;
}

TEST(Router, MatchingRules) {
    Router router;
    auto noop = [](Request&) -> Async<Response> { co_return Response::empty(200); };
    router.add("GET", "/a/{id}", noop);
    router.add("DELETE", "/a/{id}", noop);
    auto m = router.match("GET", "/a/xyz");
    ASSERT_EQ(m.outcome, Router::Outcome::found);
    EXPECT_EQ(m.params.at(0).second, "xyz");
    // HEAD matches a GET route, and so it shows in the Allow list right after GET.
    EXPECT_EQ(router.match("HEAD", "/a/xyz").outcome, Router::Outcome::found);
    auto not_allowed = router.match("PUT", "/a/xyz");
    EXPECT_EQ(not_allowed.outcome, Router::Outcome::method_not_allowed);
    // Allow lists methods in registration order with HEAD after GET: "GET,HEAD,DELETE".
    EXPECT_EQ(not_allowed.allow, "GET,HEAD,DELETE");
    // Matching needs the same number of segments: an extra segment or a missing one fails.
    EXPECT_EQ(router.match("GET", "/a/x/y").outcome, Router::Outcome::not_found);
    EXPECT_EQ(router.match("GET", "/a").outcome, Router::Outcome::not_found);
}

// Routes take at most 16 segments; a request path with more matches none.
TEST(Router, SegmentLimit) {
    Router router;
    auto noop = [](Request&) { return Response::empty(200); };
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "/s";
    // add_direct takes a plain, non-coroutine handler.
    router.add_direct("GET", sixteen, noop);
    EXPECT_EQ(router.match("GET", sixteen).outcome, Router::Outcome::found);
    EXPECT_EQ(router.match("POST", sixteen).outcome, Router::Outcome::method_not_allowed);
    EXPECT_EQ(router.match("GET", sixteen + "/s").outcome, Router::Outcome::not_found);
    // A trailing slash adds an empty seventeenth segment, so this path is also unmatched.
    EXPECT_EQ(router.match("GET", sixteen + "/").outcome, Router::Outcome::not_found);
    // Registering a route over the limit throws instead of adding a route that could never match.
    EXPECT_THROW(router.add_direct("GET", sixteen + "/s", noop), std::invalid_argument);
}

TEST(Router, HeadAndHealth) {
    TestServer server(test_router());
    // The query string is ignored for routing.
    auto get = request(server.port(), "GET", "/health?x=1", "", "");
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.body, R"({"status":"ok","model":"tiny"})");
    EXPECT_EQ(get.header("content-type"), "application/json");
    auto head = request(server.port(), "HEAD", "/health", "", "");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // HEAD gets the GET answer's content-length and content-type but no body.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), "application/json");
    // Counted under the path without the query; HEAD answered by the GET route counts too.
    EXPECT_EQ(metrics().http_requests[0][200].load(), 2u);
}

// Turning on debug routes alone adds no admin routes and keeps the core ones.
TEST(Router, DebugAndAdminSwitchesOnlyAddRoutes) {
    auto router = build_router(test_state(true, false));
    EXPECT_EQ(router->match("GET", "/v1/admin/models").outcome, Router::Outcome::not_found);
    EXPECT_EQ(router->match("GET", "/health").outcome, Router::Outcome::found);
    EXPECT_EQ(router->match("GET", "/metrics").outcome, Router::Outcome::found);
}

TEST(Extraction, RejectionsOverHttp) {
    TestServer server(test_router());
    auto port = server.port();
    // A wrong or missing content type gives a plain-text 415 before the body is parsed.
    auto plain = request(port, "POST", "/v1/chat/completions", R"({"messages":[]})", "text/plain");
    EXPECT_EQ(plain.status, 415u);
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(plain.header("content-type"), "text/plain; charset=utf-8");
    auto missing = request(port, "POST", "/v1/chat/completions", R"({"messages":[]})", "");
    EXPECT_EQ(missing.status, 415u);
    // A charset parameter is allowed, and a message without content parses.
    auto ok = request(port, "POST", "/v1/chat/completions", R"({"messages":[{"role":"user"}]})",
                      "application/json; charset=utf-8");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"messages":1})");
    auto trailing = request(port, "POST", "/v1/chat/completions", R"({"messages":[]} {"x":1})");
    EXPECT_EQ(trailing.status, 400u);
    EXPECT_TRUE(trailing.body.starts_with("Failed to parse the request body as JSON: trailing characters"));
    // Bytes that are not UTF-8 make the body malformed JSON; well-formed multi-byte text reads.
    auto latin1 = request(port, "POST", "/v1/chat/completions",
                          "{\"messages\":[{\"role\":\"us\xff"
                          "er\"}]}");
    // The 0xff byte is not UTF-8, so the body fails as malformed JSON with 400 rather than 422.
    EXPECT_EQ(latin1.status, 400u);
    EXPECT_EQ(latin1.body, "Failed to parse the request body as JSON: invalid unicode code point at line 1 column 25");
    auto truncated = request(port, "POST", "/v1/chat/completions", "{\"messages\":[]}\n\xe2\x82");
    EXPECT_EQ(truncated.status, 400u);
    EXPECT_TRUE(truncated.body.ends_with("at line 2 column 1")) << truncated.body;
    // A complete 3-byte sequence (the euro sign) inside a string is accepted.
    EXPECT_EQ(request(port, "POST", "/v1/chat/completions", "{\"messages\":[{\"role\":\"\xe2\x82\xac\"}]}").status,
              200u);
    // Well-formed JSON that does not fit the record gives 422 with the path of the bad element.
    auto data = request(port, "POST", "/v1/chat/completions", R"({"messages":[{"role":"user"},{}]})");
    EXPECT_EQ(data.status, 422u);
    EXPECT_EQ(data.body,
              "Failed to deserialize the JSON body into the target type: messages[1]: missing field `role` at line 1 "
              "column 31");
}

TEST(Extraction, BodyLimits) {
    TestServer server(test_router());
    auto port = server.port();
    // Exactly at the limit: read and parsed (the padding is whitespace after the value).
    std::string body = R"({"messages":[]})";
    // Whitespace padding brings the body to exactly kDefaultBodyLimit bytes, which is still
    // accepted.
    body.resize(kDefaultBodyLimit, ' ');
    EXPECT_EQ(request(port, "POST", "/v1/chat/completions", body).status, 200u);
    // One byte over the limit gives 413.
    body.push_back(' ');
    auto over = request(port, "POST", "/v1/chat/completions", body);
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    // The content type is checked before any byte of the body.
    std::string big(3 * 1024 * 1024, ' ');
    EXPECT_EQ(request(port, "POST", "/v1/chat/completions", big, "text/plain").status, 415u);
    // The upload route has its own, larger limit.
    std::string upload(20 * 1024 * 1024, 'x');
    auto up = request(port, "POST", "/v1/audio/transcriptions", upload, "multipart/form-data; boundary=x");
    EXPECT_EQ(up.status, 200u);
    EXPECT_EQ(up.body, R"({"text":")" + std::to_string(upload.size()) + "\"}");
    // One byte over the transcription limit gives 413.
    std::string too_big(kTranscriptionBodyLimit + 1, 'x');
    EXPECT_EQ(request(port, "POST", "/v1/audio/transcriptions", too_big, "multipart/form-data").status, 413u);
}

TEST(Middleware, TraceIdsStartAtOneAndCountEveryAnswer) {
    TestServer server(test_router());
    auto first = request(server.port(), "GET", "/trace?q=1", "", "");
    // Ids are 16 hex digits starting at 1, and the span's path leaves out the query string.
    EXPECT_EQ(first.body, "http.request{trace_id=0000000000000001 method=GET path=/trace} 0000000000000001");
    auto second = request(server.port(), "GET", "/trace", "", "");
    EXPECT_TRUE(second.body.starts_with("http.request{trace_id=0000000000000002 ")) << second.body;
    EXPECT_EQ(request(server.port(), "GET", "/nowhere", "", "").status, 404u);
    EXPECT_EQ(request(server.port(), "DELETE", "/v1/sessions/sess-abc", "", "").status, 404u);
    // Four requests, including a 404 and a handler's own 404, each used one id, so the next id is
    // 5.
    EXPECT_EQ(next_trace_id().load(), 5u);
    // The unmatched path counts in the catch-all slot 13, and the session delete counts in the
    // sessions slot 3.
    EXPECT_EQ(metrics().http_requests[13][404].load(), 1u);
    EXPECT_EQ(metrics().http_requests[3][404].load(), 1u);
}

TEST(Metrics, ServedTextAndResourceBlock) {
    auto state = test_state();
    auto registry = std::make_shared<FakeRegistry>();
    state.registry = registry;
    TestServer server(build_router(state));
    auto first = request(server.port(), "GET", "/metrics", "", "");
    EXPECT_EQ(first.status, 200u);
    // This is the Prometheus text exposition content type, version 0.0.4.
    EXPECT_EQ(first.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // A scrape counts itself only after rendering: the first shows no /metrics line.
    EXPECT_TRUE(
        first.body.starts_with("# HELP corvane_requests_total Total HTTP requests.\n"
                               "# TYPE corvane_requests_total counter\n"
                               "# HELP corvane_prompt_tokens_total Prompt tokens processed.\n"));
    // With no snapshot from the registry, no resource gauges are rendered.
    EXPECT_EQ(first.body.find("corvane_vram_used_bytes"), std::string::npos);
    EXPECT_EQ(request(server.port(), "GET", "/health", "", "").status, 200u);
    // Setting the snapshot after the first scrape makes the next scrape end with the resource
    // gauges.
    registry->snapshot = ResourceSnapshot{};
    registry->snapshot->vram = {1, 2, 1};
    registry->snapshot->host_ram = {3, 4, 1};
    registry->snapshot->derived_kv_budget.bytes = 5;
    auto second = request(server.port(), "GET", "/metrics", "", "");
    // The second scrape shows the /health call and the first scrape, which counted itself after
    // rendering.
    EXPECT_NE(second.body.find("corvane_requests_total{endpoint=\"/health\",status=\"200\"} 1\n"
                               "corvane_requests_total{endpoint=\"/metrics\",status=\"200\"} 1\n"),
              std::string::npos);
    EXPECT_TRUE(second.body.ends_with(render_resource_gauges(*registry->snapshot)));
    // The counters' lines and the shared text after them are one body, of the length announced.
    EXPECT_EQ(second.header("content-length"), std::to_string(second.body.size()));
    // HEAD renders again, and only the /metrics counter differs (1 becomes 2, same width), so the
    // announced length equals the second body's length.
    auto head = request(server.port(), "HEAD", "/metrics", "", "");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(second.body.size()));
}

// The transport writes a plain answer's head itself: byte for byte what Beast's serializer wrote
// for the same message, at either version, kept alive or not.
TEST(Server, AnswerHeadIsTheOneBeastWrites) {
    auto with_allow = Response::empty(405);
    with_allow.with_header("allow", "GET,HEAD");
    auto own_length = Response::text(200, "hello");
    own_length.with_header("content-length", "99");
    // Each response is paired with a version in Beast's encoding (11 for HTTP/1.1, 10 for
    // HTTP/1.0). The cases cover retry-after and allow headers, empty 404 and 204 answers, an
    // unusual status, a stored content-length of 99 for a 5-byte body, and a large metrics body.
    const std::pair<Response, unsigned> cases[] = {
        {json_response(R"({"status":"ok"})"), 11},
        {json_response(R"({"status":"ok"})"), 10},
        {api_error_response(503, "busy", 1), 11},
        {with_allow, 11},
        {Response::empty(404), 10},
        {Response::empty(204), 11},
        {Response::text(499, "odd"), 11},
        {own_length, 11},
        {Response::with_body(200, "text/plain; version=0.0.4; charset=utf-8", std::string(5000, 'x')), 11},
    };
    // The buffer is reused across cases, so write_response_head must replace its contents, not
    // append.
    std::string head;
    for (const auto& [response, version] : cases) {
        for (bool keep_alive : {true, false}) {
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), version};
            for (const auto& h : response.headers) res.insert(h.name, h.value);
            res.body() = response.body;
            // prepare_payload sets Beast's framing headers from the body, and keep_alive then sets
            // the connection header for the version.
            res.prepare_payload();
            res.keep_alive(keep_alive);
            std::ostringstream beast_head;
            // Streaming base() writes only the status line and headers, which is what
            // write_response_head produces.
            beast_head << res.base();
            write_response_head(head, response, version, keep_alive, response.body.size());
            EXPECT_EQ(head, beast_head.str()) << response.status << " " << version << " " << keep_alive;
        }
    }
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer server(test_router());
    Connection c(server.port());
    std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    // Three pipelined requests on one connection. The last asks for close so the server ends the
    // connection and read_to_end returns.
    ASSERT_TRUE(c.send_all(req + req + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto raw = c.read_to_end();
    std::size_t count = 0;
    // Counts every status line in the raw stream; all three requests must be answered.
    for (std::size_t pos = 0; (pos = raw.find("HTTP/1.1 200 OK", pos)) != std::string::npos; ++pos) ++count;
    EXPECT_EQ(count, 3u);
}

TEST(Middleware, QuietLogFilterStillCountsAndAdvancesTraceIds) {
    auto log = corvane::logging::logger("corvane_server");
    auto before = log->level();
    // With the server logger at warn, the span drops method and path. The ids still advance and
    // the requests are still counted.
    log->set_level(spdlog::level::warn);
    TestServer server(test_router());
    auto r = request(server.port(), "GET", "/trace", "", "");
    EXPECT_EQ(r.body, "http.request{trace_id=0000000000000001 method= path=} 0000000000000001");
    EXPECT_EQ(request(server.port(), "GET", "/health", "", "").status, 200u);
    EXPECT_EQ(next_trace_id().load(), 3u);
    EXPECT_EQ(metrics().http_requests[0][200].load(), 1u);
    // Restores the logger level, which is shared by the whole process.
    log->set_level(before);
}

TEST(Server, UnreadBodyClosesTheConnectionAfterTheAnswer) {
    TestServer server(test_router());
    Connection c(server.port());
    std::string body(100000, 'x');
    // The POST to a GET-only route is answered 405 without reading its 100000-byte body. The
    // pipelined GET after the body must then get no answer.
    ASSERT_TRUE(c.send_all("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto raw = c.read_to_end();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << raw.substr(0, 80);
    // No 200 means the connection closed after the 405 instead of reading the unread body as a new
    // request.
    EXPECT_EQ(raw.find("200 OK"), std::string::npos);
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
    TestServer server(test_router());
    Connection c(server.port());
    std::string body = R"({"messages":[]})";
    ASSERT_TRUE(
        c.send_all("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n"));
    // The interim 100 Continue must arrive before the client sends any body byte.
    EXPECT_EQ(c.read_some(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send_all(body));
    auto r = parse_response(c.read_to_end());
    EXPECT_EQ(r.status, 200u);
    // The empty message list parses after the client sends the body, and the handler reports 0
    // messages.
    EXPECT_EQ(r.body, R"({"messages":0})");
}
