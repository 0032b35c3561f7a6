// The MTP draft step's lm-head projection: over the target's initializer in place (f32, f16,
// bf16 bytes converted per element) against an f32 matrix of the same values, measured in the
// same run. Also the embedding lookup of both forms.
//   cmake --build build/py --target heads_bench && build/py/bench/speculative/heads_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "ort/half.hpp"
#include "speculative/target_weights.hpp"

using namespace corvane;
using namespace corvane::speculative;
using Clock = std::chrono::steady_clock;

namespace {

// The head matrix holds kHidden × kVocab = 512 × 8192 = 4,194,304 values, which is 16 MiB as f32
// and 8 MiB as f16 or bf16.
constexpr std::uint64_t kHidden = 512;
constexpr std::uint64_t kVocab = 8192;

// Best seconds per call over repeated runs.
double best_seconds(const std::function<void()>& body) {
    // One untimed call first, so its first-touch costs stay out of the best time.
    body();
    double best = 1e30;
    const auto deadline = Clock::now() + std::chrono::milliseconds(400);
    int runs = 0;
    // Timing continues while the 400 ms budget lasts or fewer than five runs are done, so a slow
    // body still gets five samples. The smallest sample is returned.
    while (Clock::now() < deadline || runs < 5) {
        const auto t0 = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        ++runs;
    }
    return best;
}

// Builds a one-initializer WeightStore under ValueId 0 holding the values in dtype. Float32 values
// are copied byte for byte in native order. The other two types are converted per element into
// 2-byte words, so their rounding matches what the readers convert back.
TargetInitializerTensor tensor_of(const std::vector<float>& values, onnx::DataType dtype, std::uint64_t rows,
                                  std::uint64_t cols) {
    onnx::TensorData data;
    data.dims = {rows, cols};
    data.dtype = dtype;
    if (dtype == onnx::DataType::Float32) {
        data.bytes.resize(values.size() * 4);
        std::memcpy(data.bytes.data(), values.data(), data.bytes.size());
    } else {
        data.bytes.resize(values.size() * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint16_t bits =
                dtype == onnx::DataType::Float16 ? ort::f32_to_f16_bits(values[i]) : ort::f32_to_bf16_bits(values[i]);
            std::memcpy(data.bytes.data() + 2 * i, &bits, 2);
        }
    }
    auto store = std::make_shared<onnx::WeightStore>();
    store->initializers[onnx::ValueId{0}] = std::move(data);
    return TargetInitializerTensor{"w", onnx::ValueId{0}, {rows, cols}, dtype, std::move(store), rows, cols};
}

// Each timed body adds one output element here; a volatile store is an observable effect, so the
// projection or lookup cannot be discarded as unused.
volatile float g_sink = 0.0F;

}  // namespace

int main() {
    // A fixed seed gives every run the same weights and inputs, so the printed ratios compare like
    // with like.
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0F, 1.0F);
    std::vector<float> lm(kHidden * kVocab);
    for (float& v : lm) v = dist(rng);
    std::vector<float> x(kHidden), out(kVocab);
    for (float& v : x) v = dist(rng);

    const auto matrix = lm_head_weights_from_vec(lm, kHidden, kVocab).value();
    const double base = best_seconds([&] {
        (void)project_lm_head_matrix(matrix, x, out);
        g_sink = g_sink + out[kVocab / 2];
    });
    std::printf("lm-head projection [%llu x %llu], f32 matrix: %.3f ms (baseline)\n",
                static_cast<unsigned long long>(kHidden), static_cast<unsigned long long>(kVocab), base * 1e3);
    const std::pair<const char*, onnx::DataType> forms[] = {
        {"f32", onnx::DataType::Float32}, {"f16", onnx::DataType::Float16}, {"bf16", onnx::DataType::BFloat16}};
    for (const auto& [name, dtype] : forms) {
        // The tensor is built outside the timed lambda, so only the in-place projection is
        // measured, not the conversion to f16 or bf16.
        const auto tensor = tensor_of(lm, dtype, kHidden, kVocab);
        const double t = best_seconds([&] {
            (void)project_lm_head_target_initializer(tensor, false, x, out);
            g_sink = g_sink + out[kVocab / 2];
        });
        // The ratio is initializer time over matrix time: 1.50x means the in-place form took half
        // again as long.
        std::printf("  initializer %-4s in place: %.3f ms, %.2fx the matrix\n", name, t * 1e3, t / base);
    }

    std::vector<float> embed(kVocab * kHidden);
    for (float& v : embed) v = dist(rng);
    const auto table = embedder_weights_from_vec(embed, kVocab, kHidden).value();
    std::vector<float> row(kHidden);
    const double lookup = best_seconds([&] {
        // Rows t·31 for t = 0..255 reach at most 7905 < 8192, so the 256 lookups hit distinct rows
        // spread over the table with no wrap.
        for (std::uint32_t t = 0; t < 256; ++t) (void)table.embed(t * 31 % kVocab, row);
        g_sink = g_sink + row[0];
    });
    // Only the f16 form of the embedding is compared; this table is kVocab × kHidden, the
    // transpose of the head's layout.
    const auto embed_f16 = tensor_of(embed, onnx::DataType::Float16, kVocab, kHidden);
    const double lookup_f16 = best_seconds([&] {
        for (std::uint32_t t = 0; t < 256; ++t) (void)embed_from_target_initializer(embed_f16, t * 31 % kVocab, row);
        g_sink = g_sink + row[0];
    });
    std::printf("256 embedding rows of %llu: matrix %.1f us (baseline), f16 initializer %.1f us, %.2fx\n",
                static_cast<unsigned long long>(kHidden), lookup * 1e6, lookup_f16 * 1e6, lookup_f16 / lookup);
    return 0;
}
