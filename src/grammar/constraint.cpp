/*
 * Applies a constraint to one row of logits and provides the branch-free row helpers that
 * constraints use to keep allowed ids. apply hands the constraint the shared token-text table and
 * end-of-sequence id on every call. keep_bitset and keep_only then overwrite every disallowed
 * entry with minus infinity in place.
 */
#include "grammar/constraint.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace corvane::grammar {

namespace {
constexpr float minus_infinity = -std::numeric_limits<float>::infinity();
}

ConstraintMaskProcessor::ConstraintMaskProcessor(std::shared_ptr<const TokenTextTable> token_texts,
                                                 std::optional<std::uint32_t> eos_token_id,
                                                 std::unique_ptr<TokenConstraint> constraint)
    : token_texts_(std::move(token_texts)), eos_token_id_(eos_token_id), constraint_(std::move(constraint)) {}

Result<void> ConstraintMaskProcessor::apply(std::span<float> logits, const ConstraintContext& context) {
    return constraint_->mask_logits(context, ConstraintVocab{*token_texts_, eos_token_id_}, logits);
}

namespace {

// The bit pattern of minus infinity, so that a lane can be replaced by masking integers instead of
// branching on a float.
constexpr std::uint32_t minus_infinity_bits = std::bit_cast<std::uint32_t>(minus_infinity);

constexpr auto lane_bits = [] {
    std::array<std::uint32_t, 32> bits{};
    for (std::uint32_t i = 0; i < 32; ++i) bits[i] = 1u << i;
    return bits;
}();

// Lanes [0, lanes) of one 32-id block: a select per lane, without branches, so that it vectorises.
inline void keep_lanes(float* base, std::uint32_t word, std::uint32_t lanes) {
    for (std::uint32_t i = 0; i < lanes; ++i) {
        // keep is all ones for an allowed lane and zero otherwise; for example, word 0b101 with 3
        // lanes keeps lanes 0 and 2 and writes minus infinity into lane 1.
        const std::uint32_t keep = (word & lane_bits[i]) != 0 ? ~0u : 0u;
        const std::uint32_t value = std::bit_cast<std::uint32_t>(base[i]);
        base[i] = std::bit_cast<float>((value & keep) | (minus_infinity_bits & ~keep));
    }
}

}  // namespace

bool keep_bitset(std::span<float> logits, std::span<const std::uint32_t> bits, std::size_t set_size) {
    // Only ids covered by the row, the set and the bit words can be kept; for example, a 100-entry
    // row with set_size 70 and 3 words gives limit 70, two full words and a 6-id tail, and entries
    // 70 to 99 are cleared at the end.
    const std::size_t limit = std::min({logits.size(), set_size, bits.size() * 32});
    const std::size_t full_words = limit / 32;
    float* row = logits.data();
    std::uint32_t any = 0;
    for (std::size_t w = 0; w < full_words; ++w) {
        const std::uint32_t word = bits[w];
        any |= word;
        if (word == ~0u) continue;
        float* base = row + w * 32;
        if (word == 0)
            for (int i = 0; i < 32; ++i) base[i] = minus_infinity;  // a plain loop: std::fill_n here ran 3x slower
        else
            keep_lanes(base, word, 32);
    }
    if (const std::size_t tail = limit % 32; tail != 0) {
        const std::uint32_t word = bits[full_words] & ((1u << tail) - 1);
        any |= word;
        keep_lanes(row + full_words * 32, word, static_cast<std::uint32_t>(tail));
    }
    std::fill(logits.begin() + static_cast<std::ptrdiff_t>(limit), logits.end(), minus_infinity);
    return any != 0;
}

bool keep_only(std::span<float> logits, std::optional<std::uint32_t> id) {
    const bool kept = id && *id < logits.size();
    const float value = kept ? logits[*id] : minus_infinity;
    std::fill(logits.begin(), logits.end(), minus_infinity);
    if (kept) logits[*id] = value;
    return kept;
}

}  // namespace corvane::grammar
