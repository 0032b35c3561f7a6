// Computes the 80-band log-mel features of a WAV file on the 30-second path, repeatedly; prints the
// best and median time of one file in milliseconds, as wall time and as the thread's CPU time.
// usage: log_mel_bench FILE.wav [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "media/audio.hpp"

namespace {

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.wav [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const media::AudioInputSpec spec{std::nullopt, "input_features", 80, 3000};
    std::vector<double> wall, cpu;
    float checksum = 0;
    for (int i = 0; i < repeats + 2; ++i) {
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        auto features = media::audio_features_from_wav(bytes, spec);
        const double c1 = thread_cpu_ms();
        const auto w1 = std::chrono::steady_clock::now();
        if (!features) {
            std::fprintf(stderr, "features: %s\n", features.error().to_string().c_str());
            return 1;
        }
        checksum += features->data[12345];
        if (i >= 2) {
            wall.push_back(std::chrono::duration<double, std::milli>(w1 - w0).count());
            cpu.push_back(c1 - c0);
        }
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("wall_best_ms=%.3f wall_median_ms=%.3f cpu_best_ms=%.3f cpu_median_ms=%.3f checksum=%.4f\n",
                wall.front(), wall[wall.size() / 2], cpu.front(), cpu[cpu.size() / 2], checksum);
    return 0;
}
