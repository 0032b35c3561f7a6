// Continuous batching throughput and prefill latency on one engine, in the same run:
// - aggregate tokens/s of 1, 2, 4 and 8 concurrent greedy requests through one batcher, and their
//   ratio to the single request;
// - time to the first token against prompt length (the prompt runs one token per pass), beside
//   the engine's per-request generate.
//
//   serving_bench MODEL_DIR [new_tokens] [max_batch]   (MODEL_DIR: a static-cache or shared-buffer model)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/continuous_batcher.hpp"
#include "engine/engine.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

template <typename T>
T value_or_exit(Result<T> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

void ok_or_exit(Result<void> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        std::exit(1);
    }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

engine::GenerationRequest request_of(std::size_t prompt_len, std::uint64_t salt, std::uint64_t new_tokens) {
    std::vector<engine::TokenId> ids(prompt_len);
    for (std::size_t i = 0; i < prompt_len; ++i) ids[i] = static_cast<engine::TokenId>(100 + (salt * 7919 + i * 37) % 30000);
    engine::GenerationRequest r{engine::PromptInput::tokens(std::move(ids)), {}};
    r.options.max_new_tokens = new_tokens;
    r.options.greedy = true;
    r.options.stop_on_eos = false;
    return r;
}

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
    for (std::size_t i = 0; i < concurrent; ++i) (void)value_or_exit(batcher->submit(request_of(prompt_len, i, new_tokens)));
    while (!batcher->is_idle()) {
        ok_or_exit(batcher->step());
        for (const auto& out : batcher->drain_outputs()) {
            if (!out.piece()) continue;
            if (run.tokens++ == 0) run.first_token = seconds_since(start);
        }
    }
    run.seconds = seconds_since(start);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: serving_bench MODEL_DIR [new_tokens] [max_batch]\n");
        return 2;
    }
    const std::uint64_t new_tokens = argc > 2 ? std::stoull(argv[2]) : 64;
    const std::uint64_t max_batch = argc > 3 ? std::stoull(argv[3]) : 4;
    auto e = value_or_exit(engine::Engine::load(argv[1], {}));
    constexpr std::size_t kPrompt = 16;

    (void)run_batch(*e, max_batch, 1, kPrompt, 4);  // warm-up
    std::printf("throughput: %llu new tokens per request, prompt %zu, max_batch %llu\n",
                static_cast<unsigned long long>(new_tokens), kPrompt, static_cast<unsigned long long>(max_batch));
    double single = 0;
    for (std::size_t concurrent : {1, 2, 4, 8}) {
        const auto run = run_batch(*e, max_batch, concurrent, kPrompt, new_tokens);
        const double rate = static_cast<double>(run.tokens) / run.seconds;
        if (concurrent == 1) single = rate;
        std::printf("  %zu concurrent: %6llu tokens in %7.3f s = %8.1f tokens/s  (x%.2f of 1 request)\n", concurrent,
                    static_cast<unsigned long long>(run.tokens), run.seconds, rate, rate / single);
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
