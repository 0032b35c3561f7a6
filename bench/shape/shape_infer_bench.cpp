// Times shape inference alone (registry construction and infer_shapes, as a load runs them) over
// loaded graphs: "seconds=<best of N passes>" for the models named, each pass inferring every one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "onnx/load.hpp"
#include "shape/infer.hpp"
#include "shape/registry.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s REPEATS MODEL_LIST_FILE\n", argv[0]);
        return 2;
    }
    int repeats = std::atoi(argv[1]);
    std::vector<corvane::onnx::Model> models;
    std::ifstream list(argv[2]);
    for (std::string path; std::getline(list, path);) {
        auto m = corvane::onnx::load_model_file(path);
        if (m) models.push_back(std::move(*m));
    }
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (auto& m : models) {
            auto registry = corvane::shape::HandlerRegistry::with_builtins();
            corvane::shape::OpsetMap opsets = m.graph.opset_imports;
            if (!corvane::shape::infer_shapes(registry, m.graph, opsets)) {
                std::fprintf(stderr, "inference failed\n");
                return 1;
            }
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("models=%zu seconds=%.6f\n", models.size(), best);
    return 0;
}
