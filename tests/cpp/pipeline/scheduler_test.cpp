/*
 * Checks the diffusion schedulers (DDIM, Euler, Euler ancestral, DPM++ 2M) and the scheduler
 * factory registry against goldens computed with numpy, plus edge cases in step counts, tensor
 * steps and error text. Values made with basic float operations only must match the goldens
 * exactly. Values that pass through powf, expf or logf are compared per element within a tolerance
 * computed by the Bound arithmetic, which replays each scheduler formula and carries how far the
 * two sides may drift. The goldens file and the training schedule are each built once and cached
 * for all tests.
 */
#include "pipeline/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/kernels.hpp"

namespace corvane::pipeline {
namespace {

using metadata::SchedulerSpec;

// Parsed once on first use and kept in a function-local static. Tests read the scheduler sections
// "ddim", "euler" and "dpmpp_2m" and the shared inputs "x", "e" and "noise".
const nlohmann::json& goldens() {
    static const nlohmann::json json = [] {
        std::ifstream in(std::string(std::getenv("CORVANE_FIXTURES_DIR")) + "/pipelines/scheduler_goldens.json");
        return nlohmann::json::parse(in);
    }();
    return json;
}

std::vector<float> floats(const nlohmann::json& j) { return j.get<std::vector<float>>(); }

// How far the goldens may lie from this build's values. numpy and this build evaluate the same
// float32 formulas in the same order. Every basic operation (+ - * / sqrt) is correctly rounded on
// both sides, so equal inputs give equal results; but powf, expf and logf are only within one ulp of
// the exact value, in numpy and in the C library alike (glibc even picks an FMA variant on CPUs that
// have one), so the two sides' results of one call may lie two ulps apart. A `Bound` carries a value
// and how far the other side's value of it may be, propagated to first order through each operation
// (|df| <= |f'(x)| |dx| for each input), with one more ulp where a basic operation rounds inputs
// that may differ. Examples: a Karras sigma (hi + (lo - hi) q)^7 raises a base carrying a few ulps
// from the two powf calls to the 7th power, so its bound is about 7 times theirs plus the last
// powf's two; a timestep divides a log-sigma difference by the gap between neighbouring training
// log-sigmas (about 0.006 at the top of the table), which multiplies the sigma's bound by ~170; an
// update multiplies the bounds of its coefficients by the sample values.
constexpr double kUlp = std::numeric_limits<float>::epsilon();  // one ulp, relative, at most

// v is this build's value, held in double so the bound itself adds no rounding; e is the
// first-order bound on the other side's value.
struct Bound {
    double v = 0;
    double e = 0;  // how far the other side's value may be
};
// A zero bound marks inputs both sides share bit for bit, such as golden samples or training-table
// entries.
Bound exact(double v) { return {v, 0}; }
// An ulp of the result is added only when the inputs can already differ; exact inputs through a
// correctly rounded operation give equal results, so the bound stays 0. For example, exact(0.5) +
// exact(0.25) keeps e = 0.
Bound rounded(double v, double e) { return {v, e > 0 ? e + kUlp * std::fabs(v) : 0.0}; }
// Library calls always add two ulps, since two implementations may disagree by that much on equal
// inputs.
Bound libm(double v, double e) { return {v, e + 2 * kUlp * std::fabs(v)}; }
Bound operator+(Bound a, Bound b) { return rounded(a.v + b.v, a.e + b.e); }
Bound operator-(Bound a, Bound b) { return rounded(a.v - b.v, a.e + b.e); }
// Product rule: a difference in a scales by |b| and a difference in b scales by |a|.
Bound operator*(Bound a, Bound b) { return rounded(a.v * b.v, std::fabs(b.v) * a.e + std::fabs(a.v) * b.e); }
// From d(a/b) = da/b - (a/b) db/b, the bound is (ea + |v| eb) / |b|.
Bound operator/(Bound a, Bound b) {
    const double v = a.v / b.v;
    return rounded(v, (a.e + std::fabs(v) * b.e) / std::fabs(b.v));
}
// Negative values are clamped to 0 before the root. At v = 0 the slope 1/(2 sqrt x) is unbounded,
// so sqrt(e) bounds the root of any value within e of zero.
Bound sqrt(Bound a) {
    const double v = std::sqrt(std::max(a.v, 0.0));
    return rounded(v, v > 0 ? a.e / (2 * v) : std::sqrt(a.e));
}
// d log x = dx / x; a.v is taken as positive, as sigmas and alphas are.
Bound log(Bound a) { return libm(std::log(a.v), a.e / a.v); }
Bound exp(Bound a) {
    const double v = std::exp(a.v);
    return libm(v, v * a.e);
}
// The slope of x^y is y x^(y-1) = y v / x.
Bound pow(Bound a, double y) {
    const double v = std::pow(a.v, y);
    return libm(v, std::fabs(y * v / a.v) * a.e);
}
// Mirrors max(x, 0). A positive value passes through; otherwise this side is 0 and the other may
// reach v + e. For v = -1e-9, e = 3e-9 the result is {0, 2e-9}.
Bound clamp0(Bound a) { return a.v > 0 ? a : Bound{0, std::max(a.v + a.e, 0.0)}; }

std::vector<Bound> exact_all(const std::vector<float>& values) {
    std::vector<Bound> out;
    for (float v : values) out.push_back(exact(v));
    return out;
}

void expect_within(const std::vector<float>& actual, const std::vector<float>& expected,
                   const std::vector<Bound>& bounds) {
    ASSERT_EQ(actual.size(), expected.size());
    ASSERT_EQ(bounds.size(), expected.size());
    // A zero bound makes EXPECT_NEAR demand equal values.
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], bounds[i].e) << "index " << i;
}

