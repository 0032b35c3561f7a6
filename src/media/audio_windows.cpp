#include "media/audio_windows.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::media {
namespace {

constexpr std::size_t kQuietSpan = 1600;  // 100 ms at 16 kHz, centred on a candidate cut
constexpr std::size_t kCutStep = 160;     // candidates every 10 ms, one feature hop

// The energy of the samples within half a span either side of `at`, clipped to the audio.
double energy_around(std::span<const float> samples, std::size_t at) {
    const std::size_t lo = at > kQuietSpan / 2 ? at - kQuietSpan / 2 : 0;
    const std::size_t hi = std::min(samples.size(), at + kQuietSpan / 2);
    double sum = 0.0;
    for (std::size_t i = lo; i < hi; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
}

// Where a window that would end at `end` is cut: the quietest candidate of its last tenth, walking
// back from `end` and keeping the first of equals, so that silence keeps the full length.
std::size_t quiet_cut(std::span<const float> samples, std::size_t end, std::size_t window) {
    std::size_t best = end;
    double best_energy = energy_around(samples, end);
    for (std::size_t back = kCutStep; back <= window / 10; back += kCutStep) {
        const double energy = energy_around(samples, end - back);
        if (energy < best_energy) {
            best = end - back;
            best_energy = energy;
        }
    }
    return best;
}

}  // namespace

std::vector<AudioWindow> split_audio_windows(std::span<const float> samples, std::size_t window) {
    std::vector<AudioWindow> out;
    std::size_t begin = 0;
    // A cut lies at most a tenth of a window back, so every window but the last holds at least 90%.
    while (samples.size() - begin > window) {
        const std::size_t cut = quiet_cut(samples, begin + window, window);
        out.push_back({begin, cut});
        begin = cut;
    }
    out.push_back({begin, samples.size()});
    return out;
}

bool is_silent(std::span<const float> samples) {
    return std::ranges::all_of(samples, [](float s) { return std::abs(s) < 0x1p-10f; });
}

}  // namespace corvane::media
