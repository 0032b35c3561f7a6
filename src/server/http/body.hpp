#pragma once
// Reading a JSON request body into a record, with the framework's plain-text rejections.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/async.hpp"
#include "base/json_reader.hpp"
#include "server/http/message.hpp"

namespace corvane::http {

struct BodyRejection {
    enum class Kind { unsupported_content_type, body_read_error, syntax_error, data_error };
    Kind kind;
    unsigned status;
    std::string text;

    Response to_response() const { return Response::text(status, text); }
};

// application/json or a +json subtype; parameters ignored.
bool is_json_content_type(std::optional<std::string_view> content_type);

BodyRejection body_read_rejection(const BodyReadFailure& failure);
BodyRejection json_rejection(const jsonread::Error& error);

// Steps after the body is in memory: the parse with its checks, then the record reader
// `read(jsonread::Reader&) -> jsonread::Read<T>`.
template <typename F>
auto parse_json_record(std::string_view bytes, F read)
    -> std::expected<typename decltype(read(std::declval<jsonread::Reader&>()))::value_type, BodyRejection> {
    auto record = jsonread::read_document(bytes, read);
    if (!record) return std::unexpected(json_rejection(record.error()));
    return std::move(*record);
}

// The content-type check, then the body under the route's limit.
core::Async<std::expected<std::string, BodyRejection>> read_json_bytes(Request& request);

}  // namespace corvane::http
