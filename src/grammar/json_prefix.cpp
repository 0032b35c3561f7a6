/*
 * Checks whether a text is a valid prefix of one JSON value, or of one object when object_only is
 * set. feed decodes the text into Unicode scalars, and a Scanner steps a state machine over
 * JsonScanState for each one. That state holds the mode of the token being read, a stack of open
 * containers with a position in each, and flags for keys, escapes and compact spacing. The state
 * persists, so feed may be called again with more text before is_complete is asked.
 */
#include "grammar/json_prefix.hpp"

#include <array>

#include "base/utf8.hpp"

namespace corvane::grammar {

namespace {

using Container = JsonScanState::Container;
using Mode = JsonScanState::Mode;

// Indexed by s_.literal: 0 is true, 1 is false and 2 is null.
constexpr std::array<std::u32string_view, 3> literals = {U"true", U"false", U"null"};

// The next Unicode scalar value of `text` from `pos`; a malformed sequence reads as U+FFFD, one byte long.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // A lead byte outside these ranges, such as a continuation byte or C0, C1 or F5 and above,
    // leaves length 0 and reads as U+FFFD.
    std::size_t length = 0;
    char32_t value = 0, min = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, value = lead & 0x1F, min = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, value = lead & 0x0F, min = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, value = lead & 0x07, min = 0x10000;
    if (length == 0 || pos + length > text.size()) {
        ++pos;
        return U'\uFFFD';
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return U'\uFFFD';
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    // Overlong forms, values past U+10FFFF and surrogates are rejected; for example, E0 80 80
    // decodes to 0, below the three-byte minimum. Only the lead byte is skipped.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return U'\uFFFD';
    }
    pos += length;
    return value;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
// Number states: 0 after a minus, 1 a leading zero, 2 integer digits, 3 after the point, 4
// fraction digits, 5 after e, 6 after the exponent sign, 7 exponent digits. Only 1, 2, 4 and 7 can
// end a number.
bool number_complete(std::uint8_t state) { return state == 1 || state == 2 || state == 4 || state == 7; }

class Scanner {
  public:
    explicit Scanner(JsonScanState& s) : s_(s) {}

    bool step(char32_t c) {
        switch (s_.mode) {
            case Mode::Literal: return literal(c);
            case Mode::Number: return number(c);
            case Mode::String: return string(c);
            case Mode::Between: return between(c);
        }
        return false;
    }

  private:
    bool literal(char32_t c) {
        const auto word = literals[s_.literal];
        if (c != word[s_.matched]) return false;
        if (++s_.matched < word.size()) return true;
        s_.mode = Mode::Between;
        return complete_value();
    }

    // The next number state for `c`, or -1 when the state cannot take it.
    static int number_next(std::uint8_t state, char32_t c) {
        const bool digit = is_digit(c), exponent = c == U'e' || c == U'E';
        switch (state) {
            case 0: return c == U'0' ? 1 : digit ? 2 : -1;
            case 1: return c == U'.' ? 3 : exponent ? 5 : -1;
            case 2: return digit ? 2 : c == U'.' ? 3 : exponent ? 5 : -1;
            case 3: return digit ? 4 : -1;
            case 4: return digit ? 4 : exponent ? 5 : -1;
            case 5: return c == U'+' || c == U'-' ? 6 : digit ? 7 : -1;
            case 6: return digit ? 7 : -1;
            case 7: return digit ? 7 : -1;
        }
        return -1;
    }

    bool number(char32_t c) {
        if (const int next = number_next(s_.number, c); next >= 0) {
            s_.number = static_cast<std::uint8_t>(next);
            return true;
        }
        // A character that a complete number cannot take ends it, while an incomplete number such
        // as "1." or "-" cannot end, so the step fails.
        if (!number_complete(s_.number)) return false;
        // The number ends here; the character is read again between tokens.
        s_.mode = Mode::Between;
        return complete_value() && between(c);
    }

    bool string(char32_t c) {
        if (s_.hex_due > 0) {
            if (!is_hex(c)) return false;
            --s_.hex_due;
            return true;
        }
        if (s_.escape) {
            s_.escape = false;
            if (c == U'u') {
                s_.hex_due = 4;
                return true;
            }
            return c == U'b' || c == U'f' || c == U'n' || c == U'r' || c == U't' || c == U'"' || c == U'/' ||
                   c == U'\\';
        }
        if (c == U'\\') {
            s_.escape = true;
            return true;
        }
        if (c < 0x20) return false;
        if (c != U'"') return true;
        s_.mode = Mode::Between;
        // The closing quote of a key must come where a key was expected, and it moves the object
        // to position 2 to await the colon.
        if (!s_.key) return complete_value();
        auto& top = s_.stack.back();
        if (top.kind != Container::Object || (top.position != 0 && top.position != 1)) return false;
        top.position = 2;
        return true;
    }

