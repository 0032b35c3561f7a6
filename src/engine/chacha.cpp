/*
 * Produces the request's random numbers from a ChaCha key stream with twelve rounds. A generator
 * is keyed either from a 64-bit seed, which expand_seed turns into 32 key bytes, or from the
 * operating system's random device. The constructor reads those bytes as eight little-endian
 * words. next_u32 hands out words from a 64-word buffer, and refill regenerates four blocks at
 * once and moves the block counter on by four, so each refill continues the counter sequence.
 * next_u64 and next_uniform draw only through next_u32, so all draws share one stream position.
 */
#include "engine/chacha.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace corvane::engine {
namespace {

// One quarter round on words a, b, c and d: add, xor, then rotate by 16, 12, 8 and 7 bits. The
// comma operator keeps each pair of steps in order, and unsigned 32-bit arithmetic wraps modulo
// 2^32 as the cipher needs.
void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 7);
}

// Builds a little-endian word whatever the host's byte order; e.g. bytes 01 02 03 04 give
// 0x04030201.
std::uint32_t load_le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

ChaCha12Rng::ChaCha12Rng(const Key& key) {
    // Key bytes 4*i to 4*i+3 form word i, so key_ holds the 32 bytes as eight words in order.
    for (std::size_t i = 0; i < 8; ++i) key_[i] = load_le32(key.data() + 4 * i);
}

// Each key word is one step of PCG32: the 64-bit LCG (Knuth's MMIX multiplier) advanced, then the
// XSH-RR output permutation of its state (xorshift high bits, rotate by the top five bits). The same
// seed always gives the same key, so a seeded request samples the same tokens on every run.
ChaCha12Rng::Key ChaCha12Rng::expand_seed(std::uint64_t seed) {
    constexpr std::uint64_t kMul = 6364136223846793005ULL;
    constexpr std::uint64_t kInc = 11634580027462260723ULL;
    Key key{};
    std::uint64_t state = seed;
    for (std::size_t word = 0; word < 8; ++word) {
        state = state * kMul + kInc;
        const auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto value = std::rotr(x, static_cast<int>(state >> 59));
        // Each word is written low byte first, matching the little-endian read in the constructor,
        // so every PCG output word becomes one key_ word unchanged.
        for (std::size_t byte = 0; byte < 4; ++byte)
            key[4 * word + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
    }
    return key;
}

ChaCha12Rng ChaCha12Rng::from_seed(std::uint64_t seed) { return ChaCha12Rng(expand_seed(seed)); }

ChaCha12Rng ChaCha12Rng::from_entropy() {
    Key key{};
    // std::random_device may throw when its source is unavailable; the process then ends, so no
    // generator is returned with a partly filled key.
    try {
        std::random_device device;
        for (std::size_t word = 0; word < 8; ++word) {
            const std::uint32_t value = device();
            std::memcpy(key.data() + 4 * word, &value, 4);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "operating-system entropy source failed: %s\n", error.what());
        std::abort();
    }
    return ChaCha12Rng(key);
}

void ChaCha12Rng::refill() {
    for (std::size_t block = 0; block < 4; ++block) {
        // Block b of this refill uses counter_ + b, so one refill covers counter_ to counter_ + 3;
        // the 64-bit counter fills words 12 and 13, low half first, and words 14 and 15 stay 0.
        const std::uint64_t counter = counter_ + block;
        const std::array<std::uint32_t, 16> input{0x61707865U,
                                                  0x3320646eU,
                                                  0x79622d32U,
                                                  0x6b206574U,  // "expand 32-byte k"
                                                  key_[0],
                                                  key_[1],
                                                  key_[2],
                                                  key_[3],
                                                  key_[4],
                                                  key_[5],
                                                  key_[6],
                                                  key_[7],
                                                  static_cast<std::uint32_t>(counter),
                                                  static_cast<std::uint32_t>(counter >> 32),
                                                  0U,
                                                  0U};
        auto x = input;
        // Twelve rounds as six double rounds: a column round, then a diagonal round.
        for (int round = 0; round < 6; ++round) {
            quarter_round(x, 0, 4, 8, 12);
            quarter_round(x, 1, 5, 9, 13);
            quarter_round(x, 2, 6, 10, 14);
            quarter_round(x, 3, 7, 11, 15);
            quarter_round(x, 0, 5, 10, 15);
            quarter_round(x, 1, 6, 11, 12);
            quarter_round(x, 2, 7, 8, 13);
            quarter_round(x, 3, 4, 9, 14);
        }
        // Adding the input words back gives the key-stream block; block b fills buffer_ words 16*b
        // to 16*b + 15.
        for (std::size_t i = 0; i < 16; ++i) buffer_[16 * block + i] = x[i] + input[i];
    }
    // Four blocks used four counter values; resetting index_ makes the next read start at word 0
    // of the new buffer.
    counter_ += 4;
    index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
    // index_ starts at 64, so the first call refills before reading; after that, every 65th call
    // refills.
    if (index_ >= buffer_.size()) refill();
    return buffer_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return (high << 32) | low;
}

float ChaCha12Rng::next_uniform() { return static_cast<float>(next_u32() >> 8) * (1.0F / 16777216.0F); }

}  // namespace corvane::engine
