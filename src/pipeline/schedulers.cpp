// The diffusion schedulers. Their timesteps, sigmas and updates are the ones the `diffusers`
// schedulers of the same names compute (DDIMScheduler, EulerDiscreteScheduler,
// EulerAncestralDiscreteScheduler, DPMSolverMultistepScheduler), because packaged pipelines are
// exported from there and their denoisers were tuned on those schedules; the defaults below
// (scaled_linear betas from 0.00085 to 0.012 over 1000 steps) are Stable Diffusion's. The sources
// of each formula are given where it is computed. The model output is always the predicted noise.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/try.hpp"
#include "pipeline/kernels.hpp"
#include "pipeline/scheduler.hpp"

namespace corvane::pipeline {
namespace {

Error ort_error(const ort::OrtError& e) { return Error(e); }

Result<F32Data> read_f32(const ort::OrtTensor& t) {
    auto values = t.to_f32_vec();
    if (!values) return std::unexpected(ort_error(values.error()));
    return F32Data{t.shape(), std::move(*values)};
}

Result<ort::OrtTensor> f32_tensor(std::vector<float> values, std::vector<std::int64_t> shape) {
    auto t = ort::OrtTensor::from_f32(std::move(values), std::move(shape));
    if (!t) return std::unexpected(ort_error(t.error()));
    return std::move(*t);
}

std::string f32_list(std::span<const float> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + debug_f32(values[i]);
    return out + "]";
}

// Settings shared by the four factories, with their defaults.
struct CommonSettings {
    std::uint64_t n = 1000;
    float beta_start = 0.00085F;
    float beta_end = 0.012F;
    bool scaled = false;
    SigmaSpacing spacing = SigmaSpacing::Linspace;
};

Result<CommonSettings> check_spec(const metadata::SchedulerSpec& spec, std::uint64_t s, std::string_view name,
                                  bool sigma_flags, std::string_view default_beta_schedule) {
    if (spec.prediction_type && *spec.prediction_type != "epsilon")
        return fail("unsupported {} prediction_type '{}' (only 'epsilon')", name, *spec.prediction_type);
    CommonSettings c;
    if (sigma_flags) {
        const bool karras = spec.use_karras_sigmas.value_or(false);
        const bool exponential = spec.use_exponential_sigmas.value_or(false);
        if (karras && exponential)
            return fail("scheduler cannot set both use_karras_sigmas and use_exponential_sigmas");
        c.spacing = karras ? SigmaSpacing::Karras : exponential ? SigmaSpacing::Exponential : SigmaSpacing::Linspace;
    }
    c.n = spec.num_train_timesteps.value_or(1000);
    if (c.n < 2) return fail("scheduler num_train_timesteps must be >= 2");
    if (s == 0 || s > c.n) return fail("scheduler num_steps ({}) must be in 1..={}", s, c.n);
    const std::string beta_schedule = spec.beta_schedule.value_or(std::string(default_beta_schedule));
    if (beta_schedule != "linear" && beta_schedule != "scaled_linear")
        return fail("unsupported scheduler beta_schedule '{}' (expected 'linear' or 'scaled_linear')", beta_schedule);
    c.scaled = beta_schedule == "scaled_linear";
    c.beta_start = spec.beta_start.value_or(0.00085F);
    c.beta_end = spec.beta_end.value_or(0.012F);
    return c;
}

// Karras or exponential sigmas between the smallest and largest training sigma. Karras: rho = 7
// interpolation, sigma_i = (smax^(1/rho) + i/(s-1) * (smin^(1/rho) - smax^(1/rho)))^rho (Karras et
// al. 2022, "Elucidating the Design Space of Diffusion-Based Generative Models", eq. 5);
// exponential: even steps in log sigma.
std::vector<float> spaced_sigmas(SigmaSpacing spacing, std::span<const float> training, std::uint64_t s) {
    const float smin = training.front();
    const float smax = training.back();
    std::vector<float> out;
    out.reserve(s + 1);
    for (std::uint64_t p = 0; p < s; ++p) {
        const float q = s > 1 ? static_cast<float>(p) / static_cast<float>(s - 1) : 0.0F;
        if (spacing == SigmaSpacing::Karras) {
            const float inv = 1.0F / 7.0F;
            const float hi = std::pow(smax, inv);
            const float lo = std::pow(smin, inv);
            out.push_back(std::pow(hi + (lo - hi) * q, 7.0F));
        } else {
            const float lmax = std::log(smax);
            const float lmin = std::log(smin);
            out.push_back(std::exp(lmax + (lmin - lmax) * q));
        }
    }
    return out;
}

// Linspace spacing reads the training sigmas at s evenly spaced, fractional timesteps from N - 1
// down to 0, interpolating linearly between neighbours. The schedule ends with sigma 0, the clean
// sample the last step lands on.
SigmaSchedule euler_schedule(const CommonSettings& c, std::uint64_t s) {
    const auto training = training_schedule(c.n, c.beta_start, c.beta_end, c.scaled);
    SigmaSchedule out;
    if (c.spacing == SigmaSpacing::Linspace) {
        const float d = static_cast<float>(s > 1 ? s - 1 : 1);
        const float last = static_cast<float>(c.n - 1);
        for (std::uint64_t p = 0; p < s; ++p) {
            const float t = (last * static_cast<float>(s - 1 - p)) / d;
            const float floor_t = std::max(std::floor(t), 0.0F);
            const auto lo = static_cast<std::uint64_t>(floor_t);
            const std::uint64_t hi = std::min(lo + 1, c.n - 1);
            const float w = t - floor_t;
            out.sigmas.push_back((1.0F - w) * training.sigmas[lo] + w * training.sigmas[hi]);
            out.timesteps.push_back(t);
        }
    } else {
        out.sigmas = spaced_sigmas(c.spacing, training.sigmas, s);
        out.timesteps = sigmas_to_timesteps(out.sigmas, training.sigmas);
    }
    out.sigmas.push_back(0.0F);
    return out;
}

// A DPM++ 2M step divides by the change of log-SNR between its sigma and the next one: two equal
// neighbouring sigmas make it 0 and every later second-order step NaN.
//
// Linspace timesteps are rounded to integers. While S < N their spacing (N - 1) / S is at least
// one and no two round alike, but at S = N (every training timestep) the spacing is below one and
// the middle timestep comes out twice. The rounded list has S + 1 values and S distinct ones then,
// so dropping the repeat before taking the first S keeps S steps: N - 1 down to 0, each training
// timestep once, which is what asking for all of them means. A caller keeps the step count it
// asked for. Any other repeat is refused rather than run.
Result<SigmaSchedule> dpmpp_schedule(const CommonSettings& c, std::uint64_t s) {
    const auto training = training_schedule(c.n, c.beta_start, c.beta_end, c.scaled);
    SigmaSchedule out;
    if (c.spacing == SigmaSpacing::Linspace) {
        auto u = linspace_timesteps(static_cast<float>(c.n - 1), s, 0, s);
        std::reverse(u.begin(), u.end());
        u.erase(std::unique(u.begin(), u.end()), u.end());
        if (u.size() < s)
            return fail(
                "dpmpp_2m linspace schedule of {} steps over {} training timesteps has only {} distinct timesteps", s,
                c.n, u.size());
        u.resize(s);
        out.sigmas = gather_clamped_schedule_values(u, training.sigmas, c.n);
        for (auto t : u) out.timesteps.push_back(static_cast<float>(t));
    } else {
        out.sigmas = spaced_sigmas(c.spacing, training.sigmas, s);
        out.timesteps = sigmas_to_timesteps(out.sigmas, training.sigmas);
    }
    out.sigmas.push_back(0.0F);
    for (std::size_t p = 0; p + 1 < out.sigmas.size(); ++p)
        if (!(out.sigmas[p] > out.sigmas[p + 1]))
            return fail("dpmpp_2m schedule of {} steps does not descend: sigma {} at step {} is followed by {}", s,
                        debug_f32(out.sigmas[p]), p, debug_f32(out.sigmas[p + 1]));
    return out;
}

Result<void> check_lengths(std::size_t x, std::size_t e, std::string_view prefix) {
    if (x != e) return fail("{} sample/eps length mismatch: {} vs {}", prefix, x, e);
    return {};
}

// sample / sqrt(sigma^2 + 1).
Result<std::optional<ort::OrtTensor>> scale_by_sigma(const ort::OrtTensor& sample, float sigma) {
    auto x = CORVANE_TRY(read_f32(sample));
    const float d = std::sqrt(sigma * sigma + 1.0F);
    for (auto& v : x.values) v = v / d;
    auto t = CORVANE_TRY(f32_tensor(std::move(x.values), std::move(x.shape)));
    return std::optional<ort::OrtTensor>(std::move(t));
}

// Reads sample and model output, runs `update`, and wraps the result in the sample's shape.
template <typename F>
Result<ort::OrtTensor> run_update(const ort::OrtTensor& sample, const ort::OrtTensor& model_output, F&& update) {
    auto x = CORVANE_TRY(read_f32(sample));
    auto e = CORVANE_TRY(read_f32(model_output));
    auto out = CORVANE_TRY(update(std::span<const float>(x.values), std::span<const float>(e.values)));
    return f32_tensor(std::move(out), std::move(x.shape));
}

}  // namespace

std::string debug_f32(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

Result<ort::OrtTensor> DiffusionScheduler::step_with_noise(std::size_t step_index, std::size_t num_steps,
                                                           const ort::OrtTensor& sample,
                                                           const ort::OrtTensor& model_output,
                                                           const ort::OrtTensor*) const {
    return step(step_index, num_steps, sample, model_output);
}

Result<std::optional<ort::OrtTensor>> DiffusionScheduler::scale_model_input(std::size_t, const ort::OrtTensor&) const {
    return std::optional<ort::OrtTensor>();
}

Result<std::optional<ort::OrtTensor>> DiffusionScheduler::unconditional_input(const ort::OrtTensor&) const {
    return std::optional<ort::OrtTensor>();
}

// ---- DDIM ----

Result<std::shared_ptr<DdimSchedule>> DdimSchedule::from_spec(const metadata::SchedulerSpec& spec,
                                                              std::uint64_t num_steps) {
    auto c = CORVANE_TRY(check_spec(spec, num_steps, "ddim", false, "linear"));
    const auto training = training_schedule(c.n, c.beta_start, c.beta_end, c.scaled);
    const std::uint64_t s = num_steps;
    // "Leading" spacing: t = (S - 1 - p) * floor(N / S), each step paired with the cumulative alpha
    // of the step after it (1 after the last, a clean sample).
    const std::uint64_t ratio = c.n / s;
    auto out = std::make_shared<DdimSchedule>();
    for (std::uint64_t p = 0; p < s; ++p) {
        const std::uint64_t t = (s - 1 - p) * ratio;
        const float prev = p + 1 < s ? training.alphas_cumprod[(s - 2 - p) * ratio] : 1.0F;
        out->steps_.emplace_back(training.alphas_cumprod[t], prev);
        out->timesteps_.push_back(static_cast<float>(t));
    }
    return out;
}

std::string DdimSchedule::debug_text() const {
    std::string steps = "[";
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        steps += fmt::format("{}({}, {})", i ? ", " : "", debug_f32(steps_[i].first), debug_f32(steps_[i].second));
    }
    steps += "]";
    return fmt::format("DdimSchedule {{ steps: {}, timesteps: {} }}", steps, f32_list(timesteps_));
}

Result<std::vector<float>> DdimSchedule::update(std::size_t p, std::span<const float> x,
                                                std::span<const float> e) const {
    CORVANE_TRY(check_lengths(x.size(), e.size(), "scheduler"));
    // Deterministic DDIM (eta = 0; Song et al. 2020, "Denoising Diffusion Implicit Models", eq. 12):
    // x0 = (x - sqrt(1 - a) e) / sqrt(a), then x_prev = sqrt(a_prev) x0 + sqrt(1 - a_prev) e.
    const auto [a, a_prev] = steps_.at(p);
    const float sqrt_a = std::sqrt(a);
    const float sqrt_one_minus_a = std::sqrt(1.0F - a);
    const float sqrt_prev = std::sqrt(a_prev);
    const float sqrt_one_minus_prev = std::sqrt(1.0F - a_prev);
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        out[i] = sqrt_one_minus_prev * e[i] + sqrt_prev * ((x[i] - sqrt_one_minus_a * e[i]) / sqrt_a);
    }
    return out;
}

