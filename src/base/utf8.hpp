#pragma once
// UTF-8 validation and lossy conversion shared by every component.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Length of the ill-formed subsequence at s[i] that one replacement character stands for
// (at least 1), or 0 when a well-formed sequence starts there.
std::size_t utf8_maximal_subpart(std::string_view s, std::size_t i);

// Byte length of the sequence that starts with lead byte b (b must start a valid sequence).
inline std::size_t utf8_sequence_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

// Decodes the well-formed sequence at s[i] into cp and returns its byte length; 0 (cp untouched)
// when an ill-formed sequence starts there.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp);

// Whether `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF,
// no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// Unicode's White_Space property (what every trimming and blank check here means by a space).
inline bool is_unicode_white_space(char32_t c) {
    if (c <= 0x7F) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvane
