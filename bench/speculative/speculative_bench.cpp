// Speculative decoding against plain greedy decoding of the same requests, in the same run:
// tokens/s of prompt lookup on a repetitive prompt (the continuation repeats long spans of the
// prompt, as in code editing) and on a prompt with nothing to look up, and of a draft model;
// accepted proposals and committed tokens per target verification cycle.
//
//   speculative_bench MODEL_DIR DRAFT_DIR [new_tokens] [rounds]
#include <algorithm>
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

// The best of `rounds` runs of one request; the outputs of every run must match `expected`.
Timing best_of(engine::Engine& e, const engine::GenerationRequest& r, int rounds,
               const std::vector<engine::TokenId>* expected) {
    Timing best;
    for (int i = 0; i < rounds; ++i) {
        const auto start = bench::Clock::now();
        auto out = value_or_exit(e.generate(r));
        const double seconds = bench::seconds_since(start);
        if (expected && out.token_ids != *expected) {
            std::fprintf(stderr, "speculative output differs from plain greedy output\n");
            std::exit(1);
        }
        if (seconds < best.seconds) {
            best.seconds = seconds;
            best.tokens = out.token_ids.size();
            best.counters = e.speculation_counters();
        }
    }
    return best;
}

void report(const char* name, const Timing& plain, const Timing& spec) {
    const double plain_rate = static_cast<double>(plain.tokens) / plain.seconds;
    const double spec_rate = static_cast<double>(spec.tokens) / spec.seconds;
    const auto& c = spec.counters;
    const double cycles = static_cast<double>(std::max<std::uint64_t>(1, c.cycles));
    std::printf("%-34s plain %8.1f tok/s  speculative %8.1f tok/s  ratio %.2fx  accepted/cycle %.2f  "
                "committed/cycle %.2f  acceptance %.0f%%\n",
                name, plain_rate, spec_rate, spec_rate / plain_rate, static_cast<double>(c.accepted) / cycles,
                static_cast<double>(c.committed) / cycles,
                c.proposed ? 100.0 * static_cast<double>(c.accepted) / static_cast<double>(c.proposed) : 0.0);
}

void compare(engine::Engine& e, const char* name, const std::vector<engine::TokenId>& prompt, std::uint64_t steps,
             const SpeculationMethod& method, int rounds) {
    const auto plain_request = greedy(prompt, steps, SpeculationMethod{SpeculationMethod::Off{}});
    auto reference = value_or_exit(e.generate(plain_request)).token_ids;
    const auto plain = best_of(e, plain_request, rounds, nullptr);
    const auto spec = best_of(e, greedy(prompt, steps, method), rounds, &reference);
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

    // A repetitive prompt: a passage, then the model's own continuation of it, twice, as when an
    // edited file is written out again; the continuation of the whole repeats spans of the prompt.
    const std::vector<engine::TokenId> passage{1,    450,  4996, 17354, 1701, 29916, 432,  17204, 975,  278,
                                               17366, 11203, 29889, 450,  11203, 338,  451,   4099, 29889};
    auto first = value_or_exit(e->generate(greedy(passage, 96, SpeculationMethod{SpeculationMethod::Off{}})));
    std::vector<engine::TokenId> repetitive = passage;
    for (int copy = 0; copy < 2; ++copy) {
        repetitive.insert(repetitive.end(), passage.begin() + 1, passage.end());
        repetitive.insert(repetitive.end(), first.token_ids.begin(), first.token_ids.end());
    }
    // Nothing to look up: distinct ids, no n-gram of the prompt occurs twice.
    std::vector<engine::TokenId> distinct;
    for (std::size_t i = 0; i < 160; ++i) distinct.push_back(static_cast<engine::TokenId>(300 + (i * 7919) % 29000));

    const SpeculationMethod lookup{SpeculationMethod::PromptLookup{2, 8}};
    const SpeculationMethod draft{SpeculationMethod::DraftModel{}};
    std::printf("speculative_bench: %llu new tokens, best of %d rounds, prompt lookup ngram 2 max_tokens 8, draft k=4\n",
                static_cast<unsigned long long>(steps), rounds);
    compare(*e, "prompt lookup, repetitive prompt", repetitive, steps, lookup, rounds);
    compare(*e, "prompt lookup, nothing to look up", distinct, steps, lookup, rounds);
    compare(*e, "draft model, repetitive prompt", repetitive, steps, draft, rounds);
    compare(*e, "draft model, nothing to look up", distinct, steps, draft, rounds);
    return 0;
}
