/*
 * Exercises AdmissionQueue together with KvByteLedger. enqueue hands out ids from 0 and sequence
 * numbers from 1. admit_next moves only the head of the waiting list into running, and only when
 * both the running cap and the ledger allow it. finish or withdraw take an entry out and return
 * the bytes it reserved. With a per-token size in AdmissionConfig, a request reserves (first count
 * + second count) times that size, as the figures below trace.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kv/admission.hpp"

namespace corvane::kv {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(AdmissionQueue, IdsAndSequenceNumbers) {
    AdmissionQueue q(AdmissionConfig{std::nullopt, 8}, nullptr);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(q.enqueue(100 + i, 1, 1, 1), i);
    ASSERT_EQ(q.waiting().size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(q.waiting()[i].sequence, i + 1);
    EXPECT_EQ(q.admit_next(), (Admission{0, 100}));
    EXPECT_EQ(q.admit_next(), (Admission{1, 101}));
}

TEST(AdmissionQueue, RunningCapHoldsUntilFinish) {
    AdmissionQueue q(AdmissionConfig{std::nullopt, 1}, nullptr);
    q.enqueue(7, 10, 10, 1);
    q.enqueue(8, 10, 10, 1);
    EXPECT_EQ(q.admit_next(), (Admission{0, 7}));
    // A cap of 1 keeps key 8 waiting until key 7, the running entry, finishes.
    EXPECT_FALSE(q.admit_next());
    q.finish(99);  // unknown key: nothing
    EXPECT_FALSE(q.admit_next());
    q.finish(7);
    EXPECT_EQ(q.admit_next(), (Admission{1, 8}));
}

TEST(AdmissionQueue, WithoutPerTokenAccountingReservesNothing) {
    auto ledger = std::make_shared<KvByteLedger>(0);
    // With no per-token size, admission reserves nothing, so even a zero-capacity ledger admits a
    // 2000-token request.
    AdmissionQueue q(AdmissionConfig{std::nullopt, 4}, ledger);
    q.enqueue(1, 1000, 1000, 1);
    EXPECT_TRUE(q.admit_next());
    EXPECT_EQ(q.running()[0].reserved_bytes, 0u);
    EXPECT_EQ(ledger->state().used, 0u);
}

TEST(AdmissionQueue, RefusedHeadStaysFirstUntilCapacityGrows) {
    auto ledger = std::make_shared<KvByteLedger>(2500);
    AdmissionQueue q(AdmissionConfig{100, 4}, ledger);
    // The head will need (10 + 20) * 100 = 3000 bytes, and a 2500-byte ledger refuses that with a
    // shortfall of 3000 - 2500 = 500.
    EXPECT_EQ(ledger->try_reserve(3000).error(), (ReservationShortfall{3000, 0, 2500, 2500, 500}));
    q.enqueue(1, 10, 20, 1);
    q.enqueue(2, 1, 1, 1);  // would fit, but waits behind the head
    EXPECT_FALSE(q.admit_next());
    EXPECT_FALSE(q.admit_next());
    EXPECT_EQ(q.waiting().front().id, 0u);
    EXPECT_EQ(q.waiting().size(), 2u);
    ledger->set_capacity(4000);
    // Raising capacity to 4000 lets the head reserve its 3000 and then the second request its (1 +
    // 1) * 100 = 200.
    EXPECT_EQ(q.admit_next(), (Admission{0, 1}));
    EXPECT_EQ(ledger->state().used, 3000u);
    EXPECT_EQ(q.admit_next(), (Admission{1, 2}));
    EXPECT_EQ(ledger->state().used, 3200u);
}

TEST(AdmissionQueue, FinishReturnsExactlyItsBytesAndNeverUnderflows) {
    auto ledger = std::make_shared<KvByteLedger>(10'000);
    AdmissionQueue q(AdmissionConfig{10, 4}, ledger);
    q.enqueue(1, 10, 10, 1);
    q.enqueue(2, 30, 0, 1);
    q.admit_next();
    q.admit_next();
    EXPECT_EQ(ledger->state().used, 500u);
    q.record_token(1);
    q.record_token(1);
    // Key 5 is not running, so only key 1's count moves.
    q.record_token(5);
    EXPECT_EQ(q.running()[0].generated_tokens, 2u);
    EXPECT_EQ(q.finish(1), 200u);
    EXPECT_EQ(ledger->state().used, 300u);
    // Another holder's bytes were returned behind the queue's back: used stops at 0.
    ledger->give_back(250);
    EXPECT_EQ(q.finish(2), 300u);
    EXPECT_EQ(ledger->state().used, 0u);
}

TEST(AdmissionQueue, HugeRequestsSaturate) {
    // (kU64Max - 5 + 10) * 2 cannot be held in 64 bits; it saturates at kU64Max, just above this
    // capacity, so admission is refused instead of wrapping to a small figure.
    auto ledger = std::make_shared<KvByteLedger>(kU64Max - 1);
    AdmissionQueue q(AdmissionConfig{2, 4}, ledger);
    q.enqueue(1, kU64Max - 5, 10, 1);
    EXPECT_FALSE(q.admit_next());
    const auto shortfall = ledger->try_reserve(kU64Max);
    EXPECT_EQ(shortfall.error().shortfall, 1u);
}

TEST(AdmissionQueue, EnqueueAndAdmitWithdrawsARefusedRequest) {
    auto ledger = std::make_shared<KvByteLedger>(1000);
    AdmissionQueue q(AdmissionConfig{10, 1}, ledger);
    // Too big for the ledger: refused and withdrawn, so the next request is not blocked behind it.
    EXPECT_FALSE(q.enqueue_and_admit(1, 100, 100, 1));
    EXPECT_TRUE(q.waiting().empty());
    const auto small = q.enqueue_and_admit(2, 10, 10, 1);
    ASSERT_TRUE(small);
    // Id 0 went to the withdrawn request, so ids are used up even by refusals.
    EXPECT_EQ(*small, (Admission{1, 2}));
    // Running cap reached: refused and withdrawn as well.
    EXPECT_FALSE(q.enqueue_and_admit(3, 1, 1, 1));
    EXPECT_TRUE(q.waiting().empty());
    q.finish(2);
    EXPECT_EQ(q.enqueue_and_admit(3, 1, 1, 1), (Admission{3, 3}));
    // Only the last admission, (1 + 1) * 10 = 20, is still held; key 2's (10 + 10) * 10 = 200 came
    // back with finish.
    EXPECT_EQ(ledger->state().used, 20u);
}

TEST(AdmissionQueue, WithdrawRemovesWaitingOrRunningEntries) {
    auto ledger = std::make_shared<KvByteLedger>(1000);
    AdmissionQueue q(AdmissionConfig{1, 4}, ledger);
    const auto a = q.enqueue(1, 10, 0, 1);
    const auto b = q.enqueue(2, 20, 0, 1);
    q.admit_next();
    EXPECT_TRUE(q.withdraw(b));
    EXPECT_TRUE(q.waiting().empty());
    // Withdrawing the running entry returns its 10 bytes, and a second withdraw of the same id
    // finds nothing.
    EXPECT_TRUE(q.withdraw(a));
    EXPECT_TRUE(q.running().empty());
    EXPECT_EQ(ledger->state().used, 0u);
    EXPECT_FALSE(q.withdraw(a));
}

}  // namespace
}  // namespace corvane::kv
