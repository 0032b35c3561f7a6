// Continuous batching through the driver thread, as the routes use it: concurrent sessionless
// requests submitted on the asynchronous runtime, each stream read by its own task.
// - aggregate tokens/s of 1, 2, 4 and 8 concurrent greedy requests, and their ratio to one request;
// - time to the first token event against prompt length.
//
//   driver_bench MODEL_DIR [new_tokens]   (MODEL_DIR: a static-cache or shared-buffer model)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/entry/engine.hpp"

#include "../common/bench_requests.hpp"
#include "../common/driver_streams.hpp"
#include "../common/exit_on_error.hpp"

namespace {

using namespace corvane;
using bench::request_of;
using bench::seconds_since;
using bench::StreamRun;

std::shared_ptr<StreamRun> run_concurrent(http::Runtime& runtime, const server::EngineDriver& driver,
                                          std::size_t concurrent, std::size_t prompt_len, std::uint64_t new_tokens) {
    std::vector<engine::GenerationRequest> requests;
    for (std::size_t i = 0; i < concurrent; ++i) requests.push_back(request_of(prompt_len, i, new_tokens));
    auto run = bench::start_streams(runtime, driver, std::move(requests));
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
        const std::size_t tokens = run->token_count();
        const double rate = static_cast<double>(tokens) / seconds;
        if (concurrent == 1) single = rate;
        std::printf("  %zu concurrent: %6zu tokens in %7.3f s = %8.1f tokens/s  (x%.2f of 1 request)%s\n", concurrent,
                    tokens, seconds, rate, rate / single,
                    run->done_count() == concurrent ? "" : "  [some streams ended without a result]");
    }
    std::printf("time to the first token event against prompt length (one request)\n");
    for (std::size_t len : {8, 32, 128, 256}) {
        const auto run = run_concurrent(runtime, driver, 1, len, 1);
        const double ms = std::chrono::duration<double, std::milli>(run->first_token() - run->start).count();
        std::printf("  prompt %4zu: %8.1f ms (%.2f ms per prompt token)\n", len, ms, ms / static_cast<double>(len));
    }
    return 0;
}
