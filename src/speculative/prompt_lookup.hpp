#pragma once
// Prompt lookup: proposals copied from the context itself, after the most recent earlier
// occurrence of its last n tokens.
#include <cstdint>

#include "speculative/proposer.hpp"

namespace corvane::speculative {

// Reads the context's session tokens and k. Empty when the context is not longer than `ngram` or
// the suffix occurs nowhere earlier.
Proposal propose_prompt_lookup(std::uint64_t ngram, std::uint64_t max_tokens, const ProposerContext& context);

}  // namespace corvane::speculative