// Exact: a schedule or update computed with basic operations only.
void expect_exact(const std::vector<float>& actual, const std::vector<float>& expected) {
    // Default Bounds have e = 0, so every element must match exactly.
    expect_within(actual, expected, std::vector<Bound>(expected.size()));
}

// Cached so the bound helpers read the same table the schedulers use. Its sigmas rise along the
// vector, so front() is the smallest and back() the largest.
const TrainingSchedule& training() {
    static const auto t = training_schedule(1000, 0.00085F, 0.012F, true);
    return t;
}

// The bounds of the Karras or exponential sigmas of `s` steps (the golden script's `spaced`).
std::vector<Bound> spaced_bounds(const std::string& spacing, std::uint64_t s) {
    const Bound smin = exact(training().sigmas.front()), smax = exact(training().sigmas.back());
    std::vector<Bound> out;
    for (std::uint64_t p = 0; p < s; ++p) {
        const Bound q = exact(s > 1 ? static_cast<float>(p) / static_cast<float>(s - 1) : 0.0F);
        if (spacing == "karras") {
            // 1/7 is rounded in float before widening, matching the float32 exponent both sides
            // use.
            const double inv = 1.0F / 7.0F;
            const Bound hi = pow(smax, inv), lo = pow(smin, inv);
            out.push_back(pow(hi + (lo - hi) * q, 7.0));
        } else if (spacing == "exponential") {
            const Bound lmax = log(smax), lmin = log(smin);
            out.push_back(exp(lmax + (lmin - lmax) * q));
        }
    }
    return out;
}

// The sigmas of a schedule with their bounds, ending with the exact 0: linspace sigmas come from
// the training table by basic operations only.
std::vector<Bound> sigma_bounds(const std::string& spacing, const std::vector<float>& sigmas) {
    // For spaced schedules the trailing 0 is excluded from the step count, then appended exactly.
    auto out = spacing == "linspace" ? exact_all(sigmas) : spaced_bounds(spacing, sigmas.size() - 1);
    if (spacing != "linspace") out.push_back(exact(0));
    return out;
}

