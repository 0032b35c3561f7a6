#pragma once
// A strict JSON pull reader over UTF-8 text (RFC 8259: no comments, no trailing commas, no NaN).
// It reports syntax errors with the line and column of the fault, spends a nesting budget for every
// array and object it enters, and skips unwanted values without building them or recursing.
// The metadata record readers are built on it; so can other readers of JSON bodies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_value.hpp"
#include "base/read_error.hpp"

namespace corvane {

// Syntax error texts.
namespace json_syntax {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace json_syntax

// A parsed number: non-negative integers are unsigned, negative integers signed, the rest float.
struct JsonNumber {
    enum class Form { Unsigned, Signed, Float };
    Form form = Form::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    std::string describe() const;  // "integer `5`", "floating point `1.5`"
};

class JsonCursor {
  public:
    static constexpr std::uint8_t kDefaultDepthBudget = 128;

    explicit JsonCursor(std::string_view text, std::uint8_t depth_budget = kDefaultDepthBudget)
        : text_(text), depth_(depth_budget) {}

    // ---- bytes ----
    int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
    void eat() { ++index_; }
    std::size_t index() const { return index_; }
    std::string_view text() const { return text_; }
    // Skips space, tab, line feed and carriage return; returns the next byte (-1 at the end).
    int skip_whitespace();

    // ---- positions ----
    // An error at the cursor (the column counts the bytes consumed on the line).
    ReadError error_here(std::string_view message) const;
    // An error at the byte the cursor is looking at (its own column, counted from 1).
    ReadError error_at_peek(std::string_view message) const;
    // Gives an error without a position the cursor's position.
    ReadError fix(ReadError error) const;

    // ---- tokens ----
    // After the first letter of null/true/false: the remaining letters.
    ReadStatus parse_ident(std::string_view rest);
    // After the opening quote: the decoded string (a view into the text or the scratch buffer,
    // valid until the next string is read).
    ReadResult<std::string_view> parse_string();
    // After a '-' (positive false) or at the first digit: one number.
    ReadResult<JsonNumber> parse_number(bool positive);
    // Describes the value at the cursor for an invalid-type message, consuming scalars; the error
    // has a position.
    ReadError invalid_type_here(std::string_view expected);
    // Skips one value (after its key's colon) without building it; nests to any depth.
    ReadStatus skip_value();
    // Reads any value into a free-form value. Objects keep the first position of a repeated key
    // and its last value, or every entry when keep_duplicate_keys is set.
    ReadResult<JsonValue> read_value(bool keep_duplicate_keys = false);

    // ---- structure ----
    // Takes one unit of the nesting budget for the bracket at the cursor.
    ReadStatus enter();
    void leave() { ++depth_; }
    // Array step: true when another element follows (cursor on it), false at the closing bracket.
    ReadResult<bool> has_next_element(bool& first);
    // Object step: true when another member follows (cursor on its opening quote).
    ReadResult<bool> has_next_key(bool& first);
    // Reads a member's key (cursor on its opening quote).
    ReadResult<std::string_view> read_key();
    ReadStatus object_colon();
    ReadStatus end_array();
    ReadStatus end_object();
    // Only white space may follow the value.
    ReadStatus end_of_text();

  private:
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    Position position_of(std::size_t index) const;
    ReadStatus scan_number(bool positive, bool skipping, bool& is_integer);
    ReadResult<std::uint16_t> hex_escape();
    ReadStatus parse_escape(bool skipping);
    ReadResult<std::string_view> scan_string(bool skipping);
    ReadStatus skip_string();

    std::string_view text_;
    std::size_t index_ = 0;
    std::uint8_t depth_;
    std::string scratch_;
    std::string frames_;  // open brackets while skipping
};

}  // namespace corvane
