#pragma once
// Diffusion schedulers: the interface an iterative loop drives, the four continuous-noise
// schedulers, masked diffusion, and the registry that builds them by kind name.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "metadata/records.hpp"
#include "ort/tensor.hpp"

namespace corvane::pipeline {

// A shape and f32 values: what an update reads from its tensors.
struct F32Data {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

class DiffusionScheduler {
  public:
    virtual ~DiffusionScheduler() = default;
    // The type name and its fields in declaration order.
    virtual std::string debug_text() const = 0;
    virtual Result<ort::OrtTensor> step(std::size_t step_index, std::size_t num_steps, const ort::OrtTensor& sample,
                                        const ort::OrtTensor& model_output) const = 0;
    // Clears per-run state.
    virtual void reset() const {}
    virtual bool requires_noise() const { return false; }
    // `step` for every scheduler that draws no noise.
    virtual Result<ort::OrtTensor> step_with_noise(std::size_t step_index, std::size_t num_steps,
                                                   const ort::OrtTensor& sample, const ort::OrtTensor& model_output,
                                                   const ort::OrtTensor* noise) const;
    // None: feed the sample unchanged.
    virtual Result<std::optional<ort::OrtTensor>> scale_model_input(std::size_t step_index,
                                                                    const ort::OrtTensor& sample) const;
    virtual float init_noise_sigma() const { return 1.0F; }
    virtual std::optional<std::vector<float>> timesteps() const { return std::nullopt; }
    // The token tensor of the unconditional guidance pass, or none.
    virtual Result<std::optional<ort::OrtTensor>> unconditional_input(const ort::OrtTensor& tokens) const;
};

using SharedScheduler = std::shared_ptr<const DiffusionScheduler>;
using SchedulerFactory = std::function<Result<SharedScheduler>(const metadata::SchedulerSpec&, std::uint64_t)>;

// Kind name -> factory; its listing order is that of the hash map.
struct SchedulerRegistry {
    std::unordered_map<std::string, SchedulerFactory> factories;

    // Registered names, comma-separated.
    std::string names() const;
};

// "ddim", "euler", "euler_ancestral", "dpmpp_2m", "masked_diffusion".
SchedulerRegistry diffusion_scheduler_registry();
// The factory registered under the scheduler record's kind; "unknown scheduler kind '{}' (registered: {})".
Result<SharedScheduler> build_scheduler(const SchedulerRegistry& registry, const metadata::SchedulerSpec& spec,
                                        std::uint64_t num_steps);

// ---- the continuous-noise schedulers ----

enum class SigmaSpacing { Linspace, Karras, Exponential };

class DdimSchedule final : public DiffusionScheduler {
  public:
    static Result<std::shared_ptr<DdimSchedule>> from_spec(const metadata::SchedulerSpec& spec,
                                                           std::uint64_t num_steps);

    std::string debug_text() const override;
    Result<ort::OrtTensor> step(std::size_t step_index, std::size_t num_steps, const ort::OrtTensor& sample,
                                const ort::OrtTensor& model_output) const override;
    std::optional<std::vector<float>> timesteps() const override { return timesteps_; }
    // The update over plain values.
    Result<std::vector<float>> update(std::size_t p, std::span<const float> x, std::span<const float> e) const;

    const std::vector<std::pair<float, float>>& steps() const { return steps_; }

  private:
    std::vector<std::pair<float, float>> steps_;  // (alpha_prod_t, alpha_prod_t_prev)
    std::vector<float> timesteps_;
};

// The sigmas and timesteps shared by the Euler family and DPM++ 2M.
struct SigmaSchedule {
    std::vector<float> sigmas;  // S + 1 values, the last 0
    std::vector<float> timesteps;
};

class EulerSchedule final : public DiffusionScheduler {
  public:
    static Result<std::shared_ptr<EulerSchedule>> from_spec(const metadata::SchedulerSpec& spec,
                                                            std::uint64_t num_steps);
    std::string debug_text() const override;
    Result<ort::OrtTensor> step(std::size_t step_index, std::size_t num_steps, const ort::OrtTensor& sample,
                                const ort::OrtTensor& model_output) const override;
    Result<std::optional<ort::OrtTensor>> scale_model_input(std::size_t step_index,
                                                            const ort::OrtTensor& sample) const override;
    float init_noise_sigma() const override { return schedule_.sigmas.front(); }
    std::optional<std::vector<float>> timesteps() const override { return schedule_.timesteps; }
    Result<std::vector<float>> update(std::size_t p, std::span<const float> x, std::span<const float> e) const;
    const std::vector<float>& sigmas() const { return schedule_.sigmas; }

