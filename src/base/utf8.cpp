/*
 * Implements the UTF-8 checks around utf8_maximal_subpart, which judges the sequence at one
 * position against the well-formed byte ranges. utf8_decode, is_valid_utf8 and utf8_lossy call it
 * at each non-ASCII byte and only after a 0 trust utf8_sequence_length to step over the sequence.
 * append_utf8 goes the other way, encoding a code point without checking it.
 */
#include "base/utf8.hpp"

namespace corvane {

std::size_t utf8_maximal_subpart(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 0;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1, F5..FF and bare continuation bytes fall through to the one-byte subpart below.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // Only the first continuation's range is narrowed: E0 needs A0..BF (no overlongs), ED
        // 80..9F (no surrogates), F0 90..BF (no overlongs), F4 80..8F (nothing past U+10FFFF).
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // Input that ends mid-sequence makes the bytes seen so far one subpart: E2 82 at the end
        // gives 2.
        if (i + n >= s.size()) return n;
        auto c = static_cast<unsigned char>(s[i + n]);
        // The subpart stops before the first bad byte, which then starts the next check: E0 80
        // gives 1 here because 80 < A0, and the 80 alone gives 1 more, so two replacements.
        if (k == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return n;
        ++n;
    }
    return 0;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if (utf8_maximal_subpart(s, i) != 0) return 0;
    std::size_t n = utf8_sequence_length(b);
    // 0x7F >> n leaves the lead's payload bits: 0x1F for n = 2, 0x0F for 3, 0x07 for 4.
    char32_t value = b & (0x7F >> n);
    // E2 82 AC: 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    for (std::size_t k = 1; k < n; ++k) value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    cp = value;
    return n;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        if (utf8_maximal_subpart(s, i) != 0) return false;
        i += utf8_sequence_length(b);
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (std::size_t bad = utf8_maximal_subpart(s, i); bad != 0) {
            // The three UTF-8 bytes of U+FFFD, one per maximal subpart.
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            std::size_t n = utf8_sequence_length(b);
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace corvane
