#pragma once
// Shared steps of the softmax-based processors and the draw.
#include <span>
#include <vector>

namespace corvane::engine {

// The largest value that is not NaN, from minus infinity.
float max_not_nan(std::span<const float> logits);
// exp(value - max) per id (0 for NaN) into `weights`, resized to the row; returns their
// single-precision sum taken in id order.
float exp_weights(std::span<const float> logits, float max, std::vector<float>& weights);

}  // namespace corvane::engine
