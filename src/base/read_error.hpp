#pragma once
// The error of every metadata record reader: one message, with the line and column of the fault
// when the reader works on text (line 0: no position).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

struct ReadError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    // "{message}" or "{message} at line {line} column {column}".
    std::string to_string() const;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

inline std::unexpected<ReadError> read_failure(std::string message) {
    return std::unexpected(ReadError{std::move(message)});
}

// Texts shared by the readers' messages.
namespace read_text {

// Shortest round-trip decimal, positional notation, ".0" added to integral values ("2.0", "-0.0").
std::string float_text(double value);
// A string in double quotes with quotes, backslashes and control characters escaped ("\n", "\0", "\u{1b}").
std::string debug_quote(std::string_view s);
// A list of strings in debug form: ["a", "b"].
std::string debug_list(std::span<const std::string> items);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string describe_bool(bool b);
std::string describe_unsigned(std::uint64_t u);
std::string describe_signed(std::int64_t i);
std::string describe_float(double d);
std::string describe_string(std::string_view s);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names);
// "struct X with N elements" (or "1 element").
std::string struct_length_text(std::string_view record, std::size_t fields);

}  // namespace read_text
}  // namespace corvane
