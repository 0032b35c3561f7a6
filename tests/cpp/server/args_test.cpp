/*
 * Table-driven checks of the server's argument parsers: socket addresses, boolean settings,
 * unsigned decimals and KV cache dtype names. Each failing case streams its input so the message
 * shows which text broke.
 */
#include <gtest/gtest.h>

#include "server/args.hpp"

namespace corvane::server {
namespace {

TEST(Args, SocketAddresses) {
    for (const char* ok : {"127.0.0.1:8080", "0.0.0.0:0", "[::1]:8080", "[fe80::1]:65535"})
        EXPECT_TRUE(is_socket_address(ok)) << ok;
    // Refused forms include a host name, a missing, empty or out-of-range port, unbracketed IPv6,
    // a three-part IPv4 address and trailing junk after the port.
    for (const char* bad : {"localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:8080", "[::1]",
                            "1.2.3:80", "127.0.0.1:80a", ""})
        EXPECT_FALSE(is_socket_address(bad)) << bad;
}

TEST(Args, BooleanSettings) {
    // Matching ignores case and surrounding whitespace, so " on " and "off\n" are both accepted.
    for (const char* yes : {"1", "true", "TRUE", "yes", "On", " on "}) EXPECT_EQ(parse_bool_setting(yes), true) << yes;
    for (const char* no : {"0", "false", "False", "no", "OFF", "off\n"}) EXPECT_EQ(parse_bool_setting(no), false) << no;
    // Unrecognized text yields no value at all rather than false, which is why these use
    // EXPECT_FALSE while the cases above compare with true or false.
    for (const char* bad : {"", "2", "enabled", "y", "tru", "1 0"}) EXPECT_FALSE(parse_bool_setting(bad)) << bad;
}

TEST(Args, DecimalIntegers) {
    EXPECT_EQ(parse_decimal_u64("42"), 42u);
    EXPECT_EQ(parse_decimal_u64("+7"), 7u);
    // 2^64-1 is the largest accepted value, and one more is rejected as overflow; a single leading
    // plus is allowed, but not two, a minus sign or leading space.
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "0x10", "1.5", " 1", "18446744073709551616", "++1"})
        EXPECT_FALSE(parse_decimal_u64(bad)) << bad;
}

TEST(Args, KvCacheDtype) {
    struct Case {
        const char* text;
        std::optional<kv::KvCacheDtype> expected;
    } cases[] = {
        {" F32 ", kv::KvCacheDtype::F32},
        {"int8", kv::KvCacheDtype::Int8},
        {"FP8-E4M3FN", kv::KvCacheDtype::Fp8E4m3},
        {"fp8_e5m2", kv::KvCacheDtype::Fp8E5m2},
        {"fp16", kv::KvCacheDtype::F32},
        {"fp8", std::nullopt},
        {"", std::nullopt},
    };
    // Cases with an expected dtype must parse to it; the rest must fail with a message that quotes
    // the input verbatim and lists the four accepted spellings.
    for (const auto& c : cases) {
        auto parsed = parse_kv_cache_dtype(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), std::string("invalid KV cache dtype '") + c.text +
                                          "'; accepted values: f32, int8, fp8_e4m3fn, fp8_e5m2");
        }
    }
}

}  // namespace
}  // namespace corvane::server
