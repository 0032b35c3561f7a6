// KV storage throughput: row store and gather per dtype, and the int8/FP8 row kernels, each
// against a plain memcpy of the same f32 bytes measured in the same run.
//   cmake --build build/py --target kv_bench && build/py/bench/kv/kv_bench
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kv/paged_cache.hpp"
#include "kv/quantize.hpp"

using namespace corvane::kv;
using Clock = std::chrono::steady_clock;

namespace {

// Results are folded into a volatile, so the compiler cannot drop the copies being timed.
volatile float g_sink = 0.0f;

// Best bytes per second over repeated runs of `body`, which moves `bytes` per call.
double throughput(std::uint64_t bytes, const std::function<void()>& body) {
    // Runs for at least 400 ms and at least five timed calls, keeping the fastest rate, bytes
    // divided by seconds.
    body();  // warm up
    double best = 0.0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(400);
    int runs = 0;
    while (Clock::now() < deadline || runs < 5) {
        const auto t0 = Clock::now();
        body();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, static_cast<double>(bytes) / s);
        ++runs;
    }
    return best;
}

// 4 layers, 8 heads of dimension 128, 1024 tokens in pages of 16.
constexpr std::uint64_t kLayers = 4;
constexpr std::uint64_t kHeads = 8;
constexpr std::uint64_t kDim = 128;
constexpr std::uint64_t kTokens = 1024;
constexpr std::uint64_t kPageSize = 16;

}  // namespace

// An optional argument names the only dtype to run ("f32", "int8", "fp8_e4m3", "fp8_e5m2").
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    // One K or V row is 8 * 128 = 1024 floats.
    const std::uint64_t row = kHeads * kDim;
    // 1024 tokens * 4 layers * (K + V) * 1024 floats = 8,388,608 floats (32 MiB), laid out token
    // first, then layer, then K before V.
    std::vector<float> values(kTokens * kLayers * 2 * row);
    for (float& v : values) v = dist(rng);
    const std::uint64_t bytes = values.size() * sizeof(float);

    std::vector<float> dst(values.size());
    const double memcpy_rate = throughput(bytes, [&] {
        std::memcpy(dst.data(), values.data(), bytes);
        g_sink = g_sink + dst[values.size() / 2];
    });
    std::printf("memcpy baseline: %.2f GB/s (%.1f MiB)\n", memcpy_rate / 1e9, bytes / 1048576.0);
    std::printf("%-10s %12s %8s %12s %8s\n", "dtype", "store GB/s", "ratio", "gather GB/s", "ratio");

    for (KvCacheDtype dtype : {KvCacheDtype::F32, KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3, KvCacheDtype::Fp8E5m2}) {
        if (!only.empty() && only != dtype.name()) continue;
        // 1024 / 16 = 64 pages, exactly enough for the one sequence written below.
        PagedKvCache cache = PagedKvCache::with_tensor_storage(
            kPageSize, dtype, std::vector<LayerKvConfig>(kLayers, LayerKvConfig{kHeads, kDim}), kTokens / kPageSize);
        std::vector<LayerRows> rows(kLayers);
        const std::uint64_t seq = cache.new_sequence();
        // Every timed run rewrites positions 0 to 1023 of the same sequence.
        const double store_rate = throughput(bytes, [&] {
            for (std::uint64_t t = 0; t < kTokens; ++t) {
                for (std::uint64_t l = 0; l < kLayers; ++l) {
                    // Offset (t * kLayers + l) * 2 * row; e.g. t = 1, l = 2 gives (4 + 2) * 2048 =
                    // 12288, with V starting 1024 floats later.
                    const float* base = values.data() + (t * kLayers + l) * 2 * row;
                    rows[l] = LayerRows{{base, row}, {base + row, row}};
                }
                // A failed write aborts, since the timing would no longer mean anything.
                if (!cache.write_token(seq, t, rows)) std::abort();
            }
        });
        GatheredKv gathered;
        // Store and gather are both rated by the f32 byte count whatever the dtype, so their
        // ratios compare with the memcpy of the same logical data.
        const double gather_rate = throughput(bytes, [&] {
            if (!cache.gather_sequence_into(seq, gathered)) std::abort();
            g_sink = g_sink + gathered.layers[0].k[7];
        });
        // A ratio is memcpy rate over this rate; above 1 means slower than memcpy.
        std::printf("%-10s %12.2f %8.2f %12.2f %8.2f\n", std::string(dtype.name()).c_str(), store_rate / 1e9,
                    memcpy_rate / store_rate, gather_rate / 1e9, memcpy_rate / gather_rate);
    }

    // A dtype filter skips the row kernels.
    if (!only.empty()) return 0;
    // Row kernels over head-sized rows.
    std::vector<std::int8_t> i8(values.size());
    std::vector<std::uint8_t> fp8(values.size());
    // One scale per 128-float head row, 8,388,608 / 128 = 65536 rows.
    std::vector<float> scales(values.size() / kDim);
    const std::size_t rows_n = values.size() / kDim;
    std::printf("%-10s %12s %8s %12s %8s\n", "kernel", "quant GB/s", "ratio", "dequant GB/s", "ratio");
    // Times quantizing all rows, then dequantizing them; dequant reads codes and scales left by
    // the quant runs just before.
    const auto kernel = [&](const char* name, const std::function<void(std::size_t)>& quant,
                            const std::function<void(std::size_t)>& dequant) {
        const double q = throughput(bytes, [&] {
            for (std::size_t r = 0; r < rows_n; ++r) quant(r);
        });
        const double d = throughput(bytes, [&] {
            for (std::size_t r = 0; r < rows_n; ++r) dequant(r);
            g_sink = g_sink + dst[3];
        });
        std::printf("%-10s %12.2f %8.2f %12.2f %8.2f\n", name, q / 1e9, memcpy_rate / q, d / 1e9, memcpy_rate / d);
    };
    kernel(
        "int8",
        [&](std::size_t r) {
            const std::span<const float> x(values.data() + r * kDim, kDim);
            // The scale comes from the row's absolute maximum and the format's largest code;
            // dequantizing the row uses the same scales[r].
            scales[r] = row_scale(row_amax(x), kInt8Max);
            quantize_int8_row(x, scales[r], i8.data() + r * kDim);
        },
        [&](std::size_t r) { dequantize_int8_row(i8.data() + r * kDim, kDim, scales[r], dst.data() + r * kDim); });
    // Both FP8 formats share the fp8 and scales buffers; each format's quant pass overwrites them
    // before its own dequant runs.
    for (Fp8Format format : {Fp8Format::E4m3, Fp8Format::E5m2}) {
        const float max_code = format == Fp8Format::E4m3 ? kFp8E4m3Max : kFp8E5m2Max;
        kernel(
            format == Fp8Format::E4m3 ? "fp8_e4m3" : "fp8_e5m2",
            [&](std::size_t r) {
                const std::span<const float> x(values.data() + r * kDim, kDim);
                scales[r] = row_scale(row_amax(x), max_code);
                quantize_fp8_row(format, x, scales[r], fp8.data() + r * kDim);
            },
            [&](std::size_t r) {
                dequantize_fp8_row(format, fp8.data() + r * kDim, kDim, scales[r], dst.data() + r * kDim);
            });
    }
    return 0;
}
