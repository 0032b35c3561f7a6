// Speculative decoding against plain greedy decoding of the same requests, in the same run:
// tokens/s of prompt lookup on a repetitive prompt (the continuation repeats long spans of the
// prompt, as in code editing) and on a prompt with nothing to look up, and of a draft model;
// accepted proposals and committed tokens per target verification cycle.
//
//   speculative_bench MODEL_DIR DRAFT_DIR [new_tokens] [rounds]
//   speculative_bench --demo MODEL_DIR TRUNCATED_DRAFT_DIR [new_tokens] [rounds]
//
// The second form runs a chat model's package (the demo model) on a code edit that copies most of
// its prompt and on a story, with prompt lookup 3:8 and 2:4, the model itself as its draft and a
// draft of its first layers; CORVANE_BENCH_THREADS sets the intra-op threads (default 4).
// CORVANE_BENCH_ONLY runs only the cases whose name contains it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../common/bench_requests.hpp"
#include "../common/exit_on_error.hpp"
#include "engine/entry/engine.hpp"

namespace {

using namespace corvane;
using bench::value_or_exit;
using engine::SpeculationMethod;

struct Timing {
    double seconds = 1e30;
    std::size_t tokens = 0;
    engine::SpeculationCounters counters;
};

engine::GenerationRequest greedy(engine::PromptInput prompt, std::uint64_t new_tokens, SpeculationMethod method) {
    engine::GenerationRequest r{std::move(prompt), {}};
    r.options.max_new_tokens = new_tokens;
    r.options.greedy = true;
    // Token prompts run to the length; a chat model's answers end where the model ends them.
    r.options.stop_on_eos = std::holds_alternative<std::string>(r.prompt.value);
    r.options.speculation = std::move(method);
    return r;
}

// Plain and speculative runs of one prompt, alternating so that both see the same machine load; the
// best time of each. Every speculative output must equal the plain one.
std::pair<Timing, Timing> best_of(engine::Engine& e, const engine::PromptInput& prompt, std::uint64_t steps,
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
        "%-40s plain %8.1f tok/s  speculative %8.1f tok/s  ratio %.2fx  proposed/cycle %.2f  accepted/cycle %.2f  "
        "committed/cycle %.2f  acceptance %.0f%%\n",
        name, plain_rate, spec_rate, spec_rate / plain_rate, static_cast<double>(c.proposed) / cycles,
        static_cast<double>(c.accepted) / cycles, static_cast<double>(c.committed) / cycles,
        c.proposed ? 100.0 * static_cast<double>(c.accepted) / static_cast<double>(c.proposed) : 0.0);
}

void compare(engine::Engine& e, const char* name, const engine::PromptInput& prompt, std::uint64_t steps,
             const SpeculationMethod& method, int rounds) {
    // CORVANE_BENCH_ONLY: run only the cases whose name contains it.
    if (const char* only = std::getenv("CORVANE_BENCH_ONLY"); only && std::string(name).find(only) == std::string::npos)
        return;
    auto [plain, spec] = best_of(e, prompt, steps, method, rounds);
    report(name, plain, spec);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string chat(const std::string& user) {
    return "<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging Face<|im_end|>\n"
           "<|im_start|>user\n" +
           user + "<|im_end|>\n<|im_start|>assistant\n";
}

const char* kCode = R"(def summarize(records):
    total = 0
    count = 0
    largest = None
    for record in records:
        value = record.get("value", 0)
        total += value
        count += 1
        if largest is None or value > largest:
            largest = value
    average = total / count if count else 0
    return {"total": total, "count": count, "largest": largest, "average": average}


def report(records):
    summary = summarize(records)
    lines = []
    lines.append("records: " + str(summary["count"]))
    lines.append("total: " + str(summary["total"]))
    lines.append("largest: " + str(summary["largest"]))
    lines.append("average: " + str(summary["average"]))
    return "\n".join(lines)
)";

