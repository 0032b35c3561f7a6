#include "grammar/constraint.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace corvane::grammar {

namespace {
constexpr float minus_infinity = -std::numeric_limits<float>::infinity();
}

ConstraintMaskProcessor::ConstraintMaskProcessor(TokenTextTable token_texts,
                                                 std::optional<std::uint32_t> eos_token_id,
                                                 std::unique_ptr<TokenConstraint> constraint)
    : token_texts_(std::move(token_texts)), eos_token_id_(eos_token_id), constraint_(std::move(constraint)) {}

void ConstraintMaskProcessor::apply(std::span<float> logits, const ConstraintContext& context) {
    constraint_->mask_logits(context, ConstraintVocab{token_texts_, eos_token_id_}, logits);
}

void keep_bitset(std::span<float> logits, std::span<const std::uint32_t> bits, std::size_t set_size) {
    const std::size_t limit = std::min({logits.size(), set_size, bits.size() * 32});
    const std::size_t full_words = limit / 32;
    float* row = logits.data();
    for (std::size_t w = 0; w < full_words; ++w) {
        const std::uint32_t word = bits[w];
        if (word == ~0u) continue;
        float* base = row + w * 32;
        if (word == 0) {
            std::fill_n(base, 32, minus_infinity);
            continue;
        }
        for (std::uint32_t denied = ~word; denied != 0; denied &= denied - 1)
            base[std::countr_zero(denied)] = minus_infinity;
    }
    if (const std::size_t tail = limit % 32; tail != 0) {
        const std::uint32_t valid = (1u << tail) - 1;
        float* base = row + full_words * 32;
        for (std::uint32_t denied = ~bits[full_words] & valid; denied != 0; denied &= denied - 1)
            base[std::countr_zero(denied)] = minus_infinity;
    }
    std::fill(logits.begin() + static_cast<std::ptrdiff_t>(limit), logits.end(), minus_infinity);
}

void keep_only(std::span<float> logits, std::optional<std::uint32_t> id) {
    const bool kept = id && *id < logits.size();
    const float value = kept ? logits[*id] : minus_infinity;
    std::fill(logits.begin(), logits.end(), minus_infinity);
    if (kept) logits[*id] = value;
}

}  // namespace corvane::grammar
