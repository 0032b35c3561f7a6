#include <gtest/gtest.h>

#include "base/memory_budget.hpp"

namespace corvane {
namespace {

TEST(MemoryBudget, ReservationsShareTheLimit) {
    MemoryBudget budget(100);
    MemoryReservation a(&budget);
    MemoryReservation b(&budget);
    EXPECT_EQ(a.grow_to(60), Reserved::ok);
    EXPECT_EQ(a.grow_to(40), Reserved::ok);  // never shrinks
    EXPECT_EQ(a.reserved(), 60u);
    // Room the other holds is busy; more than the whole limit is too large, however empty it is.
    EXPECT_EQ(b.grow_to(50), Reserved::busy);
    EXPECT_EQ(b.grow_by(101), Reserved::too_large);
    EXPECT_EQ(b.reserved(), 0u);
    EXPECT_EQ(b.grow_by(40), Reserved::ok);
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_EQ(b.grow_by(static_cast<std::size_t>(-1)), Reserved::too_large);  // overflowing sum
    // A moved reservation gives its bytes back once, from where it went.
    MemoryReservation moved = std::move(a);
    EXPECT_EQ(a.reserved(), 0u);
    a.release();
    EXPECT_EQ(budget.held(), 100u);
    moved = MemoryReservation(&budget);
    EXPECT_EQ(budget.held(), 40u);
    b.release();
    EXPECT_EQ(budget.held(), 0u);
    {
        MemoryReservation scoped(&budget);
        EXPECT_EQ(scoped.grow_to(100), Reserved::ok);
    }
    EXPECT_EQ(budget.held(), 0u);
    // Without a budget nothing is counted or refused.
    MemoryReservation free;
    EXPECT_EQ(free.grow_by(static_cast<std::size_t>(-1)), Reserved::ok);
}

}  // namespace
}  // namespace corvane
