// Tokens per second of Engine greedy generation against the decode session's own greedy loop over
// the same decoder and KV binding plan, and against a bare ONNX Runtime loop over the same graph,
// in the same run: the engine's per-token overhead.
//
//   engine_bench MODEL_DIR [steps] [rounds]   (MODEL_DIR: a model directory, e.g. fixtures/model_dirs/plain)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/entry/engine.hpp"
#include "engine/kv_bridge.hpp"

#include "../decode/bare_loop.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

using bench::value_or_exit;

// Covers the whole `generate` call, prompt included. If it stops early only a warning is printed,
// and the time still counts against `steps` tokens.
double engine_seconds(engine::Engine& e, const std::vector<std::uint32_t>& prompt, std::uint64_t steps) {
    engine::GenerationRequest request{engine::PromptInput::tokens(prompt), {}};
    request.options.max_new_tokens = steps;
    request.options.greedy = true;
    request.options.stop_on_eos = false;
    auto start = Clock::now();
    auto out = value_or_exit(e.generate(request));
    if (out.token_ids.size() != steps) std::fprintf(stderr, "engine stopped after %zu tokens\n", out.token_ids.size());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The timer starts before the decode session is created, so session setup is part of the measured
// time.
double session_seconds(engine::Engine& e, const std::vector<std::uint32_t>& prompt, std::uint64_t steps) {
    kv::PagedKvCache cache(16, 1024);
    engine::PagedSequenceStore store(cache);
    auto id = cache.new_sequence();
    auto start = Clock::now();
    decode::DecodeSequence seq{
        value_or_exit(decode::EngineDecodeSession::for_kv_plan(e.decoder(), e.kv_plan(), nullptr, nullptr, UINT64_MAX)),
        prompt, 0};
    for (std::uint64_t i = 0; i < steps; ++i) {
        auto token = value_or_exit(decode::next_token_greedy(e.decoder(), nullptr, store, id, seq));
        // With no greedy token from the fast path, the step falls back to the full logits row and
        // takes its arg-max.
        if (!token) {
            auto row = value_or_exit(decode::next_logits(e.decoder(), nullptr, store, id, seq));
            token = static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
        }
        // The history is the only way the next step learns this token.
        seq.history.push_back(*token);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double bare_seconds(engine::Engine& e, const std::vector<std::uint32_t>& prompt, std::uint64_t steps) {
    auto pairs = bench::value_or_exit(decode::discover_kv_pairs(e.decoder()));
    // Non-shared mode at capacity 0, so each step's present tensors become the next past. The loop
    // is built before the timer starts.
    bench::BareLoop loop(e.decoder(), pairs, false, 0);
    auto start = Clock::now();
    std::vector<std::int64_t> ids(prompt.begin(), prompt.end());
    std::size_t past = 0;
    for (std::uint64_t i = 0; i < steps; ++i) {
        auto token = loop.step(ids, past);
        // The first step consumes the whole prompt, so past goes 7, 8, 9 for the 7-token prompt,
        // and that first step counts as one of the `steps` tokens.
        past += ids.size();
        ids.assign(1, token);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine_bench MODEL_DIR [steps] [rounds]\n");
        return 2;
    }
    const std::uint64_t steps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    auto e = value_or_exit(engine::Engine::load(argv[1], engine::EngineConfig{}));
    const std::vector<std::uint32_t> prompt{1, 450, 4996, 17354, 1701, 432, 17204};
    double best_engine = 1e30, best_session = 1e30, best_bare = 1e30;
    // Each method's best (minimum) time over the rounds is kept, with the three interleaved in
    // every round.
    for (int r = 0; r < rounds; ++r) {
        best_bare = std::min(best_bare, bare_seconds(*e, prompt, steps));
        best_session = std::min(best_session, session_seconds(*e, prompt, steps));
        best_engine = std::min(best_engine, engine_seconds(*e, prompt, steps));
    }
    std::printf("bare ORT loop:  %.1f tokens/s\n", static_cast<double>(steps) / best_bare);
    std::printf("decode session: %.1f tokens/s\n", static_cast<double>(steps) / best_session);
    std::printf("engine:         %.1f tokens/s\n", static_cast<double>(steps) / best_engine);
    // For an engine time of 1.1 s against a bare 1.0 s this prints +10.00%.
    std::printf("engine overhead vs bare loop: %+.2f%%  vs decode session: %+.2f%%\n",
                (best_engine / best_bare - 1.0) * 100.0, (best_engine / best_session - 1.0) * 100.0);
    return 0;
}
