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
}

}  // namespace
}  // namespace corvane::pipeline
