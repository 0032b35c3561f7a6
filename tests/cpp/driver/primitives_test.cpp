// The driver's concurrency primitives: the command channel, one-shot replies and admission permits.
#include <thread>

#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "server/driver/admission.hpp"
#include "server/core/channel.hpp"
#include "server/core/oneshot.hpp"

namespace corvane::server {
namespace {

using testing::await_on;
using testing::start_on;

// send takes the item by reference and leaves it in place when refused, so a local copy is passed.
// The result says whether the item was accepted.
core::Async<bool> send_value(core::Sender<int>& sender, int value) {
    auto item = value;
    const bool sent = co_await sender.send(item);
    co_return sent;
}

TEST(PrimitiveCommandQueue, SendersWaitForRoomAndTheThreadDrainsBeforeTheEnd) {
    http::Runtime runtime(2);
    // Capacity 2 means two of the four sends finish at once and two must wait for room.
    auto [tx, rx] = core::channel<int>(2);
    // Four senders over a queue of two: the last two wait until the consumer makes room.
    std::vector<std::future<bool>> sends;
    // start_on runs each send on the runtime and hands back a future for its result.
    for (int i = 0; i < 4; ++i) sends.push_back(start_on(runtime, send_value(tx, i)));
    std::vector<int> got;
    // The loop ends only when receive_blocking returns nothing, which happens after the queue is
    // empty and the last sender is gone.
    std::thread consumer([&rx, &got] {
        while (auto item = rx.receive_blocking()) got.push_back(*item);
    });
    // Every send must be accepted before the sender is dropped; waiting on them first keeps
    // dropping the sender from cutting off the waiting ones.
    for (auto& s : sends) EXPECT_TRUE(s.get());
    { auto last = std::move(tx); }
    consumer.join();
    // Sorted because the two runtime threads may complete the waiting sends in either order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PrimitiveCommandQueue, TryReceiveNeverWaitsAndEveryItemOutlivesItsSenders) {
    http::Runtime runtime(1);
    auto [tx, rx] = core::channel<int>(4);
    // On an open, empty channel try_receive returns nothing at once instead of waiting.
    EXPECT_FALSE(rx.try_receive());
    EXPECT_TRUE(await_on(runtime, send_value(tx, 7)));
    EXPECT_TRUE(await_on(runtime, send_value(tx, 8)));
    { auto gone = std::move(tx); }
    // Queued items survive the drop of every sender and arrive in send order.
    EXPECT_EQ(rx.try_receive(), 7);
    EXPECT_EQ(rx.receive_blocking(), 8);
    // Once drained with no sender left, a blocking receive returns nothing instead of waiting.
    EXPECT_FALSE(rx.receive_blocking());
}

TEST(PrimitiveCommandQueue, ClosingRefusesSendsAndHandsBackWhatWasQueued) {
    http::Runtime runtime(1);
    // unique_ptr items show ownership: an item leaves the caller only when its send is accepted.
    auto [tx, rx] = core::channel<std::unique_ptr<int>>(1);
    auto first = std::make_unique<int>(1);
    EXPECT_TRUE(await_on(runtime, tx.send(first)));
    // A sender waiting for room learns of the close and keeps its item.
    auto second = std::make_unique<int>(2);
    // The queue of one is already full, so this send waits.
    auto waiting = start_on(runtime, tx.send(second));
    // The short wait confirms the send is still pending rather than already answered.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // close hands back the items still queued.
    auto left = rx.close();
    // The closed send reports false and second still owns its value.
    EXPECT_FALSE(waiting.get());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(*left.front(), 1);
    // Once closed, a send is refused immediately rather than waiting for room.
    EXPECT_FALSE(await_on(runtime, tx.send(second)));
}

// One channel serves both waiting styles: a thread blocked in receive_blocking wakes for an offer,
// the end of the senders and an interruption alike, as a waiting coroutine does.
TEST(PrimitiveCommandQueue, BlockingReceiveWakesForOffersTheEndAndInterruption) {
    struct Case {
        const char* name;
        int wakes_with;  // 0: an offer of 5, 1: the last sender dropped, 2: interrupted
        std::optional<int> expected;
    };
    const Case cases[] = {{"offer", 0, 5}, {"senders gone", 1, std::nullopt}, {"interrupted", 2, std::nullopt}};
    for (const auto& c : cases) {
        auto [tx, rx] = core::channel<int>(1);
        auto interrupt = rx.interrupter();
        // -1 marks the value as untouched, so a nothing result proves the receive really returned.
        std::optional<int> got = -1;
        std::thread consumer([&rx, &got] { got = rx.receive_blocking(); });
        // Gives the consumer time to block before it is woken.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (c.wakes_with == 0) {
            EXPECT_EQ(tx.try_send(5), core::TrySend::sent) << c.name;
        }
        // The moved-into local is destroyed at the end of the if, dropping the only sender at
        // once.
        if (c.wakes_with == 1) auto gone = std::move(tx);
        // Wakes the receiver with nothing while the sender is still alive.
        if (c.wakes_with == 2) interrupt();
        consumer.join();
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// A receive with a deadline answers what is queued, what arrives before the deadline, and nothing
// once the deadline has passed or every sender is gone.
TEST(PrimitiveCommandQueue, BlockingReceiveWithADeadlineGivesUpOnlyWhenNothingCame) {
    using std::chrono::steady_clock;
    // An hour ahead, so waits with this deadline end only through an offer or the end of the
    // senders.
    const auto far = steady_clock::now() + std::chrono::hours(1);
    {
        auto [tx, rx] = core::channel<int>(2);
        // A passed deadline with nothing queued returns at once.
        EXPECT_FALSE(rx.receive_blocking_until(steady_clock::now()));
        EXPECT_FALSE(rx.receive_blocking_until(steady_clock::now() + std::chrono::milliseconds(5)));
        EXPECT_EQ(tx.try_send(1), core::TrySend::sent);
        // A queued item is returned even though its deadline has already passed.
        EXPECT_EQ(rx.receive_blocking_until(steady_clock::now()), 1);  // queued: answered past its deadline too
        std::optional<int> got;
        std::thread consumer([&rx, &got, far] { got = rx.receive_blocking_until(far); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(tx.try_send(2), core::TrySend::sent);
        consumer.join();
        EXPECT_EQ(got, 2);
    }
    {
        auto [tx, rx] = core::channel<int>(1);
        std::optional<int> got = -1;
        std::thread consumer([&rx, &got, far] { got = rx.receive_blocking_until(far); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        { auto gone = std::move(tx); }
        consumer.join();
        EXPECT_EQ(got, std::nullopt);
    }
    // The form that says why nothing came: a passed deadline leaves the channel open, a gone sender ends it.
    {
        auto [tx, rx] = core::channel<int>(1);
        auto timed_out = rx.receive_or_end_blocking_until(steady_clock::now());
        EXPECT_FALSE(timed_out.item);
        EXPECT_FALSE(timed_out.ended);
        EXPECT_EQ(tx.try_send(3), core::TrySend::sent);
        { auto gone = std::move(tx); }
        // The queued item is still delivered after the sender is gone; only the following receive
        // reports the end.
        auto queued = rx.receive_or_end_blocking_until(steady_clock::now());
        EXPECT_EQ(queued.item, 3);
        auto ended = rx.receive_or_end_blocking_until(far);
        EXPECT_FALSE(ended.item);
        EXPECT_TRUE(ended.ended);
    }
}

TEST(PrimitiveCommandQueue, OffersSeeRoomFullAndClosedAndSkippedItemsTakeNoRoom) {
    auto [tx, rx] = core::channel<int>(1);
    EXPECT_EQ(tx.try_send(1), core::TrySend::sent);
    // Capacity 1, so a second offer finds the queue full rather than waiting.
    EXPECT_EQ(tx.try_send(2), core::TrySend::full);
    // The predicate removes the queued 1 and keeps applying afterwards. 3 is odd, so it is
    // reported sent yet takes no room and is never received. That is why 4 still fits in a queue
    // of one and is what receive returns.
    rx.skip([](const int& v) { return v % 2 == 1; });
    EXPECT_FALSE(rx.try_receive());  // the queued 1 was skipped
    EXPECT_EQ(tx.try_send(3), core::TrySend::sent);
    EXPECT_EQ(tx.try_send(4), core::TrySend::sent);
    EXPECT_EQ(rx.receive_blocking(), 4);
    // Closing from the receiving side is visible to the sender; later offers come back as closed.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(6), core::TrySend::closed);
}

TEST(PrimitiveOneShot, DeliversTheAnswerOrReportsADroppedSender) {
    http::Runtime runtime(1);
    {
        core::OneShotReceiver<std::string> rx;
        auto tx = rx.sender();
        // A send from another thread succeeds while the receiver is alive.
        std::thread answer([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("answer")); });
        EXPECT_EQ(await_on(runtime, rx.receive()), "answer");
        answer.join();
    }
    {
        core::OneShotReceiver<std::string> rx;
        // The captured sender is destroyed without sending, so the receive yields nothing instead
        // of hanging.
        std::thread drop([tx = rx.sender()] {});
        drop.join();
        EXPECT_EQ(await_on(runtime, rx.receive()), std::nullopt);
    }
    {
        auto rx = std::make_unique<core::OneShotReceiver<std::string>>();
        auto tx = rx->sender();
        // With the receiver destroyed first, the send reports false.
        rx.reset();
        EXPECT_FALSE(tx.send("nobody"));
    }
}

TEST(PrimitiveAdmission, PermitsAreBoundedAndComeBackWhenDestroyed) {
    auto semaphore = AdmissionSemaphore::create(2);
    auto a = semaphore->try_acquire();
    auto b = semaphore->try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(semaphore->try_acquire());
    // Moving a permit out leaves the optional holding an empty permit, so reset returns nothing.
    auto moved = std::move(*a);
    a.reset();  // a moved-from permit returns nothing
    EXPECT_EQ(semaphore->available(), 0U);
    { auto gone = std::move(moved); }
    // Destroying the moved-into permit gives one back.
    EXPECT_EQ(semaphore->available(), 1U);
    *b = std::move(*semaphore->try_acquire());  // assigning over a permit returns the old one
    // The count stays 1: try_acquire took the free permit (0), and the assignment released b's old
    // permit (1).
    EXPECT_EQ(semaphore->available(), 1U);
    b.reset();
    EXPECT_EQ(semaphore->available(), 2U);
}

TEST(PrimitiveAdmission, ConcurrentTakersNeverExceedTheCount) {
    auto semaphore = AdmissionSemaphore::create(3);
    std::atomic<int> held{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    // Four threads against three permits make try_acquire fail some of the time.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto permit = semaphore->try_acquire();
                if (!permit) continue;
                // held counts the current holders, and the compare-exchange loop raises most to
                // the largest count seen.
                const int now = ++held;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                // Decremented before the permit is destroyed at the end of the iteration, so held
                // never exceeds the permits actually out.
                --held;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 3);
    // Every permit acquired in the loop has come back once the threads finish.
    EXPECT_EQ(semaphore->available(), 3U);
}

}  // namespace
}  // namespace corvane::server
