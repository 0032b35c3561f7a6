// Loads a model N times and prints the best load time, the peak resident memory of the loads, and
// the time of a first pass over every weight byte after a load (the mapped pages are read in then):
// "load_seconds=<s> peak_rss_bytes=<n> weight_bytes=<n> read_seconds=<s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>

#include "onnx/load.hpp"

// Peak resident set of this process image (VmHWM; unlike ru_maxrss it does not carry over exec).
static long long peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long long kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL [REPEATS]\n", argv[0]);
        return 2;
    }
    int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    double best = 1e30;
    std::uint64_t weight_bytes = 0;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto model = corvane::onnx::load_model_file(argv[1]);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!model) {
            std::fprintf(stderr, "load failed: %s\n", model.error().to_string().c_str());
            return 1;
        }
        best = std::min(best, s);
        weight_bytes = 0;
        for (const auto& [id, init] : model->graph.initializers) {
            if (auto bytes = model->weights->initializer_bytes(init)) weight_bytes += bytes->size();
        }
    }
    long long peak = peak_rss_bytes();
    auto start = std::chrono::steady_clock::now();
    auto model = corvane::onnx::load_model_file(argv[1]);
    std::uint64_t sum = 0;
    for (const auto& [id, init] : model->graph.initializers) {
        if (auto bytes = model->weights->initializer_bytes(init)) {
            for (std::size_t i = 0; i < bytes->size(); i += 64) sum += (*bytes)[i];
        }
    }
    double read_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("load_seconds=%.6f peak_rss_bytes=%lld weight_bytes=%llu read_seconds=%.6f checksum=%llu\n", best, peak,
                static_cast<unsigned long long>(weight_bytes), read_s, static_cast<unsigned long long>(sum));
    return 0;
}
