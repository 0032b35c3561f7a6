#pragma once
// Token selection: the chain, then the arg-max or a draw from the softmax of the processed row;
// and the log-probability record of a selected token.
#include <cstdint>
#include <span>

#include "engine/chacha.hpp"
#include "engine/logits_processor.hpp"

namespace corvane::engine {

// Applies the chain to the row (left processed for the caller) and selects a token. A sampled
// step takes one uniform draw before the chain runs; a greedy step takes none. Fails, selecting
// nothing, when a processor of the chain (a constraint) left no token to select.
EngineResult<TokenId> sample_next_token(std::span<float> logits, const SequenceContext& context,
                                        const GenerateOptions& options, LogitsProcessorChain& chain, ChaCha12Rng& rng);
// Inverse-CDF draw over the softmax of the row with u clamped to [0, 1].
TokenId sample_from_logits(std::span<const float> logits, float u);
// The lowest id of the largest non-NaN value; 0 for an empty row or one without a usable value.
TokenId argmax_token(std::span<const float> logits);
// Log-probabilities over the finite values of the processed row.
TokenLogprobs compute_token_logprobs(std::span<const float> logits, TokenId token, std::uint64_t top_logprobs);

}  // namespace corvane::engine
