// Per-token decode time of DecodeSession against a bare loop over ONNX Runtime's C API that binds the
// same inputs and runs RunWithBinding, on the ~100M-parameter bench decoders, in the same run.
//
//   decode_bench DIR [steps] [rounds]   (DIR holds bench_decoder.onnx and bench_decoder_shared.onnx)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "decode/decode_session.hpp"
#include "ort/api.hpp"
#include "ort/environment.hpp"
#include "ort/session.hpp"

#include "bare_loop.hpp"

namespace {

using namespace corvane;
using bench::BareLoop;
using bench::value_or_exit;
using Clock = std::chrono::steady_clock;

std::vector<std::int64_t> prompt_ids() {
    return {1, 450, 4996, 17354, 1701, 432, 17204, 975, 278, 17366, 11203, 29889, 450, 4996, 17354, 1701};
}

// Both loops decode the same prompt greedily in lockstep, one step each in alternating order, so that
// a busy machine slows both alike. Seconds per decode step (prompt excluded) of each, and their tokens.
struct Lockstep {
    double ours = 0, bare = 0;
    std::vector<std::uint32_t> ours_tokens, bare_tokens;
};
template <typename Ours, typename Bare>
Lockstep time_lockstep(Ours&& ours, Bare&& bare, std::size_t steps) {
    auto ids = prompt_ids();
    Lockstep r;
    // The prompt step runs from an empty past and is left out of the timing.
    r.ours_tokens.push_back(ours(ids, 0));
    r.bare_tokens.push_back(bare(ids, 0));
    std::size_t length = ids.size();
    auto timed = [](auto&& fn) {
        auto start = Clock::now();
        auto token = fn();
        return std::pair{std::chrono::duration<double>(Clock::now() - start).count(), token};
    };
    for (std::size_t i = 0; i < steps; ++i) {
        // Each loop feeds back its own last token, so a divergence between the two shows up in the
        // token lists instead of being hidden.
        std::vector<std::int64_t> mine{r.ours_tokens.back()}, theirs{r.bare_tokens.back()};
        auto run_ours = [&] {
            auto [t, token] = timed([&] { return ours(mine, length); });
            r.ours += t;
            r.ours_tokens.push_back(token);
        };
        auto run_bare = [&] {
            auto [t, token] = timed([&] { return bare(theirs, length); });
            r.bare += t;
            r.bare_tokens.push_back(token);
        };
        // Swapping which loop runs first on every step keeps cache warmth and ordering effects
        // from favouring one side.
        if (i % 2 == 0)
            run_ours(), run_bare();
        else
            run_bare(), run_ours();
        length += 1;
    }
    r.ours /= static_cast<double>(steps);
    r.bare /= static_cast<double>(steps);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even count this takes the upper middle element, and with 5 rounds it is index 2.
    return v[v.size() / 2];
}

void run_mode(const ort::OrtEnvironment& env, const std::string& path, bool shared, std::size_t steps,
              std::size_t rounds) {
    auto options = ort::SessionOptions::defaults();
    auto session = value_or_exit(ort::OrtSession::from_model_file(env, path, options));
    auto pairs = value_or_exit(decode::discover_kv_pairs(session));
    std::uint64_t max_length = 512;
    std::vector<double> ours, bare, ratios;
    bool reallocated = false, same_tokens = true;
    // A new DecodeSession and BareLoop are made each round, so every round starts from an empty KV
    // while sharing the one ORT session.
    for (std::size_t r = 0; r < rounds; ++r) {
        auto s = value_or_exit(decode::DecodeSession::create(
            session,
            {.max_length = max_length,
             .batch = 1,
             .mode = shared ? decode::KvBindingRequest::SharedBuffer : decode::KvBindingRequest::ZeroCopyRebind}));
        BareLoop loop(session, pairs, shared, static_cast<std::int64_t>(decode::kv_capacity_bucket(0, max_length)));
        void* first_buffer = nullptr;
        auto ours_step = [&](const std::vector<std::int64_t>& ids, std::size_t past) {
            std::vector<std::int64_t> mask(past + ids.size(), 1), positions;
            for (std::size_t i = 0; i < ids.size(); ++i) positions.push_back(static_cast<std::int64_t>(past + i));
            auto token = value_or_exit(s.step_greedy(ids, mask, positions));
            if (shared) {
                void* now = value_or_exit(s.past(0)->data_ptr());
                // Any change of the first past buffer's address between steps marks a
                // reallocation, which shared mode is meant to avoid.
                if (first_buffer && now != first_buffer) reallocated = true;
                first_buffer = now;
            }
            return token;
        };
        auto bare_step = [&](const std::vector<std::int64_t>& ids, std::size_t past) { return loop.step(ids, past); };
        auto result = time_lockstep(ours_step, bare_step, steps);
        ours.push_back(result.ours);
        bare.push_back(result.bare);
        // The ratio is taken per round and its median reported, which is not the same as the ratio
        // of the two medians.
        ratios.push_back(result.ours / result.bare);
        same_tokens = same_tokens && result.ours_tokens == result.bare_tokens;
    }
    double ratio = median(ratios);
    std::printf(
        "%-14s steps=%zu rounds=%zu  session %.3f ms/token  bare loop %.3f ms/token  ratio %.4f  (overhead "
        "%+.2f%%)%s\n",
        shared ? "SharedBuffer" : "ZeroCopyRebind", steps, rounds, median(ours) * 1e3, median(bare) * 1e3, ratio,
        (ratio - 1) * 100, same_tokens ? "" : "  TOKENS DIFFER");
    if (shared) std::printf("  shared KV buffers reallocated during decode: %s\n", reallocated ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: decode_bench DIR [steps] [rounds]\n");
        return 2;
    }
    std::string dir = argv[1];
    // Without arguments this means 64 timed steps over 5 rounds. `std::stoul` throws on text that
    // is not a number.
    std::size_t steps = argc > 2 ? std::stoul(argv[2]) : 64;
    std::size_t rounds = argc > 3 ? std::stoul(argv[3]) : 5;
    auto env = value_or_exit(ort::OrtEnvironment::create("corvane-decode-bench"));
    // Both modes share one environment, and the non-shared graph runs first.
    run_mode(env, dir + "/bench_decoder.onnx", false, steps, rounds);
    run_mode(env, dir + "/bench_decoder_shared.onnx", true, steps, rounds);
    return 0;
}
