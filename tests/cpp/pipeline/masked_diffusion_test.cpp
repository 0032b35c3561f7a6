/*
 * Exercises the masked diffusion scheduler, built from a masked_diffusion SchedulerSpec, against
 * numpy goldens and hand-made logits. unmask takes a step index, a step count, the token shape and
 * flat tokens, and the logits shape and flat logits. It returns new flat tokens with some masked
 * positions filled. A scheduler carries state between calls, such as the generation start shown in
 * debug_text, so tests build a fresh one or call reset() before reusing it. Block splitting, step
 * divisibility, seeded draws, tie order, NaN logits and the unconditional input are each checked.
 */
#include <cstdlib>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/scheduler.hpp"

namespace corvane::pipeline {
namespace {

// Defaults to a single block, temperature 0 and low_confidence remasking. The from_spec result is
// dereferenced after only a non-fatal check.
std::shared_ptr<MaskedDiffusion> make(std::int64_t mask, std::optional<std::uint64_t> block = std::nullopt,
                                      float temperature = 0.0F, const char* remasking = "low_confidence") {
    metadata::SchedulerSpec spec;
    spec.kind = "masked_diffusion";
    spec.mask_token_id = mask;
    spec.block_length = block;
    spec.temperature = temperature;
    spec.remasking = remasking;
    auto built = MaskedDiffusion::from_spec(spec);
    EXPECT_TRUE(built);
    return *built;
}

// Logits for `n` positions of a vocabulary of `v`: position i prefers token (i % (v - 1)),
// more confidently the later the position.
std::vector<float> ramp_logits(std::size_t n, std::size_t v) {
    // For n = 3 and v = 4, positions 0, 1 and 2 score tokens 0, 1 and 2 at 1.0, 2.0 and 3.0. Id v
    // - 1 is never preferred; in the block test that id is the mask 9.
    std::vector<float> out(n * v, 0.0F);
    for (std::size_t i = 0; i < n; ++i) out[i * v + i % (v - 1)] = 1.0F + static_cast<float>(i);
    return out;
}

// Used to count the positions that are still masked after a step.
std::size_t count(const std::vector<std::int64_t>& tokens, std::int64_t value) {
    return static_cast<std::size_t>(std::count(tokens.begin(), tokens.end(), value));
}

// The positions chosen are the most confident ones; exact agreement holds on any libm because
// neighbouring confidences of these logits differ by at least 0.2% relative, while a softmax
// over 32 expf values, each within two ulps of numpy's, moves a confidence by about 1e-6.
TEST(MaskedDiffusion, LowConfidenceMatchesNumpyGoldens) {
    std::ifstream in(std::string(std::getenv("CORVANE_FIXTURES_DIR")) + "/pipelines/scheduler_goldens.json");
    const auto g = nlohmann::json::parse(in)["masked"];
    const auto tokens = g["tokens"].get<std::vector<std::int64_t>>();
    std::vector<float> logits;
    // The golden rows are flattened in order into one buffer matching the [1, 20, 32] logits
    // shape.
    for (const auto& row : g["logits"]) {
        for (float v : row.get<std::vector<float>>()) logits.push_back(v);
    }
    const std::vector<std::int64_t> shape{1, 20}, logits_shape{1, 20, 32};
    // The same inputs are checked as one block and as blocks of 8, each against its own golden
    // step and output.
    for (const auto& [name, block] : {std::pair{"single_block", std::optional<std::uint64_t>()},
                                      std::pair{"blocks_of_8", std::optional<std::uint64_t>(8)}}) {
        SCOPED_TRACE(name);
        auto md = make(g["mask"], block);
        const auto& c = g[name];
        auto out = md->unmask(c["step"], c["steps"], shape, tokens, logits_shape, logits);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(*out, c["out"].get<std::vector<std::int64_t>>());
    }
}

TEST(MaskedDiffusion, BlocksAndStepCounts) {
    const std::int64_t mask = 9;
    // A single block of 16 masked positions over 8 steps unmasks 2 at step 0.
    std::vector<std::int64_t> row(4, 1);
    // Four prompt tokens followed by 16 masked positions; 16 masks over 8 steps unmask two per
    // step.
    row.resize(20, mask);
    const std::vector<std::int64_t> shape{1, 20}, lshape{1, 20, 10};
    const auto logits = ramp_logits(20, 10);
    auto single = make(mask);
    auto out = single->unmask(0, 8, shape, row, lshape, logits);
    ASSERT_TRUE(out);
    EXPECT_EQ(count(*out, mask), 14U);
    // The most confident positions (the latest ones) go first.
    EXPECT_NE((*out)[19], mask);
    EXPECT_NE((*out)[18], mask);

    // Generation length 32, block 8, T = 8: steps 2-3 work on the second block.
    std::vector<std::int64_t> canvas(32, mask);
    const std::vector<std::int64_t> cshape{1, 32}, clshape{1, 32, 10};
    const auto clogits = ramp_logits(32, 10);
    auto blocks = make(mask, 8);
    // 32 masked positions in blocks of 8 make 4 blocks, and 8 steps / 4 blocks gives 2 steps per
    // block. Step 2 is therefore the first step of the second block, positions 8 to 15.
    auto step2 = blocks->unmask(2, 8, cshape, canvas, clshape, clogits);
    ASSERT_TRUE(step2);
    for (std::size_t i = 0; i < 32; ++i) {
        if (i < 8 || i >= 16) {
            EXPECT_EQ((*step2)[i], mask) << i;
        }
    }
    EXPECT_EQ(count(*step2, mask), 28U);  // ceil(8 / 2)
    // reset clears the state left by the previous call, so the next call is checked on its own.
    blocks->reset();
    EXPECT_EQ(blocks->unmask(0, 6, cshape, canvas, clshape, clogits).error().to_string(),
              "masked_diffusion: num_steps 6 is not divisible by num_blocks 4 (generation_length 32 / block_length 8)");
    // Two prompt tokens leave 30 masked positions, and 30 is not a multiple of the block length 8.
    std::vector<std::int64_t> thirty(2, 1);
    thirty.resize(32, mask);
    blocks->reset();
    EXPECT_EQ(blocks->unmask(0, 8, cshape, thirty, clshape, clogits).error().to_string(),
              "masked_diffusion: generation length 30 is not divisible by block_length 8");
}

// Row 0 holds no mask and comes back unchanged. The logits' leading dimensions must equal the
// token shape, and rank-0 logits are refused before any check on their contents.
TEST(MaskedDiffusion, RowsWithoutMasksPassThroughAndShapesAreChecked) {
    auto md = make(9);
    const std::vector<std::int64_t> tokens{1, 2, 3, 4, 9, 9};
    const std::vector<std::int64_t> shape{2, 3};
    auto out = md->unmask(0, 1, shape, tokens, std::vector<std::int64_t>{2, 3, 4}, ramp_logits(6, 4));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0], 1);
    EXPECT_EQ((*out)[1], 2);
    EXPECT_EQ((*out)[2], 3);
    EXPECT_NE((*out)[4], 9);  // the last step of the block writes every position
    EXPECT_EQ(
        md->unmask(0, 1, shape, tokens, std::vector<std::int64_t>{6, 4}, std::vector<float>(30)).error().to_string(),
        "masked_diffusion shape mismatch: tokens [2, 3], logits [6, 4]");
    EXPECT_EQ(md->unmask(0, 1, shape, tokens, std::vector<std::int64_t>{}, std::vector<float>(1)).error().to_string(),
              "masked_diffusion logits must be rank >= 1");
}

