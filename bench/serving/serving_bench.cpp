// Continuous batching throughput and prefill latency on one engine, in the same run:
// - aggregate tokens/s of 1, 2, 4 and 8 concurrent greedy requests through one batcher, and their
//   ratio to the single request;
// - time to the first token against prompt length (the prompt runs in chunks of many tokens per pass), beside
//   the engine's per-request generate.
//
//   serving_bench MODEL_DIR [new_tokens] [max_batch] [prompt_len] [threads]   (MODEL_DIR: a static-cache or
//   shared-buffer model)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "decode/batch_runner.hpp"
#include "engine/entry/continuous_batcher.hpp"
#include "engine/entry/engine.hpp"

#include "../common/bench_requests.hpp"
#include "../common/exit_on_error.hpp"

namespace {

using namespace corvane;
using bench::Clock;

using bench::value_or_exit;

using bench::request_of;
using bench::seconds_since;

struct BatchRun {
    double seconds = 0;
    std::uint64_t tokens = 0;
    double first_token = 0;  // seconds to the first piece of any request
};

BatchRun run_batch(const engine::Engine& e, std::uint64_t max_batch, std::size_t concurrent, std::size_t prompt_len,
                   std::uint64_t new_tokens) {
    auto batcher = value_or_exit(e.create_continuous_batcher(max_batch));
    BatchRun run;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < concurrent; ++i)
        (void)value_or_exit(batcher->submit(request_of(prompt_len, i, new_tokens)));
    while (!batcher->is_idle()) {
        value_or_exit(batcher->step());
        for (const auto& out : batcher->drain_outputs()) {
            if (!out.piece()) continue;
            if (run.tokens++ == 0) run.first_token = seconds_since(start);
        }
    }
    run.seconds = seconds_since(start);
    return run;
}

// Mean seconds of one forward pass of a fresh static-cache runner: the full pass over every row, and
// the active-only pass over k = 1..B active rows, each at about `depth` positions.
void pass_costs(const engine::Engine& e, std::uint64_t max_batch, std::uint64_t depth) {
    if (!std::holds_alternative<decode::StaticCachePlan>(e.kv_plan())) return;
    constexpr int kRounds = 8;
    auto runner = value_or_exit(decode::StaticCacheBatch::create(e.decoder(), max_batch));
    const std::vector<std::int64_t> tokens(max_batch, 450);
    std::vector<std::int64_t> positions(max_batch, 0);
    auto mask = std::make_unique<bool[]>(max_batch);
    std::printf("forward pass cost at about %llu positions\n", static_cast<unsigned long long>(depth));
    for (std::uint64_t active = 1; active <= max_batch; ++active) {
        for (std::uint64_t r = 0; r < max_batch; ++r) {
            value_or_exit(runner->deactivate_row(r));
            if (r < active) value_or_exit(runner->assign_row(r));
            mask[r] = r < active;
        }
        // Rows grow to `depth` in full passes, which also warms the session up.
        for (std::uint64_t p = 0; p < depth; ++p) {
            std::fill(positions.begin(), positions.end(), static_cast<std::int64_t>(p));
            (void)value_or_exit(runner->advance_rows(tokens, positions, std::span<const bool>(mask.get(), max_batch)));
        }
        auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            std::fill(positions.begin(), positions.end(), static_cast<std::int64_t>(depth) + i);
            (void)value_or_exit(runner->advance_rows(tokens, positions, std::span<const bool>(mask.get(), max_batch)));
        }
        const double full = seconds_since(start) / kRounds;
        start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            std::fill(positions.begin(), positions.end(), static_cast<std::int64_t>(depth + kRounds) + i);
            (void)value_or_exit(
                runner->advance_active_rows(std::span(tokens).first(active), std::span(positions).first(active)));
        }
        const double only = seconds_since(start) / kRounds;
        std::printf("  %llu active rows: full pass %7.1f ms, active-only pass %7.1f ms\n",
                    static_cast<unsigned long long>(active), full * 1e3, only * 1e3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: serving_bench MODEL_DIR [new_tokens] [max_batch] [prompt_len] [threads]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::uint64_t new_tokens = argc > 2 ? std::stoull(argv[2]) : 64;
    const std::uint64_t max_batch = argc > 3 ? std::stoull(argv[3]) : 4;
    auto options = ort::SessionOptions::defaults();
    if (argc > 5) options.intra_op_threads = static_cast<int>(std::stoul(argv[5]));
    auto e = value_or_exit(engine::Engine::build(argv[1], {}, options));
    const std::size_t prompt_len = argc > 4 ? std::stoull(argv[4]) : 16;

    pass_costs(*e, max_batch, prompt_len);
    (void)run_batch(*e, max_batch, 1, prompt_len, 4);  // warm-up
    std::printf("throughput: %llu new tokens per request, prompt %zu, max_batch %llu\n",
                static_cast<unsigned long long>(new_tokens), prompt_len, static_cast<unsigned long long>(max_batch));
    double single = 0;
    for (std::size_t concurrent : {1, 2, 4, 8}) {
        const auto run = run_batch(*e, max_batch, concurrent, prompt_len, new_tokens);
        const double rate = static_cast<double>(run.tokens) / run.seconds;
        if (concurrent == 1) single = rate;
        // Requests admitted together share their prefill passes: one wave per max_batch requests.
        const std::size_t waves = (concurrent + max_batch - 1) / max_batch;
        std::printf(
            "  %zu concurrent: %6llu tokens in %7.3f s = %8.1f tokens/s  (x%.2f of 1 request; %zu prefill passes)\n",
            concurrent, static_cast<unsigned long long>(run.tokens), run.seconds, rate, rate / single,
            waves * prompt_len);
    }

    std::printf("time to first token against prompt length (one request)\n");
    for (std::size_t len : {8, 32, 128, 256}) {
        const auto batched = run_batch(*e, max_batch, 1, len, 1);
        auto request = request_of(len, 1, 1);
        const auto start = Clock::now();
        (void)value_or_exit(e->generate(request));
        const double direct = seconds_since(start);
        std::printf("  prompt %4zu: batcher %8.1f ms (%.2f ms per prompt token), generate %8.1f ms\n", len,
                    batched.first_token * 1e3, batched.first_token * 1e3 / static_cast<double>(len), direct * 1e3);
    }
    return 0;
}
