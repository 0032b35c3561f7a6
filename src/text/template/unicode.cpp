/*
 * Implements code-point-level text helpers with Python str semantics over UTF-8. next decodes one
 * code point at a time, and the other functions walk strings through it, so a malformed byte is
 * consumed alone and yields its own value instead of failing. ASCII takes fast paths. Other code
 * points are classified and case-mapped through utf8proc's general categories and single code
 * point mappings, with small tables adding the multi-character upper and title forms Python
 * produces.
 */
#include "text/template/unicode.hpp"

#include "base/utf8.hpp"

#include <utf8proc.h>

namespace corvane::text::jinja::unicode {

char32_t next(std::string_view s, std::size_t& pos) {
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    // Precondition: pos < s.size(). n is the number of continuation bytes the lead byte announces;
    // lead bytes 0xF8 and above and stray continuation bytes (0x80–0xBF) get 0.
    int n = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
    // A sequence whose last continuation byte would lie past the end is treated as truncated; it
    // decodes as its lead byte alone and advances one byte.
    if (n == 0 || pos + n >= s.size()) {
        ++pos;
        return b0;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For example C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (0x3F >> n);
    for (int i = 1; i <= n; ++i) {
        auto b = static_cast<unsigned char>(s[pos + i]);
        // A non-continuation byte inside the sequence rejects only the lead byte, so the following
        // byte is decoded afresh on the next call.
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += n + 1;
    return cp;
}

void append(std::string& out, char32_t cp) { corvane::append_utf8(out, cp); }

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    // The byte count is an upper bound on the number of code points.
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) out.push_back(next(s, pos));
    return out;
}

std::string encode(const std::vector<char32_t>& cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) append(out, cp);
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::size_t length(std::string_view s) {
    // Pure ASCII has one code point per byte, so the decoding scan is skipped.
    if (is_ascii(s)) return s.size();
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) next(s, pos);
    return n;
}

namespace {
utf8proc_category_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }
}  // namespace

bool is_space(char32_t cp) {
    // Matches Python's str.isspace on ASCII, which also counts 0x1C–0x1F; 0x85 is checked on its
    // own because its category is Cc, not a separator.
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    if (cp == 0x85) return true;
    auto c = category(cp);
    return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool is_printable(char32_t cp) {
    // Follows Python's isprintable: space is the only printable separator, and code points in the
    // control, format, surrogate, private-use, unassigned or separator categories are not
    // printable.
    if (cp == ' ') return true;
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x7F) return true;
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_ZS: return false;
        default: return true;
    }
}

bool is_alpha(char32_t cp) {
    // Setting bit 0x20 folds ASCII upper case onto lower case, so one range test covers both: 'Q'
    // (0x51) becomes 0x71, 'q'.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    auto c = category(cp);
    // Lu through Lo are the contiguous letter categories in utf8proc's category enumeration.
    return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}
bool is_digit(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return category(cp) == UTF8PROC_CATEGORY_ND;
}
bool is_numeric(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    auto c = category(cp);
    return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}
bool is_alnum(char32_t cp) { return is_alpha(cp) || is_numeric(cp); }
bool is_upper(char32_t cp) { return utf8proc_isupper(static_cast<utf8proc_int32_t>(cp)); }
bool is_lower(char32_t cp) { return utf8proc_islower(static_cast<utf8proc_int32_t>(cp)); }
// Titlecase letters (Lt) count as cased even though they are neither upper nor lower, so title
// treats them as inside a word.
bool is_cased(char32_t cp) { return is_upper(cp) || is_lower(cp) || category(cp) == UTF8PROC_CATEGORY_LT; }
bool is_word(char32_t cp) {
    if (cp < 0x80) return cp == '_' || is_alnum(cp);
    auto c = category(cp);
    // Beyond ASCII, combining marks (Mn, Mc) and connector punctuation (Pc) also count as word
    // characters; within ASCII only '_' is added to letters and digits.
    return is_alnum(cp) || c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_PC;
}
char32_t to_upper(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}
char32_t to_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}
char32_t to_title(char32_t cp) {
    // ASCII title case equals upper case.
    if (cp < 0x80) return to_upper(cp);
    return static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(cp)));
}

namespace {
// Characters whose upper case is more than one character (Python uses the full mapping).
const char* special_upper(char32_t cp) {
    switch (cp) {
        case 0xDF: return "SS";
        case 0xFB00: return "FF";
        case 0xFB01: return "FI";
        case 0xFB02: return "FL";
        case 0xFB03: return "FFI";
        case 0xFB04: return "FFL";
        case 0xFB05:
        case 0xFB06: return "ST";
        case 0x149: return "\u02BCN";
        default: return nullptr;
    }
}

}  // namespace

std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = next(s, pos);
        // The multi-character forms are checked first because to_upper returns a single code point
        // and cannot express them; for example 0xDF becomes two letters.
        if (const char* special = special_upper(cp))
            out += special;
        else
            append(out, to_upper(cp));
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = next(s, pos);
        // U+0130 lowercases to two code points under the full mapping, which to_lower cannot
        // return.
        if (cp == 0x130)
            out += "i\u0307";
        else
            append(out, to_lower(cp));
    }
    return out;
}

namespace {
// Characters whose title case is more than one character.
const char* special_title(char32_t cp) {
    switch (cp) {
        case 0xDF: return "Ss";
        case 0xFB00: return "Ff";
        case 0xFB01: return "Fi";
        case 0xFB02: return "Fl";
        case 0xFB03: return "Ffi";
        case 0xFB04: return "Ffl";
        case 0xFB05:
        case 0xFB06: return "St";
        default: return nullptr;
    }
}

void append_title(std::string& out, char32_t cp) {
    if (const char* special = special_title(cp))
        out += special;
    else
        append(out, to_title(cp));
}

}  // namespace

std::string title(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // previous_cased decides each character: after a cased character it is lowered, otherwise it
    // is title-cased. Uncased characters such as apostrophes and digits end a word, so "they're"
    // becomes "They'Re".
    bool previous_cased = false;
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = next(s, pos);
        if (previous_cased) {
            append(out, to_lower(cp));
        } else {
            append_title(out, cp);
        }
        previous_cased = is_cased(cp);
    }
    return out;
}

std::string capitalize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool first = true;
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = next(s, pos);
        // The first code point is title-cased, which leaves an uncased one unchanged, and all
        // later ones are lowered: "ßAB" becomes "Ssab".
        if (first)
            append_title(out, cp);
        else
            append(out, to_lower(cp));
        first = false;
    }
    return out;
}

std::string_view strip(std::string_view s, const std::string_view* chars, bool left, bool right) {
    // With explicit chars, each candidate is compared against every code point of chars, which is
    // decoded anew on each call.
    auto matches = [&](char32_t cp) {
        if (chars == nullptr) return is_space(cp);
        for (std::size_t pos = 0; pos < chars->size();)
            if (next(*chars, pos) == cp) return true;
        return false;
    };
    std::size_t begin = 0;
    std::size_t end = s.size();
    if (left) {
        // The left scan decodes forward, and begin moves only past whole matched code points.
        while (begin < end) {
            std::size_t pos = begin;
            if (!matches(next(s, pos))) break;
            begin = pos;
        }
    }
    if (right) {
        while (end > begin) {
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
            std::size_t pos = start;
            if (!matches(next(s, pos))) break;
            end = start;
        }
    }
    // The result is a view into s, valid only while the storage of s lives.
    return s.substr(begin, end - begin);
}

}  // namespace corvane::text::jinja::unicode
