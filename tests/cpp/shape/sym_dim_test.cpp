/*
 * Checks SymDim, a dimension held as integer-weighted products of symbols, and the helpers that
 * turn it into graph dims or broadcast two dims. Arithmetic that overflows int64 gives unknown
 * rather than wrapping. to_graph_dim and broadcast_dim take new symbols from a FreshSymbols
 * counter, which records each id it hands out and yields nothing once UINT32_MAX is spent.
 */
#include <gtest/gtest.h>

#include "shape/sym_dim.hpp"

namespace corvane::shape {
namespace {

SymDim c(std::int64_t v) { return SymDim::constant(v); }
SymDim s(std::uint32_t id) { return SymDim::symbol(id); }

TEST(SymDim, Arithmetic) {
    EXPECT_EQ(s(3).mul(s(3)).terms(), (SymDim::Terms{{{3, 3}, 1}}));
    EXPECT_EQ(c(2).mul(s(5)).terms(), (SymDim::Terms{{{5}, 2}}));
    EXPECT_EQ(s(1).add(c(0)), s(1));
    EXPECT_TRUE(s(1).add(c(2)).sub(s(1)).sub(c(2)).terms().empty());
    EXPECT_EQ(s(1).sub(s(1)), c(0));
    // 2^62 + 2^62 = 2^63, one past INT64_MAX, so the sum is unknown.
    EXPECT_TRUE(c(std::int64_t{1} << 62).add(c(std::int64_t{1} << 62)).is_unknown());
    EXPECT_TRUE(c(INT64_MAX).mul(c(2)).is_unknown());
    EXPECT_EQ(SymDim::product({}), c(1));
    // A zero factor makes the whole product the constant zero, even beside a symbol.
    EXPECT_EQ(SymDim::product({c(2), s(1), c(0)}), c(0));
    EXPECT_TRUE(s(1).add(SymDim::unknown()).is_unknown());
}

TEST(SymDim, ExactDivision) {
    SymDim a = c(6).mul(s(1)).mul(s(2));
    EXPECT_EQ(a.div_exact(c(3).mul(s(2))), c(2).mul(s(1)));
    // 7*s1 cannot be halved because 7 is odd; likewise a sum of two terms has no exact quotient by
    // a single symbol.
    EXPECT_FALSE(c(7).mul(s(1)).div_exact(c(2)));
    EXPECT_FALSE(s(1).add(s(2)).div_exact(s(1)));
    EXPECT_EQ(c(0).div_exact(c(0)), c(0));
    // INT64_MIN / -1 would be 2^63, beyond int64, so there is no result.
    EXPECT_FALSE(c(INT64_MIN).div_exact(c(-1)));
    EXPECT_FALSE(SymDim::unknown().div_exact(c(1)));
    EXPECT_EQ(c(12).div_exact(c(4)), c(3));
}

TEST(SymDim, Queries) {
    EXPECT_EQ(c(0).as_constant(), 0);
    EXPECT_EQ(c(5).as_constant(), 5);
    EXPECT_FALSE(s(1).as_constant());
    EXPECT_FALSE(SymDim::unknown().is_constant());
    EXPECT_EQ(s(4).as_symbol(), 4u);
    EXPECT_FALSE(c(2).mul(s(4)).as_symbol());
    // A known dim of 2^63 comes back as INT64_MIN, the same bits read as signed.
    EXPECT_EQ(SymDim::from_dim(onnx::Dim::known(std::uint64_t{1} << 63)).as_constant(), INT64_MIN);
}

TEST(SymDim, ToGraphDim) {
    FreshSymbols fresh;
    fresh.next = 100;
    EXPECT_EQ(to_graph_dim(fresh, c(7)), onnx::Dim::known(7));
    EXPECT_EQ(to_graph_dim(fresh, c(0)), onnx::Dim::known(0));
    // A negative constant has no known dim, so it takes fresh id 100.
    EXPECT_EQ(to_graph_dim(fresh, c(-1)), onnx::Dim::symbol(100));
    EXPECT_EQ(to_graph_dim(fresh, s(3)), onnx::Dim::symbol(3));
    SymDim prod = s(1).mul(s(2));
    EXPECT_EQ(to_graph_dim(fresh, prod), onnx::Dim::symbol(101));
    // Asking again for the same product reuses 101 instead of drawing another id.
    EXPECT_EQ(to_graph_dim(fresh, prod), onnx::Dim::symbol(101));
    EXPECT_EQ(to_graph_dim(fresh, SymDim::unknown()), onnx::Dim::symbol(102));
    EXPECT_EQ(fresh.handed_out, (std::vector<std::uint32_t>{100, 101, 102}));
}

TEST(SymDim, FreshExhaustionGivesUnknownNotACollision) {
    FreshSymbols fresh;
    fresh.next = UINT32_MAX;
    EXPECT_EQ(fresh.fresh_id(), UINT32_MAX);
    // Once UINT32_MAX has been handed out the counter is spent, so nothing more is recorded in
    // handed_out.
    EXPECT_EQ(fresh.fresh_id(), std::nullopt);
    EXPECT_TRUE(fresh.fresh().is_unknown());
    EXPECT_EQ(to_graph_dim(fresh, SymDim::unknown()), std::nullopt);
    EXPECT_EQ(to_graph_dim(fresh, c(5)), onnx::Dim::known(5));  // no symbol needed
    EXPECT_EQ(fresh.handed_out, (std::vector<std::uint32_t>{UINT32_MAX}));
}

TEST(SymDim, Broadcast) {
    FreshSymbols fresh;
    fresh.next = 50;
    EXPECT_EQ(broadcast_dim(fresh, c(1), s(4)), s(4));
    EXPECT_EQ(broadcast_dim(fresh, s(4), c(5)), c(5));
    EXPECT_EQ(broadcast_dim(fresh, s(9), s(4)), s(4));
    // Unequal constants 3 and 4, neither of them 1, have no resolved result, so fresh symbol 50
    // stands for it; a non-constant sum and unknown against a symbol also draw fresh ids (51, 52).
    EXPECT_EQ(broadcast_dim(fresh, c(3), c(4)), s(50));
    EXPECT_EQ(broadcast_dim(fresh, s(1).add(c(1)), s(2)), s(51));
    EXPECT_TRUE(broadcast_dim(fresh, SymDim::unknown(), SymDim::unknown()).is_unknown());
    EXPECT_EQ(broadcast_dim(fresh, SymDim::unknown(), c(7)), c(7));
    EXPECT_EQ(broadcast_dim(fresh, SymDim::unknown(), s(2)), s(52));
    // Shapes align from the right: {s1, 1, 3} with {4, 1} pairs 1 with 4 and 3 with 1, giving {s1,
    // 4, 3}.
    EXPECT_EQ(broadcast_shapes(fresh, {s(1), c(1), c(3)}, {c(4), c(1)}), (std::vector<SymDim>{s(1), c(4), c(3)}));
    EXPECT_EQ(non_unit_dims({c(1), s(2), c(1), c(3)}), (std::vector<SymDim>{s(2), c(3)}));
}

}  // namespace
}  // namespace corvane::shape
