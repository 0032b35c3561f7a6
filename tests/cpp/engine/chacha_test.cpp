/*
 * Pins ChaCha12Rng to fixed outputs, both from a raw key and from a seed expanded by from_seed.
 * Generators built from the same seed must stay in step across buffer refills, while a different
 * seed or a later block must give different words. next_uniform must map a 32-bit word into [0,
 * 1).
 */
#include "engine/chacha.hpp"

#include <gtest/gtest.h>

namespace corvane::engine {
namespace {

TEST(ChaCha12, AllZeroKeyFirstWord) {
    ChaCha12Rng rng(ChaCha12Rng::Key{});
    EXPECT_EQ(rng.next_u64(), 0x53f955076a9af49bULL);
}

TEST(ChaCha12, PublishedKeyFirstWord) {
    ChaCha12Rng::Key key{};
    // Only the first 16 key bytes are set; the rest keep the zeros from Key{}.
    const std::uint8_t head[] = {1, 0, 0, 0, 23, 0, 0, 0, 200, 1, 0, 0, 210, 30, 0, 0};
    std::copy(std::begin(head), std::end(head), key.begin());
    ChaCha12Rng rng(key);
    EXPECT_EQ(rng.next_u64(), 10719222850664546238ULL);
}

TEST(ChaCha12, SeedExpansionOf42) {
    auto rng = ChaCha12Rng::from_seed(42);
    EXPECT_EQ(rng.next_u32(), 572990626U);
    EXPECT_EQ(rng.next_u32(), 2261546851U);
    EXPECT_EQ(rng.next_u32(), 1068323197U);
    EXPECT_EQ(rng.next_u32(), 2330987027U);
}

TEST(ChaCha12, StreamContinuesAcrossRefills) {
    // 64 words are buffered at a time; the stream carries on with the next four blocks.
    auto a = ChaCha12Rng::from_seed(7);
    auto b = ChaCha12Rng::from_seed(7);
    // 200 draws run past the refills at words 64, 128 and 192, so any drift at a refill would
    // show.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
    auto c = ChaCha12Rng::from_seed(8);
    auto d = ChaCha12Rng::from_seed(7);
    EXPECT_NE(c.next_u64(), d.next_u64());
    // Blocks differ from each other (the counter advances).
    auto e = ChaCha12Rng::from_seed(7);
    std::uint32_t first = e.next_u32();
    // One draw plus 15 skipped leaves the next call on word 16, the first word of the second
    // 16-word ChaCha block.
    for (int i = 0; i < 15; ++i) e.next_u32();
    EXPECT_NE(e.next_u32(), first);
}

TEST(ChaCha12, UniformUsesTheTop24Bits) {
    auto a = ChaCha12Rng::from_seed(42);
    const float u = a.next_uniform();
    // 572990626 is seed 42's first word, as pinned above. Shifting it right by 8 keeps its top 24
    // bits, and dividing by 16777216 (2^24) keeps the result below 1.
    EXPECT_FLOAT_EQ(u, static_cast<float>(572990626U >> 8) / 16777216.0F);
    for (int i = 0; i < 1000; ++i) {
        const float v = a.next_uniform();
        ASSERT_GE(v, 0.0F);
        ASSERT_LT(v, 1.0F);
    }
}

}  // namespace
}  // namespace corvane::engine
