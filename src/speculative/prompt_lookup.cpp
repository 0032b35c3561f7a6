/*
 * Drafts tokens by finding the most recent earlier occurrence of the session's last `ngram` tokens
 * and copying the tokens that followed it, capped by `max_tokens` and the cycle budget k.
 */
#include "speculative/prompt_lookup.hpp"

#include <algorithm>

namespace corvane::speculative {

Proposal propose_prompt_lookup(std::uint64_t ngram, std::uint64_t max_tokens, const ProposerContext& context) {
    Proposal proposal;
    const auto tokens = context.session_tokens;
    const std::uint64_t total = tokens.size();
    if (ngram == 0 || total <= ngram) return proposal;
    const auto pattern = tokens.subspan(total - ngram);
    // Most recent window first; the suffix itself is never a candidate.
    for (std::uint64_t s = total - ngram; s-- > 0;) {
        if (!std::equal(pattern.begin(), pattern.end(), tokens.begin() + static_cast<std::ptrdiff_t>(s))) continue;
        const std::uint64_t following = total - (s + ngram);
        // Example: with 10 tokens, ngram 2 and a match at s = 3, 5 tokens follow; with max_tokens
        // 4 and k 3, the proposal takes 3.
        const std::uint64_t count = std::min({following, max_tokens, context.k});
        const auto from = tokens.begin() + static_cast<std::ptrdiff_t>(s + ngram);
        proposal.ids.assign(from, from + static_cast<std::ptrdiff_t>(count));
        return proposal;
    }
    return proposal;
}

}  // namespace corvane::speculative
