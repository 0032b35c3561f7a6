#pragma once
// Exact path routing with one-segment `{name}` parameters, per-route body limits, the
// 404/405 answers (HEAD served by GET routes), and the request middleware around it all.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/async.hpp"
#include "server/http/framing.hpp"
#include "server/http/message.hpp"

namespace corvane::http {

using Handler = std::function<core::Async<Response>(Request&)>;
// A handler that answers at once, without suspending: it runs inside the request's own task and
// costs no coroutine of its own (health, metrics).
using DirectHandler = std::function<Response(Request&)>;

struct RouteOptions {
    std::size_t body_limit = kDefaultBodyLimit;
};

// The process-wide trace id counter; the first request gets 1.
std::atomic<std::uint64_t>& next_trace_id();
// The trace id of the most recent request, as 16 lowercase hex digits.
std::string latest_trace_id_hex();

// Who may use a server's routes: with a key, every path but /health (and /metrics when it is
// left open for scrapers) needs `Authorization: Bearer <key>`. Without one, `hosts` (when set)
// keeps browsers out: a Host the server does not answer to is refused, and so is a request that
// changes state from another Origin.
struct AccessPolicy {
    std::string api_key;  // empty: no key, every route is open
    bool metrics_open = false;
    std::optional<HostRule> hosts;
};

class Router {
  public:
    void set_access(AccessPolicy policy) { access_ = std::move(policy); }
    // Registers `handler` for `method` on `pattern` ("/v1/sessions/{id}").
    void add(std::string method, std::string_view pattern, Handler handler, RouteOptions options = {});
    void add_direct(std::string method, std::string_view pattern, DirectHandler handler);

    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" marks a parameter
        Handler handler;
        DirectHandler direct;  // set instead of `handler` for a direct route
        RouteOptions options;
    };

    enum class Outcome { found, not_found, method_not_allowed };
    struct Match {
        Outcome outcome = Outcome::not_found;
        const Route* route = nullptr;
        std::vector<std::pair<std::string, std::string>> params;
        std::string allow;  // for method_not_allowed: "GET,HEAD", ...
    };
    Match match(std::string_view method, std::string_view path) const;

    // The middleware and the dispatch of one request: trace id and span, the key check (401) or
    // without a key the Host and Origin rules (400, 403), the shutdown refusal (503), route choice, the route's body
    // limit, the handler (or 404/405), then the response counted.
    core::Async<Response> handle(Request& request) const;

  private:
    void add_route(std::string method, std::string_view pattern, Handler handler, DirectHandler direct,
                   RouteOptions options);
    bool admitted(const Request& request, std::string_view path) const;
    GuardVerdict guard(const Request& request) const;
    std::optional<Response> prepare(Request& request, const std::string& path, const Route*& route) const;

    std::vector<Route> routes_;
    AccessPolicy access_;
};

}  // namespace corvane::http
