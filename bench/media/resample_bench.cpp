// Resamples a raw signal (little-endian f32 samples) to 16 kHz with resample_sinc, repeatedly, and
// the same with the direct windowed sinc (every weight computed anew, the computation resample_sinc
// replaced) as the in-run baseline; prints the best and median times in milliseconds and the largest
// difference between the two outputs.
// usage: resample_bench FILE.f32 FROM_RATE [REPEATS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "media/audio.hpp"

namespace {

// This is the normalised sinc: 1 near u = 0 (below 2^-52, which avoids 0/0), otherwise sin(pi
// u)/(pi u).
double sinc(double u) {
    if (std::abs(u) < 0x1p-52) return 1.0;
    const double x = M_PI * u;
    return std::sin(x) / x;
}

// Two sines per tap per output sample.
std::vector<float> direct_sinc(const std::vector<float>& samples, std::uint32_t from_rate, std::uint32_t to_rate) {
    // The output length is the input length scaled by to_rate/from_rate and rounded. For example,
    // 44100 samples at 44100 Hz give 16000 outputs.
    const auto count = static_cast<std::size_t>(std::round(static_cast<double>(samples.size()) * to_rate / from_rate));
    // When downsampling, the cutoff drops below 1 and narrows the low-pass to the target rate.
    // When upsampling it stays at 1.
    const double cutoff = std::min(static_cast<double>(to_rate) / from_rate, 1.0);
    // step is the number of input samples per output sample; output i sits at input position i *
    // step.
    const double step = static_cast<double>(from_rate) / to_rate;
    const auto n = static_cast<std::int64_t>(samples.size());
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = step * static_cast<double>(i);
        const auto base = static_cast<std::int64_t>(std::floor(t));
        double acc = 0.0, weights = 0.0;
        // There are 32 taps, from base-15 to base+16, clipped to the signal's bounds, so fewer
        // taps contribute near either end.
        for (std::int64_t j = std::max<std::int64_t>(base - 15, 0); j <= base + 16 && j < n; ++j) {
            const double x = t - static_cast<double>(j);
            // The low-pass sinc is multiplied by a Lanczos-style window sinc(x/16). Both are
            // recomputed for every tap.
            const double w = cutoff * sinc(cutoff * x) * sinc(x / 16.0);
            acc += w * samples[static_cast<std::size_t>(j)];
            weights += w;
        }
        // Dividing by the weight sum renormalises the clipped edge kernels, so a constant signal
        // stays constant. A near-zero sum yields 0.
        out[i] = std::abs(weights) <= 0x1p-52 ? 0.0f : static_cast<float>(acc / weights);
    }
    return out;
}

struct Times {
    double best = 0;
    double median = 0;
};

// Runs two unrecorded warm-up calls, then repeats timed calls, and returns the best and
// upper-median milliseconds. out keeps the last result. Needs repeats >= 1.
Times measure(int repeats, const std::function<std::vector<float>()>& run, std::vector<float>& out) {
    std::vector<double> ms;
    for (int i = 0; i < repeats + 2; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        out = run();
        const auto t1 = std::chrono::steady_clock::now();
        if (i >= 2) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE.f32 FROM_RATE [REPEATS]\n", argv[0]);
        return 2;
    }
    // The input rate is parsed in base 10; the output rate is fixed at 16000 below.
    const auto from_rate = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 20;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Trailing bytes that do not fill a whole float are dropped. memcpy copies the bytes in host
    // order, so the file's little-endian floats come out correctly only on a little-endian host.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));

    std::vector<float> ours, direct;
    bool failed = false;
    const Times t_ours = measure(
        repeats,
        [&] {
            auto r = media::resample_sinc(samples, from_rate, 16000);
            // The lambda can only return samples, so failure is reported through this captured
            // flag and yields an empty output.
            if (!r) failed = true;
            return r ? std::move(*r) : std::vector<float>();
        },
        ours);
    if (failed) {
        std::fprintf(stderr, "resample_sinc failed\n");
        return 1;
    }
    const Times t_direct = measure(
        std::max(3, repeats / 4), [&] { return direct_sinc(samples, from_rate, 16000); }, direct);
    double worst = 0;
    std::size_t differing = 0;
    // The comparison covers only the shorter length. differing counts exact mismatches and worst
    // is the largest absolute difference.
    for (std::size_t i = 0; i < std::min(ours.size(), direct.size()); ++i) {
        worst = std::max(worst, static_cast<double>(std::abs(ours[i] - direct[i])));
        differing += ours[i] != direct[i];
    }
    std::printf(
        "best_ms=%.3f median_ms=%.3f direct_best_ms=%.3f direct_median_ms=%.3f samples=%zu differing=%zu "
        "max_abs_diff=%.3g\n",
        t_ours.best, t_ours.median, t_direct.best, t_direct.median, ours.size(), differing, worst);
    // The exit status is 1 when the two outputs differ in length.
    return ours.size() == direct.size() ? 0 : 1;
}
