#pragma once
// The MTP head: one session step per drafted token from a token's embedding and a recurrent
// hidden state, with its own KV cache; and the proposer that drafts with it through the target's
// embedding table and lm-head.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "ort/io_binding.hpp"
#include "ort/session.hpp"
#include "speculative/head_io.hpp"
#include "speculative/proposer.hpp"
#include "speculative/target_weights.hpp"

namespace corvane::speculative {

struct MtpHeadConfig {
    std::string mtp_hidden_output;
    std::optional<std::string> mtp_state_output;
    std::uint64_t batch_size = 1;
    std::uint64_t hc_mult = 1;
    bool stateless = false;
    bool bshc = false;  // hidden_states laid out [batch, seq, hc_mult, hidden]
};

struct MtpHeadIo {
    std::vector<HeadKvPair> kv_pairs;
    std::int64_t hidden_size = 0;
    std::int64_t kv_heads = 0;
    std::int64_t head_dim = 0;
    std::uint64_t num_layers = 0;
    ort::TensorElementType kv_element_type = ort::TensorElementType::Float32;
    ort::TensorElementType activation_type = ort::TensorElementType::Float32;
    std::string inputs_embeds;
    std::string hidden_states;
    std::string hidden_output;
    std::optional<std::string> attention_mask;
    std::optional<std::string> position_ids;
    std::optional<std::string> state_output;
    std::size_t hidden_states_rank = 0;
};

class MtpHead {
  public:
    // Discovers and checks the head's I/O (MtpHead::new).
    static ort::OrtResult<MtpHead> create(std::shared_ptr<const ort::OrtSession> session, MtpHeadConfig config);

    MtpHead(MtpHead&&) noexcept = default;

    // Feeds S positions from `position`; gives the hidden output (S x H) and the recurrent state
    // (S x hc_mult x H).
    ort::OrtResult<std::pair<std::vector<float>, std::vector<float>>> step(std::span<const float> inputs_embeds,
                                                                           std::span<const float> hidden_states,
                                                                           std::int64_t position);
    void reset();
    // Shortens the cache to `length` tokens with views of the cached tensors.
    ort::OrtResult<void> rewind(std::uint64_t length);
    // Binds the cached KV of each pair, or an empty tensor (stateless, or nothing cached).
    ort::OrtResult<void> bind_kv_inputs();

    const MtpHeadIo& io() const { return io_; }
    const MtpHeadConfig& config() const { return config_; }
    const HeadKvCache& kv_cache() const { return kv_cache_; }
    std::uint64_t cached_len() const { return cached_len_; }

  private:
    MtpHead(std::shared_ptr<const ort::OrtSession> session, MtpHeadIo io, ort::IoBinding binding, MtpHeadConfig config)
        : session_(std::move(session)), io_(std::move(io)), binding_(std::move(binding)), config_(std::move(config)) {}

    std::shared_ptr<const ort::OrtSession> session_;  // outlives the binding
    MtpHeadIo io_;
    ort::IoBinding binding_;
    MtpHeadConfig config_;
    HeadKvCache kv_cache_;
    std::uint64_t cached_len_ = 0;
};

// The target weights an MTP proposer drafts with: f32 matrices (shared read-only) or the target's
// initializers in place.
struct MtpTargetWeights {
    std::variant<std::shared_ptr<const EmbeddingMatrix>, TargetInitializerTensor> embedding;
    std::variant<std::shared_ptr<const LmHeadMatrix>, TargetInitializerTensor> lm_head;
    bool lm_head_vocab_major = false;  // an initializer lm-head stored [vocab, hidden]

    std::uint64_t embedding_hidden() const;
    std::uint64_t vocab() const;
    Result<void> embed(std::uint32_t token, std::span<float> out) const;
    Result<void> project(std::span<const float> hidden, std::span<float> logits) const;
};

class MtpProposer final : public Proposer {
  public:
    // `accepted_prefix`: the head keeps its cache across proposals (only at step 0 here).
    static Result<MtpProposer> create(std::shared_ptr<const ort::OrtSession> session, MtpHeadConfig config,
                                      MtpTargetWeights weights, bool accepted_prefix);

    Result<Proposal> propose(const ProposerContext& context) override;
    // Every proposal starts from an empty head cache.
    void end_cycle() override { head_.reset(); }
    MtpHead& head() { return head_; }

  private:
    MtpProposer(MtpHead head, MtpTargetWeights weights, bool accepted_prefix)
        : head_(std::move(head)), weights_(std::move(weights)), accepted_prefix_(accepted_prefix) {}
    MtpHead head_;
    MtpTargetWeights weights_;
    bool accepted_prefix_ = false;
};

}  // namespace corvane::speculative
