/*
 * Turns template source into a flat token list for a Jinja-style parser. tokenize normalises line
 * endings and hands the text to Lexer::run, which alternates between literal text and tags.
 * Literal text becomes Data tokens. Comments are skipped, and raw blocks are copied verbatim up to
 * their endraw tag. Variable and block tags are split into names, strings, numbers and operators,
 * framed by begin and end tokens. Whitespace control ('-' and '+' signs, trim_blocks,
 * lstrip_blocks) is applied during the scan, and line_ counts consumed newlines and is stamped
 * onto each pushed token.
 */
#include "text/template/lexer.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "text/template/unicode.hpp"

namespace corvane::text::jinja {
namespace {

// Newlines normalised to "\n"; one trailing newline dropped unless kept.
std::string normalize(std::string_view source, bool keep_trailing_newline) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // A '\r' followed by '\n' becomes one newline, and a lone '\r' becomes one as well, so
        // "a\r\nb\rc" gives "a\nb\nc".
        if (source[i] == '\r') {
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            out.push_back('\n');
        } else {
            out.push_back(source[i]);
        }
    }
    // Only one newline is dropped, so "a\n\n" becomes "a\n".
    if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Walks whole code points via unicode::next and returns the offset of the first non-space one, or
// s.size() if there is none.
std::size_t skip_whitespace(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t next = pos;
        // next is advanced by the decode, and pos takes it only once that code point proves to be
        // space, so the result is the start of the first non-space character.
        if (!unicode::is_space(unicode::next(s, next))) break;
        pos = next;
    }
    return pos;
}

// An empty view counts as not whitespace-only, so strip_before leaves text that ends in a newline
// unchanged.
bool only_whitespace(std::string_view s) { return !s.empty() && skip_whitespace(s, 0) == s.size(); }

// Returns 0 to 15 for a hexadecimal digit in either case and -1 for anything else; callers treat
// -1 as the stop signal.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes the body of a string literal with Python's escape sequences.
Expected<std::string> decode_string(std::string_view body, int line) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        // A lone backslash at the very end of the body is kept as a literal character.
        if (c != '\\' || i + 1 >= body.size()) {
            out.push_back(c);
            continue;
        }
        char e = body[++i];
        switch (e) {
            // A backslash followed by a newline is a line continuation and produces nothing.
            case '\n': break;
            case '\\': out.push_back('\\'); break;
            case '\'': out.push_back('\''); break;
            case '"': out.push_back('"'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            case 'x':
            case 'u':
            case 'U': {
                // Exactly 2, 4 or 8 hex digits are required. For example, \x41 builds cp = 4*16 +
                // 1 = 65, and i then skips both digits.
                std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                char32_t cp = 0;
                for (std::size_t k = 0; k < digits; ++k) {
                    int h = i + 1 + k < body.size() ? hex_value(body[i + 1 + k]) : -1;
                    if (h < 0)
                        return error(ErrorKind::Syntax, fmt::format("truncated \\{} escape in string literal", e),
                                     line);
                    cp = cp * 16 + static_cast<char32_t>(h);
                }
                if (cp > 0x10FFFF) return error(ErrorKind::Syntax, "illegal Unicode character in string literal", line);
                i += digits;
                unicode::append(out, cp);
                break;
            }
            default:
                // Octal takes one to three digits. \101 gives 1*64 + 0*8 + 1 = 65, and in \1019
                // the scan stops before the 9.
                if (e >= '0' && e <= '7') {
                    char32_t cp = static_cast<char32_t>(e - '0');
                    for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k)
                        cp = cp * 8 + static_cast<char32_t>(body[++i] - '0');
                    unicode::append(out, cp);
                } else {
                    // An unknown escape keeps its backslash, so \q stays as those two characters.
                    out.push_back('\\');
                    out.push_back(e);
                }
        }
    }
    return out;
}

// Matching takes the first entry that fits, so each two-character operator is listed before its
// one-character prefix: '//' before '/', '**' before '*', '==' before '=', and '>=' before '>'.
constexpr std::array<std::string_view, 25> kOperators = {
    "//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*", "%", "~", "[",
    "]",  "(",  ")",  "{",  "}",  ">",  "<", "=", ".", ":", "|", ",",
};