// The bounds of timesteps read off the training log-sigmas (the golden script's sigmas_to_timesteps).
std::vector<Bound> timestep_bounds(const std::string& spacing, const std::vector<Bound>& sigmas,
                                   const std::vector<float>& timesteps) {
    if (spacing == "linspace") return exact_all(timesteps);
    const auto& table = training().sigmas;
    std::vector<Bound> logs;
    for (float v : table) logs.push_back(log(exact(v)));
    std::vector<Bound> out;
    for (std::size_t p = 0; p < timesteps.size(); ++p) {
        const Bound ls = log(sigmas[p]);
        std::size_t count = 0;
        for (const auto& l : logs) count += l.v <= ls.v;
        // max(count, 1) - 1 gives j = 0 for a sigma below the whole table; the min keeps j + 1
        // inside the table for one above it.
        const std::size_t j = std::min<std::size_t>(std::max<std::size_t>(count, 1) - 1, table.size() - 2);
        Bound w = (logs[j] - ls) / (logs[j] - logs[j + 1]);
        w.v = std::clamp(w.v, 0.0, 1.0);
        out.push_back((exact(1) - w) * exact(static_cast<double>(j)) + w * exact(static_cast<double>(j + 1)));
    }
    return out;
}

SchedulerSpec spec(std::string kind) {
    SchedulerSpec s;
    s.kind = std::move(kind);
    return s;
}

// Builds directly through T::from_spec rather than the registry. A failure is recorded and nullptr
// is returned, so the caller's ASSERT_TRUE stops the test.
template <typename T>
std::shared_ptr<T> build(const SchedulerSpec& s, std::uint64_t steps) {
    auto r = T::from_spec(s, steps);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nullptr;
}

// Euler step x + e (sigma_{p+1} - sigma_p); x and e are exact, so the whole bound comes from the
// two sigmas.
std::vector<Bound> euler_bounds(const std::vector<Bound>& sig, std::size_t p, const std::vector<float>& x,
                                const std::vector<float>& e) {
    const Bound dt = sig[p + 1] - sig[p];
    std::vector<Bound> out;
    for (std::size_t i = 0; i < x.size(); ++i) out.push_back(exact(x[i]) + exact(e[i]) * dt);
    return out;
}

// sigma_up = sqrt(max(0, (s^2 - sn^2) sn^2 / s^2)) and sigma_down = sqrt(max(0, sn^2 - up^2)); the
// update is x + e (down - s) + noise up. The operations run in the golden script's order so each
// rounding step lines up with the other side's.
std::vector<Bound> ancestral_bounds(const std::vector<Bound>& sig, std::size_t p, const std::vector<float>& x,
                                    const std::vector<float>& e, const std::vector<float>& noise) {
    const Bound s = sig[p], sn = sig[p + 1];
    const Bound up = sqrt(clamp0(((s * s - sn * sn) * (sn * sn)) / (s * s)));
    const Bound down = sqrt(clamp0(sn * sn - up * up));
    const Bound dt = down - s;
    std::vector<Bound> out;
    for (std::size_t i = 0; i < x.size(); ++i) out.push_back((exact(x[i]) + exact(e[i]) * dt) + exact(noise[i]) * up);
    return out;
}

// The bounds of a DPM++ 2M run over the golden samples (the golden script's dpm_run).
std::vector<std::vector<Bound>> dpm_bounds(const std::vector<Bound>& sig, const nlohmann::json& xs,
                                           const nlohmann::json& es, std::size_t num_steps) {
    const Bound one = exact(1);
    auto alpha = [&](Bound sigma) { return one / sqrt(sigma * sigma + one); };
    std::vector<std::vector<Bound>> outs;
    std::vector<Bound> prev;
    for (std::size_t p = 0; p < num_steps; ++p) {
        const auto x = floats(xs[p]), e = floats(es[p]);
        const Bound alpha_s = alpha(sig[p]), sigma_s = sig[p] * alpha_s;
        std::vector<Bound> x0;
        for (std::size_t i = 0; i < x.size(); ++i) x0.push_back((exact(x[i]) - sigma_s * exact(e[i])) / alpha_s);
        const Bound next = sig[p + 1], alpha_t = alpha(next), sigma_t = next * alpha_t;
        const Bound lambda_s = log(alpha_s) - log(sigma_s);
        Bound h = exact(INFINITY), big_e = exact(-1);  // at sigma 0: exp(-inf) - 1, exactly
        if (next.v > 0) {
            h = (log(alpha_t) - log(sigma_t)) - lambda_s;
            big_e = exp(Bound{-h.v, h.e}) - one;
        }
        const Bound ratio = sigma_t / sigma_s, scale = alpha_t * big_e;
        // The final step of a run is first order when the run has fewer than 15 steps or ends at
        // sigma 0, so for 6 steps step 5 drops the correction.
        const bool last = p + 1 == num_steps && (num_steps < 15 || next.v <= 0);
        std::vector<Bound> out;
        for (std::size_t i = 0; i < x.size(); ++i) out.push_back(exact(x[i]) * ratio - x0[i] * scale);
        if (!prev.empty() && !last) {
            const Bound alpha_u = alpha(sig[p - 1]);
            const Bound lambda_u = log(alpha_u) - log(sig[p - 1] * alpha_u);
            // k = -h / (lambda_s - lambda_u), i.e. -1/r, scaling the change in x0 since the
            // previous step by half of alpha_t (e^-h - 1).
            const Bound k = exact(-1) / ((lambda_s - lambda_u) / h), half = (alpha_t * exact(0.5)) * big_e;
            for (std::size_t i = 0; i < x.size(); ++i) out[i] = out[i] + (k * (x0[i] - prev[i])) * half;
        }
        prev = std::move(x0);
        outs.push_back(std::move(out));
    }
    return outs;
}

