// Fuzz target: model bytes through the whole loader (decode, checks, build, weights, inference).
#include <cstddef>
#include <cstdint>
#include <span>

#include "onnx/load.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto model = corvane::onnx::load_model(std::span<const std::uint8_t>(data, size), "/nonexistent-model-dir");
    if (!model) (void)model.error().to_string();
    return 0;
}
