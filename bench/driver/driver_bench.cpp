// Continuous batching through the driver thread, as the routes use it: concurrent sessionless
// requests submitted on the asynchronous runtime, each stream read by its own task.
// - aggregate tokens/s of 1, 2, 4 and 8 concurrent greedy requests, and their ratio to one request;
// - time to the first token event against prompt length.
//
//   driver_bench MODEL_DIR [new_tokens]   (MODEL_DIR: a static-cache or shared-buffer model)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "server/driver/engine_driver.hpp"
#include "server/http/runtime.hpp"

#include "../common/bench_requests.hpp"
#include "../common/exit_on_error.hpp"

namespace {

using namespace corvane;
using bench::Clock;

using bench::request_of;
using bench::seconds_since;

struct Run {
    explicit Run(std::size_t streams) : finished(static_cast<std::ptrdiff_t>(streams)) {}
    Clock::time_point start = Clock::now();
    std::atomic<std::uint64_t> tokens{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::int64_t> first_token_ns{-1};
    std::latch finished;
};

http::Async<void> read_stream(http::EventReceiver events, std::shared_ptr<Run> run) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) break;
        if (std::holds_alternative<http::TokenPiece>(*event)) {
            if (run->tokens.fetch_add(1) == 0) {
                run->first_token_ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run->start).count();
            }
        } else if (std::holds_alternative<engine::GenerationOutput>(*event)) {
            run->done.fetch_add(1);
        } else {
            std::fprintf(stderr, "generation failed: %s\n", std::get<http::GenerationError>(*event).message.c_str());
        }
    }
    run->finished.count_down();
}

http::Async<void> submit_all(const server::EngineDriver& driver, std::vector<engine::GenerationRequest>& requests,
                             std::shared_ptr<Run> run) {
    for (auto& r : requests) {
        auto rx = co_await driver.submit_generate(std::nullopt, r);
        if (!rx) {
            std::fprintf(stderr, "submit refused\n");
            std::exit(1);
        }
        auto reader = read_stream(std::move(*rx), run);
        co_await http::spawn_detached(reader);
    }
}

std::shared_ptr<Run> run_concurrent(http::Runtime& runtime, const server::EngineDriver& driver, std::size_t concurrent,
                                    std::size_t prompt_len, std::uint64_t new_tokens) {
    std::vector<engine::GenerationRequest> requests;
    for (std::size_t i = 0; i < concurrent; ++i) requests.push_back(request_of(prompt_len, i, new_tokens));
    auto run = std::make_shared<Run>(concurrent);
    runtime.block_on(submit_all(driver, requests, run));
    run->finished.wait();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: driver_bench MODEL_DIR [new_tokens]\n");
        return 2;
    }
    const std::uint64_t new_tokens = argc > 2 ? std::stoull(argv[2]) : 64;
    auto engine = bench::value_or_exit(engine::Engine::load(argv[1], {}));
    // The runtime outlives the driver thread, as the server's does.
    auto& runtime = *new http::Runtime(2);
    runtime.start();
    const auto driver = server::EngineDriver::spawn_batch_driver(std::move(engine), 4, 64);
    constexpr std::size_t kPrompt = 16;

    (void)run_concurrent(runtime, driver, 1, kPrompt, 4);  // warm-up
    std::printf("throughput through the driver: %llu new tokens per request, prompt %zu, 4 rows\n",
                static_cast<unsigned long long>(new_tokens), kPrompt);
    double single = 0;
    for (std::size_t concurrent : {1, 2, 4, 8}) {
        const auto run = run_concurrent(runtime, driver, concurrent, kPrompt, new_tokens);
        const double seconds = seconds_since(run->start);
        const double rate = static_cast<double>(run->tokens) / seconds;
        if (concurrent == 1) single = rate;
        std::printf("  %zu concurrent: %6llu tokens in %7.3f s = %8.1f tokens/s  (x%.2f of 1 request)%s\n", concurrent,
                    static_cast<unsigned long long>(run->tokens.load()), seconds, rate, rate / single,
                    run->done == concurrent ? "" : "  [some streams ended without a result]");
    }
    std::printf("time to the first token event against prompt length (one request)\n");
    for (std::size_t len : {8, 32, 128, 256}) {
        const auto run = run_concurrent(runtime, driver, 1, len, 1);
        const double ms = static_cast<double>(run->first_token_ns) / 1e6;
        std::printf("  prompt %4zu: %8.1f ms (%.2f ms per prompt token)\n", len, ms, ms / static_cast<double>(len));
    }
    return 0;
}