// DDIM uses basic operations only, so timesteps, step pairs and the updates at the golden's chosen
// indices must all match exactly.
TEST(DdimSchedule, MatchesNumpyGoldens) {
    const auto g = goldens()["ddim"];
    auto ddim = build<DdimSchedule>(spec("ddim"), 50);
    ASSERT_TRUE(ddim);
    expect_exact(*ddim->timesteps(), floats(g["timesteps"]));
    // 50 steps over 1000 training timesteps give a stride of 20, so the first timestep is 49 * 20
    // = 980 and the last is 0.
    EXPECT_EQ((*ddim->timesteps())[0], 980.0F);
    EXPECT_EQ(ddim->timesteps()->back(), 0.0F);
    for (std::size_t p = 0; p < 50; ++p) {
        EXPECT_EQ(ddim->steps()[p].first, g["steps"][p][0].get<float>());
        EXPECT_EQ(ddim->steps()[p].second, g["steps"][p][1].get<float>());
    }
    const auto x = floats(goldens()["x"]), e = floats(goldens()["e"]);
    // The JSON object keys are step indices written as strings, hence std::stoul.
    for (const auto& [p, expected] : g["update"].items()) {
        auto out = ddim->update(std::stoul(p), x, e);
        ASSERT_TRUE(out);
        expect_exact(*out, floats(expected));
    }
}

// Runs once per spacing key in the goldens. The spacing flags are set from the key, and "linspace"
// sets neither flag.
TEST(EulerSchedule, MatchesNumpyGoldensForEverySpacing) {
    const auto x = floats(goldens()["x"]), e = floats(goldens()["e"]), noise = floats(goldens()["noise"]);
    for (const auto& [spacing, g] : goldens()["euler"].items()) {
        SCOPED_TRACE(spacing);
        auto s = spec("euler");
        s.use_karras_sigmas = spacing == "karras";
        s.use_exponential_sigmas = spacing == "exponential";
        auto euler = build<EulerSchedule>(s, 10);
        ASSERT_TRUE(euler);
        const auto sig = sigma_bounds(spacing, floats(g["sigmas"]));
        expect_within(euler->sigmas(), floats(g["sigmas"]), sig);
        expect_within(*euler->timesteps(), floats(g["timesteps"]),
                      timestep_bounds(spacing, sig, floats(g["timesteps"])));
        EXPECT_EQ(euler->sigmas().back(), 0.0F);
        // The initial noise scale equals the largest, first sigma.
        EXPECT_EQ(euler->init_noise_sigma(), euler->sigmas().front());
        for (const auto& [p, expected] : g["update"].items())
            expect_within(*euler->update(std::stoul(p), x, e), floats(expected),
                          euler_bounds(sig, std::stoul(p), x, e));

        // The same spec, with only the kind changed, must give identical sigmas, so the two
        // schedulers differ only in their update.
        s.kind = "euler_ancestral";
        auto ancestral = build<EulerAncestral>(s, 10);
        ASSERT_TRUE(ancestral);
        EXPECT_EQ(ancestral->sigmas(), euler->sigmas());
        for (const auto& [p, expected] : g["ancestral"].items()) {
            expect_within(*ancestral->update(std::stoul(p), x, e, std::span<const float>(noise)), floats(expected),
                          ancestral_bounds(sig, std::stoul(p), x, e, noise));
        }
    }
}

