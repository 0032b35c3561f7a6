// One greedy generation through the engine on a GenAI package (the road of `corvane generate`):
// time to first token and tokens per second, printed as one line for run_genai_bench.sh.
//
//   genai_bench PACKAGE_DIR [new_tokens]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "engine/entry/engine.hpp"

#include "../common/exit_on_error.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    // Without a package directory the tool prints usage and exits with status 2.
    if (argc < 2) {
        std::fprintf(stderr, "usage: genai_bench PACKAGE_DIR [new_tokens]\n");
        return 2;
    }
    // Defaults to 128 tokens; strtoull gives 0 for a non-numeric argument.
    const std::uint64_t steps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
    auto e = bench::value_or_exit(engine::Engine::load(argv[1], engine::EngineConfig{}));
    const std::vector<std::uint32_t> prompt{1, 450, 4996, 17354, 1701, 432, 17204, 975, 278, 17366, 11203};
    engine::GenerationRequest request{engine::PromptInput::tokens(prompt), {}};
    request.options.max_new_tokens = steps;
    // Greedy decoding with no stop at end-of-sequence, so the run produces the full token count.
    request.options.greedy = true;
    request.options.stop_on_eos = false;

    std::optional<Clock::time_point> first;
    const engine::TokenSink sink = [&](const engine::TokenPiece&) -> engine::EngineResult<void> {
        if (!first) first = Clock::now();
        return {};
    };
    const auto start = Clock::now();
    auto out = bench::value_or_exit(e->generate_streaming(request, &sink));
    const auto end = Clock::now();
    const auto n = out.token_ids.size();
    const double total = std::chrono::duration<double>(end - start).count();
    // If no token arrived, first falls back to end for ttft and to start for decode, so both equal
    // the total time.
    const double ttft = std::chrono::duration<double>(first.value_or(end) - start).count();
    const double decode = std::chrono::duration<double>(end - first.value_or(start)).count();
    std::printf("tokens=%zu ttft_ms=%.3f decode_tok_s=%.2f total_tok_s=%.2f\n", n, ttft * 1e3,
                n > 1 && decode > 0 ? static_cast<double>(n - 1) / decode : 0.0, static_cast<double>(n) / total);
    return 0;
}
