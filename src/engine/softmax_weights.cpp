/*
 * Computes the two pieces of a stable softmax: the row maximum, then exponentials shifted by it,
 * so the largest weight is exp(0) = 1 and none overflows.
 */
#include "engine/softmax_weights.hpp"

#include <cmath>
#include <limits>

namespace corvane::engine {

float max_not_nan(std::span<const float> logits) {
    float max = -std::numeric_limits<float>::infinity();
    for (float value : logits) {
        // NaN compares false here, so it never becomes the maximum; an empty or all-NaN row
        // returns minus infinity.
        if (value > max) max = value;
    }
    return max;
}

float exp_weights(std::span<const float> logits, float max, std::vector<float>& weights) {
    weights.resize(logits.size());
    float total = 0.0F;
    for (std::size_t id = 0; id < logits.size(); ++id) {
        const float value = logits[id];
        weights[id] = std::isnan(value) ? 0.0F : std::exp(value - max);
        total += weights[id];
    }
    return total;
}

}  // namespace corvane::engine
