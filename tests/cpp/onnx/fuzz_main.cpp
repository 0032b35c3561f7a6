// A small mutation driver for the fuzz target when libFuzzer is not available (g++ builds):
// fuzz_main SECONDS SEED_FILE... runs random mutations of the seeds for the given time.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Provided by the linked fuzz target, so this driver only feeds it byte buffers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Applies 1 to 4 random edits in place: flip one bit, overwrite a byte, insert a byte, erase a
// byte, truncate, or set a byte's top bit.
void mutate(Bytes& b, std::mt19937_64& rng) {
    // Index in [0, n). It returns 0 for n == 0, so there is no modulo by zero on an empty buffer.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 6) {
            case 0:
                if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
                break;
            case 2:
                // The position ranges over size + 1, so a byte can be appended at the end, and
                // inserting into an empty buffer works.
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), static_cast<std::uint8_t>(rng()));
                break;
            case 3:
                if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())));
                break;
            // Truncates to a random length from 0 up to the current size, possibly leaving the
            // buffer empty.
            case 4: b.resize(pick(b.size() + 1)); break;
            case 5:
                if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(0x80 | rng());
                break;  // long varints
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // At least a duration and one seed are required. Otherwise it exits with status 2.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS SEED_FILE...\n", argv[0]);
        return 2;
    }
    // atof gives 0 for unparseable text, so the timed loop may not run, but each seed is still
    // tried once.
    double seconds = std::atof(argv[1]);
    std::vector<Bytes> seeds;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        // A file that cannot be opened reads as no bytes and becomes an empty seed.
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A fixed seed repeats the same mutation sequence, but the number of runs still depends on
    // elapsed time.
    std::mt19937_64 rng(12345);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    // Every seed first runs unmutated, before any random edits.
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    while (std::chrono::steady_clock::now() < end) {
        // Copies the chosen seed so mutations never alter the originals.
        Bytes b = seeds[rng() % seeds.size()];
        mutate(b, rng);
        LLVMFuzzerTestOneInput(b.data(), b.size());
        ++runs;
    }
    std::printf("fuzz: %llu runs over %zu seeds\n", static_cast<unsigned long long>(runs), seeds.size());
    return 0;
}