int demo(const char* model_dir, const char* truncated_dir, std::uint64_t steps, int rounds) {
    auto options = ort::SessionOptions::defaults();
    const char* threads = std::getenv("CORVANE_BENCH_THREADS");
    options.intra_op_threads = threads ? std::atoi(threads) : 4;
    auto load = [&](std::optional<std::string> draft) {
        engine::EngineConfig config;
        if (draft) config.draft_model_dir = *draft;
        config.num_speculative_tokens = 4;
        return value_or_exit(engine::Engine::build(model_dir, std::move(config), options));
    };
    const engine::PromptInput edit = engine::PromptInput::text(
        chat(std::string("Rename the variable `total` to `running_sum` in this Python code. Reply with the whole "
                         "code and nothing else.\n\n```python\n") +
             kCode + "```"));
    const engine::PromptInput story = engine::PromptInput::text(
        chat("Write a short story about a lighthouse keeper who finds a message in a bottle."));
    std::printf("speculative_bench --demo: up to %llu new tokens, best of %d rounds, %d threads, load average %s\n",
                static_cast<unsigned long long>(steps), rounds, options.intra_op_threads, load_average().c_str());
    {
        auto e = load(std::nullopt);
        for (auto [ngram, max] : {std::pair{3, 8}, std::pair{2, 4}}) {
            const SpeculationMethod lookup{
                SpeculationMethod::PromptLookup{static_cast<std::uint64_t>(ngram), static_cast<std::uint64_t>(max)}};
            const std::string suffix = " " + std::to_string(ngram) + ":" + std::to_string(max);
            compare(*e, ("prompt lookup, code edit" + suffix).c_str(), edit, steps, lookup, rounds);
            compare(*e, ("prompt lookup, story" + suffix).c_str(), story, steps, lookup, rounds);
        }
    }
    const SpeculationMethod draft{SpeculationMethod::DraftModel{}};
    for (const auto& [name, dir] : {std::pair<std::string, std::string>{"draft = the model", model_dir},
                                    std::pair<std::string, std::string>{"draft = first layers", truncated_dir}}) {
        auto e = load(dir);
        compare(*e, (name + ", code edit").c_str(), edit, steps, draft, rounds);
        compare(*e, (name + ", story").c_str(), story, steps, draft, rounds);
    }
    std::printf("load average %s\n", load_average().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    if (argc >= 4 && std::string(argv[1]) == "--demo")
        return demo(argv[2], argv[3], argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 160,
                    argc > 5 ? std::atoi(argv[5]) : 3);
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: speculative_bench MODEL_DIR DRAFT_DIR [new_tokens] [rounds]\n"
                     "       speculative_bench --demo MODEL_DIR TRUNCATED_DRAFT_DIR [new_tokens] [rounds]\n");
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

    const auto repeating = engine::PromptInput::tokens(repetitive);
    const auto nothing = engine::PromptInput::tokens(distinct);
    const SpeculationMethod draft{SpeculationMethod::DraftModel{}};
    std::printf("speculative_bench: %llu new tokens, best of %d rounds, draft k=4, load average %s\n",
                static_cast<unsigned long long>(steps), rounds, load_average().c_str());
    for (auto [ngram, max] : {std::pair{2, 8}, std::pair{3, 8}, std::pair{2, 4}}) {
        const SpeculationMethod lookup{
            SpeculationMethod::PromptLookup{static_cast<std::uint64_t>(ngram), static_cast<std::uint64_t>(max)}};
        const std::string suffix = " " + std::to_string(ngram) + ":" + std::to_string(max);
        compare(*e, ("prompt lookup, repetitive prompt" + suffix).c_str(), repeating, steps, lookup, rounds);
        compare(*e, ("prompt lookup, nothing to look up" + suffix).c_str(), nothing, steps, lookup, rounds);
    }
    compare(*e, "draft model, repetitive prompt", repeating, steps, draft, rounds);
    compare(*e, "draft model, nothing to look up", nothing, steps, draft, rounds);
    std::printf("load average %s\n", load_average().c_str());
    return 0;
}
