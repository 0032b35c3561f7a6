/*
 * Implements the helpers that handlers use on requests and responses: a case-insensitive header
 * lookup shared by both, the span's log prefix, body reading through the request's optional
 * source, and builders for plain, JSON and streamed responses.
 */
#include "server/http/message.hpp"

#include <fmt/format.h>

namespace corvane::http {

namespace {

// A linear scan that returns the first match; later headers with the same name are never returned.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

}  // namespace

std::string RequestSpan::describe() const {
    // trace_id prints as 16 zero-padded hex digits; the doubled braces produce literal braces.
    return fmt::format("http.request{{trace_id={:016x} method={} path={}}}", trace_id, method, path);
}

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

// Returns an empty view when the parameter is absent, which cannot be told apart from a parameter
// whose value is empty.
std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : params)
        if (key == name) return value;
    return {};
}

core::Async<std::expected<std::string, BodyReadFailure>> Request::read_body() {
    // A request without a source reads as an empty body, and the read succeeds.
    if (!body) co_return std::string();
    auto result = co_await body->read_all(body_limit);
    co_return result;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", std::move(content_type)});
    r.body = std::move(body);
    return r;
}

Response Response::text(unsigned status, std::string body) {
    return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(unsigned status, std::string body) {
    return with_body(status, "application/json", std::move(body));
}

std::pair<Response, BodySender> Response::event_stream(std::size_t capacity) {
    // The receiver goes into the response behind a shared_ptr and the sender goes back to the
    // caller; the stream ends once every sender is gone.
    auto [tx, rx] = core::channel<std::string>(capacity);
    Response r;
    r.status = 200;
    r.headers.push_back({"content-type", "text/event-stream"});
    r.headers.push_back({"cache-control", "no-cache"});
    r.stream = std::make_shared<BodyReceiver>(std::move(rx));
    return {std::move(r), std::move(tx)};
}

// Appends even when the name is already present, and header() still returns the first one.
Response& Response::with_header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

std::size_t Response::body_size() const { return body.size() + (shared_tail ? shared_tail->size() : 0); }

// Without a shared tail the body is returned as is; otherwise both parts are copied into one
// buffer reserved at the combined size.
std::string Response::whole_body() const {
    if (!shared_tail) return body;
    std::string out;
    out.reserve(body_size());
    out.append(body).append(*shared_tail);
    return out;
}

}  // namespace corvane::http
