#pragma once
// The request's random generator: a ChaCha stream with 12 rounds, a 64-bit block counter from 0
// and stream 0, handing out the key-stream words in order, four blocks at a time.
#include <array>
#include <cstdint>

namespace corvane::engine {

class ChaCha12Rng {
  public:
    using Key = std::array<std::uint8_t, 32>;

    explicit ChaCha12Rng(const Key& key);
    // The key from the 64-bit seed expansion (PCG32 steps, one 32-bit word each).
    static ChaCha12Rng from_seed(std::uint64_t seed);
    // The key from 32 bytes of the operating system's entropy; aborts when the source fails.
    static ChaCha12Rng from_entropy();
    static Key expand_seed(std::uint64_t seed);

    std::uint32_t next_u32();
    // Two consecutive words, the first as the low half.
    std::uint64_t next_u64();
    // u = (x >> 8) * 2^-24 of the next word: [0, 1) with 24 bits of resolution.
    float next_uniform();

  private:
    void refill();

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, 64> buffer_{};
    std::uint32_t index_ = 64;
};

}  // namespace corvane::engine