TEST(Dpmpp2m, RunMatchesNumpyGoldens) {
    for (const auto& [spacing, g] : goldens()["dpmpp_2m"].items()) {
        SCOPED_TRACE(spacing);
        auto s = spec("dpmpp_2m");
        s.use_karras_sigmas = spacing == "karras";
        auto dpm = build<Dpmpp2m>(s, 6);
        ASSERT_TRUE(dpm);
        const auto sig = sigma_bounds(spacing, floats(g["sigmas"]));
        expect_within(dpm->sigmas(), floats(g["sigmas"]), sig);
        expect_within(*dpm->timesteps(), floats(g["timesteps"]), timestep_bounds(spacing, sig, floats(g["timesteps"])));
        const auto bounds = dpm_bounds(sig, g["xs"], g["es"], 6);
        // Without reset, step 0 of the second run would see step 5's x0 and take a second-order
        // step.
        for (int run = 0; run < 2; ++run) {  // reset makes a second run identical
            dpm->reset();
            for (std::size_t p = 0; p < 6; ++p) {
                // The total step count goes with each step, since it decides whether the last step
                // drops to first order.
                auto out = dpm->update(p, 6, floats(g["xs"][p]), floats(g["es"][p]));
                ASSERT_TRUE(out);
                expect_within(*out, floats(g["outs"][p]), bounds[p]);
            }
        }
    }
}

// A tensor step must match the flat update: a Float16 eps is widened, and the output is Float32 in
// the sample's shape. 0.5 and 1.0 are exact in half precision, so widening loses nothing and exact
// equality holds.
TEST(Schedulers, TensorStepsKeepTheSampleShape) {
    auto euler = build<EulerSchedule>(spec("euler"), 4);
    ASSERT_TRUE(euler);
    std::vector<float> x(8, 1.0F), e(8, 0.5F);
    auto sample = ort::OrtTensor::from_f32(x, {2, 4});
    auto eps = ort::OrtTensor::from_f32_as(e, {2, 4}, ort::TensorElementType::Float16);
    ASSERT_TRUE(sample && eps);
    auto out = euler->step(0, 4, *sample, *eps);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->shape(), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(out->element_type(), ort::TensorElementType::Float32);
    EXPECT_EQ(*out->f32_data(), *euler->update(0, x, e));

    // Euler scales the model input by 1 / sqrt(sigma0^2 + 1), recomputed here with the same float
    // operations so the comparison is exact. DDIM returns an empty optional because it does no
    // scaling.
    auto scaled = euler->scale_model_input(0, *sample);
    ASSERT_TRUE(scaled && *scaled);
    const float s0 = euler->sigmas()[0];
    EXPECT_EQ((*(*scaled)->f32_data())[0], 1.0F / std::sqrt(s0 * s0 + 1.0F));

    auto ids = ort::OrtTensor::from_i64({1, 2}, {2});
    ASSERT_TRUE(ids);
    // Only floating tensors can be widened to f32, so an Int64 sample is refused.
    auto wrong = euler->step(0, 4, *ids, *eps);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "Invalid argument: cannot widen Int64 tensor to f32");

    auto ddim = build<DdimSchedule>(spec("ddim"), 4);
    auto none = ddim->scale_model_input(0, *sample);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // Noise is ignored by the deterministic schedulers.
    auto with_noise = ddim->step_with_noise(1, 4, *sample, *sample, nullptr);
    auto plain = ddim->step(1, 4, *sample, *sample);
    EXPECT_EQ(*with_noise->f32_data(), *plain->f32_data());
}

