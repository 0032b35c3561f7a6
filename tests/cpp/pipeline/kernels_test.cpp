#include "pipeline/kernels.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::pipeline {
namespace {

TEST(SchedulerKernels, LinspaceTimestepsRoundHalfToEven) {
    EXPECT_EQ(linspace_timesteps(999.0F, 4, 0, 4), (std::vector<std::uint64_t>{0, 250, 500, 749, 999}));
    EXPECT_EQ(linspace_timesteps(5.0F, 2, 1, 1), (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(linspace_timesteps(5.0F, 2, 3, 2).empty());
    EXPECT_EQ(linspace_timesteps(-5.0F, 1, 1, 1), (std::vector<std::uint64_t>{0}));
}

TEST(SchedulerKernels, GatherClampsToTheLimit) {
    std::vector<float> table(1000);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
    const std::vector<std::uint64_t> ts{5000, 3};
    EXPECT_EQ(gather_clamped_schedule_values(ts, table, 1000), (std::vector<float>{999.0F, 3.0F}));
}

TEST(SchedulerKernels, SigmasToTimesteps) {
    const std::vector<float> table{0.1F, 0.5F, 1.0F, 2.0F};
    const std::vector<float> sigmas{0.01F, 5.0F, 1.0F, 0.5F, 0.0F, -3.0F};
    const auto t = sigmas_to_timesteps(sigmas, table);
    EXPECT_EQ(t[0], 0.0F);  // below every training sigma
    EXPECT_EQ(t[1], 3.0F);  // above every training sigma
    EXPECT_EQ(t[2], 2.0F);  // equal to T[2]
    EXPECT_EQ(t[3], 1.0F);
    EXPECT_EQ(t[4], 0.0F);  // zero and negative sigmas count as 1e-10
    EXPECT_EQ(t[5], 0.0F);
    // Between two table values the timestep interpolates in log space: 1.5 within the logf results
    // (an ulp each, 6e-8 near 0.7) and the rounded square root (half an ulp) over a log gap of 0.69,
    // about 2e-7.
    const std::vector<float> mid{std::sqrt(0.5F * 1.0F)};
    EXPECT_NEAR(sigmas_to_timesteps(mid, table)[0], 1.5F, 1e-6F);
}

TEST(SchedulerKernels, DpmUpdates) {
    const std::vector<float> x{1.0F, 2.0F, 3.0F};
    const std::vector<float> x0{0.5F, -1.0F};
    const auto first = dpmpp2m_first_order_update(x, x0, 1.0F, 2.0F, 3.0F, 0.5F);
    ASSERT_EQ(first.size(), 2U);  // the shorter length
    EXPECT_EQ(first[0], 1.0F * 0.5F - 0.5F * 1.5F);
    // x0 equal to prev gives the first-order result.
    const std::vector<float> d0{0.5F, -1.0F, 4.0F};
    const auto second = dpmpp2m_second_order_update(x, d0, d0, 1.0F, 2.0F, 3.0F, 0.5F, 0.7F);
    const auto plain = dpmpp2m_first_order_update(x, d0, 1.0F, 2.0F, 3.0F, 0.5F);
    EXPECT_EQ(second, plain);
}

TEST(SchedulerKernels, EulerAncestralUpdate) {
    const std::vector<float> x{1.0F}, e{2.0F}, n{4.0F};
    EXPECT_EQ(euler_ancestral_update(x, e, n, 0.5F, 0.25F), (std::vector<float>{3.0F}));
}

TEST(SchedulerKernels, ClampedUniformsStayInside) {
    auto rng = engine::ChaCha12Rng::from_seed(3);
    for (double u : draw_clamped_uniforms(rng, 4096)) {
        ASSERT_GE(u, 1e-9);
        ASSERT_LE(u, 0.999999999);
    }
    // The first draw is (next u64 >> 11) * 2^-53.
    auto a = engine::ChaCha12Rng::from_seed(42);
    auto b = engine::ChaCha12Rng::from_seed(42);
    EXPECT_EQ(draw_clamped_uniforms(a, 1)[0], static_cast<double>(b.next_u64() >> 11) * 0x1.0p-53);
}

TEST(SchedulerKernels, TrainingScheduleEnds) {
    const auto linear = training_schedule(1000, 0.00085F, 0.012F, false);
    ASSERT_EQ(linear.alphas_cumprod.size(), 1000U);
    EXPECT_FLOAT_EQ(linear.alphas_cumprod[0], 1.0F - 0.00085F);
    EXPECT_LT(linear.sigmas.front(), linear.sigmas.back());
}

}  // namespace
}  // namespace corvane::pipeline