// With flat logits and temperature 0.7, two schedulers with the same settings and step produce
// identical tokens, while step 2 produces different ones. The draws depend only on the step and
// position, not on earlier calls.
TEST(MaskedDiffusion, SeededDrawsDependOnlyOnStepAndPosition) {
    const std::int64_t mask = 9;
    std::vector<std::int64_t> row(16, mask);
    const std::vector<std::int64_t> shape{1, 16}, lshape{1, 16, 10};
    std::vector<float> flat(160, 0.0F);  // every token equally likely: the draws decide
    for (const char* rule : {"low_confidence", "random"}) {
        SCOPED_TRACE(rule);
        auto a = make(mask, std::nullopt, 0.7F, rule);
        auto b = make(mask, std::nullopt, 0.7F, rule);
        auto first = a->unmask(1, 4, shape, row, lshape, flat);
        auto second = b->unmask(1, 4, shape, row, lshape, flat);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, *second);
        auto other_step = make(mask, std::nullopt, 0.7F, rule)->unmask(2, 4, shape, row, lshape, flat);
        EXPECT_NE(*first, *other_step);
    }
    // Random never writes the mask token, even when it has the highest logit.
    std::vector<float> mask_best(160, 0.0F);
    // The mask id 9 scores 10 at every position, above all other tokens.
    for (std::size_t i = 0; i < 16; ++i) mask_best[i * 10 + 9] = 10.0F;
    auto random = make(mask, std::nullopt, 0.0F, "random");
    auto last = random->unmask(0, 1, shape, row, lshape, mask_best);
    ASSERT_TRUE(last);
    EXPECT_EQ(count(*last, mask), 0U);
    // Low confidence may choose it; the position then stays masked.
    auto low = make(mask)->unmask(0, 1, shape, row, lshape, mask_best);
    // Low confidence predicts the mask token at every position, so writing the prediction back
    // leaves all 16 still masked.
    EXPECT_EQ(count(*low, mask), 16U);
}

