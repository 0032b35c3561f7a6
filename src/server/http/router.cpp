/*
 * Splits request paths into segments and matches them against the registered routes in
 * registration order, then wraps the chosen handler in the request middleware. match collects an
 * Allow list from every route on the same path, and falls back from HEAD to the first GET route.
 * prepare turns the match into a 404, 405 or 400 answer, or fills the request's parameters and
 * body limit. handle runs the key check, the browser guard and the drain refusal before dispatch,
 * and records status and latency after. Routes sit by value in a vector, so adding a route can
 * invalidate a Match::route pointer.
 */
#include "server/http/router.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "server/http/framing.hpp"
#include "server/core/metrics.hpp"
#include "server/http/responses.hpp"

namespace corvane::http {
namespace {

// Calls `take` with each segment of an absolute path ("/a/b": "a", "b"; "/": ""), none for a
// relative one, until `take` returns false.
template <typename Take>
void for_each_segment(std::string_view path, Take&& take) {
    // An empty or relative path yields no segments at all, while "/" yields one empty segment.
    if (path.empty() || path.front() != '/') return;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        // substr with npos takes the rest, so the last segment is always passed, even when empty:
        // "/a/" gives "a" and "".
        if (!take(path.substr(0, slash))) return;
        if (slash == std::string_view::npos) return;
        path.remove_prefix(slash + 1);
    }
}

// No route has more segments than this, so a request path with more matches none; a request's
// segments are then held without allocating.
constexpr std::size_t kMaxSegments = 16;

// Holds views into the caller's path, so that path must outlive it.
struct PathParts {
    std::array<std::string_view, kMaxSegments> items;
    std::size_t count = 0;
    bool too_long = false;

    explicit PathParts(std::string_view path) {
        for_each_segment(path, [this](std::string_view segment) {
            // A seventeenth segment sets too_long and stops the walk, and match then answers
            // not_found for the whole path.
            if (count == kMaxSegments) {
                too_long = true;
                return false;
            }
            items[count++] = segment;
            return true;
        });
    }
    std::span<const std::string_view> view() const { return {items.data(), count}; }
};

// Only a whole segment wrapped in braces counts; "{}" passes the size check and gives an empty
// parameter name.
bool is_param(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches and collects the parameters; a parameter matches exactly one non-empty segment.
bool path_matches(const Router::Route& route, std::span<const std::string_view> parts,
                  std::vector<std::pair<std::string, std::string>>* params) {
    // Two passes: the first decides without allocating, and only a caller that keeps the match
    // gets `params` filled, in path order.
    if (route.segments.size() != parts.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& seg = route.segments[i];
        if (is_param(seg)) {
            // A parameter never takes an empty segment, so "/v1/sessions/" does not reach a "{id}"
            // route.
            if (parts[i].empty()) return false;
        } else if (seg != parts[i]) {
            return false;
        }
    }
    if (params) {
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (is_param(route.segments[i]))
                params->emplace_back(route.segments[i].substr(1, route.segments[i].size() - 2), std::string(parts[i]));
    }
    return true;
}

// Keeps `allow` a comma-joined list without duplicates: adding "GET", then "HEAD", then "GET"
// gives "GET,HEAD".
void append_allow(std::string& allow, std::string_view method) {
    // Compares whole entries between commas, so "GE" does not count as listed in "GET".
    auto listed = [&](std::string_view m) {
        std::string_view rest = allow;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (rest.substr(0, comma) == m) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return false;
    };
    if (listed(method)) return;
    if (!allow.empty()) allow.push_back(',');
    allow.append(method);
}

}  // namespace

// A function-local static is initialized once, thread-safely, on first use; each request then
// takes its id with fetch_add.
std::atomic<std::uint64_t>& next_trace_id() {
    static std::atomic<std::uint64_t> counter{1};
    return counter;
}

std::string latest_trace_id_hex() {
    auto next = next_trace_id().load();
    // The counter holds the next id, so the latest is one less. After two requests it holds 3,
    // giving "0000000000000002"; before any request it gives all zeros.
    return fmt::format("{:016x}", next == 0 ? 0 : next - 1);
}

void Router::add_route(std::string method, std::string_view pattern, Handler handler, DirectHandler direct,
                       RouteOptions options) {
    Route route;
    route.method = std::move(method);
    for_each_segment(pattern, [&route](std::string_view part) {
        route.segments.emplace_back(part);
        return true;
    });
    // Checked at registration because PathParts stops at kMaxSegments, so a longer route could
    // never match.
    if (route.segments.size() > kMaxSegments) throw std::invalid_argument("route pattern has too many segments");
    route.handler = std::move(handler);
    route.direct = std::move(direct);
    route.options = options;
    routes_.push_back(std::move(route));
}

void Router::add(std::string method, std::string_view pattern, Handler handler, RouteOptions options) {
    add_route(std::move(method), pattern, std::move(handler), nullptr, options);
}

// A direct route gets default options, so its body limit is kDefaultBodyLimit.
void Router::add_direct(std::string method, std::string_view pattern, DirectHandler handler) {
    add_route(std::move(method), pattern, nullptr, std::move(handler), {});
}

// The first route with both the path and the method wins. Until then, each route on the same path
// adds its method to the Allow list, and a GET route adds HEAD as well.
Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match result;
    const PathParts split(path);
    if (split.too_long) return result;
    const auto parts = split.view();
    const Route* get_route = nullptr;
    bool path_known = false;
    for (const auto& route : routes_) {
        if (!path_matches(route, parts, nullptr)) continue;
        path_known = true;
        append_allow(result.allow, route.method);
        if (route.method == "GET") append_allow(result.allow, "HEAD");
        if (route.method == method) {
            result.outcome = Outcome::found;
            result.route = &route;
            // Called again only to fill the params; the first call passed no vector.
            path_matches(route, parts, &result.params);
            result.allow.clear();
            return result;
        }
        // Only the first GET route on the path is kept. The HEAD fallback below uses it only when
        // no route registers HEAD itself.
        if (route.method == "GET" && !get_route) get_route = &route;
    }
    if (method == "HEAD" && get_route) {
        result.outcome = Outcome::found;
        result.route = get_route;
        path_matches(*get_route, parts, &result.params);
        result.allow.clear();
        return result;
    }
    // Example: with GET then POST routes on "/x", DELETE "/x" gives method_not_allowed with allow
    // "GET,HEAD,POST"; "/y" gives not_found with an empty allow.
    result.outcome = path_known ? Outcome::method_not_allowed : Outcome::not_found;
    if (!path_known) result.allow.clear();
    return result;
}