// Each case goes through the registry's build_scheduler and must fail with exactly the given
// message.
TEST(Schedulers, FactoryErrors) {
    struct Case {
        std::string kind;
        std::function<void(SchedulerSpec&)> edit;
        std::uint64_t steps;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ddim", [](auto& s) { s.prediction_type = "v_prediction"; }, 10,
         "unsupported ddim prediction_type 'v_prediction' (only 'epsilon')"},
        {"euler", [](auto& s) { s.prediction_type = "Epsilon"; }, 10,
         "unsupported euler prediction_type 'Epsilon' (only 'epsilon')"},
        {"euler_ancestral", [](auto& s) { s.prediction_type = "sample"; }, 10,
         "unsupported euler_ancestral prediction_type 'sample' (only 'epsilon')"},
        {"dpmpp_2m", [](auto& s) { s.prediction_type = "x"; }, 10,
         "unsupported dpmpp_2m prediction_type 'x' (only 'epsilon')"},
        {"euler", [](auto& s) { s.use_karras_sigmas = s.use_exponential_sigmas = true; }, 10,
         "scheduler cannot set both use_karras_sigmas and use_exponential_sigmas"},
        {"ddim", [](auto& s) { s.num_train_timesteps = 1; }, 1, "scheduler num_train_timesteps must be >= 2"},
        {"dpmpp_2m", [](auto&) {}, 0, "scheduler num_steps (0) must be in 1..=1000"},
        {"euler", [](auto&) {}, 1001, "scheduler num_steps (1001) must be in 1..=1000"},
        {"ddim", [](auto& s) { s.beta_schedule = "Linear"; }, 10,
         "unsupported scheduler beta_schedule 'Linear' (expected 'linear' or 'scaled_linear')"},
        {"masked_diffusion", [](auto&) {}, 10, "masked_diffusion scheduler requires 'mask_token_id'"},
        {"masked_diffusion",
         [](auto& s) {
             // mask_token_id is set so the required-field check passes and the targeted check is
             // reached.
             s.mask_token_id = 1;
             s.temperature = -0.5F;
         },
         10, "masked_diffusion temperature must be >= 0"},
        {"masked_diffusion",
         [](auto& s) {
             s.mask_token_id = 1;
             s.block_length = 0;
         },
         10, "masked_diffusion block_length must be >= 1"},
        {"masked_diffusion",
         [](auto& s) {
             s.mask_token_id = 1;
             s.remasking = "Random";
         },
         10, "masked_diffusion remasking must be 'low_confidence' or 'random', got 'Random'"},
    };
    const auto registry = diffusion_scheduler_registry();
    for (const auto& c : cases) {
        auto s = spec(c.kind);
        c.edit(s);
        auto built = build_scheduler(registry, s, c.steps);
        ASSERT_FALSE(built) << c.message;
        EXPECT_EQ(built.error().to_string(), c.message);
    }
    // The DDIM factory ignores the sigma flags.
    auto s = spec("ddim");
    s.use_karras_sigmas = s.use_exponential_sigmas = true;
    EXPECT_TRUE(build_scheduler(registry, s, 10));

    // The unknown-kind message must list each of the five registered kinds.
    auto unknown = build_scheduler(registry, spec("pndm"), 10);
    ASSERT_FALSE(unknown);
    const auto& message = unknown.error().to_string();
    EXPECT_TRUE(message.starts_with("unknown scheduler kind 'pndm' (registered: ")) << message;
    for (const char* name : {"ddim", "euler", "euler_ancestral", "dpmpp_2m", "masked_diffusion"})
        EXPECT_NE(message.find(name), std::string::npos);
}

