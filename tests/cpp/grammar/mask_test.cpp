/*
 * Checks the two logit masks from the constraint header. keep_bitset keeps the ids whose bit is
 * set in a packed bit set, and keep_only keeps at most one id. Every other entry becomes negative
 * infinity, while kept entries keep their logits unchanged.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "grammar/constraint.hpp"

namespace corvane::grammar {
namespace {

// Ids whose logit survived masking, in ascending order.
std::vector<std::uint32_t> finite_ids(const std::vector<float>& row) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < row.size(); ++i)
        if (std::isfinite(row[i])) ids.push_back(i);
    return ids;
}

// Gives id i the distinct finite logit i * 0.5, so a kept entry can be compared with its value
// before masking.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> row(n);
    for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<float>(i) * 0.5f;
    return row;
}

// bits packs 32 ids per word, with id i at bit i % 32 of word i / 32; only ids below both set_size
// and the row length may be kept.
struct BitsetCase {
    const char* name;
    std::vector<std::uint32_t> bits;
    std::size_t set_size;
    std::size_t row_size;
    std::vector<std::uint32_t> kept;
};

TEST(KeepBitset, KeepsExactlyTheSetBitsInsideSetAndRow) {
    // In "partial last word" the second word 0b1110 sets ids 33, 34 and 35, and 35 is not below
    // the set size of 35. In "row shorter than set", ids 0, 31 and 32 are set, but a row of 20
    // keeps only id 0.
    const std::vector<BitsetCase> cases = {
        {"one word", {0b1010'0001u}, 32, 32, {0, 5, 7}},
        {"full word then empty word",
         {~0u, 0u},
         64,
         64,
         [] {
             std::vector<std::uint32_t> ids;
             for (std::uint32_t i = 0; i < 32; ++i) ids.push_back(i);
             return ids;
         }()},
        {"partial last word", {0u, 0b111u << 1}, 35, 40, {33, 34}},  // bit 35 is beyond the set
        {"row longer than set", {~0u}, 3, 10, {0, 1, 2}},
        {"row shorter than set", {0x8000'0001u, 1u}, 64, 20, {0}},
        {"bits past the set size ignored",
         {~0u, ~0u},
         40,
         64,
         [] {
             std::vector<std::uint32_t> ids;
             for (std::uint32_t i = 0; i < 40; ++i) ids.push_back(i);
             return ids;
         }()},
        {"empty row", {~0u}, 32, 0, {}},
    };
    for (const auto& c : cases) {
        auto row = ramp(c.row_size);
        const auto before = row;
        keep_bitset(row, c.bits, c.set_size);
        EXPECT_EQ(finite_ids(row), c.kept) << c.name;
        for (auto id : c.kept) EXPECT_EQ(row[id], before[id]) << c.name << " id " << id;
        // Masked entries must be exactly negative infinity, never NaN.
        for (float v : row) EXPECT_TRUE(std::isfinite(v) || v == -std::numeric_limits<float>::infinity()) << c.name;
    }
}

TEST(KeepOnly, KeepsOneIdOrNothing) {
    auto row = ramp(8);
    keep_only(row, 3u);
    EXPECT_EQ(finite_ids(row), (std::vector<std::uint32_t>{3}));
    // Id 3 keeps its ramp value 3 * 0.5.
    EXPECT_EQ(row[3], 1.5f);

    row = ramp(8);
    keep_only(row, 8u);  // outside the row
    EXPECT_TRUE(finite_ids(row).empty());

    row = ramp(8);
    // With no id to keep, the whole row is masked.
    keep_only(row, std::nullopt);
    EXPECT_TRUE(finite_ids(row).empty());
}

}  // namespace
}  // namespace corvane::grammar
