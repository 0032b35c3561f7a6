// Prompt lookup: the most recent earlier occurrence of the context's suffix decides the proposal.
#include <gtest/gtest.h>

#include "speculative/prompt_lookup.hpp"

namespace corvane::speculative {
namespace {

// ngram is the length of the matched suffix; max_tokens and k both cap the proposal, and the
// smaller one wins.
struct Case {
    const char* name;
    std::vector<TokenId> tokens;
    std::uint64_t ngram;
    std::uint64_t max_tokens;
    std::uint64_t k;
    std::vector<TokenId> expected;
};

// E.g. the worked example: suffix {5, 6} last occurred earlier at index 0 and was followed by 7,
// 8, 5, 6; max_tokens 4 and then k 3 cut this to {7, 8, 5}. In {7, 7, 7, 7} the latest earlier {7,
// 7} starts at index 1, so only index 3 follows it.
TEST(PromptLookup, ProposesWhatFollowedTheLatestEarlierOccurrence) {
    const std::vector<Case> cases = {
        {"worked example", {5, 6, 7, 8, 5, 6}, 2, 4, 3, {7, 8, 5}},
        {"context not longer than ngram", {5, 6}, 2, 4, 4, {}},
        {"context shorter than ngram", {5}, 2, 4, 4, {}},
        {"repeated single token overlaps the suffix", {7, 7, 7, 7}, 2, 4, 4, {7}},
        {"later of two occurrences wins", {1, 2, 9, 1, 2, 8, 1, 2}, 2, 4, 4, {8, 1, 2}},
        {"max_tokens caps", {1, 2, 3, 4, 5, 6, 1, 2}, 2, 2, 8, {3, 4}},
        {"k caps", {1, 2, 3, 4, 5, 6, 1, 2}, 2, 8, 1, {3}},
        {"no match", {1, 2, 3, 4, 5}, 2, 4, 4, {}},
        {"ngram 1", {4, 9, 3, 4}, 1, 4, 4, {9, 3, 4}},
        {"never past the end of the context", {3, 1, 2, 3}, 1, 8, 8, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        ProposerContext context;
        context.session_tokens = c.tokens;
        context.k = c.k;
        // Only session_tokens and k are set; the proposer reads nothing else from the context.
        EXPECT_EQ(propose_prompt_lookup(c.ngram, c.max_tokens, context).ids, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace corvane::speculative