Result<ort::OrtTensor> DdimSchedule::step(std::size_t step_index, std::size_t, const ort::OrtTensor& sample,
                                          const ort::OrtTensor& model_output) const {
    return run_update(sample, model_output, [&](auto x, auto e) { return update(step_index, x, e); });
}

// ---- Euler ----

Result<std::shared_ptr<EulerSchedule>> EulerSchedule::from_spec(const metadata::SchedulerSpec& spec,
                                                                std::uint64_t num_steps) {
    auto c = CORVANE_TRY(check_spec(spec, num_steps, "euler", true, "scaled_linear"));
    auto out = std::make_shared<EulerSchedule>();
    out->schedule_ = euler_schedule(c, num_steps);
    return out;
}

std::string EulerSchedule::debug_text() const {
    return fmt::format("EulerSchedule {{ sigmas: {}, timesteps: {} }}", f32_list(schedule_.sigmas),
                       f32_list(schedule_.timesteps));
}

Result<std::vector<float>> EulerSchedule::update(std::size_t p, std::span<const float> x,
                                                 std::span<const float> e) const {
    CORVANE_TRY(check_lengths(x.size(), e.size(), "scheduler"));
    // An Euler step of the probability-flow ODE in sigma (Karras et al. 2022, Algorithm 1 without
    // the second-order correction): with a noise-predicting model dx/dsigma = e.
    const float dt = schedule_.sigmas.at(p + 1) - schedule_.sigmas.at(p);
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] + e[i] * dt;
    return out;
}