    bool between(char32_t c) {
        // In compact mode, only one ASCII space is accepted, and only right after a colon or
        // comma; a second space or a newline fails.
        if (is_unicode_white_space(c)) {
            if (!s_.compact) return true;
            const bool ok = c == U' ' && s_.space_allowed;
            s_.space_allowed = false;
            return ok;
        }
        s_.space_allowed = false;
        // At top level only one value may start, and with object_only that value must begin with a
        // brace.
        if (s_.stack.empty()) return !s_.done && (!s_.object_only || c == U'{') && start_value(c);
        auto& top = s_.stack.back();
        // Positions: 0 just after {, 1 after a comma in an object, 2 after a key, 3 just after [,
        // 4 expecting a value, 5 after a value.
        switch (top.position) {
            case 0:
                if (c == U'"') return start_string(true);
                return c == U'}' && close(Container::Object);
            case 1: return c == U'"' && start_string(true);
            case 2:
                if (c != U':') return false;
                top.position = 4;
                s_.space_allowed = true;
                return true;
            case 3: return c == U']' ? close(Container::Array) : start_value(c);
            case 4: return start_value(c);
            case 5:
                if (c == U',') {
                    // After a comma, an object awaits a key (1, where } fails) and an array awaits
                    // a value (4, where ] fails), so trailing commas are rejected.
                    top.position = top.kind == Container::Object ? 1 : 4;
                    s_.space_allowed = true;
                    return true;
                }
                if (c == U'}') return close(Container::Object);
                if (c == U']') return close(Container::Array);
                return false;
        }
        return false;
    }

    bool start_string(bool key) {
        s_.mode = Mode::String;
        s_.key = key;
        s_.escape = false;
        s_.hex_due = 0;
        return true;
    }

    bool start_value(char32_t c) {
        switch (c) {
            case U'"': return start_string(false);
            case U'-': return start_number(0);
            case U'0': return start_number(1);
            case U'[': s_.stack.push_back({Container::Array, 3}); return true;
            case U'{': s_.stack.push_back({Container::Object, 0}); return true;
            case U't': return start_literal(0);
            case U'f': return start_literal(1);
            case U'n': return start_literal(2);
            default: return is_digit(c) && start_number(2);
        }
    }

    bool start_number(std::uint8_t state) {
        s_.mode = Mode::Number;
        s_.number = state;
        return true;
    }

    bool start_literal(std::uint8_t which) {
        s_.mode = Mode::Literal;
        s_.literal = which;
        s_.matched = 1;
        return true;
    }

    bool close(Container kind) {
        if (s_.stack.empty() || s_.stack.back().kind != kind) return false;
        s_.stack.pop_back();
        return complete_value();
    }

    // Records a finished value. At top level it sets done, so a second value fails; inside a
    // container, the container must be awaiting a value and then moves to position 5.
    bool complete_value() {
        if (s_.stack.empty()) {
            if (s_.done) return false;
            s_.done = true;
            return true;
        }
        auto& top = s_.stack.back();
        const bool takes_value =
            top.kind == Container::Object ? top.position == 4 : top.position == 3 || top.position == 4;
        if (!takes_value) return false;
        top.position = 5;
        return true;
    }

    JsonScanState& s_;
};

}  // namespace

bool JsonScanState::feed(std::string_view text) {
    Scanner scanner(*this);
    for (std::size_t pos = 0; pos < text.size();)
        if (!scanner.step(next_scalar(text, pos))) return false;
    return true;
}

bool JsonScanState::is_complete() const {
    switch (mode) {
        // A top-level number has no closing character, so it counts as complete once its state
        // could end it: "12" is complete but "12." is not.
        case Mode::Number: return number_complete(number) && stack.empty() && !done;
        case Mode::String:
        case Mode::Literal: return false;
        case Mode::Between: return stack.empty() && done;
    }
    return false;
}

std::optional<JsonScanState> scan_json_prefix(std::string_view text, bool compact, bool object_only) {
    JsonScanState state;
    state.compact = compact;
    state.object_only = object_only;
    if (!state.feed(text)) return std::nullopt;
    return state;
}

bool json_value_is_complete(std::string_view text) {
    const auto state = scan_json_prefix(text);
    return state && state->is_complete();
}

}  // namespace corvane::grammar
