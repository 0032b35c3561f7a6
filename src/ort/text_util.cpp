/*
 * Text helpers for the binding layer: Unicode-aware trimming built on utf8_decode, ASCII-only case
 * mapping and comparison, splitting on one byte, and shape formatting with fmt. The results of
 * trim and split are views into the caller's text and stay valid only as long as that text does.
 */
#include "ort/text_util.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ort/api.hpp"

namespace corvane::ort::detail {

// Unicode's White_Space, so that settings trim the same spaces as the tools writing them.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        char32_t c = 0;
        // A zero length from utf8_decode ends the loop, so trimming stops at an undecodable byte
        // as well as at the first non-space.
        std::size_t len = utf8_decode(text, 0, c);
        if (!len || !is_unicode_white_space(c)) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Back over continuation bytes (at most three) to the lead byte of the last code point.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
            --start;
        char32_t c = 0;
        std::size_t len = utf8_decode(text, start, c);
        // The decoded code point must end exactly at the end of the text; otherwise the tail is
        // not one whole character and trimming stops.
        if (!len || start + len != text.size() || !is_unicode_white_space(c)) break;
        text.remove_suffix(len);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Comparing sizes first skips both lowercase copies when the lengths differ.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto pos = text.find(separator);
        // Always yields at least one part: "" gives one empty part, and "a,,b," gives "a", "",
        // "b", "".
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) break;
        text.remove_prefix(pos + 1);
    }
    return parts;
}

std::string shape_list(const std::vector<std::int64_t>& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

}  // namespace corvane::ort::detail