Result<ort::OrtTensor> EulerSchedule::step(std::size_t step_index, std::size_t, const ort::OrtTensor& sample,
                                           const ort::OrtTensor& model_output) const {
    return run_update(sample, model_output, [&](auto x, auto e) { return update(step_index, x, e); });
}

Result<std::optional<ort::OrtTensor>> EulerSchedule::scale_model_input(std::size_t step_index,
                                                                       const ort::OrtTensor& sample) const {
    return scale_by_sigma(sample, schedule_.sigmas.at(step_index));
}

// ---- Euler ancestral ----

Result<std::shared_ptr<EulerAncestral>> EulerAncestral::from_spec(const metadata::SchedulerSpec& spec,
                                                                  std::uint64_t num_steps) {
    auto c = CORVANE_TRY(check_spec(spec, num_steps, "euler_ancestral", true, "scaled_linear"));
    auto out = std::make_shared<EulerAncestral>();
    out->schedule_ = euler_schedule(c, num_steps);
    return out;
}

std::string EulerAncestral::debug_text() const {
    return fmt::format("EulerAncestral {{ sigmas: {}, timesteps: {} }}", f32_list(schedule_.sigmas),
                       f32_list(schedule_.timesteps));
}

Result<ort::OrtTensor> EulerAncestral::step(std::size_t, std::size_t, const ort::OrtTensor&,
                                            const ort::OrtTensor&) const {
    return fail("euler_ancestral is stochastic; the loop must call step_with_noise");
}

