#pragma once
// UTF-8 helpers with Python's str semantics (indices count code points).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text::jinja::unicode {

// Decodes the code point at s[pos] and advances pos; invalid bytes decode as themselves.
char32_t next(std::string_view s, std::size_t& pos);
void append(std::string& out, char32_t cp);
std::vector<char32_t> decode(std::string_view s);
std::string encode(const std::vector<char32_t>& cps);
std::size_t length(std::string_view s);
bool is_ascii(std::string_view s);

bool is_space(char32_t cp);
bool is_printable(char32_t cp);
bool is_alpha(char32_t cp);
bool is_digit(char32_t cp);    // decimal digits (Nd)
bool is_numeric(char32_t cp);  // Nd, Nl, No
bool is_alnum(char32_t cp);
bool is_upper(char32_t cp);
bool is_lower(char32_t cp);
bool is_cased(char32_t cp);
bool is_word(char32_t cp);  // Python regex \w
char32_t to_upper(char32_t cp);
char32_t to_lower(char32_t cp);
char32_t to_title(char32_t cp);

std::string upper(std::string_view s);
std::string lower(std::string_view s);
// Python str.title(): words are runs of cased letters.
std::string title(std::string_view s);
// Python str.capitalize(): first character title-cased, the rest lower-cased.
std::string capitalize(std::string_view s);

// Python str.strip/lstrip/rstrip; chars == nullptr strips whitespace.
std::string_view strip(std::string_view s, const std::string_view* chars, bool left, bool right);

}  // namespace corvane::text::jinja::unicode
