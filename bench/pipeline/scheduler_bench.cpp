// Per-step cost of the diffusion scheduler updates against the cheapest one-pass update over the
// same latent (out = x + e * dt), and of a masked-diffusion step against one max-scan of its logits.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "../common/bench_requests.hpp"
#include "../common/exit_on_error.hpp"
#include "pipeline/scheduler.hpp"

namespace {

using corvane::bench::Clock;
using corvane::bench::seconds_since;
namespace p = corvane::pipeline;

// 4 * 64 * 64 = 16384 floats.
constexpr std::size_t kLatent = 4 * 64 * 64;  // one 512x512 image's latent
constexpr int kRounds = 400;

// Each timed lambda stores a result here; the volatile write keeps the compiler from discarding
// the work as unused.
volatile float g_sink = 0.0F;

// Calls f once untimed, then returns the mean seconds per call over `rounds` calls.
template <typename F>
double per_call(F&& f, int rounds) {
    f();  // warm-up
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return seconds_since(start) / rounds;
}

// Only the kind is set; every other field keeps its default.
corvane::metadata::SchedulerSpec spec(const char* kind) {
    corvane::metadata::SchedulerSpec s;
    s.kind = kind;
    return s;
}

}  // namespace

int main() {
    // The fixed seed 1 gives identical inputs on every run.
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    std::vector<float> x(kLatent), e(kLatent), noise(kLatent);
    for (std::size_t i = 0; i < kLatent; ++i) x[i] = normal(rng), e[i] = normal(rng), noise[i] = normal(rng);

    // The baseline allocates a fresh output vector on each call, so allocation is part of the
    // reference cost.
    const double baseline = per_call(
        [&] {
            std::vector<float> out(kLatent);
            for (std::size_t i = 0; i < kLatent; ++i) out[i] = x[i] + e[i] * 0.01F;
            g_sink = out[kLatent / 2];
        },
        kRounds);
    std::printf("baseline one-pass update (%zu elements): %.2f us\n", kLatent, baseline * 1e6);

    // Each schedule is built for 50 steps and timed at step index 10 below.
    auto ddim = corvane::bench::value_or_exit(p::DdimSchedule::from_spec(spec("ddim"), 50));
    auto euler = corvane::bench::value_or_exit(p::EulerSchedule::from_spec(spec("euler"), 50));
    auto ancestral = corvane::bench::value_or_exit(p::EulerAncestral::from_spec(spec("euler_ancestral"), 50));
    auto dpm = corvane::bench::value_or_exit(p::Dpmpp2m::from_spec(spec("dpmpp_2m"), 50));
    const std::span<const float> xs(x), es(e), ns(noise);
    struct Row {
        const char* name;
        double seconds;
    };
    // Each row times one update and stores element 0 in the sink. The ancestral update also takes
    // the noise span, and dpmpp_2m is passed the 50-step count again.
    const Row rows[] = {
        {"ddim", per_call([&] { g_sink = (*ddim->update(10, xs, es))[0]; }, kRounds)},
        {"euler", per_call([&] { g_sink = (*euler->update(10, xs, es))[0]; }, kRounds)},
        {"euler_ancestral", per_call([&] { g_sink = (*ancestral->update(10, xs, es, ns))[0]; }, kRounds)},
        {"dpmpp_2m (second order)", per_call([&] { g_sink = (*dpm->update(10, 50, xs, es))[0]; }, kRounds)},
    };
    for (const auto& row : rows) {
        // A ratio above 1 means the scheduler step costs more than the one-pass update.
        std::printf("%-24s %8.2f us/step  ratio to baseline %.2f\n", row.name, row.seconds * 1e6,
                    row.seconds / baseline);
    }

    // Masked diffusion: a 64-position block of a 32,000-token vocabulary, low-confidence remasking.
    constexpr std::size_t kPositions = 64, kVocab = 32000;
    // 64 * 32000 = 2,048,000 logits.
    std::vector<float> logits(kPositions * kVocab);
    for (auto& v : logits) v = normal(rng);
    // The canvas is all zeros, which equals the mask_token_id set below, so every position starts
    // masked.
    std::vector<std::int64_t> canvas(kPositions, 0);
    corvane::metadata::SchedulerSpec md_spec = spec("masked_diffusion");
    md_spec.mask_token_id = 0;
    auto masked = corvane::bench::value_or_exit(p::MaskedDiffusion::from_spec(md_spec));
    const std::vector<std::int64_t> shape{1, kPositions}, lshape{1, kPositions, kVocab};
    // The reference is one pass over all logits for their maximum, timed over 50 rounds like the
    // unmask call, so the ratio compares equal round counts.
    const double scan = per_call(
        [&] {
            float best = -INFINITY;
            for (float v : logits) best = v > best ? v : best;
            g_sink = best;
        },
        50);
    const double md =
        per_call([&] { g_sink = static_cast<float>((*masked->unmask(0, 8, shape, canvas, lshape, logits))[0]); }, 50);
    std::printf("masked_diffusion step (%zu x %zu logits): %8.2f us  ratio to one max-scan %.2f\n", kPositions, kVocab,
                md * 1e6, md / scan);
    return 0;
}
