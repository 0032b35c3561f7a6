/*
 * Gets a JSON request body into memory and maps each way it can fail to an HTTP status with plain
 * text. read_json_bytes runs the checks in a fixed order: the content type (415) before any byte
 * is read, then the body read (413 or the failure's own status), then UTF-8 validity (400). The
 * JSON parse itself happens later, in parse_json_record, whose failures json_rejection maps to 400
 * for syntax and 422 for data. The lowering and token helpers work on ASCII only.
 */
#include "server/http/body.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace corvane::http {
namespace {

constexpr const char* kUnsupported = "Expected request with `Content-Type: application/json`";

// Only ASCII A–Z change, so the later comparisons ignore case for ASCII letters alone.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Whether char is signed or not, bytes 0x80 and up fail one of the two range tests, so a token is
// printable ASCII without space or any listed separator.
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

// JSON text is UTF-8: a body with any other byte sequence is malformed, and its strings must
// not reach prompts or be echoed back in answers.
std::optional<BodyRejection> invalid_utf8_rejection(std::string_view body) {
    // Steps one sequence at a time while utf8_maximal_subpart reports 0 at the position; the first
    // position where it does not is the byte that gets reported.
    std::size_t i = 0;
    while (i < body.size() && utf8_maximal_subpart(body, i) == 0)
        i += utf8_sequence_length(static_cast<unsigned char>(body[i]));
    if (i >= body.size()) return std::nullopt;
    auto before = body.substr(0, i);
    auto line = std::count(before.begin(), before.end(), '\n') + 1;
    auto line_start = before.rfind('\n');
    auto column = line_start == std::string_view::npos ? i + 1 : i - line_start;
    return BodyRejection{BodyRejection::Kind::syntax_error, 400,
                         "Failed to parse the request body as JSON: invalid unicode code point at line " +
                             std::to_string(line) + " column " + std::to_string(column)};
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    // Any control byte other than tab, or any non-ASCII byte, rejects the header before it is
    // split.
    if (!content_type) return false;
    for (char c : *content_type) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    // The essence is the text before the first ';', trimmed, so "Application/Problem+JSON;
    // charset=utf-8" is accepted; "application/+json" is not, since the subtype must be longer
    // than "+json".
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
    // A too-large failure is always 413, whatever status it carries.
    return {BodyRejection::Kind::body_read_error, failure.too_large ? 413u : failure.status,
            "Failed to buffer the request body: " + failure.reason};
}

BodyRejection json_rejection(const jsonread::Error& error) {
    if (error.kind == jsonread::Error::Kind::syntax)
        return {BodyRejection::Kind::syntax_error, 400, "Failed to parse the request body as JSON: " + error.detail};
    return {BodyRejection::Kind::data_error, 422,
            "Failed to deserialize the JSON body into the target type: " + error.detail};
}

core::Async<std::expected<std::string, BodyRejection>> read_json_bytes(Request& request) {
    if (!is_json_content_type(request.header("content-type")))
        co_return std::unexpected(BodyRejection{BodyRejection::Kind::unsupported_content_type, 415, kUnsupported});
    auto body = co_await request.read_body();
    if (!body) co_return std::unexpected(body_read_rejection(body.error()));
    if (auto invalid = invalid_utf8_rejection(*body)) co_return std::unexpected(std::move(*invalid));
    co_return std::move(*body);
}

}  // namespace corvane::http
