#pragma once
// Whether a text occurs inside one of the string values of a JSON value, at any depth.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::speculative {

// True when some string value reachable from `value` (the value itself, array elements, object
// values; never object keys, numbers, booleans or null) holds `needle` as a contiguous byte run.
bool json_value_contains_text(const nlohmann::json& value, std::string_view needle);

}  // namespace corvane::speculative