Result<std::vector<float>> EulerAncestral::update(std::size_t p, std::span<const float> x, std::span<const float> e,
                                                  std::optional<std::span<const float>> noise) const {
    CORVANE_TRY(check_lengths(x.size(), e.size(), "scheduler"));
    const float s = schedule_.sigmas.at(p);
    const float sn = schedule_.sigmas.at(p + 1);
    // The ancestral split of the step from s to sn: a deterministic step down to sigma_down, then fresh
    // noise of sigma_up, with sigma_up^2 + sigma_down^2 = sn^2 and sigma_up = sn * sqrt(1 - sn^2 / s^2)
    // (Crowson's k-diffusion `get_ancestral_step` with eta = 1). Clamped at zero against rounding.
    const float up = std::sqrt(std::max(((s * s - sn * sn) * (sn * sn)) / (s * s), 0.0F));
    const float down = std::sqrt(std::max(sn * sn - up * up, 0.0F));
    const float dt = down - s;
    if (!noise) return fail("euler_ancestral requires per-step noise");
    if (noise->size() != x.size()) return fail("euler_ancestral noise length {} != sample {}", noise->size(), x.size());
    return euler_ancestral_update(x, e, *noise, dt, up);
}

Result<ort::OrtTensor> EulerAncestral::step_with_noise(std::size_t step_index, std::size_t,
                                                       const ort::OrtTensor& sample, const ort::OrtTensor& model_output,
                                                       const ort::OrtTensor* noise) const {
    std::optional<F32Data> n;
    if (noise) {
        auto read = CORVANE_TRY(read_f32(*noise));
        n = std::move(read);
    }
    return run_update(sample, model_output, [&](auto x, auto e) {
        return update(step_index, x, e, n ? std::optional<std::span<const float>>(n->values) : std::nullopt);
    });
}

