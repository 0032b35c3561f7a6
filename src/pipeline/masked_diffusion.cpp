/*
 * Masked-diffusion token scheduler. Positions from each row's first mask token onward are
 * generated, and each step fills some still-masked positions in the current block. from_spec
 * validates the spec. record_generation_start finds each row's first masked index once and caches
 * it under the mutex until reset, so later steps keep the original boundary as masks disappear.
 * mask_prompt uses that boundary to build the unconditional input. unmask picks tokens by
 * confidence or at random, and step adapts it to tensors. Every random draw is seeded from the
 * step index and flat position, so a given step is reproducible.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/try.hpp"
#include "engine/chacha.hpp"
#include "pipeline/kernels.hpp"
#include "pipeline/scheduler.hpp"

namespace corvane::pipeline {
namespace {

// These constants mix the step index and flat position into ChaCha12 seeds. Changing any of them
// changes the tokens sampled at every step.
constexpr std::uint64_t kStepSeedMul = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kRandomSeedMul = 0x2545F4914F6CDD1DULL;
constexpr std::uint64_t kRandomSeedAdd = 0xA0761D6478BD642FULL;
constexpr std::uint64_t kPositionMul = 0xD1B54A32D192ED03ULL;

// Row length is the canvas's last dimension. A rank-0 shape treats all tokens as one row.
std::size_t row_length(std::span<const std::int64_t> shape, std::size_t count) {
    return shape.empty() ? count : static_cast<std::size_t>(shape.back());
}

std::string bracketed(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Index of the highest score over the candidate tokens; the first of equal scores wins, NaN
// scores never win, and the first candidate is taken when every score is NaN.
std::size_t choose_token(std::span<const float> logits, float temperature, std::uint64_t seed,
                         std::optional<std::int64_t> excluded) {
    // One uniform is drawn per vocabulary entry, the excluded one included, so uniforms[j] stays
    // aligned with logits[j].
    std::vector<double> uniforms;
    if (temperature > 0.0F) {
        auto rng = engine::ChaCha12Rng::from_seed(seed);
        uniforms = draw_clamped_uniforms(rng, logits.size());
    }
    std::optional<std::size_t> best, first;
    float best_score = 0.0F;
    for (std::size_t j = 0; j < logits.size(); ++j) {
        if (excluded && static_cast<std::int64_t>(j) == *excluded) continue;
        if (!first) first = j;
        float score = logits[j];
        if (temperature > 0.0F) {
            // Subtracting temperature * log(-log u) adds scaled Gumbel noise, so the argmax
            // samples from softmax(logits / temperature) instead of taking the greedy maximum.
            const auto gumbel = static_cast<float>(std::log(-std::log(uniforms[j])));
            score = logits[j] - temperature * gumbel;
        }
        if (std::isnan(score)) continue;
        // The strict comparison keeps the earliest index among equal scores.
        if (!best || score > best_score) {
            best = j;
            best_score = score;
        }
    }
    // With no candidate at all (a vocabulary of the mask token alone) the token is 0.
    return best ? *best : first.value_or(0);
}

}  // namespace

// Defaults: temperature 0 (greedy choice), low_confidence remasking, and no block_length, which
// makes each row's whole generation span one block.
Result<std::shared_ptr<MaskedDiffusion>> MaskedDiffusion::from_spec(const metadata::SchedulerSpec& spec) {
    if (!spec.mask_token_id) return fail("masked_diffusion scheduler requires 'mask_token_id'");
    const float temperature = spec.temperature.value_or(0.0F);
    if (temperature < 0.0F) return fail("masked_diffusion temperature must be >= 0");
    if (spec.block_length && *spec.block_length == 0) return fail("masked_diffusion block_length must be >= 1");
    Remasking remasking = Remasking::LowConfidence;
    if (spec.remasking) {
        if (*spec.remasking == "random") {
            remasking = Remasking::Random;
        } else if (*spec.remasking != "low_confidence") {
            return fail("masked_diffusion remasking must be 'low_confidence' or 'random', got '{}'", *spec.remasking);
        }
    }
    auto out = std::make_shared<MaskedDiffusion>();
    out->mask_token_id_ = *spec.mask_token_id;
    out->temperature_ = temperature;
    out->block_length_ = spec.block_length;
    out->remasking_ = remasking;
    return out;
}

std::string MaskedDiffusion::debug_text() const {
    std::lock_guard lock(mutex_);
    const std::string block = block_length_ ? fmt::format("Some({})", *block_length_) : "None";
    const std::string start =
        generation_start_ ? fmt::format("Some([{}])", fmt::join(*generation_start_, ", ")) : "None";
    return fmt::format(
        "MaskedDiffusion {{ mask_token_id: {}, temperature: {}, block_length: {}, remasking: {}, generation_start: {} "
        "}}",
        mask_token_id_, debug_f32(temperature_), block, remasking_ == Remasking::Random ? "Random" : "LowConfidence",
        start);
}

// Clears the cached generation starts so the next canvas is measured afresh. Without it, a new
// prompt would reuse the previous boundaries.
void MaskedDiffusion::reset() const {
    std::lock_guard lock(mutex_);
    generation_start_.reset();
}

// Computed only on the first call after reset. rows is tokens / length, at least 1. A row's start
// is its first mask index, or length when the row has none. For example, a row (5, 9, M, M) gives
// start 2.
std::vector<std::size_t> MaskedDiffusion::record_generation_start(std::span<const std::int64_t> tokens,
                                                                  std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (!generation_start_) {
        const std::size_t rows = std::max<std::size_t>(tokens.size() / length, 1);
        std::vector<std::size_t> starts(rows, length);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t i = 0; i < length && r * length + i < tokens.size(); ++i) {
                if (tokens[r * length + i] == mask_token_id_) {
                    starts[r] = i;
                    break;
                }
            }
        }
        generation_start_ = std::move(starts);
    }
    return *generation_start_;
}

// Returns nullopt for a zero row length, where no rows exist.
std::optional<std::vector<std::int64_t>> MaskedDiffusion::mask_prompt(std::span<const std::int64_t> canvas_shape,
                                                                      std::span<const std::int64_t> tokens) const {
    const std::size_t length = row_length(canvas_shape, tokens.size());
    if (length == 0) return std::nullopt;
    std::vector<std::int64_t> out(tokens.begin(), tokens.end());
    if (tokens.empty()) return out;
    const auto starts = record_generation_start(tokens, length);
    for (std::size_t r = 0; r < starts.size(); ++r) {
        // A row with no mask token has start equal to length, so its whole row is masked.
        const std::size_t end = std::min(length, starts[r]);
        for (std::size_t i = 0; i < end && r * length + i < out.size(); ++i) out[r * length + i] = mask_token_id_;
    }
    return out;
}

Result<std::vector<std::int64_t>> MaskedDiffusion::unmask(std::size_t s, std::size_t total_steps,
                                                          std::span<const std::int64_t> canvas_shape,
                                                          std::span<const std::int64_t> tokens,
                                                          std::span<const std::int64_t> logits_shape,
                                                          std::span<const float> logits) const {
    if (logits_shape.empty()) return fail("masked_diffusion logits must be rank >= 1");
    const std::size_t n = tokens.size();
    // The vocabulary size is the logits' last dimension, and the logits must hold exactly n rows
    // of it.
    const auto v = static_cast<std::size_t>(logits_shape.back());
    if (n == 0 || v == 0 || logits.size() / v != n || logits.size() % v != 0) {
        return fail("masked_diffusion shape mismatch: tokens {}, logits {}", bracketed(canvas_shape),
                    bracketed(logits_shape));
    }
    const std::size_t length = row_length(canvas_shape, n);
    const auto starts = record_generation_start(tokens, length);
    std::vector<std::int64_t> out(tokens.begin(), tokens.end());
    const std::uint64_t step = s;
    // One seed per step for token sampling and another for the random-remasking draws. Each is
    // offset per position below.
    const std::uint64_t g_seed = step * kStepSeedMul;
    const std::uint64_t r_seed = step * kRandomSeedMul + kRandomSeedAdd;
    const auto total = static_cast<std::uint64_t>(total_steps);

    for (std::size_t r = 0; r < starts.size(); ++r) {
        const std::size_t g = starts[r];
        // Rows whose start is at or beyond length have nothing to generate.
        if (g >= length) continue;
        const std::uint64_t m = length - g;
        // Block size is block_length capped at the generation length and at least 1. For example,
        // m = 32, blk = 8, total = 16 gives 4 blocks of 4 steps, and step 5 works in block 1 (i0 =
        // g + 8) with remaining = 3.
        const std::uint64_t blk = std::max<std::uint64_t>(std::min<std::uint64_t>(m, block_length_.value_or(m)), 1);
        if (m % blk != 0)
            return fail("masked_diffusion: generation length {} is not divisible by block_length {}", m, blk);
        const std::uint64_t blocks = m / blk;
        if (total % blocks != 0) {
            return fail(
                "masked_diffusion: num_steps {} is not divisible by num_blocks {} (generation_length {} / "
                "block_length {})",
                total, blocks, m, blk);
        }
        const std::uint64_t per_block = total / blocks;
        // The min keeps steps past the last block working in the final block.
        const std::uint64_t b = std::min(blocks - 1, step / per_block);
        const std::size_t i0 = g + blk * b;
        const std::size_t i1 = std::min<std::size_t>(length, i0 + blk);
        // remaining counts this block's steps still to run, including the current one, so it is 1
        // on the block's last step.
        const std::uint64_t remaining = per_block - (step % per_block);

        struct Candidate {
            std::size_t flat;
            std::int64_t token;
            float confidence;
        };
        std::vector<Candidate> candidates;
        for (std::size_t i = i0; i < i1; ++i) {
            const std::size_t flat = r * length + i;
            // Only positions still holding the mask token are candidates. Tokens already chosen
            // stay fixed.
            if (tokens[flat] != mask_token_id_) continue;
            const std::span<const float> row = logits.subspan(flat * v, v);
            const std::uint64_t token_seed = static_cast<std::uint64_t>(flat) + g_seed;
            if (remasking_ == Remasking::Random) {
                // Random remasking fills each masked position with probability 1 / remaining,
                // using a draw seeded per position. On a block's last step every remaining mask is
                // filled.
                if (remaining >= 2) {
                    auto rng = engine::ChaCha12Rng::from_seed(r_seed + static_cast<std::uint64_t>(flat) * kPositionMul);
                    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
                    if (!(u < 1.0 / static_cast<double>(remaining))) continue;
                }
                // The mask token itself is excluded, so a random fill never chooses it again.
                out[flat] = static_cast<std::int64_t>(choose_token(row, temperature_, token_seed, mask_token_id_));
                continue;
            }
            // The maximum skips NaN so that the exponentials below stay finite. The confidence is
            // the softmax probability of the chosen token.
            float mx = -std::numeric_limits<float>::infinity();
            for (float l : row) {
                if (!std::isnan(l) && l > mx) mx = l;
            }
            float sum = 0.0F;
            for (float l : row) sum = sum + std::exp(l - mx);
            const std::size_t chosen = choose_token(row, temperature_, token_seed, std::nullopt);
            candidates.push_back({flat, static_cast<std::int64_t>(chosen), std::exp(row[chosen] - mx) / sum});
        }
        if (remasking_ == Remasking::LowConfidence && !candidates.empty()) {
            // A stable sort by descending confidence keeps position order among ties.
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const Candidate& a, const Candidate& b) { return a.confidence > b.confidence; });
            // This fills ceil(candidates / remaining). For example, 7 masked with 3 steps left
            // fills 3 now. On the last step all are filled.
            const std::size_t take = (candidates.size() + remaining - 1) / remaining;
            for (std::size_t k = 0; k < take && k < candidates.size(); ++k)
                out[candidates[k].flat] = candidates[k].token;
        }
    }
    return out;
}

// Validates the shapes before any logits are read, and returns a new int64 tensor of the sample's
// shape.
Result<ort::OrtTensor> MaskedDiffusion::step(std::size_t step_index, std::size_t num_steps,
                                             const ort::OrtTensor& sample, const ort::OrtTensor& model_output) const {
    const auto tokens = CORVANE_TRY(sample.i64_data());
    if (model_output.shape().empty()) return fail("masked_diffusion logits must be rank >= 1");
    const auto& ls = model_output.shape();
    const std::uint64_t n = tokens.size();
    const std::int64_t v = ls.back();
    if (n == 0 || v <= 0 || model_output.element_count() != n * static_cast<std::uint64_t>(v)) {
        return fail("masked_diffusion shape mismatch: tokens {}, logits {}", bracketed(sample.shape()), bracketed(ls));
    }
    // The generation start is recorded before the logits are read.
    record_generation_start(tokens, row_length(sample.shape(), tokens.size()));
    const auto logits = CORVANE_TRY(model_output.f32_data());
    auto out = CORVANE_TRY(unmask(step_index, num_steps, sample.shape(), tokens, ls, logits));
    return CORVANE_TRY(ort::OrtTensor::from_i64(std::move(out), sample.shape()));
}

// No tensor is produced when mask_prompt finds no rows.
Result<std::optional<ort::OrtTensor>> MaskedDiffusion::unconditional_input(const ort::OrtTensor& tokens) const {
    const auto data = CORVANE_TRY(tokens.i64_data());
    auto masked = mask_prompt(tokens.shape(), data);
    if (!masked) return std::optional<ort::OrtTensor>();
    return std::optional<ort::OrtTensor>(CORVANE_TRY(ort::OrtTensor::from_i64(std::move(*masked), tokens.shape())));
}

}  // namespace corvane::pipeline
