/*
 * Builds JsonValue numbers, looks up and replaces object members, and writes compact text. Objects
 * are vectors of key/value pairs searched linearly, so lookup and set cost grow with the member
 * count and members keep insertion order. dump walks the variant recursively and escapes keys and
 * strings with the shared string writer.
 */
#include "base/json_value.hpp"

#include <fmt/format.h>

#include "base/json_string.hpp"
#include "base/read_error.hpp"

namespace corvane {

JsonValue::JsonValue(std::int64_t i) {
    // Storing non-negative values as uint64 makes 5 built from an int and 5 built from a uint64
    // compare equal under the defaulted ==; only negative values hold the int64 alternative.
    if (i >= 0) {
        v_ = static_cast<std::uint64_t>(i);
    } else {
        v_ = i;
    }
}

// The first member with the key is returned.
const JsonValue* JsonValue::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object()) {
        if (k == key) return &v;
    }
    return nullptr;
}

void JsonValue::set(std::string key, JsonValue value) {
    // std::get throws std::bad_variant_access when the value is not an object, so set needs an
    // object.
    auto& object = as_object();
    for (auto& [k, v] : object) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    object.emplace_back(std::move(key), std::move(value));
}

namespace {

// Floats go through read_text::float_text; the last else handles objects because every other
// alternative is tested before it.
void dump_to(std::string& out, const JsonValue& v) {
    if (v.is_null()) {
        out += "null";
    } else if (v.is_bool()) {
        out += v.as_bool() ? "true" : "false";
    } else if (v.is_unsigned()) {
        out += fmt::format("{}", v.as_unsigned());
    } else if (v.is_signed()) {
        out += fmt::format("{}", v.as_signed());
    } else if (v.is_float()) {
        out += read_text::float_text(v.as_float());
    } else if (v.is_string()) {
        append_json_string(out, v.as_string());
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ',';
            first = false;
            dump_to(out, e);
        }
        out += ']';
    } else {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.as_object()) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, k);
            out += ':';
            dump_to(out, e);
        }
        out += '}';
    }
}

}  // namespace

std::string JsonValue::dump() const {
    std::string out;
    dump_to(out, *this);
    return out;
}

}  // namespace corvane
