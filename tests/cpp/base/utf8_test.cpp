/*
 * Tests the UTF-8 helpers. A parameterised table of named byte sequences checks is_valid_utf8, and
 * checks that utf8_lossy returns valid input unchanged and always produces valid output.
 * utf8_decode is checked for the length and code point it reports, with length 0 and code point 0
 * for ill-formed starts. The number of replacement characters utf8_lossy writes per ill-formed
 * part is checked, and is_unicode_white_space is tested against listed members and non-members.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane {
namespace {

struct Utf8Case {
    const char* name;
    std::string_view bytes;
    bool valid;
};

// gtest calls PrintTo to show a failing parameter, so failures print the case name instead of raw
// bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, MatchesTheUnicodeDefinition) {
    const auto& c = GetParam();
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // Lossy conversion leaves well-formed text alone and repairs everything else.
    EXPECT_EQ(utf8_lossy(c.bytes) == c.bytes, c.valid);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
}

using namespace std::string_view_literals;

// The final lambda turns each case name into the generated test name, so names must stay unique
// and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Validity,
    ::testing::Values(
        Utf8Case{"empty", ""sv, true}, Utf8Case{"ascii_with_nul", "a\0b"sv, true},
        Utf8Case{"two_bytes", "\xC2\x80 \xDF\xBF"sv, true},
        Utf8Case{"three_bytes", "\xE0\xA0\x80 \xEF\xBF\xBF"sv, true},
        Utf8Case{"around_surrogates", "\xED\x9F\xBF \xEE\x80\x80"sv, true},
        Utf8Case{"four_bytes", "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"sv, true},
        Utf8Case{"overlong_two", "\xC0\xAF"sv, false}, Utf8Case{"overlong_two_c1", "\xC1\xBF"sv, false},
        Utf8Case{"overlong_three", "\xE0\x9F\xBF"sv, false}, Utf8Case{"overlong_four", "\xF0\x8F\xBF\xBF"sv, false},
        Utf8Case{"surrogate_low_end", "\xED\xA0\x80"sv, false}, Utf8Case{"surrogate_high_end", "\xED\xBF\xBF"sv, false},
        Utf8Case{"above_10ffff", "\xF4\x90\x80\x80"sv, false}, Utf8Case{"lead_f5", "\xF5\x80\x80\x80"sv, false},
        Utf8Case{"lead_ff", "\xFF"sv, false}, Utf8Case{"lone_continuation", "a\x80"sv, false},
        Utf8Case{"truncated_two", "\xC3"sv, false}, Utf8Case{"truncated_three", "\xE2\x82"sv, false},
        Utf8Case{"truncated_four", "\xF0\x9F\x98"sv, false}, Utf8Case{"truncated_before_ascii", "\xE2\x82x"sv, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Decode, CodePointsAndIllFormedStarts) {
    struct Case {
        std::string_view bytes;
        std::size_t length;
        char32_t cp;
    };
    const Case cases[] = {
        {"A"sv, 1, U'A'},
        {"\xC3\xA9"sv, 2, U'\u00E9'},
        {"\xE2\x80\xA8"sv, 3, U'\u2028'},
        {"\xF0\x9F\x98\x80"sv, 4, U'\U0001F600'},
        {"\xF4\x8F\xBF\xBF"sv, 4, U'\U0010FFFF'},
        {"\xC0\xA0"sv, 0, 0},          // overlong space
        {"\xED\xA0\x80"sv, 0, 0},      // surrogate
        {"\xF4\x90\x80\x80"sv, 0, 0},  // above U+10FFFF
        {"\xE2\x80"sv, 0, 0},          // truncated
        {"\x80"sv, 0, 0},              // continuation byte
    };
    for (const auto& c : cases) {
        // cp starts at 0 so the ill-formed rows, which expect 0, also check that a failed decode
        // leaves it at zero.
        char32_t cp = 0;
        EXPECT_EQ(utf8_decode(c.bytes, 0, cp), c.length) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(cp, c.cp);
    }
}

TEST(Utf8Lossy, OneReplacementPerMaximalIllFormedSubpart) {
    // Unicode's example: a truncated three-byte sequence is one U+FFFD, a surrogate is one per byte.
    EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // A valid four-byte sequence followed by ASCII passes through byte for byte.
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80!"), "\xF0\x9F\x98\x80!");
}

TEST(UnicodeWhiteSpace, IsTheWhiteSpaceProperty) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                       U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
    // Neighbours and look-alikes that are not White_Space: the zero-width space and joiners, the
    // BOM, the Mongolian vowel separator (no longer a space), the controls around tab to CR.
    for (char32_t c : {U'\x08', U'\x0E', U'\x1F', U'a', U'\u0084', U'\u180E', U'\u200B', U'\u200D', U'\u2027',
                       U'\u202A', U'\uFEFF', U'\U00010000'})
        EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace corvane
