/*
 * Checks UTF-8 text against the JSON grammar one Unicode scalar at a time, so a caller can learn
 * whether a text can still grow into a single JSON value or already is one. A Scanner holds only
 * references: one to the scalar state (mode, escape, number and literal progress, and whether the
 * top-level value is done) and one to a stack of container frames. Over OwnStack it writes into a
 * JsonScanState, which continue_json_scan keeps across calls. Over OverlayStack it leaves a base
 * state untouched and records changes in JsonContinuation's scratch vector, so many continuations
 * can be tested against one prefix. A step returns false at the first scalar the grammar rejects
 * there, and the scan stops at that point.
 */
#include "engine/json_scan.hpp"

namespace corvane::engine {
namespace {

// Invalid, truncated, overlong and surrogate sequences decode to this value. It passes inside
// strings as an ordinary character and fails everywhere else, because no token begins with it.
constexpr char32_t kReplacement = 0xFFFD;
// Indexed by JsonScalars::literal (0 true, 1 false, 2 null). start_value picks a literal by its
// first letter, which differs among the three.
constexpr std::string_view kLiterals[] = {"true", "false", "null"};

// The next scalar value of the text; an invalid or truncated sequence reads as U+FFFD over one byte.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    // The lead byte gives the length and the first bits, and each continuation byte adds six bits.
    // For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, and pos moves by 2. Every
    // failure advances one byte only, so the bytes after it are decoded afresh. Precondition: pos
    // < text.size().
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // A sequence cut off by the end of this text is not held over to the next call. Callers that
    // feed text in pieces can trim it with complete_utf8_prefix first.
    if (pos + length > text.size()) {
        ++pos;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        value = (value << 6) | (byte & 0x3F);
    }
    // The min check rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Values beyond
    // U+10FFFF and UTF-16 surrogate halves are refused as well.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += length;
    return value;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    // between uses this for the gaps between tokens, so non-ASCII separators such as U+00A0 and
    // U+3000 are accepted along with space, tab, LF and CR.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A stack held in one vector.
class OwnStack {
public:
    // Holds a reference, so every push, pop and replaced top lands in the caller's vector and
    // persists after the scan.
    explicit OwnStack(std::vector<JsonFrame>& frames) : frames_(frames) {}
    bool empty() const { return frames_.empty(); }
    JsonFrame top() const { return frames_.back(); }
    void set_top(JsonFrame frame) { frames_.back() = frame; }
    void push(JsonFrame frame) { frames_.push_back(frame); }
    void pop() { frames_.pop_back(); }

private:
    std::vector<JsonFrame>& frames_;
};

// A read-only base stack whose top part is replaced by an overlay.
class OverlayStack {
public:
    // Clearing the overlay makes each scan start from the unchanged base. The span's frames must
    // outlive this object.
    OverlayStack(std::span<const JsonFrame> base, std::vector<JsonFrame>& overlay)
        : base_(base), base_size_(base.size()), overlay_(overlay) {
        overlay_.clear();
    }
    bool empty() const { return overlay_.empty() && base_size_ == 0; }
    // Precondition: not empty. base_size_ counts the base frames still visible below the overlay.
    JsonFrame top() const { return overlay_.empty() ? base_[base_size_ - 1] : overlay_.back(); }
    // Replacing a base frame hides it by shrinking base_size_ and pushes the new frame onto the
    // overlay, so the base is never written.
    void set_top(JsonFrame frame) {
        if (overlay_.empty()) {
            --base_size_;
            overlay_.push_back(frame);
        } else {
            overlay_.back() = frame;
        }
    }
    void push(JsonFrame frame) { overlay_.push_back(frame); }
    // With an empty overlay, popping just hides the next base frame.
    void pop() {
        if (overlay_.empty()) {
            --base_size_;
        } else {
            overlay_.pop_back();
        }
    }

private:
    std::span<const JsonFrame> base_;
    std::size_t base_size_;
    std::vector<JsonFrame>& overlay_;
};

// Dispatches each scalar by the current mode. A method returns false to reject, and the state and
// stack are left as far as the scan got.
template <typename Stack>
class Scanner {
public:
    Scanner(JsonScalars& s, Stack& stack) : s_(s), stack_(stack) {}

    // Stops at the first rejected scalar. Empty text returns true and changes nothing.
    bool feed(std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            if (!step(next_scalar(text, pos))) return false;
        }
        return true;
    }

private:
    bool step(char32_t c) {
        switch (s_.mode) {
            case JsonMode::Literal: return literal(c);
            case JsonMode::Number: return number(c);
            case JsonMode::String: return string(c);
            case JsonMode::Between: return between(c);
        }
        return false;
    }

