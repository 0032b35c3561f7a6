#include "server/http/body.hpp"

namespace corvane::http {
namespace {

constexpr const char* kUnsupported = "Expected request with `Content-Type: application/json`";

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool is_token_char(char c) {
    if (c <= 32 || c >= 127) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    for (char c : *content_type) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    auto essence = trim(content_type->substr(0, content_type->find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = essence.substr(0, slash);
    auto subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    if (lower(type) != "application") return false;
    auto sub = lower(subtype);
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

BodyRejection body_read_rejection(const BodyReadFailure& failure) {
    return {BodyRejection::Kind::body_read_error, failure.too_large ? 413u : 400u,
            "Failed to buffer the request body: " + failure.reason};
}

BodyRejection json_rejection(const jsonread::Error& error) {
    if (error.kind == jsonread::Error::Kind::syntax)
        return {BodyRejection::Kind::syntax_error, 400, "Failed to parse the request body as JSON: " + error.detail};
    return {BodyRejection::Kind::data_error, 422,
            "Failed to deserialize the JSON body into the target type: " + error.detail};
}

Async<std::expected<std::string, BodyRejection>> read_json_bytes(Request& request) {
    if (!is_json_content_type(request.header("content-type")))
        co_return std::unexpected(BodyRejection{BodyRejection::Kind::unsupported_content_type, 415, kUnsupported});
    auto body = co_await request.read_body();
    if (!body) co_return std::unexpected(body_read_rejection(body.error()));
    co_return std::move(*body);
}

}  // namespace corvane::http
