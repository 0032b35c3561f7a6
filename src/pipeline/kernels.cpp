/*
 * Stateless scalar and elementwise helpers for diffusion schedulers. They build timestep grids,
 * look values up in schedule tables, interpolate sigmas back to fractional timesteps, apply the
 * DPM++ 2M and Euler ancestral update formulas, draw clamped uniforms, and build the training beta
 * schedule. Each function reads spans and returns a fresh vector. The only randomness comes from
 * the ChaCha12 generator the caller passes in.
 */
#include "pipeline/kernels.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::pipeline {

std::vector<std::uint64_t> linspace_timesteps(float scale, std::uint64_t divisor, std::uint64_t first,
                                              std::uint64_t last) {
    std::vector<std::uint64_t> out;
    // An empty range returns no timesteps instead of looping.
    if (first > last) return out;
    out.reserve(last - first + 1);
    const float d = static_cast<float>(divisor);
    // The loop stops by comparing against last after pushing, rather than testing i <= last. This
    // lets last == UINT64_MAX end without i wrapping around.
    for (std::uint64_t i = first;; ++i) {
        const float s = std::nearbyint((scale * static_cast<float>(i)) / d);
        std::uint64_t t = 0;
        // The constant is 2^64. Values at or above it saturate. Negative values and NaN fail both
        // tests and stay 0.
        if (s >= 18446744073709551616.0F) {
            t = UINT64_MAX;
        } else if (s > 0.0F) {
            t = static_cast<std::uint64_t>(s);
        }
        out.push_back(t);
        if (i == last) break;
    }
    return out;
}

std::vector<float> gather_clamped_schedule_values(std::span<const std::uint64_t> timesteps,
                                                  std::span<const float> table, std::uint64_t limit) {
    std::vector<float> out;
    out.reserve(timesteps.size());
    // A limit of 0 means no clamping. Otherwise, timesteps past the table end read its last entry,
    // limit - 1.
    for (std::uint64_t t : timesteps) out.push_back(table[limit == 0 ? t : std::min(t, limit - 1)]);
    return out;
}

namespace {
// max(s, 1e-10) with NaN giving 1e-10.
float floor_sigma(float s) { return s > 1e-10F ? s : 1e-10F; }
}  // namespace

std::vector<float> sigmas_to_timesteps(std::span<const float> sigmas, std::span<const float> training_sigmas) {
    const std::size_t n = training_sigmas.size();
    std::vector<float> logs(n);
    // Sigmas are floored before the log so that zero or NaN training sigmas give a finite log.
    for (std::size_t k = 0; k < n; ++k) logs[k] = std::log(floor_sigma(training_sigmas[k]));
    std::vector<float> out;
    out.reserve(sigmas.size());
    for (float s : sigmas) {
        const float ls = std::log(floor_sigma(s));
        std::size_t count = 0;
        // count is the number of training logs at or below ls. Minus one, and clamped to [0, n -
        // 2], it selects the bracketing interval [j, j + 1].
        for (float l : logs) count += l <= ls ? 1 : 0;
        const std::size_t j = std::min(std::max<std::size_t>(count, 1) - 1, n - 2);
        const float lo = logs[j];
        const float hi = logs[j + 1];
        // Linear weight inside the interval. With logs (-2, -1, 0, 1) and ls = -0.5, j = 1 and w =
        // 0.5, giving 1.5. Clamping w pins sigmas outside the table to its end indices.
        float w = (lo - ls) / (lo - hi);
        if (w < 0.0F) w = 0.0F;
        if (w > 1.0F) w = 1.0F;
        out.push_back((1.0F - w) * static_cast<float>(j) + w * static_cast<float>(j + 1));
    }
    return out;
}

std::vector<float> dpmpp2m_first_order_update(std::span<const float> x, std::span<const float> x0, float a, float b,
                                              float c, float d) {
    // Only the shorter of x and x0 is processed, so a length mismatch truncates the output instead
    // of reading past either span.
    const std::size_t n = std::min(x.size(), x0.size());
    const float ratio = a / b;
    const float scale = c * d;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * ratio - x0[i] * scale;
    return out;
}

std::vector<float> dpmpp2m_second_order_update(std::span<const float> x, std::span<const float> x0,
                                               std::span<const float> prev, float a, float b, float c, float d,
                                               float r0) {
    const float ratio = a / b;
    const float scale = c * d;
    // k and half are computed once, outside the loop, in the same grouping the header formula
    // gives, so every element rounds the same way.
    const float k = -1.0F / r0;
    const float half = (c * 0.5F) * d;
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        out[i] = (x[i] * ratio - x0[i] * scale) + (k * (x0[i] - prev[i])) * half;
    }
    return out;
}

std::vector<float> euler_ancestral_update(std::span<const float> x, std::span<const float> e,
                                          std::span<const float> noise, float dt, float sigma_up) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = (x[i] + e[i] * dt) + noise[i] * sigma_up;
    return out;
}

std::vector<double> draw_clamped_uniforms(engine::ChaCha12Rng& rng, std::size_t n) {
    std::vector<double> out(n);
    for (auto& u : out) {
        // The top 53 bits scaled by 2^-53 give an exact double in [0, 1). The clamp then keeps
        // log(-log(u)) finite for the Gumbel noise that consumers apply.
        u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
        u = std::clamp(u, 1e-9, 0.999999999);
    }
    return out;
}

TrainingSchedule training_schedule(std::uint64_t n, float beta_start, float beta_end, bool scaled) {
    TrainingSchedule s;
    s.alphas_cumprod.reserve(n);
    s.sigmas.reserve(n);
    // With scaled, betas are interpolated between square roots and squared afterwards. Otherwise
    // they are interpolated directly.
    const float lo = scaled ? std::sqrt(beta_start) : beta_start;
    const float hi = scaled ? std::sqrt(beta_end) : beta_end;
    const float last = static_cast<float>(n - 1);
    float a = 1.0F;
    for (std::uint64_t i = 0; i < n; ++i) {
        float beta = lo + ((hi - lo) * static_cast<float>(i)) / last;
        if (scaled) beta = beta * beta;
        // a is the running product of (1 - beta), and the sigma pushed next is sqrt((1 - a) / a)
        // at that step.
        a = a * (1.0F - beta);
        s.alphas_cumprod.push_back(a);
        s.sigmas.push_back(std::sqrt((1.0F - a) / a));
    }
    return s;
}

}  // namespace corvane::pipeline
