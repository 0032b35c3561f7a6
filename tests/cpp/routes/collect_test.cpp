// The non-streaming collector of a generation's events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/http/runtime.hpp"
#include "server/routes/generation_support.hpp"

namespace corvane::server {
namespace {

core::TokenPiece piece(std::string text) { return core::TokenPiece{std::nullopt, std::move(text), 0}; }

// The driver offers pieces without waiting; a collector that has not been scheduled yet
// must not make those offers fail and so stop the generation.
TEST(CollectGenerationOutput, PiecesNeverFillTheChannel) {
    http::Runtime runtime(1, 1);
    runtime.start();
    auto [tx, rx] = core::event_channel(14);
    for (std::size_t i = 0; i < 14 + core::kFinalEvents; ++i)
        ASSERT_EQ(tx.try_send(core::DriverEvent{piece("a")}), core::TrySend::sent);

    std::atomic<bool> done{false};
    api::GenerationResult result(std::unexpected(std::string("not run")));
    runtime.spawn(
        [](core::EventReceiver rx, api::GenerationResult& result, std::atomic<bool>& done) -> core::Async<void> {
            result = co_await collect_generation_output(rx);
            done = true;
        }(std::move(rx), result, done));

    // Once the collector runs, every later piece is accepted however fast they come.
    auto offer = [&] { return tx.try_send(core::DriverEvent{piece("b")}); };
    while (offer() == core::TrySend::full) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) ASSERT_EQ(offer(), core::TrySend::sent) << i;
    core::GenerationOutput out{core::FinishReason::length(), "ab", {1, 2}, std::nullopt, 0};
    ASSERT_EQ(tx.try_send(core::DriverEvent{std::move(out)}), core::TrySend::sent);

    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime.shutdown();
    ASSERT_TRUE(done);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "ab");
}

}  // namespace
}  // namespace corvane::server