// run consumes pos_ and moves tokens_ out, so each Lexer serves a single run.
class Lexer {
  public:
    Lexer(std::string source, const LexerOptions& options) : s_(std::move(source)), o_(options) {}

    Expected<std::vector<Token>> run() {
        // True when the next data text begins a line, meaning at the start or when the previous
        // tag ended right after a newline. lstrip_blocks may only strip text that has no newline
        // in it when this flag is set.
        bool line_starting = true;
        while (pos_ < s_.size()) {
            std::size_t open = find_tag_open(pos_);
            if (open == std::string_view::npos) {
                push_data(std::string_view(s_).substr(pos_));
                pos_ = s_.size();
                break;
            }
            // open + 1 is in range because find_tag_open only returns a '{' that is followed by
            // '{', '%' or '#'.
            char kind = s_[open + 1];
            std::size_t after = open + 2;
            char sign = 0;
            if (after < s_.size() && (s_[after] == '-' || s_[after] == '+')) sign = s_[after++];
            std::string_view text = std::string_view(s_).substr(pos_, open - pos_);
            // A block tag that forms a raw opening goes to lex_raw instead of lex_tag, so its body
            // is never tokenised.
            std::size_t raw_end = kind == '%' ? match_raw_begin(open) : std::string_view::npos;
            if (raw_end != std::string_view::npos) {
                sign = s_[open + 2] == '-' || s_[open + 2] == '+' ? s_[open + 2] : 0;
            }
            // Variable tags never trigger lstrip_blocks; block and comment tags can.
            push_data(strip_before(text, sign, kind != '{', line_starting));
            if (raw_end != std::string_view::npos) {
                pos_ = raw_end;
                // The raw body starts a line when the opening tag's '-' close skipped whitespace
                // that ended on a newline.
                CORVANE_TRY(lex_raw(s_[raw_end - 1] == '\n'));
                line_starting = pos_ > 0 && s_[pos_ - 1] == '\n';
                continue;
            }
            pos_ = after;
            if (kind == '#') {
                CORVANE_TRY(lex_comment());
            } else {
                tokens_.push_back({kind == '{' ? TokenType::VariableBegin : TokenType::BlockBegin, line_, {}});
                CORVANE_TRY(lex_tag(kind == '%'));
            }
            line_starting = pos_ > 0 && s_[pos_ - 1] == '\n';
        }
        tokens_.push_back({TokenType::Eof, line_, {}});
        return std::move(tokens_);
    }

