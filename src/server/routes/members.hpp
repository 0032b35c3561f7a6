/*
 * Appends one member at a time to a JSON object being built in a string. Each helper writes the
 * key and then exactly one value token, so the caller writes the braces and calls the helpers in
 * member order.
 */
#pragma once
// `"key":value` members of the JSON bodies these routes write: the separating comma unless
// `first`, and null for an absent optional.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.hpp"

namespace corvane::routes::member {

inline void u64(std::string& out, std::string_view key, std::uint64_t value, bool first = false) {
    json::write_key(out, key, first);
    json::write_u64(out, value);
}

inline void text(std::string& out, std::string_view key, std::string_view value, bool first = false) {
    json::write_key(out, key, first);
    json::write_string(out, value);
}

inline void boolean(std::string& out, std::string_view key, bool value, bool first = false) {
    json::write_key(out, key, first);
    // Booleans are written as literal tokens, with no writer helper.
    out.append(value ? "true" : "false");
}

inline void u64_or_null(std::string& out, std::string_view key, std::optional<std::uint64_t> value,
                        bool first = false) {
    json::write_key(out, key, first);
    // An absent value still writes its key, followed by the literal null.
    if (value)
        json::write_u64(out, *value);
    else
        out.append("null");
}

inline void text_or_null(std::string& out, std::string_view key, const std::optional<std::string>& value,
                         bool first = false) {
    json::write_key(out, key, first);
    if (value)
        json::write_string(out, *value);
    else
        out.append("null");
}

}  // namespace corvane::routes::member
