/*
 * Builds the text of the readers' error messages. ReadError::to_string adds a position only when
 * one is set, and the read_text helpers join smaller phrases into whole messages such as "invalid
 * type: X, expected Y". describe_float goes through float_text, describe_string through
 * debug_quote, and unknown_variant through one_of, so those helpers' formatting shows up in every
 * message built from them. debug_quote decodes its input with a decoder local to this file, not
 * the one in base/utf8.
 */
#include "base/read_error.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace corvane {

std::string ReadError::to_string() const {
    // A set column is not shown while line is 0.
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace read_text {

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, written out positionally.
    char buf[64];
    // With no precision given, scientific to_chars writes the shortest digits that round-trip,
    // e.g. 1234.5 becomes "1.2345e+03" and 150.0 becomes "1.5e+02".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, ec == std::errc{} ? static_cast<std::size_t>(end - buf) : 0);
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // The mantissa's digits without its point: "1.2345" gives "12345".
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // Starts after the 'e' and skips a '+', while a '-' is left for from_chars to read, so "e+03"
    // gives 3 and "e-03" gives -3.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    if (exponent >= 0) {
        // The integer part has exponent + 1 digits. For 1.5e+02 the digits are "15" and int_len is
        // 3, so one '0' is padded and ".0" added, giving "150.0"; for 2e+00 the result is "2.0",
        // and for -0e+00 it is "-0.0".
        auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            // For 1.2345e+03, int_len 4 splits the digits into "1234" and "5": "1234.5".
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        out += "0.";
        // A negative exponent puts -exponent - 1 zeros after "0.": 1.5e-03 gives "0." + "00" +
        // "15" = "0.0015".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Invalid bytes come
// back as themselves (0x80..0xff) one at a time.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // True only for an in-range byte of the form 10xxxxxx, so a sequence cut short by the end of
    // the input falls through to the single-byte case.
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0 && cont(1)) {
        // Five payload bits from the lead, six from the continuation: C3 A9 gives (0x03 << 6) |
        // 0x29 = 0xE9.
        char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
        i += 2;
        return c;
    }
    if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
        i += 3;
        return c;
    }
    if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
        i += 4;
        return c;
    }
    // No lead pattern matched or a continuation was missing, so exactly one byte is consumed.
    ++i;
    return b0;
}

}  // namespace

std::string debug_quote(std::string_view s) {
    std::string out;
    // The 2 is for the quotes; escapes can still grow the string past this.
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t c = next_code_point(s, i);
        switch (c) {
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || (i - start == 1 && c >= 0x80)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            // The sequence's own bytes are copied, not re-encoded.
            out.append(s.substr(start, i - start));
        }
    }
    out += '"';
    return out;
}

std::string debug_list(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(items[i]);
    }
    out += "]";
    return out;
}

std::string one_of(std::span<const std::string_view> names) {
    // An empty span skips both cases and yields just "one of ".
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// These give the "found" half of invalid_type and invalid_value: invalid_type(describe_signed(-3),
// "a string") gives "invalid type: integer `-3`, expected a string".
std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_unsigned(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string describe_signed(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string describe_float(double d) { return fmt::format("floating point `{}`", float_text(d)); }
std::string describe_string(std::string_view s) { return "string " + debug_quote(s); }

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
    return fmt::format("unknown variant `{}`, expected {}", variant, one_of(names));
}
std::string struct_length_text(std::string_view record, std::size_t fields) {
    // Only 1 takes the singular; 0 gives "0 elements".
    return fmt::format("struct {} with {} {}", record, fields, fields == 1 ? "element" : "elements");
}

}  // namespace read_text
}  // namespace corvane
