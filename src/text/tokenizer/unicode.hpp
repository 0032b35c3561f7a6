#pragma once
// UTF-8 walking and the character classes the tokenizer pipeline relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::text::unicode {

// Decodes the code point at s[i] (s must be valid UTF-8) and returns its byte length.
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if (b < 0xE0) {
        cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
        return 2;
    }
    if (b < 0xF0) {
        cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
        return 3;
    }
    cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    return 4;
}

// Byte length of the UTF-8 sequence that starts with lead byte b.
inline std::size_t sequence_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

void append_utf8(std::string& out, char32_t cp);

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// Converts bytes to UTF-8, each maximal ill-formed subsequence becoming one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// White_Space property.
bool is_whitespace(char32_t c);
// Characters of a regular-expression \w class: letters, marks, decimal digits, connectors.
bool is_word_char(char32_t c);
// Unicode punctuation (P*) or ASCII punctuation.
bool is_punctuation(char32_t c);
// Numeric categories Nd, Nl, No.
bool is_numeric(char32_t c);
// Mark categories Mn, Mc, Me.
bool is_combining_mark(char32_t c);
bool is_nonspacing_mark(char32_t c);
// Cc, Cf, Co except tab, newline and carriage return (unassigned code points are kept).
bool is_bert_control(char32_t c);
// CJK ideograph blocks.
bool is_cjk(char32_t c);

enum class Form { Nfc, Nfd, Nfkc, Nfkd };
// Normalises valid UTF-8 text in place.
void normalize(std::string& text, Form form);
// Full lower-case mapping of valid UTF-8 text.
std::string to_lower(std::string_view text);

}  // namespace corvane::text::unicode
