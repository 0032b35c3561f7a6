#pragma once
// A prefix scanner for JSON values: decides whether a text can begin (or is) one JSON value.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::engine {

enum class JsonContainer : std::uint8_t { Object, Array };

// An open container and its position: 0 object just opened, 1 object after a comma, 2 object
// after a key, 3 array just opened, 4 a value must come, 5 a value is complete.
struct JsonFrame {
    JsonContainer kind;
    std::uint8_t position;
    bool operator==(const JsonFrame&) const = default;
};

enum class JsonMode : std::uint8_t { Between, String, Number, Literal };

// Everything of the scanner state except the container stack.
struct JsonScalars {
    JsonMode mode = JsonMode::Between;
    bool string_is_key = false;
    bool escape_pending = false;
    std::uint8_t hex_due = 0;
    std::uint8_t number_state = 0;  // 0 '-', 1 leading 0, 2 integer, 3 '.', 4 fraction, 5 'e', 6 sign, 7 exponent
    std::uint8_t literal = 0;       // 0 true, 1 false, 2 null
    std::uint8_t literal_matched = 0;
    bool done = false;  // a complete top-level value has been read
    bool operator==(const JsonScalars&) const = default;
};

struct JsonScanState {
    std::vector<JsonFrame> stack;
    JsonScalars scalars;
    bool operator==(const JsonScanState&) const = default;
};

// The state after the text, or nothing when the text is not the beginning of a JSON value.
std::optional<JsonScanState> scan_json_prefix(std::string_view text);
// Continues a state over more text; false (state unspecified) when the text cannot continue it.
bool continue_json_scan(JsonScanState& state, std::string_view more);
// Whether the state ends exactly one complete JSON value.
bool json_state_is_complete(const JsonScanState& state);
// True when the text is exactly one complete JSON value, with optional surrounding whitespace.
bool json_value_is_complete(std::string_view text);

// Tests continuations of one scanned prefix without copying its container stack: pushes and
// replaced frames go to a scratch stack that is reused between calls.
class JsonContinuation {
public:
    // Whether `base` (a state that did not fail) continues over `more`.
    bool accepts(const JsonScanState& base, std::string_view more);

private:
    std::vector<JsonFrame> overlay_;
};

// The byte length of the text without a trailing incomplete UTF-8 sequence.
std::size_t complete_utf8_prefix(std::string_view text);

}  // namespace corvane::engine
