#include "base/json_cursor.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/try.hpp"

namespace corvane {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Whether a float literal whose conversion is out of range overflows (true) or underflows.
bool literal_overflows(std::string_view literal) {
    std::size_t i = literal[0] == '-' ? 1 : 0;
    long long int_digits = 0;
    long long first_nonzero = -1;  // position among all mantissa digits
    long long digit_pos = 0;
    bool in_fraction = false;
    for (; i < literal.size(); ++i) {
        char c = literal[i];
        if (c == '.') {
            in_fraction = true;
            continue;
        }
        if (c == 'e' || c == 'E') break;
        if (c != '0' && first_nonzero < 0) first_nonzero = digit_pos;
        if (!in_fraction) ++int_digits;
        ++digit_pos;
    }
    if (first_nonzero < 0) return false;
    long long exponent = 0;
    if (i < literal.size()) {
        ++i;
        bool negative = false;
        if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
        for (; i < literal.size(); ++i) {
            exponent = std::min<long long>(exponent * 10 + (literal[i] - '0'), 1'000'000'000'000LL);
        }
        if (negative) exponent = -exponent;
    }
    return int_digits - first_nonzero - 1 + exponent > 0;
}

}  // namespace

std::string JsonNumber::describe() const {
    switch (form) {
        case Form::Unsigned: return read_text::describe_unsigned(u);
        case Form::Signed: return read_text::describe_signed(i);
        case Form::Float: return read_text::describe_float(f);
    }
    return {};
}

int JsonCursor::skip_whitespace() {
    while (index_ < text_.size()) {
        char c = text_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++index_;
    }
    return peek();
}

JsonCursor::Position JsonCursor::position_of(std::size_t i) const {
    std::string_view before = text_.substr(0, i);
    std::size_t start_of_line = 0;
    if (auto nl = before.rfind('\n'); nl != std::string_view::npos) start_of_line = nl + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
    return {line, i - start_of_line};
}

ReadError JsonCursor::error_here(std::string_view message) const {
    auto p = position_of(index_);
    return ReadError{std::string(message), p.line, p.column};
}

ReadError JsonCursor::error_at_peek(std::string_view message) const {
    auto p = position_of(std::min(text_.size(), index_ + 1));
    return ReadError{std::string(message), p.line, p.column};
}

ReadError JsonCursor::fix(ReadError error) const {
    if (error.line == 0) {
        auto p = position_of(index_);
        error.line = p.line;
        error.column = p.column;
    }
    return error;
}

ReadStatus JsonCursor::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return std::unexpected(error_here(json_syntax::kEofValue));
        char c = text_[index_++];
        if (c != expected) return std::unexpected(error_here(json_syntax::kExpectedIdent));
    }
    return {};
}