// Single-step and full-range schedules. A one-step Euler schedule has timestep 0 and sigmas
// [sigma, 0]. A one-step Karras schedule has q = 0, so its sigma is smax, matched against the
// first sigma of a 1000-step linear schedule. One-step DPM++ instead starts at timestep 999.
TEST(Schedulers, SingleStepAndFullRangeSchedules) {
    auto ddim = build<DdimSchedule>(spec("ddim"), 1);
    ASSERT_EQ(ddim->steps().size(), 1U);
    EXPECT_EQ(ddim->steps()[0].second, 1.0F);
    EXPECT_EQ(*ddim->timesteps(), std::vector<float>{0.0F});
    EXPECT_TRUE(build<DdimSchedule>(spec("ddim"), 1000));

    auto euler = build<EulerSchedule>(spec("euler"), 1);
    EXPECT_EQ(*euler->timesteps(), std::vector<float>{0.0F});
    ASSERT_EQ(euler->sigmas().size(), 2U);
    EXPECT_EQ(euler->sigmas()[1], 0.0F);

    auto karras = spec("euler");
    karras.use_karras_sigmas = true;
    auto k = build<EulerSchedule>(karras, 1);
    auto linear = build<EulerSchedule>(spec("euler"), 1000);
    // The tolerance is relative (0.1%) because the Karras value passes through powf while the
    // linear one does not.
    EXPECT_NEAR(k->sigmas()[0], linear->sigmas()[0], 1e-3F * linear->sigmas()[0]);  // smax

    auto dpm = build<Dpmpp2m>(spec("dpmpp_2m"), 1);
    EXPECT_EQ(*dpm->timesteps(), std::vector<float>{999.0F});
}

// The first call has no previous x0, so it matches a call after reset. The second call uses step
// 0's x0 and differs from the same call made after a reset. Called with 6 total steps, step 5 is
// the last of a run shorter than 15 and is first order, so the x0 left by step 4 has no effect.
TEST(Dpmpp2m, SecondOrderOnlyWithAPreviousPrediction) {
    auto dpm = build<Dpmpp2m>(spec("dpmpp_2m"), 20);
    const std::vector<float> x{0.5F, -1.0F}, e{0.25F, 0.75F};
    const auto first = *dpm->update(0, 20, x, e);
    dpm->reset();
    EXPECT_EQ(*dpm->update(0, 20, x, e), first);  // reset clears the previous prediction
    const auto second = *dpm->update(1, 20, x, e);
    dpm->reset();
    EXPECT_NE(*dpm->update(1, 20, x, e), second);  // first order without one
    // The last step of a run shorter than 15 steps is first order even with a previous prediction
    // and a positive next sigma.
    dpm->reset();
    (void)dpm->update(4, 20, x, e);
    const auto mid = *dpm->update(5, 6, x, e);
    dpm->reset();
    EXPECT_EQ(*dpm->update(5, 6, x, e), mid);
}

// Rounded linspace timesteps repeat only when every training timestep is asked for; the repeat is
// dropped, so no two neighbouring sigmas are equal and no step divides by a zero log-SNR change.
TEST(Dpmpp2m, LinspaceTimestepsNeverRepeat) {
    for (std::uint64_t n : {2, 3, 7, 10, 64, 999, 1000}) {
        for (std::uint64_t steps = 1; steps <= n; ++steps) {
            auto s = spec("dpmpp_2m");
            s.num_train_timesteps = n;
            auto dpm = build<Dpmpp2m>(s, steps);
            ASSERT_TRUE(dpm);
            const auto t = *dpm->timesteps();
            const auto& sigmas = dpm->sigmas();
            ASSERT_EQ(t.size(), steps) << n << "/" << steps;
            ASSERT_EQ(sigmas.size(), steps + 1) << n << "/" << steps;
            EXPECT_EQ(t.front(), static_cast<float>(n - 1)) << n << "/" << steps;
            for (std::size_t p = 0; p + 1 < t.size(); ++p) ASSERT_GT(t[p], t[p + 1]) << n << "/" << steps << " @" << p;
            for (std::size_t p = 0; p + 1 < sigmas.size(); ++p)
                ASSERT_GT(sigmas[p], sigmas[p + 1]) << n << "/" << steps << " @" << p;
        }
    }
    // All 1000 of 1000: each training timestep once, 999 down to 0.
    auto dpm = build<Dpmpp2m>(spec("dpmpp_2m"), 1000);
    std::vector<float> every(1000);
    for (std::size_t p = 0; p < every.size(); ++p) every[p] = static_cast<float>(999 - p);
    // With all 1000 steps, each training timestep appears once, from 999 down to 0.
    EXPECT_EQ(*dpm->timesteps(), every);
    // Fewer steps keep the schedule they had: 999 of 1000 has no repeat to drop.
    auto most = build<Dpmpp2m>(spec("dpmpp_2m"), 999);
    EXPECT_EQ(most->timesteps()->front(), 999.0F);
    EXPECT_EQ(most->timesteps()->back(), 1.0F);
}

