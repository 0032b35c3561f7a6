#include <gtest/gtest.h>

#include "server/args.hpp"

namespace corvane::server {
namespace {

TEST(Args, SocketAddresses) {
    for (const char* ok : {"127.0.0.1:8080", "0.0.0.0:0", "[::1]:8080", "[fe80::1]:65535"})
        EXPECT_TRUE(is_socket_address(ok)) << ok;
    for (const char* bad : {"localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:8080", "[::1]",
                            "1.2.3:80", "127.0.0.1:80a", ""})
        EXPECT_FALSE(is_socket_address(bad)) << bad;
}

TEST(Args, DecimalIntegers) {
    EXPECT_EQ(parse_decimal_u64("42"), 42u);
    EXPECT_EQ(parse_decimal_u64("+7"), 7u);
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "0x10", "1.5", " 1", "18446744073709551616", "++1"})
        EXPECT_FALSE(parse_decimal_u64(bad)) << bad;
}

}  // namespace
}  // namespace corvane::server