ReadResult<std::uint16_t> JsonCursor::hex_escape() {
    if (index_ + 4 > text_.size()) {
        index_ = text_.size();
        return std::unexpected(error_here(json_syntax::kEofString));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        int v = hex_value(static_cast<unsigned char>(text_[index_]));
        ++index_;
        if (v < 0) return std::unexpected(error_here(json_syntax::kInvalidEscape));
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

// After a backslash. Decoded bytes go to the scratch buffer unless skipping.
ReadStatus JsonCursor::parse_escape(bool skipping) {
    if (index_ >= text_.size()) return std::unexpected(error_here(json_syntax::kEofString));
    char c = text_[index_++];
    char decoded = 0;
    switch (c) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
            auto n1 = CORVANE_TRY(hex_escape());
            if (skipping) return {};
            char32_t code = n1;
            if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error_here(json_syntax::kLoneSurrogate));
            if (n1 >= 0xD800 && n1 <= 0xDBFF) {
                for (char want : {'\\', 'u'}) {
                    if (index_ >= text_.size()) return std::unexpected(error_here(json_syntax::kEofString));
                    bool ok = text_[index_] == want;
                    ++index_;
                    if (!ok) return std::unexpected(error_here(json_syntax::kUnexpectedEndOfHexEscape));
                }
                auto n2 = CORVANE_TRY(hex_escape());
                if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error_here(json_syntax::kLoneSurrogate));
                code = ((static_cast<char32_t>(n1 - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000;
            }
            append_utf8(scratch_, code);
            return {};
        }
        default: return std::unexpected(error_here(json_syntax::kInvalidEscape));
    }
    if (!skipping) scratch_ += decoded;
    return {};
}

// After the opening quote: scans to the closing quote, decoding into the scratch buffer unless
// skipping. A raw control character is reported after it when decoding, before it when skipping.
ReadResult<std::string_view> JsonCursor::scan_string(bool skipping) {
    scratch_.clear();
    bool escaped = false;
    std::size_t start = index_;
    while (true) {
        while (index_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        if (index_ >= text_.size()) return std::unexpected(error_here(json_syntax::kEofString));
        char c = text_[index_];
        if (c == '"') {
            std::string_view raw = text_.substr(start, index_ - start);
            ++index_;
            if (skipping || !escaped) return raw;
            scratch_.append(raw);
            return std::string_view(scratch_);
        }
        if (c == '\\') {
            if (!skipping) scratch_.append(text_.substr(start, index_ - start));
            escaped = true;
            ++index_;
            CORVANE_TRY(parse_escape(skipping));
            start = index_;
            continue;
        }
        if (!skipping) ++index_;
        return std::unexpected(error_here(json_syntax::kControlCharacter));
    }
}

ReadResult<std::string_view> JsonCursor::parse_string() { return scan_string(false); }

ReadStatus JsonCursor::skip_string() {
    CORVANE_TRY(scan_string(true));
    return {};
}

// Scans a number's syntax from its first digit (the sign already consumed).
ReadStatus JsonCursor::scan_number(bool /*positive*/, bool skipping, bool& is_integer) {
    is_integer = true;
    if (index_ >= text_.size()) {
        return std::unexpected(error_here(skipping ? json_syntax::kInvalidNumber : json_syntax::kEofValue));
    }
    char first = text_[index_];
    if (first == '0') {
        ++index_;
        if (is_digit(peek())) return std::unexpected(error_at_peek(json_syntax::kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        ++index_;
        while (is_digit(peek())) ++index_;
    } else {
        ++index_;
        return std::unexpected(error_here(json_syntax::kInvalidNumber));
    }
    if (peek() == '.') {
        is_integer = false;
        ++index_;
        bool digits = false;
        while (is_digit(peek())) {
            ++index_;
            digits = true;
        }
        if (!digits) {
            bool at_end = peek() < 0;
            return std::unexpected(
                error_at_peek(at_end && !skipping ? json_syntax::kEofValue : json_syntax::kInvalidNumber));
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        is_integer = false;
        ++index_;
        if (peek() == '+' || peek() == '-') ++index_;
        if (index_ >= text_.size()) {
            return std::unexpected(error_here(skipping ? json_syntax::kInvalidNumber : json_syntax::kEofValue));
        }
        char c = text_[index_++];
        if (!is_digit(static_cast<unsigned char>(c))) return std::unexpected(error_here(json_syntax::kInvalidNumber));
        while (is_digit(peek())) ++index_;
    }
    return {};
}

ReadResult<JsonNumber> JsonCursor::parse_number(bool positive) {
    std::size_t start = positive ? index_ : index_ - 1;
    bool is_integer = true;
    CORVANE_TRY(scan_number(positive, false, is_integer));
    std::string_view literal = text_.substr(start, index_ - start);
    JsonNumber n;
    if (is_integer) {
        std::string_view digits = positive ? literal : literal.substr(1);
        std::uint64_t magnitude = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc{} && ptr == digits.data() + digits.size()) {
            if (positive) {
                n.form = JsonNumber::Form::Unsigned;
                n.u = magnitude;
                return n;
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                n.form = JsonNumber::Form::Signed;
                n.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
                return n;
            }
        }
    }
    n.form = JsonNumber::Form::Float;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) {
        if (literal_overflows(literal)) return std::unexpected(error_here(json_syntax::kNumberOutOfRange));
        value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc{} || value == std::numeric_limits<double>::infinity() ||
               value == -std::numeric_limits<double>::infinity()) {
        return std::unexpected(error_here(json_syntax::kNumberOutOfRange));
    }
    n.f = value;
    return n;
}

ReadError JsonCursor::invalid_type_here(std::string_view expected) {
    std::string found;
    int c = peek();
    switch (c) {
        case 'n':
            eat();
            if (auto st = parse_ident("ull"); !st) return st.error();
            found = "null";
            break;
        case 't':
            eat();
            if (auto st = parse_ident("rue"); !st) return st.error();
            found = read_text::describe_bool(true);
            break;
        case 'f':
            eat();
            if (auto st = parse_ident("alse"); !st) return st.error();
            found = read_text::describe_bool(false);
            break;
        case '"': {
            eat();
            auto s = parse_string();
            if (!s) return s.error();
            found = read_text::describe_string(*s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                bool positive = c != '-';
                if (!positive) eat();
                auto n = parse_number(positive);
                if (!n) return n.error();
                found = n->describe();
                break;
            }
            return error_at_peek(json_syntax::kExpectedValue);
    }
    return fix(ReadError{read_text::invalid_type(found, expected)});
}

ReadStatus JsonCursor::skip_value() {
    frames_.clear();
    char enclosing = 0;
    while (true) {
        int c = skip_whitespace();
        if (c < 0) return std::unexpected(error_at_peek(json_syntax::kEofValue));
        char frame = 0;
        bool is_integer = false;
        switch (c) {
            case 'n':
                eat();
                CORVANE_TRY(parse_ident("ull"));
                break;
            case 't':
                eat();
                CORVANE_TRY(parse_ident("rue"));
                break;
            case 'f':
                eat();
                CORVANE_TRY(parse_ident("alse"));
                break;
            case '"':
                eat();
                CORVANE_TRY(skip_string());
                break;
            case '[':
            case '{':
                if (enclosing) frames_ += enclosing;
                enclosing = 0;
                eat();
                frame = static_cast<char>(c);
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    if (c == '-') eat();
                    CORVANE_TRY(scan_number(c != '-', true, is_integer));
                    break;
                }
                return std::unexpected(error_at_peek(json_syntax::kExpectedValue));
        }
        bool accept_comma;
        char current;
        if (frame) {
            accept_comma = false;
            current = frame;
        } else if (enclosing) {
            accept_comma = true;
            current = enclosing;
            enclosing = 0;
        } else if (!frames_.empty()) {
            accept_comma = true;
            current = frames_.back();
            frames_.pop_back();
        } else {
            return {};
        }
        while (true) {
            int d = skip_whitespace();
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            bool closes = (d == ']' && current == '[') || (d == '}' && current == '{');
            if (!closes) {
                if (d < 0) {
                    return std::unexpected(
                        error_at_peek(current == '[' ? json_syntax::kEofList : json_syntax::kEofObject));
                }
                if (accept_comma) {
                    return std::unexpected(error_at_peek(current == '[' ? json_syntax::kExpectedListCommaOrEnd
                                                                        : json_syntax::kExpectedObjectCommaOrEnd));
                }
                break;
            }
            eat();
            if (frames_.empty()) return {};
            current = frames_.back();
            frames_.pop_back();
            accept_comma = true;
        }
        if (current == '{') {
            int d = skip_whitespace();
            if (d < 0) return std::unexpected(error_at_peek(json_syntax::kEofObject));
            if (d != '"') return std::unexpected(error_at_peek(json_syntax::kKeyMustBeString));
            eat();
            CORVANE_TRY(skip_string());
            d = skip_whitespace();
            if (d < 0) return std::unexpected(error_at_peek(json_syntax::kEofObject));
            if (d != ':') return std::unexpected(error_at_peek(json_syntax::kExpectedColon));
            eat();
        }
        enclosing = current;
    }
}

namespace {

// The elements of an array up to its closing bracket (not consumed). The first failure stops the
// reading; the caller still leaves the nesting level before reporting it.
ReadStatus read_elements(JsonCursor& cursor, bool keep_duplicate_keys, JsonValue::Array& items) {
    bool first = true;
    while (CORVANE_TRY(cursor.has_next_element(first)))
        items.push_back(CORVANE_TRY(cursor.read_value(keep_duplicate_keys)));
    return {};
}

// The members of an object up to its closing brace (not consumed), as read_elements.
ReadStatus read_members(JsonCursor& cursor, bool keep_duplicate_keys, JsonValue& object) {
    bool first = true;
    while (CORVANE_TRY(cursor.has_next_key(first))) {
        std::string key(CORVANE_TRY(cursor.read_key()));
        CORVANE_TRY(cursor.object_colon());
        auto value = CORVANE_TRY(cursor.read_value(keep_duplicate_keys));
        if (keep_duplicate_keys) {
            object.as_object().emplace_back(std::move(key), std::move(value));
        } else {
            object.set(std::move(key), std::move(value));
        }
    }
    return {};
}

}  // namespace

ReadResult<JsonValue> JsonCursor::read_value(bool keep_duplicate_keys) {
    int c = skip_whitespace();
    if (c < 0) return std::unexpected(error_at_peek(json_syntax::kEofValue));
    auto fail = [&](ReadError e) { return std::unexpected(fix(std::move(e))); };
    switch (c) {
        case 'n':
            eat();
            if (auto st = parse_ident("ull"); !st) return fail(st.error());
            return JsonValue(nullptr);
        case 't':
            eat();
            if (auto st = parse_ident("rue"); !st) return fail(st.error());
            return JsonValue(true);
        case 'f':
            eat();
            if (auto st = parse_ident("alse"); !st) return fail(st.error());
            return JsonValue(false);
        case '"': {
            eat();
            auto s = parse_string();
            if (!s) return fail(s.error());
            return JsonValue(std::string(*s));
        }
        case '[': {
            if (auto st = enter(); !st) return fail(st.error());
            eat();
            JsonValue::Array items;
            const ReadStatus inner = read_elements(*this, keep_duplicate_keys, items);
            leave();
            auto end = end_array();
            if (!inner) return fail(inner.error());
            if (!end) return fail(end.error());
            return JsonValue(std::move(items));
        }
        case '{': {
            if (auto st = enter(); !st) return fail(st.error());
            eat();
            JsonValue object{JsonValue::Object{}};
            const ReadStatus inner = read_members(*this, keep_duplicate_keys, object);
            leave();
            auto end = end_object();
            if (!inner) return fail(inner.error());
            if (!end) return fail(end.error());
            return object;
        }
        default:
            if (c == '-' || is_digit(c)) {
                bool positive = c != '-';
                if (!positive) eat();
                auto n = parse_number(positive);
                if (!n) return fail(n.error());
                switch (n->form) {
                    case JsonNumber::Form::Unsigned: return JsonValue(n->u);
                    case JsonNumber::Form::Signed: return JsonValue(n->i);
                    case JsonNumber::Form::Float: return JsonValue(n->f);
                }
            }
            return std::unexpected(error_at_peek(json_syntax::kExpectedValue));
    }
}

ReadStatus JsonCursor::enter() {
    --depth_;
    if (depth_ == 0) return std::unexpected(error_at_peek(json_syntax::kRecursionLimit));
    return {};
}

ReadResult<bool> JsonCursor::has_next_element(bool& first) {
    int c = skip_whitespace();
    if (c == ']') return false;
    if (c < 0) return std::unexpected(error_at_peek(json_syntax::kEofList));
    if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
        if (c == ']') return std::unexpected(error_at_peek(json_syntax::kTrailingComma));
        if (c < 0) return std::unexpected(error_at_peek(json_syntax::kEofValue));
        return true;
    }
    if (first) {
        first = false;
        return true;
    }
    return std::unexpected(error_at_peek(json_syntax::kExpectedListCommaOrEnd));
}

ReadResult<bool> JsonCursor::has_next_key(bool& first) {
    int c = skip_whitespace();
    if (c == '}') return false;
    if (c < 0) return std::unexpected(error_at_peek(json_syntax::kEofObject));
    if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (first) {
        first = false;
    } else {
        return std::unexpected(error_at_peek(json_syntax::kExpectedObjectCommaOrEnd));
    }
    if (c == '"') return true;
    if (c == '}') return std::unexpected(error_at_peek(json_syntax::kTrailingComma));
    if (c < 0) return std::unexpected(error_at_peek(json_syntax::kEofValue));
    return std::unexpected(error_at_peek(json_syntax::kKeyMustBeString));
}

ReadResult<std::string_view> JsonCursor::read_key() {
    eat();
    return parse_string();
}

ReadStatus JsonCursor::object_colon() {
    int c = skip_whitespace();
    if (c == ':') {
        eat();
        return {};
    }
    if (c < 0) return std::unexpected(error_at_peek(json_syntax::kEofObject));
    return std::unexpected(error_at_peek(json_syntax::kExpectedColon));
}

ReadStatus JsonCursor::end_array() {
    int c = skip_whitespace();
    if (c == ']') {
        eat();
        return {};
    }
    if (c == ',') {
        eat();
        c = skip_whitespace();
        return std::unexpected(
            error_at_peek(c == ']' ? json_syntax::kTrailingComma : json_syntax::kTrailingCharacters));
    }
    if (c < 0) return std::unexpected(error_at_peek(json_syntax::kEofList));
    return std::unexpected(error_at_peek(json_syntax::kTrailingCharacters));
}

ReadStatus JsonCursor::end_object() {
    int c = skip_whitespace();
    if (c == '}') {
        eat();
        return {};
    }
    if (c == ',') return std::unexpected(error_at_peek(json_syntax::kTrailingComma));
    if (c < 0) return std::unexpected(error_at_peek(json_syntax::kEofObject));
    return std::unexpected(error_at_peek(json_syntax::kTrailingCharacters));
}

ReadStatus JsonCursor::end_of_text() {
    if (skip_whitespace() >= 0) return std::unexpected(error_at_peek(json_syntax::kTrailingCharacters));
    return {};
}

}  // namespace corvane
