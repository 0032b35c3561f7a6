#include "pipeline/grid_positions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::pipeline {
namespace {

constexpr std::uint32_t kImage = 7;

TEST(GridPromptPositions, TextOnlyPromptCountsEveryAxisTogether) {
    auto p = grid_prompt_positions(std::vector<std::uint32_t>{1, 2, 3}, kImage, {});
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(*p, (std::vector<std::int64_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
}

TEST(GridPromptPositions, ImageRunTakesMergedGridCoordinates) {
    // Grid (1, 4, 6) patches with merge 2: a 2 x 3 run of 6 tokens between two text tokens.
    const std::vector<std::uint32_t> prompt{1, kImage, kImage, kImage, kImage, kImage, kImage, 2, 3};
    auto p = grid_prompt_positions(prompt, kImage, std::vector<std::int64_t>{1, 4, 6});
    ASSERT_TRUE(p) << p.error().to_string();
    // Text after the run continues from 1 + max(1, 2, 3) = 4.
    EXPECT_EQ(*p, (std::vector<std::int64_t>{0, 1, 1, 1, 1, 1, 1, 4, 5,  //
                                             0, 1, 1, 1, 2, 2, 2, 4, 5,  //
                                             0, 1, 2, 3, 1, 2, 3, 4, 5}));
}

// With the program's merge size each image takes its own token count, so images next to each other in one
// run get their own coordinates; images with text between them come out as without it.
TEST(GridPromptPositions, KnownMergeSplitsAdjacentImages) {
    const std::uint32_t I = kImage;
    // Two (1, 4, 4) images, merge 2: 4 tokens each. Text 1 at 0, image 0 at 1..2, image 1 at 3..4, text 2 at 5.
    const std::vector<std::uint32_t> adjacent{1, I, I, I, I, I, I, I, I, 2};
    auto p = grid_prompt_positions(adjacent, I, std::vector<std::int64_t>{1, 4, 4, 1, 4, 4}, 2);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(*p, (std::vector<std::int64_t>{0, 1, 1, 1, 1, 3, 3, 3, 3, 5,  //
                                             0, 1, 1, 2, 2, 3, 3, 4, 4, 5,  //
                                             0, 1, 2, 1, 2, 3, 4, 3, 4, 5}));
    // A (1, 2, 4) image (2 tokens) then a (1, 4, 4) one (4 tokens) in one run.
    const std::vector<std::uint32_t> mixed{I, I, I, I, I, I};
    p = grid_prompt_positions(mixed, I, std::vector<std::int64_t>{1, 2, 4, 1, 4, 4}, 2);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(*p, (std::vector<std::int64_t>{0, 0, 2, 2, 2, 2, 0, 0, 2, 2, 3, 3, 0, 1, 2, 3, 2, 3}));

    const std::vector<std::uint32_t> apart{1, I, I, I, I, 2, I, I, I, I, 3};
    const std::vector<std::int64_t> grids{1, 4, 4, 1, 4, 4};
    auto known = grid_prompt_positions(apart, I, grids, 2);
    auto derived = grid_prompt_positions(apart, I, grids);
    ASSERT_TRUE(known && derived);
    EXPECT_EQ(*known, *derived);
}

TEST(GridPromptPositions, Refusals) {
    const std::vector<std::uint32_t> one{1, kImage, kImage, 2};
    struct Case {
        std::vector<std::uint32_t> prompt;
        std::vector<std::int64_t> grids;
        std::string message;
    };
    const std::vector<Case> cases{
        {one, {1, 4}, "image grid summary has 2 values, expected three (t, h, w) per image"},
        {one, {}, "prompt holds more image token runs than the 0 image grid(s) supplied"},
        {one, {1, 0, 4}, "image 0 grid (1, 0, 4) is not a positive patch grid"},
        {one, {1, 2, 3}, "image 0 has a run of 2 image tokens, which no merge of its (1, 2, 3) grid yields"},
        {{1, 2}, {1, 2, 2}, "prompt holds 0 image token run(s), but 1 image grid(s) were supplied"},
    };
    for (const auto& c : cases) {
        auto p = grid_prompt_positions(c.prompt, kImage, c.grids);
        ASSERT_FALSE(p) << c.message;
        EXPECT_EQ(p.error().to_string(), c.message);
    }
    // The same refusals with a known merge size of 2, and its own.
    const std::vector<std::uint32_t> eight{1, kImage, kImage, kImage, kImage, kImage, kImage, kImage, kImage, 2};
    const std::vector<Case> merged{
        {one, {}, "prompt holds more image tokens than the 0 image grid(s) supplied account for"},
        {eight, {1, 4, 4}, "prompt holds more image tokens than the 1 image grid(s) supplied account for"},
        {one, {1, 0, 4}, "image 0 grid (1, 0, 4) is not a positive patch grid"},
        {one, {1, 2, 3}, "image 0 grid (1, 2, 3) is not a whole number of 2x2 merge blocks"},
        {one, {1, 4, 4}, "image 0 takes 4 image tokens, but only 2 are left in its run"},
        {eight, {1, 4, 4, 1, 4, 6}, "image 1 takes 6 image tokens, but only 4 are left in its run"},
        {{1, 2}, {1, 2, 2}, "prompt's image tokens hold 0 image(s), but 1 image grid(s) were supplied"},
        {one, {1, 2, 4, 1, 2, 4}, "prompt's image tokens hold 1 image(s), but 2 image grid(s) were supplied"},
    };
    for (const auto& c : merged) {
        auto p = grid_prompt_positions(c.prompt, kImage, c.grids, 2);
        ASSERT_FALSE(p) << c.message;
        EXPECT_EQ(p.error().to_string(), c.message);
    }
    auto zero = grid_prompt_positions(one, kImage, std::vector<std::int64_t>{1, 2, 2}, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(), "image merge size 0 must be greater than zero");
}

}  // namespace
}  // namespace corvane::pipeline