    // Each scalar must equal the next letter of the chosen word. For example, "nul" leaves
    // literal_matched at 3 in Literal mode, and a later "l" finishes "null" and counts it as a
    // value.
    bool literal(char32_t c) {
        const std::string_view word = kLiterals[s_.literal];
        if (c != static_cast<unsigned char>(word[s_.literal_matched])) return false;
        if (++s_.literal_matched == word.size()) {
            s_.mode = JsonMode::Between;
            return complete_value();
        }
        return true;
    }

    // A state machine over the number grammar; "-0.5e+3" runs through states 0, 1, 3, 4, 5, 6, 7.
    // States 0, 3, 5 and 6 still need a digit or sign, so any other scalar fails there. States 1,
    // 2, 4 and 7 are complete and may end.
    bool number(char32_t c) {
        auto& st = s_.number_state;
        const bool digit = is_digit(c);
        const bool exponent = c == 'e' || c == 'E';
        switch (st) {
            case 0:
                // State 1 (a leading 0) accepts no further digit. So in "-01", the number ends at
                // "-0" and the '1' is then rejected by between.
                if (digit) return st = (c == '0' ? 1 : 2), true;
                return false;
            case 1:
                if (c == '.') return st = 3, true;
                if (exponent) return st = 5, true;
                break;
            case 2:
                if (digit) return true;
                if (c == '.') return st = 3, true;
                if (exponent) return st = 5, true;
                break;
            case 3:
                if (digit) return st = 4, true;
                return false;
            case 4:
                if (digit) return true;
                if (exponent) return st = 5, true;
                break;
            case 5:
                if (c == '+' || c == '-') return st = 6, true;
                if (digit) return st = 7, true;
                return false;
            case 6:
                if (digit) return st = 7, true;
                return false;
            case 7:
                if (digit) return true;
                break;
            default: return false;
        }
        // A complete number that cannot take the character ends here; the character is read again.
        s_.mode = JsonMode::Between;
        if (!complete_value()) return false;
        // A number has no closing character, so the scalar that ended it is handled as a
        // separator. For example, "12]" completes 12 and then closes the array with ']'.
        return between(c);
    }

    bool string(char32_t c) {
        if (s_.hex_due > 0) {
            if (!is_hex(c)) return false;
            --s_.hex_due;
            return true;
        }
        if (s_.escape_pending) {
            s_.escape_pending = false;
            if (c == 'u') return s_.hex_due = 4, true;
            return c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '"' || c == '/' || c == '\\';
        }
        if (c == '\\') return s_.escape_pending = true, true;
        // Raw control characters below U+0020 must be escaped inside strings.
        if (c < 0x20) return false;
        if (c != '"') return true;
        s_.mode = JsonMode::Between;
        if (!s_.string_is_key) return complete_value();
        // A key's closing quote moves its object to position 2, where only ':' may follow. Keys
        // are begun only at positions 0 or 1, so this check holds for any state the scanner
        // produced itself.
        if (stack_.empty()) return false;
        const JsonFrame top = stack_.top();
        if (top.kind != JsonContainer::Object || top.position > 1) return false;
        stack_.set_top({JsonContainer::Object, 2});
        return true;
    }

    // Outside any container only one value is read: once done is set, any non-whitespace scalar is
    // rejected. Inside a container, the top frame's position decides what may come next: 0 a key
    // or '}', 1 a key, 2 a colon, 3 a value or ']', 4 a value, 5 a comma or the matching closer.
    bool between(char32_t c) {
        if (is_white_space(c)) return true;
        if (stack_.empty()) {
            if (s_.done) return false;
            return start_value(c);
        }
        const JsonFrame top = stack_.top();
        switch (top.position) {
            case 0:
                if (c == '"') return start_string(true);
                if (c == '}') return close();
                return false;
            case 1:
                if (c == '"') return start_string(true);
                return false;
            case 2:
                if (c == ':') return stack_.set_top({top.kind, 4}), true;
                return false;
            case 3:
                if (c == ']') return close();
                return start_value(c);
            case 4: return start_value(c);
            case 5:
                if (c == ',') {
                    // A comma sends an object back to position 1 to await a key, and an array to
                    // position 4 to await a value. So "[1,]" and "{"a":1,}" fail at the closer.
                    stack_.set_top({top.kind, static_cast<std::uint8_t>(top.kind == JsonContainer::Object ? 1 : 4)});
                    return true;
                }
                if ((c == '}' && top.kind == JsonContainer::Object) || (c == ']' && top.kind == JsonContainer::Array)) {
                    return close();
                }
                return false;
            default: return false;
        }
    }

