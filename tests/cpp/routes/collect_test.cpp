// The non-streaming collector of a generation's events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/http/runtime.hpp"
#include "server/routes/generation_support.hpp"

namespace corvane::server {
namespace {

http::TokenPiece piece(std::string text) { return http::TokenPiece{std::nullopt, std::move(text), 0}; }

// The driver offers pieces without waiting; a collector that has not been scheduled yet
// must not make those offers fail and so stop the generation.
TEST(CollectGenerationOutput, PiecesNeverFillTheChannel) {
    http::Runtime runtime(1, 1);
    runtime.start();
    auto [tx, rx] = http::event_channel(14);
    for (std::size_t i = 0; i < 14 + http::kFinalEvents; ++i)
        ASSERT_EQ(tx.try_send(http::DriverEvent{piece("a")}), http::TrySend::sent);

    std::atomic<bool> done{false};
    api::GenerationResult result(std::unexpected(std::string("not run")));
    runtime.spawn(
        [](http::EventReceiver rx, api::GenerationResult& result, std::atomic<bool>& done) -> http::Async<void> {
            result = co_await collect_generation_output(rx);
            done = true;
        }(std::move(rx), result, done));

    // Once the collector runs, every later piece is accepted however fast they come.
    auto offer = [&] { return tx.try_send(http::DriverEvent{piece("b")}); };
    while (offer() == http::TrySend::full) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) ASSERT_EQ(offer(), http::TrySend::sent) << i;
    http::GenerationOutput out{engine::FinishReason::length(), "ab", {1, 2}, std::nullopt, 0};
    ASSERT_EQ(tx.try_send(http::DriverEvent{std::move(out)}), http::TrySend::sent);

    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime.shutdown();
    ASSERT_TRUE(done);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "ab");
}

}  // namespace
}  // namespace corvane::server
