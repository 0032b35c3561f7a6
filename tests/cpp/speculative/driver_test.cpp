// The driver's per-cycle limit and the target's arg-max.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "speculative/driver.hpp"

namespace corvane::speculative {
namespace {

using engine::SpeculationMethod;

// Each case passes 4 as the engine default. Prompt lookup caps at its own second field (5) even
// when 7 is asked. The draft model takes the request or the default, but never less than one. An
// MTP head adds one for the greedy token to its spec or to the request (3 + 1 = 4, 7 + 1 = 8).
TEST(PerCycleLimit, FollowsTheMethod) {
    engine::GenerateOptions plain;
    engine::GenerateOptions asked;
    asked.num_speculative_tokens = 7;
    engine::GenerateOptions zero;
    zero.num_speculative_tokens = 0;
    engine::MtpSpeculationSpec mtp;
    mtp.num_speculative_tokens = 3;
    engine::MtpSpeculationSpec wrapping;
    // Adding the greedy token to the largest uint64 wraps to zero, and the limit then raises that
    // to one.
    wrapping.num_speculative_tokens = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        SpeculationMethod method;
        const engine::GenerateOptions& options;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"lookup max_tokens", {SpeculationMethod::PromptLookup{2, 5}}, asked, 5},
        {"draft engine default", {SpeculationMethod::DraftModel{}}, plain, 4},
        {"draft request", {SpeculationMethod::DraftModel{}}, asked, 7},
        {"draft at least one", {SpeculationMethod::DraftModel{}}, zero, 1},
        {"head spec plus greedy token", {mtp}, plain, 4},
        {"head request plus greedy token", {mtp}, asked, 8},
        {"head wraps to at least one", {wrapping}, plain, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(per_cycle_limit(c.method, c.options, 4), c.expected) << c.name;
}

// Ties go to the lowest index, and an empty vector returns an error instead of an index.
TEST(TargetArgmax, KeepsTheFirstOfEqualMaxima) {
    EXPECT_EQ(target_argmax(std::vector<float>{1, 3, 3, 2}).value(), 1U);
    EXPECT_EQ(target_argmax(std::vector<float>{5}).value(), 0U);
    EXPECT_EQ(target_argmax(std::vector<float>{-1, -0.5F, -2}).value(), 1U);
    EXPECT_EQ(target_argmax(std::vector<float>{}).error().to_string(), "target logits were empty");
}

}  // namespace
}  // namespace corvane::speculative