  private:
    SigmaSchedule schedule_;
};

class EulerAncestral final : public DiffusionScheduler {
  public:
    static Result<std::shared_ptr<EulerAncestral>> from_spec(const metadata::SchedulerSpec& spec,
                                                             std::uint64_t num_steps);
    std::string debug_text() const override;
    // Always fails: the loop must supply noise.
    Result<ort::OrtTensor> step(std::size_t step_index, std::size_t num_steps, const ort::OrtTensor& sample,
                                const ort::OrtTensor& model_output) const override;
    bool requires_noise() const override { return true; }
    Result<ort::OrtTensor> step_with_noise(std::size_t step_index, std::size_t num_steps, const ort::OrtTensor& sample,
                                           const ort::OrtTensor& model_output,
                                           const ort::OrtTensor* noise) const override;
    Result<std::optional<ort::OrtTensor>> scale_model_input(std::size_t step_index,
                                                            const ort::OrtTensor& sample) const override;
    float init_noise_sigma() const override { return schedule_.sigmas.front(); }
    std::optional<std::vector<float>> timesteps() const override { return schedule_.timesteps; }
    Result<std::vector<float>> update(std::size_t p, std::span<const float> x, std::span<const float> e,
                                      std::optional<std::span<const float>> noise) const;
    const std::vector<float>& sigmas() const { return schedule_.sigmas; }

  private:
    SigmaSchedule schedule_;
};

class Dpmpp2m final : public DiffusionScheduler {
  public:
    static Result<std::shared_ptr<Dpmpp2m>> from_spec(const metadata::SchedulerSpec& spec, std::uint64_t num_steps);
    std::string debug_text() const override;
    Result<ort::OrtTensor> step(std::size_t step_index, std::size_t num_steps, const ort::OrtTensor& sample,
                                const ort::OrtTensor& model_output) const override;
    void reset() const override;
    std::optional<std::vector<float>> timesteps() const override { return schedule_.timesteps; }
    Result<std::vector<float>> update(std::size_t p, std::size_t num_steps, std::span<const float> x,
                                      std::span<const float> e) const;
    const std::vector<float>& sigmas() const { return schedule_.sigmas; }

  private:
    SigmaSchedule schedule_;
    mutable std::mutex mutex_;
    mutable std::optional<std::vector<float>> prev_x0_;
};

// ---- masked diffusion ----

enum class Remasking { LowConfidence, Random };

class MaskedDiffusion final : public DiffusionScheduler {
  public:
    static Result<std::shared_ptr<MaskedDiffusion>> from_spec(const metadata::SchedulerSpec& spec);

    std::string debug_text() const override;
    Result<ort::OrtTensor> step(std::size_t step_index, std::size_t num_steps, const ort::OrtTensor& sample,
                                const ort::OrtTensor& model_output) const override;
    void reset() const override;
    Result<std::optional<ort::OrtTensor>> unconditional_input(const ort::OrtTensor& tokens) const override;

    // The unmasking step over plain values: the canvas (shape, tokens) and the logits (shape, values).
    Result<std::vector<std::int64_t>> unmask(std::size_t s, std::size_t total_steps,
                                             std::span<const std::int64_t> canvas_shape,
                                             std::span<const std::int64_t> tokens,
                                             std::span<const std::int64_t> logits_shape,
                                             std::span<const float> logits) const;
    // The canvas with every row's prompt masked out; none when the row length is 0.
    std::optional<std::vector<std::int64_t>> mask_prompt(std::span<const std::int64_t> canvas_shape,
                                                         std::span<const std::int64_t> tokens) const;

    std::int64_t mask_token_id() const { return mask_token_id_; }

  private:
    // Records each row's first mask position once per run and returns a copy.
    std::vector<std::size_t> record_generation_start(std::span<const std::int64_t> tokens,
                                                     std::size_t row_length) const;

    std::int64_t mask_token_id_ = 0;
    float temperature_ = 0.0F;
    std::optional<std::uint64_t> block_length_;
    Remasking remasking_ = Remasking::LowConfidence;
    mutable std::mutex mutex_;
    mutable std::optional<std::vector<std::size_t>> generation_start_;
};

// Rust-style debug text of an f32 ("1.0", "0.00085").
std::string debug_f32(float v);

}  // namespace corvane::pipeline
