// Speculative decoding against plain greedy decoding of the same requests, in the same run:
// tokens/s of prompt lookup on a repetitive prompt (the continuation repeats long spans of the
// prompt, as in code editing) and on a prompt with nothing to look up, and of a draft model;
// accepted proposals and committed tokens per target verification cycle.
//
//   speculative_bench MODEL_DIR DRAFT_DIR [new_tokens] [rounds]
#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/bench_requests.hpp"
#include "../common/exit_on_error.hpp"
#include "engine/engine.hpp"

namespace {

using namespace corvane;
using bench::value_or_exit;
using engine::SpeculationMethod;

struct Timing {
    double seconds = 1e30;
    std::size_t tokens = 0;
    engine::SpeculationCounters counters;
};

engine::GenerationRequest greedy(std::vector<engine::TokenId> prompt, std::uint64_t new_tokens,
                                 SpeculationMethod method) {
    engine::GenerationRequest r{engine::PromptInput::tokens(std::move(prompt)), {}};
    r.options.max_new_tokens = new_tokens;
    r.options.greedy = true;
    r.options.stop_on_eos = false;
    r.options.speculation = std::move(method);
    return r;
}

// Plain and speculative runs of one prompt, alternating so that both see the same machine load; the
// best time of each. Every speculative output must equal the plain one.
std::pair<Timing, Timing> best_of(engine::Engine& e, const std::vector<engine::TokenId>& prompt, std::uint64_t steps,
                                  const SpeculationMethod& method, int rounds) {
    const auto plain_request = greedy(prompt, steps, SpeculationMethod{SpeculationMethod::Off{}});
    const auto spec_request = greedy(prompt, steps, method);
    Timing plain, spec;
    std::vector<engine::TokenId> expected;
    for (int i = 0; i < rounds; ++i) {
        for (Timing* t : {&plain, &spec}) {
            const auto start = bench::Clock::now();
            auto out = value_or_exit(e.generate(t == &plain ? plain_request : spec_request));
            const double seconds = bench::seconds_since(start);
            if (t == &plain) expected = out.token_ids;
            if (t == &spec && out.token_ids != expected) {
                std::fprintf(stderr, "speculative output differs from plain greedy output\n");
                std::exit(1);
            }
            if (seconds < t->seconds) {
                t->seconds = seconds;
                t->tokens = out.token_ids.size();
                t->counters = e.speculation_counters();
            }
        }
    }
    return {plain, spec};
}

void report(const char* name, const Timing& plain, const Timing& spec) {
    const double plain_rate = static_cast<double>(plain.tokens) / plain.seconds;
    const double spec_rate = static_cast<double>(spec.tokens) / spec.seconds;
    const auto& c = spec.counters;
    const double cycles = static_cast<double>(std::max<std::uint64_t>(1, c.cycles));
    std::printf(
        "%-34s plain %8.1f tok/s  speculative %8.1f tok/s  ratio %.2fx  accepted/cycle %.2f  "
        "committed/cycle %.2f  acceptance %.0f%%\n",
        name, plain_rate, spec_rate, spec_rate / plain_rate, static_cast<double>(c.accepted) / cycles,
        static_cast<double>(c.committed) / cycles,
        c.proposed ? 100.0 * static_cast<double>(c.accepted) / static_cast<double>(c.proposed) : 0.0);
}

void compare(engine::Engine& e, const char* name, const std::vector<engine::TokenId>& prompt, std::uint64_t steps,
             const SpeculationMethod& method, int rounds) {
    auto [plain, spec] = best_of(e, prompt, steps, method, rounds);
    report(name, plain, spec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: speculative_bench MODEL_DIR DRAFT_DIR [new_tokens] [rounds]\n");
        return 2;
    }
    const std::uint64_t steps = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 128;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    engine::EngineConfig config;
    config.draft_model_dir = argv[2];
    config.num_speculative_tokens = 4;
    auto e = value_or_exit(engine::Engine::load(argv[1], config));

    // A repetitive prompt: a passage of distinct ids, an edited copy of it, and the start of a third
    // copy, as when a file is written out again with a change; the continuation repeats the passage.
    std::vector<engine::TokenId> passage;
    for (std::size_t i = 0; i < 48; ++i) passage.push_back(static_cast<engine::TokenId>(1000 + (i * 613) % 28000));
    std::vector<engine::TokenId> repetitive{1};
    repetitive.insert(repetitive.end(), passage.begin(), passage.end());
    auto edited = passage;
    edited[20] = 29871;
    repetitive.insert(repetitive.end(), edited.begin(), edited.end());
    repetitive.insert(repetitive.end(), passage.begin(), passage.begin() + 8);
    // Nothing to look up: distinct ids, no n-gram of the prompt occurs twice.
    std::vector<engine::TokenId> distinct{1};
    for (std::size_t i = 0; i < 104; ++i) distinct.push_back(static_cast<engine::TokenId>(300 + (i * 7919) % 29000));

    const SpeculationMethod lookup{SpeculationMethod::PromptLookup{2, 8}};
    const SpeculationMethod draft{SpeculationMethod::DraftModel{}};
    std::printf(
        "speculative_bench: %llu new tokens, best of %d rounds, prompt lookup ngram 2 max_tokens 8, draft k=4\n",
        static_cast<unsigned long long>(steps), rounds);
    compare(*e, "prompt lookup, repetitive prompt", repetitive, steps, lookup, rounds);
    compare(*e, "prompt lookup, nothing to look up", distinct, steps, lookup, rounds);
    compare(*e, "draft model, repetitive prompt", repetitive, steps, draft, rounds);
    compare(*e, "draft model, nothing to look up", distinct, steps, draft, rounds);
    return 0;
}
