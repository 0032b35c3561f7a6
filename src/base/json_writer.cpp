/*
 * Appends JSON pieces to a string the caller owns. Callers build records by calling write_key
 * before each member value and closing braces themselves, as write_record_head leaves its object
 * open. Numbers go through std::to_chars, so their text does not depend on the locale and floats
 * take their shortest round-trip form.
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "base/json_string.hpp"

namespace corvane::json {

void write_string(std::string& out, std::string_view text) { append_json_string(out, text); }

void write_u64(std::string& out, std::uint64_t value) {
    // 24 bytes hold the 20 digits of the largest uint64 (and the sign plus 19 digits of the
    // smallest int64), so to_chars cannot run out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void write_i64(std::string& out, std::int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void write_f32(std::string& out, float value) {
    // NaN and infinities have no JSON number form.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out.append(text);
    // to_chars writes 3.0f as "3", which gets ".0" appended; "1e+10" contains 'e' and is left as
    // it is.
    if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

void write_f32_list(std::string& out, std::span<const float> values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A comma goes before every element but the first.
        if (i) out.push_back(',');
        write_f32(out, values[i]);
    }
    out.push_back(']');
}

void write_key(std::string& out, std::string_view key, bool first) {
    if (!first) out.push_back(',');
    write_string(out, key);
    out.push_back(':');
}

void write_record_head(std::string& out, std::string_view id, std::string_view object, std::uint64_t created,
                       std::string_view model) {
    out.push_back('{');
    // first=true leaves out the comma, since "id" directly follows the opening brace.
    write_key(out, "id", true);
    write_string(out, id);
    write_key(out, "object");
    write_string(out, object);
    write_key(out, "created");
    write_u64(out, created);
    write_key(out, "model");
    write_string(out, model);
}

void write_plain_f64(std::string& out, double value) {
    // Fixed notation spells out every digit, so 1e300 takes 301 characters; the buffer is sized
    // for the longest double in this form.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, end);
}

void write_tool_call_members(std::string& out, std::string_view id, std::string_view type, std::string_view name,
                             std::string_view arguments, bool first) {
    write_key(out, "id", first);
    write_string(out, id);
    write_key(out, "type");
    write_string(out, type);
    write_key(out, "function");
    // The nested "function" object is opened and closed here, while the outer object stays open
    // for the caller.
    out.push_back('{');
    write_key(out, "name", true);
    write_string(out, name);
    write_key(out, "arguments");
    write_string(out, arguments);
    out.push_back('}');
}

}  // namespace corvane::json