  private:
    // Returns the first '{' whose next character opens a tag. A '{' at the last position, or one
    // followed by anything else, stays in the data.
    std::size_t find_tag_open(std::size_t from) const {
        for (std::size_t i = s_.find('{', from); i != std::string::npos; i = s_.find('{', i + 1)) {
            if (i + 1 < s_.size() && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
        }
        return std::string_view::npos;
    }

    // `{%[-+]? raw (-%}\s*|%})`: the position after it, or npos.
    std::size_t match_raw_begin(std::size_t open) const { return match_keyword_tag(open, "raw", false); }

    // Matches `{%`, an optional sign, the keyword and a closing. A '-%}' close skips all following
    // whitespace. The trim flag selects the endraw rules: '+%}' is then accepted, and a plain '%}'
    // eats one newline under trim_blocks.
    std::size_t match_keyword_tag(std::size_t open, std::string_view word, bool trim) const {
        std::string_view s(s_);
        std::size_t p = open + 2;
        if (p < s.size() && (s[p] == '-' || s[p] == '+')) ++p;
        p = skip_whitespace(s, p);
        // Only a prefix is compared, but a longer word such as rawx still fails, because the text
        // that follows is not a closing.
        if (s.substr(p, word.size()) != word) return std::string_view::npos;
        p = skip_whitespace(s, p + word.size());
        if (trim && s.substr(p, 3) == "+%}") return p + 3;
        if (s.substr(p, 3) == "-%}") return skip_whitespace(s, p + 3);
        if (s.substr(p, 2) == "%}") {
            p += 2;
            if (trim && o_.trim_blocks && p < s.size() && s[p] == '\n') ++p;
            return p;
        }
        return std::string_view::npos;
    }

    std::string_view strip_before(std::string_view text, char sign, bool lstrip_allowed, bool line_starting) const {
        // A '-' sign hands the whole text to unicode::strip, and lstrip_blocks is then not
        // considered.
        if (sign == '-') return unicode::strip(text, nullptr, false, true);
        if (sign != '+' && o_.lstrip_blocks && lstrip_allowed) {
            // Only whitespace after the last newline is removed, so "a\n   " becomes "a\n".
            // Newline-free whitespace such as "   " is removed only when it starts a line.
            std::size_t nl = text.rfind('\n');
            std::size_t l_pos = nl == std::string_view::npos ? 0 : nl + 1;
            if ((l_pos > 0 || line_starting) && only_whitespace(text.substr(l_pos))) return text.substr(0, l_pos);
        }
        return text;
    }

    // Empty text adds no token. The Data token carries the line where the text starts, and line_
    // then moves past it.
    void push_data(std::string_view text) {
        if (text.empty()) return;
        tokens_.push_back({TokenType::Data, line_, std::string(text)});
        count_lines(text);
    }
    void count_lines(std::string_view text) {
        for (char c : text) line_ += c == '\n';
    }

    // Tries each later '{%' until one forms an endraw tag. Everything before it becomes a single
    // Data token after whitespace control, so tags inside are not lexed. Without an endraw the
    // whole tokenize call fails.
    Expected<void> lex_raw(bool line_starting) {
        std::string_view s(s_);
        for (std::size_t i = s_.find("{%", pos_); i != std::string::npos; i = s_.find("{%", i + 1)) {
            std::size_t end = match_keyword_tag(i, "endraw", true);
            if (end == std::string_view::npos) continue;
            char sign = s[i + 2] == '-' || s[i + 2] == '+' ? s[i + 2] : 0;
            push_data(strip_before(s.substr(pos_, i - pos_), sign, true, line_starting));
            // The endraw tag's own newlines, including any eaten by trimming, still advance line_.
            count_lines(s.substr(i, end - i));
            pos_ = end;
            return {};
        }
        return error(ErrorKind::Syntax, "Missing end of raw directive", line_);
    }

    // Comments produce no tokens; only pos_ and line_ advance.
    Expected<void> lex_comment() {
        std::size_t close = s_.find("#}", pos_);
        if (close == std::string::npos) return error(ErrorKind::Syntax, "Missing end of comment tag", line_);
        count_lines(std::string_view(s_).substr(pos_, close - pos_));
        // The check close > pos_ keeps the opening sign from being reused. In "{#-#}", pos_
        // already sits past the '-', so no closing sign is seen.
        char before = close > pos_ ? s_[close - 1] : 0;
        pos_ = close + 2;
        if (before == '-') {
            std::size_t p = skip_whitespace(s_, pos_);
            count_lines(std::string_view(s_).substr(pos_, p - pos_));
            pos_ = p;
        } else if (before != '+' && o_.trim_blocks && pos_ < s_.size() && s_[pos_] == '\n') {
            ++pos_;
            ++line_;
        }
        return {};
    }

    // Tokens inside `{{ … }}` or `{% … %}` up to and including the closing tag.
    Expected<void> lex_tag(bool block) {
        // Holds the closers still expected. The tag can only end while this stack is empty, so in
        // "{{ {'a': 1}}}" the first '}' closes the dict and the last two end the tag.
        std::vector<char> balance;
        std::string_view s(s_);
        while (true) {
            if (balance.empty() && match_tag_end(block)) return {};
            if (pos_ >= s.size()) return {};  // the parser reports the unexpected end
            std::size_t ws = skip_whitespace(s, pos_);
            if (ws != pos_) {
                count_lines(s.substr(pos_, ws - pos_));
                pos_ = ws;
                continue;
            }
            char c = s[pos_];
            if (std::isdigit(static_cast<unsigned char>(c))) {
                CORVANE_TRY(lex_number());
                continue;
            }
            // Names are ASCII only: a letter or underscore, then letters, digits and underscores.
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                std::size_t end = pos_ + 1;
                while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) ++end;
                tokens_.push_back({TokenType::Name, line_, std::string(s.substr(pos_, end - pos_))});
                pos_ = end;
                continue;
            }
            if (c == '\'' || c == '"') {
                std::size_t end = pos_ + 1;
                while (end < s.size() && s[end] != c) end += s[end] == '\\' ? 2 : 1;
                // An unterminated string falls through to operator matching. The quote matches no
                // operator, so the result is an unexpected-char error.
                if (end < s.size()) {
                    int line = line_;
                    std::string_view body = s.substr(pos_ + 1, end - pos_ - 1);
                    // The token keeps the line where the string starts; newlines inside the string
                    // are counted afterwards.
                    tokens_.push_back({TokenType::String, line, CORVANE_TRY(decode_string(body, line))});
                    count_lines(body);
                    pos_ = end + 1;
                    continue;
                }
            }
            std::string_view op;
            for (auto candidate : kOperators) {
                if (s.substr(pos_, candidate.size()) == candidate) {
                    op = candidate;
                    break;
                }
            }
            if (op.empty()) {
                std::string shown;
                append_string_repr_char(shown, s, pos_);
                // The reported position is a byte offset into the normalised source.
                return error(ErrorKind::Syntax, fmt::format("unexpected char {} at {}", shown, pos_), line_);
            }
            if (op == "(" || op == "[" || op == "{") {
                balance.push_back(op == "(" ? ')' : op == "[" ? ']' : '}');
            } else if (op == ")" || op == "]" || op == "}") {
                // A closer with no open bracket, or one that does not match the innermost open
                // bracket, is a syntax error.
                if (balance.empty()) return error(ErrorKind::Syntax, fmt::format("unexpected '{}'", op), line_);
                char expected = balance.back();
                balance.pop_back();
                if (expected != op[0])
                    return error(ErrorKind::Syntax, fmt::format("unexpected '{}', expected '{}'", op, expected), line_);
            }
            tokens_.push_back({TokenType::Operator, line_, std::string(op)});
            pos_ += op.size();
        }
    }

    // Replaces out with the whole code point at pos in quotes, so a multi-byte character is shown
    // intact.
    static void append_string_repr_char(std::string& out, std::string_view s, std::size_t pos) {
        std::size_t end = pos;
        unicode::next(s, end);
        out = "'" + std::string(s.substr(pos, end - pos)) + "'";
    }

    // On a closing at pos_, pushes the end token, moves past it and returns true; otherwise it
    // consumes nothing and returns false. '+%}' bypasses trim_blocks and '+}}' is not a closing. A
    // '-' before either close skips all following whitespace.
    bool match_tag_end(bool block) {
        std::string_view s(s_);
        std::string_view close = block ? "%}" : "}}";
        if (block && s.substr(pos_, 1) == "+" && s.substr(pos_ + 1, 2) == close) {
            pos_ += 3;
        } else if (s.substr(pos_, 1) == "-" && s.substr(pos_ + 1, 2) == close) {
            std::size_t p = skip_whitespace(s, pos_ + 3);
            count_lines(s.substr(pos_, p - pos_));
            pos_ = p;
        } else if (s.substr(pos_, 2) == close) {
            pos_ += 2;
            if (block && o_.trim_blocks && pos_ < s.size() && s[pos_] == '\n') {
                ++pos_;
                // Pushed before line_ is incremented, so the token keeps the tag's line.
                tokens_.push_back({TokenType::BlockEnd, line_, {}});
                ++line_;
                return true;
            }
        } else {
            return false;
        }
        tokens_.push_back({block ? TokenType::BlockEnd : TokenType::VariableEnd, line_, {}});
        return true;
    }

    static std::string without_underscores(std::string_view digits) {
        std::string out;
        for (char c : digits)
            if (c != '_') out.push_back(c);
        return out;
    }

    // Digits with single underscores between them, starting at p; returns the end.
    static std::size_t scan_digits(std::string_view s, std::size_t p, int base) {
        auto ok = [&](char c) {
            int v = hex_value(c);
            return v >= 0 && v < base && (base == 16 || std::isdigit(static_cast<unsigned char>(c)));
        };
        if (p >= s.size() || !ok(s[p])) return p;
        ++p;
        while (p < s.size()) {
            if (ok(s[p])) {
                ++p;
            } else if (s[p] == '_' && p + 1 < s.size() && ok(s[p + 1])) {
                p += 2;
            } else {
                break;
            }
        }
        return p;
    }

    Expected<void> lex_number() {
        std::string_view s(s_);
        std::size_t start = pos_;
        // After a '.', as in "x.0.1", only integers are read, so the result is 0 and 1 with dots
        // between them rather than the float 0.1.
        bool after_dot = start > 0 && s[start - 1] == '.';
        // Float: digits with a fraction and/or exponent.
        if (!after_dot) {
            std::size_t p = scan_digits(s, start, 10);
            std::size_t frac_end = p;
            // A '.' counts only if a digit follows it, so "1." lexes as integer 1 followed by the
            // '.' operator.
            if (p < s.size() && s[p] == '.') {
                std::size_t q = scan_digits(s, p + 1, 10);
                if (q > p + 1) frac_end = q;
            }
            std::size_t end = frac_end;
            // An exponent needs at least one digit after its optional sign, so "1e" stays integer
            // 1 followed by the name e.
            if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
                std::size_t q = end + 1;
                if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
                std::size_t r = scan_digits(s, q, 10);
                if (r > q) end = r;
            }
            // The literal is a float only when a fraction or exponent extended the scan. For
            // example, "1_0.5e3" gives text "10.5e3" and value 10500.
            if (end > p) {
                std::string text = without_underscores(s.substr(start, end - start));
                double value = 0;
                std::from_chars(text.data(), text.data() + text.size(), value);
                tokens_.push_back({TokenType::Float, line_, text, 0, value});
                pos_ = end;
                return {};
            }
        }
        int base = 10;
        std::size_t p = start;
        // The prefix letter is case-insensitive and may be followed by one underscore. If no digit
        // of that base follows, the literal falls back to base 10, so "0x" alone lexes as 0
        // followed by the name x.
        if (s[start] == '0' && start + 1 < s.size()) {
            char x = static_cast<char>(std::tolower(static_cast<unsigned char>(s[start + 1])));
            if (x == 'b' || x == 'o' || x == 'x') {
                int b = x == 'b' ? 2 : x == 'o' ? 8 : 16;
                std::size_t q = start + 2;
                if (q < s.size() && s[q] == '_') ++q;
                std::size_t end = scan_digits(s, q, b);
                if (end > q) {
                    base = b;
                    p = end;
                }
            }
        }
        if (base == 10) {
            // With a leading zero, only further zeros (with single underscores between them)
            // belong to the literal. "00" is one token, but "012" ends after its "0".
            if (s[start] == '0') {
                p = start + 1;
                while (p < s.size() && (s[p] == '0' || (s[p] == '_' && p + 1 < s.size() && s[p + 1] == '0')))
                    p += s[p] == '_' ? 2 : 1;
            } else {
                p = scan_digits(s, start, 10);
            }
        }
        // The token text keeps any base prefix but loses its underscores. digits drops the
        // two-character prefix before parsing, so "0x_ff" parses "ff" to 255.
        std::string text = without_underscores(s.substr(start, p - start));
        std::int64_t value = 0;
        std::string_view digits = base == 10 ? std::string_view(text) : std::string_view(text).substr(2);
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
        // Values that do not fit a signed 64-bit integer are rejected.
        if (res.ec != std::errc()) return error(ErrorKind::Syntax, "integer literal out of range", line_);
        tokens_.push_back({TokenType::Integer, line_, text, value});
        pos_ = p;
        return {};
    }

    // The normalised source; every offset in this class indexes this string.
    std::string s_;
    LexerOptions o_;
    // Byte offset of the next unread character.
    std::size_t pos_ = 0;
    // One-based current line, stamped onto each token as it is pushed.
    int line_ = 1;
    std::vector<Token> tokens_;
};

}  // namespace

// Normalisation happens before lexing, so all offsets and line counts refer to text that uses only
// "\n" newlines.
Expected<std::vector<Token>> tokenize(std::string_view source, const LexerOptions& options) {
    return Lexer(normalize(source, options.keep_trailing_newline), options).run();
}

}  // namespace corvane::text::jinja
