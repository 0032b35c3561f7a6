#pragma once
// The shared-KV proposer: a model that drafts by attending over slices of the target's own KV
// cache, fed a token's embedding joined with a hidden state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "kv/paged_cache.hpp"
#include "ort/io_binding.hpp"
#include "ort/session.hpp"
#include "speculative/proposer.hpp"
#include "speculative/target_weights.hpp"

namespace corvane::speculative {

// The K/V of one target layer for one shared_kv group, [kv_heads, kv_len, head_dim] each.
struct SharedKvSlice {
    std::string name;
    std::vector<float> key;
    std::vector<float> value;
    std::uint64_t kv_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t kv_len = 0;
};

// A spec group: its name and the target layers it reads (the last one is used).
struct SharedKvGroupSource {
    std::string name;
    std::vector<std::uint64_t> target_layers;
};

struct SharedKvGroupIo {
    std::string name;  // lower case
    std::string key_input;
    std::string value_input;
    std::uint64_t kv_heads = 1;
    std::uint64_t head_dim = 1;
};

struct SharedKvHeadIo {
    std::vector<SharedKvGroupIo> groups;  // by name
    std::string inputs_embeds;
    std::uint64_t inputs_embeds_width = 0;  // 2 x hidden
    std::uint64_t hidden = 0;
    std::uint64_t vocab = 0;
    ort::TensorElementType activation_type = ort::TensorElementType::Float32;
    std::string logits;
    std::string projected_state;
    std::optional<std::string> attention_mask;
    std::optional<std::string> position_ids;
};

// The discovered layout without its tensor names.
struct SharedKvProposerLayout {
    std::uint64_t hidden = 0;
    std::uint64_t vocab = 0;
    std::uint64_t inputs_embeds_width = 0;
    ort::TensorElementType activation_type = ort::TensorElementType::Float32;
    std::vector<std::string> group_names;
};

// A name plays `role` when, ASCII-lowercased, it equals it or ends with "." and it.
bool matches_io_role(std::string_view name, std::string_view role);
// None when the session is not a shared-KV proposer.
ort::OrtResult<std::optional<SharedKvHeadIo>> discover_shared_kv_proposer_io(const ort::OrtSession& session);
ort::OrtResult<std::optional<SharedKvProposerLayout>> probe_shared_kv_proposer_io(const ort::OrtSession& session);
// The last `width` values of an output widened to f32.
ort::OrtResult<std::vector<float>> last_output_row(const ort::OrtTensor& tensor, std::uint64_t width);

class SharedKvHead {
  public:
    static ort::OrtResult<SharedKvHead> create(std::shared_ptr<const ort::OrtSession> session);
    SharedKvHead(SharedKvHead&&) noexcept = default;

    // The last logits row (vocab) and projected_state row (hidden).
    ort::OrtResult<std::pair<std::vector<float>, std::vector<float>>> step(std::span<const float> inputs,
                                                                           std::int64_t position,
                                                                           std::span<const SharedKvSlice> slices);
    const SharedKvHeadIo& io() const { return io_; }

  private:
    SharedKvHead(std::shared_ptr<const ort::OrtSession> session, SharedKvHeadIo io, ort::IoBinding binding)
        : session_(std::move(session)), io_(std::move(io)), binding_(std::move(binding)) {}
    std::shared_ptr<const ort::OrtSession> session_;  // outlives the binding
    SharedKvHeadIo io_;
    ort::IoBinding binding_;
};

class SharedKvProposer final : public Proposer {
  public:
    // `groups`: the speculator spec's groups, whose target layers feed the proposer's KV inputs.
    static Result<SharedKvProposer> create(std::shared_ptr<const ort::OrtSession> session,
                                           std::shared_ptr<const Embedder> embedder,
                                           std::vector<SharedKvGroupSource> groups);
    // Slices the context's gathered target KV for the groups, then drafts over them.
    Result<Proposal> propose(const ProposerContext& context) override;
    Result<Proposal> propose_over(const ProposerContext& context, std::span<const SharedKvSlice> slices);
    SharedKvHead& head() { return head_; }

  private:
    SharedKvProposer(SharedKvHead head, std::shared_ptr<const Embedder> embedder,
                     std::vector<SharedKvGroupSource> groups)
        : head_(std::move(head)), embedder_(std::move(embedder)), groups_(std::move(groups)) {}
    SharedKvHead head_;
    std::shared_ptr<const Embedder> embedder_;
    std::vector<SharedKvGroupSource> groups_;
};

Result<std::vector<SharedKvSlice>> build_shared_kv_slices(std::span<const SharedKvGroupSource> groups,
                                                          const kv::GatheredKv& gathered);

}  // namespace corvane::speculative