Result<std::optional<ort::OrtTensor>> EulerAncestral::scale_model_input(std::size_t step_index,
                                                                        const ort::OrtTensor& sample) const {
    return scale_by_sigma(sample, schedule_.sigmas.at(step_index));
}

// ---- DPM++ 2M ----

Result<std::shared_ptr<Dpmpp2m>> Dpmpp2m::from_spec(const metadata::SchedulerSpec& spec, std::uint64_t num_steps) {
    auto c = CORVANE_TRY(check_spec(spec, num_steps, "dpmpp_2m", true, "scaled_linear"));
    auto schedule = CORVANE_TRY(dpmpp_schedule(c, num_steps));
    auto out = std::make_shared<Dpmpp2m>();
    out->schedule_ = std::move(schedule);
    return out;
}

std::string Dpmpp2m::debug_text() const {
    std::lock_guard lock(mutex_);
    return fmt::format("Dpmpp2m {{ sigmas: {}, timesteps: {}, prev_x0: {} }}", f32_list(schedule_.sigmas),
                       f32_list(schedule_.timesteps),
                       prev_x0_ ? fmt::format("Some({})", f32_list(*prev_x0_)) : std::string("None"));
}

void Dpmpp2m::reset() const {
    std::lock_guard lock(mutex_);
    prev_x0_.reset();
}

