// Decodes a JPEG and prepares it into 336 x 336 tiles (dynamic_anyres, bicubic, thumbnail first,
// CLIP normalisation), repeatedly; prints the best and median time of one image in milliseconds, as
// wall time and as the thread's CPU time (steadier on a busy machine), with the decode's share.
// usage: image_prepare_bench IMAGE.jpg [REPEATS]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "media/decode.hpp"
#include "media/prepare.hpp"
#include "metadata/document.hpp"

namespace {

// Returns the calling thread's CPU clock in milliseconds. This clock does not advance while the
// thread is descheduled, so the cpu columns leave out time lost to other processes.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

constexpr const char* kProgram =
    "preprocessing: {image: {transforms: ["
    "{op: decode_rgb}, {op: resize, size: 336, interpolation: bicubic}, "
    "{op: tile, tile_size: 336, max_tiles: 6, include_thumbnail: true, thumbnail_order: prepend}, "
    "{op: rescale, scale: 0.00392156862745098}, "
    "{op: normalize, mean: [0.48145466, 0.4578275, 0.40821073], std: [0.26862954, 0.26130258, 0.27577711]}], "
    "outputs: [{name: pixel_values, content: pixels, dtype: fp32}]}}";

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IMAGE.jpg [REPEATS]\n", argv[0]);
        return 2;
    }
    // The repeat count comes from argv[2] through atoi and defaults to 50. The printout reads
    // front() of the recorded vectors, so at least one repeat is needed.
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 50;
    std::ifstream in(argv[1], std::ios::binary);
    // The file is read once, outside the timed loop, so only decoding and preparation are
    // measured. A missing file leaves the buffer empty, and that empty buffer is what decode_image
    // receives.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto doc = metadata::InferenceMetadata::from_yaml_str(kProgram);
    if (!doc) {
        std::fprintf(stderr, "program: %s\n", doc.error().to_string().c_str());
        return 1;
    }
    // The 1 x 3 x 336 x 336 shape matches the program's 336-pixel resize and tile size.
    const std::vector<std::int64_t> shape{1, 3, 336, 336};
    auto program = media::ImagePreprocessor::from_program(shape, *doc->preprocessing->image);
    if (!program) {
        std::fprintf(stderr, "program: %s\n", program.error().to_string().c_str());
        return 1;
    }
    std::vector<double> ms, cpu, decode_cpu;
    std::size_t tiles = 0;
    // The first three iterations run the full path but are not recorded, which warms caches and
    // allocations before timing starts.
    for (int i = 0; i < repeats + 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_ms();
        auto image = media::decode_image(bytes);
        // The CPU clock is read straight after decode_image and before the error check, so
        // decode_cpu covers decoding alone.
        const double cpu_decoded = thread_cpu_ms();
        if (!image) {
            std::fprintf(stderr, "decode: %s\n", image.error().to_string().c_str());
            return 1;
        }
        // The decoded image is moved into a one-element vector because prepare_image_outputs takes
        // a batch of images.
        std::vector<media::DecodedImage> images;
        images.push_back(std::move(*image));
        auto runs = media::prepare_image_outputs(*program, images);
        if (!runs) {
            std::fprintf(stderr, "prepare: %s\n", runs.error().to_string().c_str());
            return 1;
        }
        const auto end = std::chrono::steady_clock::now();
        const double cpu_end = thread_cpu_ms();
        // The tile count comes from the first output's first image and is overwritten every round,
        // so the last round's count is printed.
        tiles = runs->front().images->front().tiles.size();
        if (i >= 3) {
            ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            cpu.push_back(cpu_end - cpu_start);
            decode_cpu.push_back(cpu_decoded - cpu_start);
        }
    }
    // After sorting, front() is the best time and [size / 2] is the median. For an even count this
    // is the upper middle, for example index 25 of 50.
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    std::sort(decode_cpu.begin(), decode_cpu.end());
    std::printf("tiles=%zu best_ms=%.3f median_ms=%.3f best_cpu_ms=%.3f median_cpu_ms=%.3f best_decode_cpu_ms=%.3f\n",
                tiles, ms.front(), ms[ms.size() / 2], cpu.front(), cpu[cpu.size() / 2], decode_cpu.front());
    return 0;
}