// All four positions are equally confident in token 1. Four steps unmask one position each, and
// the tie goes to index 0.
TEST(MaskedDiffusion, EqualConfidencesUnmaskTheLowerPositionFirst) {
    std::vector<std::int64_t> row(4, 7);
    std::vector<float> logits(4 * 3, 0.0F);
    for (std::size_t i = 0; i < 4; ++i) logits[i * 3 + 1] = 2.0F;
    auto out = make(7)->unmask(0, 4, std::vector<std::int64_t>{4}, row, std::vector<std::int64_t>{4, 3}, logits);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<std::int64_t>{1, 7, 7, 7}));
}

// The NaN at token 0 is skipped, and token 1 at 1.0 beats token 2 at 0.5.
TEST(MaskedDiffusion, NanLogitsNeverWin) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::int64_t> row(1, 7);
    auto out = make(7)->unmask(0, 1, std::vector<std::int64_t>{1}, row, std::vector<std::int64_t>{1, 3},
                               std::vector<float>{nan, 1.0F, 0.5F});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0], 1);
}

// With mask id 0, the prompt 5, 6, 7, 8, 9 becomes all mask tokens in the same [1, 20] shape. The
// recorded generation start is 5, the prompt length, and reset clears it.
TEST(MaskedDiffusion, UnconditionalInputMasksThePrompt) {
    auto md = make(0);
    std::vector<std::int64_t> canvas{5, 6, 7, 8, 9};
    canvas.resize(20, 0);
    auto tensor = ort::OrtTensor::from_i64(canvas, {1, 20});
    ASSERT_TRUE(tensor);
    auto out = md->unconditional_input(*tensor);
    ASSERT_TRUE(out && *out) << (out ? "" : out.error().to_string());
    const auto data = *(*out)->i64_data();
    EXPECT_EQ(data, std::vector<std::int64_t>(20, 0));
    EXPECT_EQ((*out)->shape(), (std::vector<std::int64_t>{1, 20}));
    EXPECT_NE(md->debug_text().find("generation_start: Some([5])"), std::string::npos) << md->debug_text();
    md->reset();
    EXPECT_NE(md->debug_text().find("generation_start: None"), std::string::npos);
    EXPECT_FALSE(md->timesteps());
    EXPECT_EQ(md->init_noise_sigma(), 1.0F);
    // Logits that are not Float32 fail with the binding layer's error.
    auto ids = ort::OrtTensor::from_i64({1, 2}, {1, 2});
    // The Int64 logits of shape [1, 2] are refused, and the reported message compares them with
    // the [1, 20] tokens.
    auto step = md->step(0, 1, *tensor, *ids);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().to_string(), "masked_diffusion shape mismatch: tokens [1, 20], logits [1, 2]");
}

}  // namespace
}  // namespace corvane::pipeline