    // Resetting the escape and hex counters keeps leftovers of an earlier string from affecting
    // this one.
    bool start_string(bool key) {
        s_.mode = JsonMode::String;
        s_.string_is_key = key;
        s_.escape_pending = false;
        s_.hex_due = 0;
        return true;
    }

    // A '-' or digit opens a number already in its first state, and '[' or '{' pushes a frame.
    // 't', 'f' and 'n' begin a literal with one letter matched. Anything else, such as ']' or ',',
    // is rejected here.
    bool start_value(char32_t c) {
        if (c == '"') return start_string(false);
        if (c == '-' || is_digit(c)) {
            s_.mode = JsonMode::Number;
            s_.number_state = c == '-' ? 0 : (c == '0' ? 1 : 2);
            return true;
        }
        if (c == '[') return stack_.push({JsonContainer::Array, 3}), true;
        if (c == '{') return stack_.push({JsonContainer::Object, 0}), true;
        for (std::uint8_t i = 0; i < 3; ++i) {
            if (c == static_cast<unsigned char>(kLiterals[i][0])) {
                s_.mode = JsonMode::Literal;
                s_.literal = i;
                s_.literal_matched = 1;
                return true;
            }
        }
        return false;
    }

    // Called whenever a string, number, literal or container ends. At top level it sets done and
    // refuses a second value. In a container, the position must await a value (object 4, array 3
    // or 4), and it then moves to 5.
    bool complete_value() {
        if (stack_.empty()) {
            if (s_.done) return false;
            s_.done = true;
            return true;
        }
        const JsonFrame top = stack_.top();
        const bool expects = top.kind == JsonContainer::Object ? top.position == 4
                                                               : (top.position == 3 || top.position == 4);
        if (!expects) return false;
        stack_.set_top({top.kind, 5});
        return true;
    }

    // After the pop, the closed container counts as one value of its parent, or as the top-level
    // value.
    bool close() {
        stack_.pop();
        return complete_value();
    }

    JsonScalars& s_;
    Stack& stack_;
};

// A number has no end marker, so "42" is complete while still in Number mode, but only in states
// 1, 2, 4 or 7 and only at top level, since inside a container a closer is still due. A string or
// literal in progress is never complete.
bool scalars_complete(const JsonScalars& s, bool stack_empty) {
    switch (s.mode) {
        case JsonMode::Number: {
            const auto st = s.number_state;
            return (st == 1 || st == 2 || st == 4 || st == 7) && stack_empty && !s.done;
        }
        case JsonMode::String:
        case JsonMode::Literal: return false;
        case JsonMode::Between: return stack_empty && s.done;
    }
    return false;
}

}  // namespace

// Writes straight into state, so after a false return the state holds whatever the scan had
// reached.
bool continue_json_scan(JsonScanState& state, std::string_view more) {
    OwnStack stack(state.stack);
    return Scanner<OwnStack>(state.scalars, stack).feed(more);
}

// Starts from a default state: Between mode, an empty stack, and done false.
std::optional<JsonScanState> scan_json_prefix(std::string_view text) {
    JsonScanState state;
    if (!continue_json_scan(state, text)) return std::nullopt;
    return state;
}

bool json_state_is_complete(const JsonScanState& state) { return scalars_complete(state.scalars, state.stack.empty()); }

// " [1, 2] " is complete. "[1, 2" is a valid prefix but not complete. "1 2" fails at the second
// value.
bool json_value_is_complete(std::string_view text) {
    auto state = scan_json_prefix(text);
    return state && json_state_is_complete(*state);
}

// The scalars are copied and the stack is overlaid, so base stays as it was whatever more
// contains. overlay_ is reused between calls.
bool JsonContinuation::accepts(const JsonScanState& base, std::string_view more) {
    JsonScalars scalars = base.scalars;
    OverlayStack stack(base.stack, overlay_);
    return Scanner<OverlayStack>(scalars, stack).feed(more);
}

// For text ending in E2 82, back 1 is a continuation byte and back 2 is a three-byte lead with
// only two bytes present, so size - 2 is returned. Text ending E2 82 AC returns the full size. So
// do a lead byte outside the 2-to-4-byte forms and a run of more than three continuation bytes.
std::size_t complete_utf8_prefix(std::string_view text) {
    // Looks back at most three bytes for the lead byte of a sequence that runs past the end.
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for the lead
        std::size_t length = 1;
        if ((byte & 0xE0) == 0xC0) length = 2;
        else if ((byte & 0xF0) == 0xE0) length = 3;
        else if ((byte & 0xF8) == 0xF0) length = 4;
        return length > back ? size - back : size;
    }
    return size;
}

}  // namespace corvane::engine
