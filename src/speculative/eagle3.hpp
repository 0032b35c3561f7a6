#pragma once
// The EAGLE-3 head: drafts from three target hidden-state layers (fused), a recycled hidden state
// and a token's embedding, with its own KV cache; and the proposer that drafts with it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ort/io_binding.hpp"
#include "ort/session.hpp"
#include "speculative/head_io.hpp"
#include "speculative/proposer.hpp"
#include "speculative/target_weights.hpp"

namespace corvane::speculative {

struct Eagle3HeadIo {
    std::vector<HeadKvPair> kv_pairs;
    std::int64_t hidden_size = 0;
    std::int64_t fused_hidden_size = 0;
    std::int64_t vocab_size = 0;
    std::int64_t kv_heads = 0;
    std::int64_t head_dim = 0;
    std::uint64_t num_layers = 0;
    ort::TensorElementType kv_element_type = ort::TensorElementType::Float32;
    std::string inputs_embeds;
    std::string fused_hidden;
    std::string recycled_hidden;
    std::string draft_logits;
    std::string next_hidden;
    std::optional<std::string> attention_mask;
    std::optional<std::string> position_ids;
};

struct Eagle3HeadInfo {
    std::int64_t hidden_size = 0;
    std::int64_t fused_hidden_size = 0;
    std::int64_t vocab_size = 0;
    std::int64_t kv_heads = 0;
    std::int64_t head_dim = 0;
    std::uint64_t num_layers = 0;
    ort::TensorElementType kv_element_type = ort::TensorElementType::Float32;
};

// None when the session lacks one of the five required inputs and outputs.
ort::OrtResult<std::optional<Eagle3HeadIo>> discover_eagle3_head_io(const ort::OrtSession& session);
ort::OrtResult<std::optional<Eagle3HeadInfo>> probe_eagle3_head(const ort::OrtSession& session);

class Eagle3Head {
  public:
    static ort::OrtResult<Eagle3Head> create(std::shared_ptr<const ort::OrtSession> session, std::uint64_t batch_size,
                                             bool stateless);
    Eagle3Head(Eagle3Head&&) noexcept = default;

    // The draft logits (V) and next hidden state (H) of the last fed position.
    ort::OrtResult<std::pair<std::vector<float>, std::vector<float>>> step(std::span<const float> inputs_embeds,
                                                                           std::span<const float> fused_hidden,
                                                                           std::span<const float> recycled_hidden,
                                                                           std::int64_t position);
    void reset();

    const Eagle3HeadIo& io() const { return io_; }
    const HeadKvCache& kv_cache() const { return kv_cache_; }
    std::uint64_t cached_len() const { return cached_len_; }

  private:
    Eagle3Head(std::shared_ptr<const ort::OrtSession> session, Eagle3HeadIo io, ort::IoBinding binding,
               std::uint64_t batch_size, bool stateless)
        : session_(std::move(session)),
          io_(std::move(io)),
          binding_(std::move(binding)),
          batch_size_(batch_size),
          stateless_(stateless) {}

    std::shared_ptr<const ort::OrtSession> session_;  // outlives the binding
    Eagle3HeadIo io_;
    ort::IoBinding binding_;
    HeadKvCache kv_cache_;
    std::uint64_t batch_size_ = 1;
    std::uint64_t cached_len_ = 0;
    bool stateless_ = false;
};

class Eagle3Proposer final : public Proposer {
  public:
    // The embedding table is shared read-only with the engine and every other proposer.
    static Result<Eagle3Proposer> create(std::shared_ptr<const ort::OrtSession> session, std::uint64_t batch_size,
                                         bool stateless, std::shared_ptr<const EmbeddingMatrix> embedding);
    Result<Proposal> propose(const ProposerContext& context) override;
    Eagle3Head& head() { return head_; }

  private:
    Eagle3Proposer(Eagle3Head head, std::shared_ptr<const EmbeddingMatrix> embedding)
        : head_(std::move(head)), embedding_(std::move(embedding)) {}
    Eagle3Head head_;
    std::shared_ptr<const EmbeddingMatrix> embedding_;
};

}  // namespace corvane::speculative
