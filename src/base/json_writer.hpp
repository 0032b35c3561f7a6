#pragma once
// Compact JSON text written straight into a byte buffer, members in the order the caller
// writes them. Strings are escaped the usual way; non-ASCII text stays UTF-8.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::json {

void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
// The shortest decimal that reads back as the same 32-bit float; a whole number keeps a
// ".0" so that it stays a float; NaN and infinities are written as null.
void write_f32(std::string& out, float value);
// A JSON array of 32-bit floats, written as write_f32 does.
void write_f32_list(std::string& out, std::span<const float> values);
// "key": (with the separating comma when `first` is false).
void write_key(std::string& out, std::string_view key, bool first = false);

// "id":…,"type":…,"function":{"name":…,"arguments":…}: the members of a tool call, written
// after the caller's opening brace (`first` as for write_key).
void write_tool_call_members(std::string& out, std::string_view id, std::string_view type, std::string_view name,
                             std::string_view arguments, bool first);

// {"id":…,"object":…,"created":…,"model":… — the opening members of completion records,
// left open for the caller's next member.
void write_record_head(std::string& out, std::string_view id, std::string_view object, std::uint64_t created,
                       std::string_view model);

// The shortest decimal that reads back as the same double, never in exponent notation
// ("1", "0.005"): the number form of the Prometheus text.
void write_plain_f64(std::string& out, double value);

}  // namespace corvane::json
