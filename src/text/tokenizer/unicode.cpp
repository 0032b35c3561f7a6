/*
 * Classifies characters, normalises text and lower-cases it for the tokenizer, using utf8proc's
 * category table and mapping functions, with ASCII fast paths that skip the lookup. The UTF-8
 * helpers forward to the corvane base functions. to_lower walks the text with decode, handles
 * ASCII and two context-dependent cases itself, and maps every other code point one at a time with
 * utf8proc_tolower.
 */
#include "text/tokenizer/unicode.hpp"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "base/utf8.hpp"

namespace corvane::text::unicode {

namespace {
utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// Relies on utf8proc listing Lu, Ll, Lt, Lm and Lo consecutively.
bool is_letter_category(utf8proc_category_t k) { return k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO; }

}  // namespace

void append_utf8(std::string& out, char32_t cp) { corvane::append_utf8(out, cp); }

bool is_valid_utf8(std::string_view s) { return corvane::is_valid_utf8(s); }

std::string from_utf8_lossy(std::string_view s) { return corvane::utf8_lossy(s); }

bool is_whitespace(char32_t c) { return corvane::is_unicode_white_space(c); }

bool is_word_char(char32_t c) {
    // OR-ing 0x20 folds capitals onto lower case, e.g. 'A' (0x41) becomes 'a' (0x61), so one range
    // test covers both.
    if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    // Zero-width non-joiner and joiner count as word characters though their category is Cf.
    if (c == 0x200C || c == 0x200D) return true;
    auto k = category(c);
    // Mn through Nl covers Mn, Mc, Me, Nd and Nl; No is left out, and Pc adds connectors such as
    // the underscore.
    return is_letter_category(k) || (k >= UTF8PROC_CATEGORY_MN && k <= UTF8PROC_CATEGORY_NL) ||
           k == UTF8PROC_CATEGORY_PC;
}

bool is_punctuation(char32_t c) {
    // In ASCII every printable character that is neither a letter, a digit nor a space counts, so
    // symbols such as $, + and < are included; above ASCII only categories Pc to Po count.
    if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    auto k = category(c);
    return k >= UTF8PROC_CATEGORY_PC && k <= UTF8PROC_CATEGORY_PO;
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    auto k = category(c);
    return k >= UTF8PROC_CATEGORY_ND && k <= UTF8PROC_CATEGORY_NO;
}

bool is_combining_mark(char32_t c) {
    auto k = category(c);
    return k >= UTF8PROC_CATEGORY_MN && k <= UTF8PROC_CATEGORY_ME;
}

bool is_nonspacing_mark(char32_t c) { return category(c) == UTF8PROC_CATEGORY_MN; }

bool is_bert_control(char32_t c) {
    // These three are Cc but are excluded.
    if (c == '\t' || c == '\n' || c == '\r') return false;
    auto k = category(c);
    return k == UTF8PROC_CATEGORY_CC || k == UTF8PROC_CATEGORY_CF || k == UTF8PROC_CATEGORY_CO;
}

bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void normalize(std::string& text, Form form) {
    bool ascii = true;
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // An all-ASCII string skips utf8proc and its allocation.
    if (ascii) return;  // every form leaves ASCII unchanged
    int options = UTF8PROC_STABLE;
    switch (form) {
        case Form::Nfc: options |= UTF8PROC_COMPOSE; break;
        case Form::Nfd: options |= UTF8PROC_DECOMPOSE; break;
        case Form::Nfkc: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
        case Form::Nfkd: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
    }
    utf8proc_uint8_t* out = nullptr;
    // utf8proc_map allocates the result with malloc and returns its length, or a negative error
    // code.
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                          static_cast<utf8proc_ssize_t>(text.size()), &out, static_cast<utf8proc_option_t>(options));
    if (n < 0) return;  // not valid UTF-8: left as is
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    // The bytes are copied before owned frees the buffer at scope exit.
    text.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

namespace {
bool is_cased(char32_t c) {
    auto k = category(c);
    return k == UTF8PROC_CATEGORY_LU || k == UTF8PROC_CATEGORY_LL || k == UTF8PROC_CATEGORY_LT;
}
bool is_case_ignorable(char32_t c) {
    auto k = category(c);
    return c == '\'' || c == '.' || c == ':' || c == 0x2019 || k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_ME ||
           k == UTF8PROC_CATEGORY_CF || k == UTF8PROC_CATEGORY_LM || k == UTF8PROC_CATEGORY_SK;
}
// Capital sigma becomes final sigma after a cased letter and not before one.
bool is_final_sigma(std::string_view s, std::size_t pos, std::size_t len) {
    bool before = false;
    // Steps back one code point at a time, skipping continuation bytes (10xxxxxx) and
    // case-ignorable characters; the first other character decides whether a cased letter
    // precedes.
    for (std::size_t i = pos; i > 0;) {
        std::size_t j = i - 1;
        while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
        char32_t c;
        decode(s, j, c);
        if (!is_case_ignorable(c)) {
            before = is_cased(c);
            break;
        }
        i = j;
    }
    if (!before) return false;
    // The sigma is final unless the next character that is not case-ignorable is cased; reaching
    // the end of the text counts as final, so "ΟΔΟΣ" ends in ς while "ΣΑ" gives σ.
    for (std::size_t i = pos + len; i < s.size();) {
        char32_t c;
        i += decode(s, i, c);
        if (!is_case_ignorable(c)) return !is_cased(c);
    }
    return true;
}
}  // namespace

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
            ++i;
            continue;
        }
        char32_t c;
        std::size_t n = decode(text, i, c);
        if (c == 0x130) {
            out.append("i\xCC\x87");
        } else if (c == 0x3A3) {
            append_utf8(out, is_final_sigma(text, i, n) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
        i += n;
    }
    return out;
}

}  // namespace corvane::text::unicode
