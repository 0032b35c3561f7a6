/*
 * Checks the overflow-aware unsigned 64-bit helpers against a table of operand pairs. Each row
 * gives the exact sum and product, or nullopt where the result would exceed the type, and
 * saturating_mul must equal the checked product or kMax.
 */
#include "base/checked.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Case {
    std::uint64_t a;
    std::uint64_t b;
    std::optional<std::uint64_t> sum;
    std::optional<std::uint64_t> product;
};

TEST(Checked, AddAndMultiplyFitOrGiveNothing) {
    // Edge rows: 2^32 times 2^32 is 2^64, one past kMax, so that product is nullopt, while
    // (2^32-1)(2^32+1) is 2^64-1, exactly kMax.
    const Case cases[] = {
        {0, 0, 0, 0},
        {3, 4, 7, 12},
        {kMax, 0, kMax, 0},
        {kMax, 1, std::nullopt, kMax},
        {kMax - 1, 1, kMax, kMax - 1},
        {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 33, std::nullopt},
        {(std::uint64_t{1} << 32) - 1, (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 33, kMax},
        {kMax, 2, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(checked_add(c.a, c.b), c.sum);
        EXPECT_EQ(checked_add(c.b, c.a), c.sum);
        EXPECT_EQ(checked_mul(c.a, c.b), c.product);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product.value_or(kMax));
    }
}

TEST(Checked, AddToLeavesTheTotalOnOverflow) {
    std::uint64_t total = kMax - 5;
    EXPECT_TRUE(add_to(total, 5));
    EXPECT_EQ(total, kMax);
    // At kMax one more overflows; the false return comes with the total left as it was.
    EXPECT_FALSE(add_to(total, 1));
    EXPECT_EQ(total, kMax);
}

}  // namespace
}  // namespace corvane
