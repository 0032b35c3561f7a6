/*
 * Picks the next token from a logits row and builds its log-probability record. A greedy step
 * takes the arg-max; a sampled step walks the cumulative softmax up to a uniform draw. Both paths
 * fall back to argmax_token when the row has no usable maximum or total. compute_token_logprobs
 * normalizes over finite entries only, keeps the highest entries in a bounded heap, and makes sure
 * the chosen token always appears in the list.
 */
#include "engine/sampling.hpp"

#include "base/try.hpp"
#include "engine/softmax_weights.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace corvane::engine {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

}  // namespace

TokenId argmax_token(std::span<const float> logits) {
    float max = kNegInf;
    TokenId best = 0;
    for (std::size_t id = 0; id < logits.size(); ++id) {
        // The strict comparison keeps the earlier id on a tie, and NaN never compares greater. For
        // example, {1, 3, 3} returns 1.
        if (logits[id] > max) {
            max = logits[id];
            best = static_cast<TokenId>(id);
        }
    }
    return max == kNegInf ? 0 : best;
}

TokenId sample_from_logits(std::span<const float> logits, float u) {
    if (logits.empty()) return 0;
    const float max = max_not_nan(logits);
    // A non-finite maximum gives no usable weights, so the arg-max is used instead.
    if (!std::isfinite(max)) return argmax_token(logits);
    // The weights are kept for the walk in a per-thread buffer that grows once.
    thread_local std::vector<float> weights;
    // The returned total is the divisor for each weight in the walk below.
    const float total = exp_weights(logits, max, weights);
    if (!std::isfinite(total) || !(total > 0.0F)) return argmax_token(logits);
    u = std::clamp(u, 0.0F, 1.0F);
    float running = 0.0F;
    for (std::size_t id = 0; id < logits.size(); ++id) {
        // Returns the first id whose running probability exceeds u. For example, probabilities
        // 0.2, 0.5, 0.3 with u = 0.6 give running sums 0.2 and then 0.7, so id 1 is chosen.
        running += weights[id] / total;
        if (running > u) return static_cast<TokenId>(id);
    }
    // Rounding can leave the running sum at or below u (for example when u is 1), so the last id
    // is returned.
    return static_cast<TokenId>(logits.size() - 1);
}

EngineResult<TokenId> sample_next_token(std::span<float> logits, const SequenceContext& context,
                                        const GenerateOptions& options, LogitsProcessorChain& chain, ChaCha12Rng& rng) {
    const bool greedy = options.selects_greedily();
    const float u = greedy ? 0.0F : rng.next_uniform();
    // If the chain fails, this returns before any token is selected.
    CORVANE_TRY(apply_chain(chain, logits, context));
    return greedy ? argmax_token(logits) : sample_from_logits(logits, u);
}

TokenLogprobs compute_token_logprobs(std::span<const float> logits, TokenId token, std::uint64_t top_logprobs) {
    float max = kNegInf;
    for (float value : logits) {
        // The maximum and the sum both skip non-finite values, so NaN and infinities do not affect
        // lse = max + log(sum of exp(v - max)). For example, {0, 0} gives lse = ln 2, and each
        // entry's logprob is about -0.693.
        if (std::isfinite(value) && value > max) max = value;
    }
    float sum = 0.0F;
    for (float value : logits) {
        if (std::isfinite(value)) sum += std::exp(value - max);
    }
    // A row with no finite value leaves sum at 0, which makes lse negative infinity.
    const float lse = sum > 0.0F ? max + std::log(sum) : kNegInf;
    TokenLogprobs record;
    record.token = token;
    record.logprob = token < logits.size() && std::isfinite(logits[token]) ? logits[token] - lse : kNegInf;
    // Descending by the total order of floats.
    auto key = [](float f) {
        const auto bits = std::bit_cast<std::int32_t>(f);
        // For negative floats this flips the low 31 bits, so comparing the integers matches float
        // order. As a result -0.0 (key -1) ranks below +0.0 (key 0).
        return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    };
    // Used as the heap comparator, higher keeps the smallest retained entry at the front.
    auto higher = [&](const auto& a, const auto& b) { return key(a.second) > key(b.second); };
    // The top_logprobs largest finite values, kept in a min-heap of that size: the same pairs a
    // sort of every finite entry would keep (entries of equal log-probability in any order).
    auto& top = record.top;
    // keep is capped at the row length. When top_logprobs is 0, the loop never runs.
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_logprobs, logits.size()));
    top.reserve(keep + 1);
    for (std::size_t id = 0; id < logits.size() && keep > 0; ++id) {
        if (!std::isfinite(logits[id])) continue;
        const std::pair<TokenId, float> entry{static_cast<TokenId>(id), logits[id] - lse};
        if (top.size() < keep) {
            top.push_back(entry);
            std::push_heap(top.begin(), top.end(), higher);
        } else if (higher(entry, top.front())) {
            std::pop_heap(top.begin(), top.end(), higher);
            top.back() = entry;
            std::push_heap(top.begin(), top.end(), higher);
        }
    }
    std::sort(top.begin(), top.end(), higher);
    const bool listed = std::any_of(top.begin(), top.end(), [&](const auto& pair) { return pair.first == token; });
    // The chosen token is added when it is not already in the list, even at negative infinity, so
    // top can hold keep + 1 entries; the reserve above allows for this. The stable sort places the
    // added token after entries equal to it.
    if (!listed) {
        top.emplace_back(token, record.logprob);
        std::stable_sort(top.begin(), top.end(), higher);
    }
    return record;
}

}  // namespace corvane::engine