// The router's own answer (404, 405, 400) when no handler runs; else none, with the route to run.
std::optional<Response> Router::prepare(Request& request, const std::string& path, const Route*& route) const {
    // Any outcome other than found returns the router's own answer and leaves `route` untouched.
    auto m = match(request.method, path);
    switch (m.outcome) {
        case Outcome::not_found: return Response::empty(404);
        case Outcome::method_not_allowed: {
            auto response = Response::empty(405);
            response.with_header("allow", m.allow);
            return response;
        }
        case Outcome::found: break;
    }
    // A parameter is handed over as text: one that is not UTF-8 cannot be read.
    if (std::ranges::any_of(m.params, [](const auto& p) { return !is_valid_utf8(p.second); }))
        return Response::text(400, "Invalid URL: path parameter is not valid UTF-8");
    // The parameters and the route's body limit reach the request only on success, before the
    // handler runs.
    request.params = std::move(m.params);
    request.body_limit = m.route->options.body_limit;
    route = m.route;
    return std::nullopt;
}

bool Router::admitted(const Request& request, std::string_view path) const {
    // With no key configured, every path is admitted. With a key, /health stays open, and /metrics
    // is open only when metrics_open is set.
    if (access_.api_key.empty() || path == "/health") return true;
    if (access_.metrics_open && path == "/metrics") return true;
    return bearer_key_matches(request.header("authorization"), access_.api_key);
}

GuardVerdict Router::guard(const Request& request) const {
    // The Host/Origin guard runs only when no key is set and a host rule exists.
    if (!access_.api_key.empty() || !access_.hosts) return {};
    // Two Host values are as many as the rule needs to see (a second one is refused).
    std::array<std::string_view, 2> hosts;
    std::size_t host_count = 0;
    std::optional<std::string_view> origin;
    for (const auto& h : request.headers) {
        if (iequals(h.name, "host")) {
            // Host values past the second are dropped, and only the first Origin is kept.
            if (host_count < hosts.size()) hosts[host_count++] = h.value;
        } else if (!origin && iequals(h.name, "origin")) {
            origin = h.value;
        }
    }
    return check_browser_guard(*access_.hosts, request.method, request.version,
                               std::span<const std::string_view>(hosts.data(), host_count), origin);
}

core::Async<Response> Router::handle(Request& request) const {
    // Trace id, span and clock first: every answer below is traced and counted.
    auto trace_id = next_trace_id().fetch_add(1);
    // An empty path is treated as "/" for admission, routing and metrics.
    std::string path = request.path.empty() ? std::string("/") : request.path;
    auto start = std::chrono::steady_clock::now();
    static const auto server_log = logging::logger("corvane_server");
    request.span = RequestSpan{};
    request.span.trace_id = trace_id;
    // Method and path are copied into the span only when info logging is on, so those copies are
    // skipped otherwise.
    request.span.enabled = server_log->should_log(spdlog::level::info);
    if (request.span.enabled) {
        request.span.method = request.method;
        request.span.path = path;
    }

    Response response;
    // The key check runs first, so an unauthenticated request gets 401 even while draining or when
    // the guard would refuse it.
    if (!admitted(request, path)) {
        response = api_error_response(401, "invalid or missing API key");
        response.with_header("www-authenticate", "Bearer");
    } else if (auto verdict = guard(request); verdict.status != 0) {
        response = api_error_response(verdict.status, verdict.reason);
    } else if (request.draining) {
        // While draining, /health answers 503 with a "draining" body without reaching its handler;
        // every other path gets the API error.
        response = path == "/health" ? json_response(health_json("draining", ""), 503)
                                     : api_error_response(503, "server is shutting down");
    } else {
        const Route* route = nullptr;
        if (auto answered = prepare(request, path, route)) {
            response = std::move(*answered);
        } else if (route->direct) {
            response = route->direct(request);
        } else {
            auto task = route->handler(request);
            response = co_await std::move(task);
        }
    }

    // A handler exception propagates past this point, so that request is neither counted nor timed
    // here.
    core::record_http_response(path, response.status);
    if (request.span.enabled) {
        request.span.status = response.status;
        auto elapsed = std::chrono::steady_clock::now() - start;
        request.span.latency_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    co_return response;
}

}  // namespace corvane::http
