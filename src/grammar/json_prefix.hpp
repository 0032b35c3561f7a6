#pragma once
// Incremental check that a text is the beginning of one JSON value, and that it is a whole one.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::grammar {

struct JsonScanState {
    enum class Container : std::uint8_t { Object, Array };
    enum class Mode : std::uint8_t { Between, String, Number, Literal };
    struct Frame {
        Container kind;
        // 0 object just opened, 1 object after a comma, 2 object after a key, 3 array just opened,
        // 4 a value must come, 5 a value is complete.
        std::uint8_t position;
    };

    std::vector<Frame> stack;  // open containers, innermost last
    Mode mode = Mode::Between;
    // In a string.
    bool key = false;
    bool escape = false;
    std::uint8_t hex_due = 0;
    // In a number: 0 after "-", 1 leading zero, 2 integer digits, 3 after ".", 4 fraction digits,
    // 5 after the exponent letter, 6 after its sign, 7 exponent digits (1, 2, 4 and 7 are complete).
    std::uint8_t number = 0;
    // In a literal: 0 "true", 1 "false", 2 "null", and the letters matched so far.
    std::uint8_t literal = 0;
    std::uint8_t matched = 0;
    bool done = false;  // a complete top-level value has been read
    // Compact whitespace: the only whitespace allowed is one space right after a ':' or ','
    // (generated JSON; a model left free to add whitespace can add it without end).
    bool compact = false;
    bool space_allowed = false;  // compact: the last character was a ':' or ','
    bool object_only = false;    // the top-level value must be an object

    // Reads more text; false when it cannot continue a JSON value (the state is then unusable).
    bool feed(std::string_view text);
    // The text read so far is exactly one complete JSON value, with optional surrounding whitespace.
    bool is_complete() const;
};

// The scanner state after `text`, or nullopt when the text is not the beginning of a JSON value
// (with `compact`, of one written with compact whitespace; with `object_only`, of an object).
std::optional<JsonScanState> scan_json_prefix(std::string_view text, bool compact = false, bool object_only = false);

bool json_value_is_complete(std::string_view text);

}  // namespace corvane::grammar
