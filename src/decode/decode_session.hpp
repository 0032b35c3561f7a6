#pragma once
// DecodeSession: one decoder graph run step by step with its past/present KV bound in place through a
// single I/O binding, either rebinding each step's present outputs as the next past inputs
// (ZeroCopyRebind) or reading and writing one fixed-capacity buffer per pair (SharedBuffer).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "decode/kv_names.hpp"
#include "ort/io_binding.hpp"
#include "ort/memory.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::decode {

enum class KvBindingMode { ZeroCopyRebind, SharedBuffer };
enum class KvBindingRequest : std::uint8_t { ZeroCopyRebind = 0, SharedBuffer = 1, ModelDefault = 2 };

struct DecodeSessionOptions {
    std::optional<std::uint64_t> max_length;  // required in SharedBuffer mode
    std::uint64_t batch = 1;
    KvBindingRequest mode = KvBindingRequest::ModelDefault;
};

struct StepOptions {
    bool greedy = false;
};

// The graph's logits, or the arg-max token of the last position.
using StepOutput = std::variant<ort::OrtTensor, std::uint32_t>;

// One exported or imported past tensor.
struct KvTensorEntry {
    std::string name;
    ort::OrtTensor tensor;
};

// A new captured-graph id: positive, 31 bits, process-wide unique until the range wraps.
std::int32_t next_graph_id();

class DecodeSession {
  public:
    // The session must outlive the DecodeSession.
    static ort::OrtResult<DecodeSession> create(const ort::OrtSession& session, DecodeSessionOptions options);

    DecodeSession(DecodeSession&&) noexcept;
    DecodeSession& operator=(DecodeSession&&) = delete;
    ~DecodeSession();

    // `input_ids` are this step's new tokens; `attention_mask` covers every position including them;
    // one position id per new token.
    ort::OrtResult<StepOutput> step(std::span<const std::int64_t> input_ids,
                                    std::span<const std::int64_t> attention_mask,
                                    std::span<const std::int64_t> position_ids,
                                    std::optional<StepOptions> options = std::nullopt);
    ort::OrtResult<ort::OrtTensor> step_logits(std::span<const std::int64_t> input_ids,
                                               std::span<const std::int64_t> attention_mask,
                                               std::span<const std::int64_t> position_ids);
    ort::OrtResult<std::uint32_t> step_greedy(std::span<const std::int64_t> input_ids,
                                              std::span<const std::int64_t> attention_mask,
                                              std::span<const std::int64_t> position_ids);

    ort::OrtResult<void> rewind(std::uint64_t target);
    ort::OrtResult<std::vector<KvTensorEntry>> export_kv() const;
    ort::OrtResult<void> import_kv(std::uint64_t length, std::vector<KvTensorEntry> entries);

    KvBindingMode mode() const { return shared_buffer_ ? KvBindingMode::SharedBuffer : KvBindingMode::ZeroCopyRebind; }
    const std::vector<KvPair>& kv_pairs() const { return kv_pairs_; }
    std::uint64_t length() const { return length_; }
    std::uint64_t capacity() const { return capacity_; }
    std::optional<std::uint64_t> max_length() const { return max_length_; }
    // The past tensor held for pair `i` (null when none is held).
    const ort::SharedTensor& past(std::size_t i) const { return past_[i]; }
    std::optional<std::int32_t> graph_id() const { return graph_id_; }
    bool graph_bound() const { return graph_bound_; }
    bool graph_disabled() const { return graph_disabled_; }
    bool has_capture_state() const { return capture_.has_value(); }

  private:
    struct CaptureState {
        ort::SharedTensor input_ids, position_ids, attention_mask, logits;
        std::uint64_t mask_capacity = 0;
        std::uint64_t mask_filled = 0;
        std::uint64_t vocab = 0;
    };
    enum class Role : std::uint8_t { None, InputIds, AttentionMask, PositionIds };

    DecodeSession(const ort::OrtSession& session, ort::IoBinding binding, ort::MemoryInfo cpu,
                  std::vector<KvPair> pairs, bool shared_buffer);

    ort::OrtResult<StepOutput> bound_step(std::span<const std::int64_t> input_ids,
                                          std::span<const std::int64_t> attention_mask,
                                          std::span<const std::int64_t> position_ids);
    ort::OrtResult<StepOutput> captured_step(std::span<const std::int64_t> input_ids,
                                             std::span<const std::int64_t> attention_mask,
                                             std::span<const std::int64_t> position_ids, bool greedy, bool& fallback);
    ort::OrtResult<void> bind_token_inputs(const ort::SharedTensor& ids, const ort::SharedTensor& mask,
                                           const ort::SharedTensor& positions);
    ort::OrtResult<void> bind_past_inputs();
    ort::OrtResult<void> grow(std::uint64_t new_capacity);
    ort::OrtResult<void> ensure_capture_state();
    void rekey_graph();
    void assign_graph_id();

    const ort::OrtSession* session_;
    // Declared before the buffers it allocated, so it is released after them.
    std::optional<ort::AllocatorHandle> device_allocator_;
    ort::IoBinding binding_;
    ort::MemoryInfo cpu_;
    std::vector<KvPair> kv_pairs_;
    std::vector<Role> input_roles_;                        // per session input
    std::vector<std::optional<std::size_t>> output_pair_;  // per session output: the pair it is present of
    std::optional<std::size_t> logits_output_;             // first output named with "logits"
    bool shared_buffer_;
    std::vector<ort::SharedTensor> past_;  // per pair, null when none held
    std::uint64_t length_ = 0;
    std::optional<std::uint64_t> max_length_;
    std::uint64_t capacity_ = 0;
    std::optional<CaptureState> capture_;
    std::optional<std::int32_t> graph_id_;
    bool graph_bound_ = false;
    bool graph_disabled_ = false;
};

}  // namespace corvane::decode