Result<std::vector<float>> Dpmpp2m::update(std::size_t p, std::size_t num_steps, std::span<const float> x,
                                           std::span<const float> e) const {
    CORVANE_TRY(check_lengths(x.size(), e.size(), "dpm++"));
    // DPM-Solver++(2M) (Lu et al. 2022, "DPM-Solver++", Algorithm 2) on data predictions x0, in the
    // variance-preserving form: alpha = 1 / sqrt(sigma^2 + 1), lambda = log(alpha / sigma_vp), and
    // h the step in lambda. The second order combines this step's x0 with the previous one, weighted
    // by r0 = h_previous / h.
    const auto& sig = schedule_.sigmas;
    const float sigma = sig.at(p);
    const float alpha_s = 1.0F / std::sqrt(sigma * sigma + 1.0F);
    const float sigma_s = sigma * alpha_s;
    std::vector<float> x0(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) x0[i] = (x[i] - sigma_s * e[i]) / alpha_s;
    const float next = sig.at(p + 1);
    const float alpha_t = 1.0F / std::sqrt(next * next + 1.0F);
    const float sigma_t = next * alpha_t;
    const float lambda_s = std::log(alpha_s) - std::log(sigma_s);
    const float lambda_t = std::log(alpha_t) - std::log(sigma_t);
    const float h = lambda_t - lambda_s;
    const float big_e = std::exp(-h) - 1.0F;

    std::lock_guard lock(mutex_);
    // The last step runs at first order for short schedules (under 15 steps) or when it ends at sigma
    // 0, where lambda is infinite: diffusers' lower_order_final, which keeps few-step runs stable.
    const bool last = p + 1 == num_steps && (num_steps < 15 || next <= 0.0F);
    // A step without a usable previous prediction (first step, or a sample that changed size
    // without a reset) restarts at first order.
    const bool first_order = !prev_x0_ || last || p == 0 || prev_x0_->size() < x.size();
    std::vector<float> out;
    if (first_order) {
        out = dpmpp2m_first_order_update(x, x0, sigma_t, sigma_s, alpha_t, big_e);
    } else {
        const float before = sig.at(p - 1);
        const float alpha_u = 1.0F / std::sqrt(before * before + 1.0F);
        const float lambda_u = std::log(alpha_u) - std::log(before * alpha_u);
        const float r0 = (lambda_s - lambda_u) / h;
        out = dpmpp2m_second_order_update(x, x0, *prev_x0_, sigma_t, sigma_s, alpha_t, big_e, r0);
    }
    prev_x0_ = std::move(x0);
    return out;
}

Result<ort::OrtTensor> Dpmpp2m::step(std::size_t step_index, std::size_t num_steps, const ort::OrtTensor& sample,
                                     const ort::OrtTensor& model_output) const {
    return run_update(sample, model_output, [&](auto x, auto e) { return update(step_index, num_steps, x, e); });
}

// ---- registry ----

std::string SchedulerRegistry::names() const {
    std::string out;
    for (const auto& [name, factory] : factories) out += (out.empty() ? "" : ", ") + name;
    return out;
}

SchedulerRegistry diffusion_scheduler_registry() {
    SchedulerRegistry r;
    auto add = [&](const char* name, SchedulerFactory f) { r.factories.emplace(name, std::move(f)); };
    add("ddim", [](const metadata::SchedulerSpec& s, std::uint64_t n) -> Result<SharedScheduler> {
        return DdimSchedule::from_spec(s, n);
    });
    add("euler", [](const metadata::SchedulerSpec& s, std::uint64_t n) -> Result<SharedScheduler> {
        return EulerSchedule::from_spec(s, n);
    });
    add("euler_ancestral", [](const metadata::SchedulerSpec& s, std::uint64_t n) -> Result<SharedScheduler> {
        return EulerAncestral::from_spec(s, n);
    });
    add("dpmpp_2m", [](const metadata::SchedulerSpec& s, std::uint64_t n) -> Result<SharedScheduler> {
        return Dpmpp2m::from_spec(s, n);
    });
    add("masked_diffusion", [](const metadata::SchedulerSpec& s, std::uint64_t) -> Result<SharedScheduler> {
        return MaskedDiffusion::from_spec(s);
    });
    return r;
}

Result<SharedScheduler> build_scheduler(const SchedulerRegistry& registry, const metadata::SchedulerSpec& spec,
                                        std::uint64_t num_steps) {
    auto it = registry.factories.find(spec.kind);
    if (it == registry.factories.end())
        return fail("unknown scheduler kind '{}' (registered: {})", spec.kind, registry.names());
    return it->second(spec, num_steps);
}

}  // namespace corvane::pipeline
