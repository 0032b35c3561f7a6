#pragma once
// Element kernels of the diffusion schedulers: every product, quotient and sum rounds on its own,
// in the order written (the target is built without floating-point contraction).
#include <cstdint>
#include <span>
#include <vector>

#include "engine/chacha.hpp"

namespace corvane::pipeline {

// rint((scale * i) / divisor) for i = first ... last, saturating to unsigned.
std::vector<std::uint64_t> linspace_timesteps(float scale, std::uint64_t divisor, std::uint64_t first,
                                              std::uint64_t last);
// table[min(t, limit - 1)] for every timestep (table[t] when limit is 0).
std::vector<float> gather_clamped_schedule_values(std::span<const std::uint64_t> timesteps,
                                                  std::span<const float> table, std::uint64_t limit);
// Continuous timesteps of sigmas against a table of at least two training sigmas.
std::vector<float> sigmas_to_timesteps(std::span<const float> sigmas, std::span<const float> training_sigmas);
// out = x * (a / b) - x0 * (c * d), over the shorter length.
std::vector<float> dpmpp2m_first_order_update(std::span<const float> x, std::span<const float> x0, float a, float b,
                                              float c, float d);
// out = (x * (a / b) - x0 * (c * d)) + ((-1 / r0) * (x0 - prev)) * ((c * 0.5) * d); x0 and prev
// hold at least as many values as x.
std::vector<float> dpmpp2m_second_order_update(std::span<const float> x, std::span<const float> x0,
                                               std::span<const float> prev, float a, float b, float c, float d,
                                               float r0);
// out = (x + e * dt) + noise * sigma_up; e and noise hold at least as many values as x.
std::vector<float> euler_ancestral_update(std::span<const float> x, std::span<const float> e,
                                          std::span<const float> noise, float dt, float sigma_up);
// n doubles (next u64 >> 11) * 2^-53, clamped to [1e-9, 0.999999999].
std::vector<double> draw_clamped_uniforms(engine::ChaCha12Rng& rng, std::size_t n);

// The training noise schedule: alphas_cumprod and sigmas over N timesteps.
struct TrainingSchedule {
    std::vector<float> alphas_cumprod;
    std::vector<float> sigmas;
};
// `scaled` picks the scaled_linear betas (the line between square roots, squared).
TrainingSchedule training_schedule(std::uint64_t n, float beta_start, float beta_end, bool scaled);

}  // namespace corvane::pipeline