// Feeds each output back as the next sample across all 1000 steps, for linspace and Karras alike.
// Every value must stay finite through the final step to sigma 0, which takes the h = infinity
// path.
TEST(Dpmpp2m, EveryTrainingTimestepRunsWithoutNaN) {
    for (bool karras : {false, true}) {
        auto s = spec("dpmpp_2m");
        s.use_karras_sigmas = karras;
        auto dpm = build<Dpmpp2m>(s, 1000);
        ASSERT_TRUE(dpm);
        std::vector<float> x{0.5F, -1.0F, 2.0F};
        const std::vector<float> e{0.25F, 0.75F, -0.5F};
        for (std::size_t p = 0; p < 1000; ++p) {
            auto next = dpm->update(p, 1000, x, e);
            ASSERT_TRUE(next) << next.error().to_string();
            x = std::move(*next);
            for (float v : x) ASSERT_TRUE(std::isfinite(v)) << (karras ? "karras" : "linspace") << " step " << p;
        }
    }
}

// Euler ancestral needs noise: the plain step is refused, update without noise is refused, and
// noise of the wrong length is refused.
TEST(Schedulers, StochasticAndLengthFailures) {
    auto ancestral = build<EulerAncestral>(spec("euler_ancestral"), 4);
    EXPECT_TRUE(ancestral->requires_noise());
    std::vector<float> x(4, 1.0F), e(3, 1.0F), n(2, 1.0F);
    auto sample = ort::OrtTensor::from_f32(x, {4});
    auto step = ancestral->step(0, 4, *sample, *sample);
    EXPECT_EQ(step.error().to_string(), "euler_ancestral is stochastic; the loop must call step_with_noise");
    EXPECT_EQ(ancestral->update(0, x, x, std::nullopt).error().to_string(), "euler_ancestral requires per-step noise");
    EXPECT_EQ(ancestral->update(0, x, x, std::span<const float>(n)).error().to_string(),
              "euler_ancestral noise length 2 != sample 4");
    // The sample/eps length mismatch is reported even without noise, so the length check runs
    // before the noise check.
    EXPECT_EQ(ancestral->update(0, x, e, std::nullopt).error().to_string(),
              "scheduler sample/eps length mismatch: 4 vs 3");
    auto dpm = build<Dpmpp2m>(spec("dpmpp_2m"), 4);
    EXPECT_EQ(dpm->update(0, 4, x, e).error().to_string(), "dpm++ sample/eps length mismatch: 4 vs 3");
    // debug_text shows prev_x0 as None before any update and Some after one, which makes the
    // stored prediction visible.
    EXPECT_TRUE(dpm->debug_text().ends_with("prev_x0: None }"));
    EXPECT_TRUE(dpm->update(0, 4, x, x));
    EXPECT_NE(dpm->debug_text().find("prev_x0: Some(["), std::string::npos);
    EXPECT_FALSE(build<DdimSchedule>(spec("ddim"), 4)->requires_noise());
}

// debug_f32 prints the shortest digits that give back the float and adds ".0" to whole numbers, as
// the expected DDIM text shows.
TEST(Schedulers, DebugTextNamesTheFields) {
    auto ddim = build<DdimSchedule>(spec("ddim"), 1);
    EXPECT_TRUE(ddim->debug_text().starts_with("DdimSchedule { steps: [(")) << ddim->debug_text();
    EXPECT_TRUE(ddim->debug_text().ends_with(", 1.0)], timesteps: [0.0] }")) << ddim->debug_text();
    EXPECT_EQ(debug_f32(0.00085F), "0.00085");
    EXPECT_EQ(debug_f32(7.0F), "7.0");
}

}  // namespace
}  // namespace corvane::pipeline
