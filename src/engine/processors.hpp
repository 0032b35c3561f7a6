/*
 * Declares the processors that a LogitsProcessorChain runs over one logits row: repetition,
 * frequency and presence penalties, stop detection, temperature, and top-k, top-p and min-p
 * truncation. Each one keeps the parameter it was built with, unchanged, and overrides apply and
 * name. Only the stop processor also overrides stop_match.
 */
#pragma once
// The logits processors. Each apply checks its own value again and does nothing when it is out
// of range. Scratch buffers are kept between steps so a step allocates nothing once warm.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/logits_processor.hpp"

namespace corvane::engine {

class RepetitionPenaltyProcessor final : public LogitsProcessor {
  public:
    // The penalty and the optional window are stored exactly as passed. Nothing in this header
    // checks or clamps them.
    RepetitionPenaltyProcessor(float penalty, std::optional<std::uint64_t> window)
        : penalty_(penalty), window_(window) {}
    void apply(std::span<float> logits, const SequenceContext& context) override;
    std::string_view name() const override { return "repetition_penalty"; }

  private:
    float penalty_;
    std::optional<std::uint64_t> window_;
    // Per-token scratch of byte flags, sized inside apply and reused on later steps.
    std::vector<std::uint8_t> seen_;
};

class FrequencyPenaltyProcessor final : public LogitsProcessor {
  public:
    explicit FrequencyPenaltyProcessor(float penalty) : penalty_(penalty) {}
    void apply(std::span<float> logits, const SequenceContext& context) override;
    std::string_view name() const override { return "frequency_penalty"; }

  private:
    float penalty_;
    // Per-token counts, kept between calls like the other scratch vectors.
    std::vector<std::uint32_t> counts_;
};

class PresencePenaltyProcessor final : public LogitsProcessor {
  public:
    explicit PresencePenaltyProcessor(float penalty) : penalty_(penalty) {}
    void apply(std::span<float> logits, const SequenceContext& context) override;
    std::string_view name() const override { return "presence_penalty"; }

  private:
    float penalty_;
    std::vector<std::uint8_t> seen_;
};

class StopSequenceProcessor final : public LogitsProcessor {
  public:
    explicit StopSequenceProcessor(std::vector<StopSequence> stop) : stop_(std::move(stop)) {}
    // The body is empty, so this processor never changes the row. It acts on a generation only
    // through stop_match, which reads the context rather than the logits.
    void apply(std::span<float>, const SequenceContext&) override {}
    std::string_view name() const override { return "stop_sequence"; }
    std::optional<StopMatch> stop_match(const SequenceContext& context) const override;

  private:
    // The stop entries are held in the order the caller gave them.
    std::vector<StopSequence> stop_;
};

class TemperatureProcessor final : public LogitsProcessor {
  public:
    explicit TemperatureProcessor(float temperature) : temperature_(temperature) {}
    void apply(std::span<float> logits, const SequenceContext& context) override;
    std::string_view name() const override { return "temperature"; }

  private:
    float temperature_;
};

class TopKProcessor final : public LogitsProcessor {
  public:
    explicit TopKProcessor(std::uint64_t k) : k_(k) {}
    void apply(std::span<float> logits, const SequenceContext& context) override;
    std::string_view name() const override { return "top_k"; }

  private:
    std::uint64_t k_;
    // Scratch copy of row values, so apply can work out a cut-off without touching the caller's
    // row.
    std::vector<float> values_;
};

class TopPProcessor final : public LogitsProcessor {
  public:
    explicit TopPProcessor(float p) : p_(p) {}
    void apply(std::span<float> logits, const SequenceContext& context) override;
    std::string_view name() const override { return "top_p"; }

  private:
    float p_;
    std::vector<float> weights_;
    // Scratch pairs of a value and its token id, kept alongside weights_ so that neither vector is
    // reallocated once it is large enough.
    std::vector<std::pair<float, TokenId>> entries_;
};

class MinPProcessor final : public LogitsProcessor {
  public:
    explicit MinPProcessor(float min_p) : min_p_(min_p) {}
    void apply(std::span<float> logits, const SequenceContext& context) override;
    std::string_view name() const override { return "min_p"; }

  private:
    float min_p_;
    // Scratch weights reused on each call, like those of TopPProcessor.
    std::vector<float> weights_;
};

}  // namespace corvane::engine
