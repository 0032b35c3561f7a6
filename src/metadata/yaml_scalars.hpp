#pragma once
// How YAML scalars read as numbers, booleans and null, and how a scalar resolves when nothing
// says what it is (free-form values, buffered content, and the "found" text of messages).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/yaml_events.hpp"

namespace corvane::metadata::yaml_scalar {

// "~", "null", "Null" or "NULL".
bool is_null_word(std::string_view text);
// "true", "True", "TRUE", "false", "False", "FALSE".
std::optional<bool> parse_bool(std::string_view text);
// An unsigned integer: one optional leading "+", then decimal digits (no leading 0 on two or more
// digits), or 0x / 0o / 0b with hexadecimal, octal or binary digits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// A signed integer: as above, plus a leading "-" (also before 0x / 0o / 0b).
std::optional<std::int64_t> parse_signed(std::string_view text);
// A finite float (decimal, optional "+", integers accepted), or .inf / -.inf / .nan in their spellings.
std::optional<double> parse_float(std::string_view text);

// A scalar resolved as an untyped value.
struct Resolved {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, BigUnsigned, BigSigned, Float, String, Invalid };
    Kind kind = Kind::String;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string text;  // BigUnsigned / BigSigned: the value in decimal; Invalid: the message
};

// Core-tagged scalars must fit their tag (else Invalid, with the invalid-value message); plain
// scalars without a tag, or with a local tag, resolve as null, boolean, integer (64-bit, then
// 128-bit), float (not for digit strings with a leading 0) or string; everything else is a string.
Resolved resolve(const YamlEvent& scalar);

// The "found" text of invalid-type messages: "unit value", "boolean `true`", "integer `5`",
// "integer `N` as u128", "floating point `1.5`", "string \"x\"".
std::string describe(const Resolved& value);

// The invalid-type message for a node found where `expected` was wanted (the invalid-value message
// instead when the node is a core-tagged scalar that does not fit its tag).
std::string invalid_type(const YamlEvent& found, std::string_view expected);

}  // namespace corvane::metadata::yaml_scalar
