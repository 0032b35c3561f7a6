#pragma once
// EngineDecodeSession: the engine's per-sequence decoder state. It either delegates every step to a
// runner that binds the KV in place (DecodeSession, StaticCacheSession) or runs the graph itself,
// holding the KV, loop-carried state and position continuation between steps.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "decode/decode_session.hpp"
#include "decode/io_roles.hpp"
#include "decode/positions.hpp"
#include "decode/static_cache.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::decode {

// The paged KV store a sequence's positions are recorded in. Errors carry the store's own text.
class SequenceKvStore {
  public:
    virtual ~SequenceKvStore() = default;
    virtual Result<void> extend_sequence(std::uint64_t sequence, std::uint64_t count) = 0;
    virtual Result<void> evict_sliding_window(std::uint64_t sequence, std::uint64_t window, std::uint64_t sink) = 0;
};

// Copies the present KV rows of a step's outputs into the paged store (the KV bridge).
class PresentKvMirror {
  public:
    virtual ~PresentKvMirror() = default;
    virtual Result<void> append_present_positions(const ort::OrtSession& session, SequenceKvStore& store,
                                                  std::uint64_t sequence, std::span<const ort::OrtTensor> outputs,
                                                  std::uint64_t first, std::uint64_t count) = 0;
};

struct PastPresentPlan {
    std::optional<std::uint64_t> window;
    std::optional<std::uint64_t> sink;
    bool operator==(const PastPresentPlan&) const = default;
};
struct SharedBufferPlan {
    std::uint64_t capacity;
    bool operator==(const SharedBufferPlan&) const = default;
};
struct StaticCachePlan {
    StaticCacheProbe probe;
    bool operator==(const StaticCachePlan&) const = default;
};
struct NoKvPlan {
    bool operator==(const NoKvPlan&) const = default;
};
// How a model's sessions hold their KV; chosen once per model.
using KvBindingPlan = std::variant<PastPresentPlan, SharedBufferPlan, StaticCachePlan, NoKvPlan>;

Result<KvBindingPlan> select_kv_binding(const ort::OrtSession& session, bool max_length_known, std::uint64_t capacity,
                                        bool gqa_shared_buffer, std::uint64_t gqa_capacity,
                                        std::optional<std::uint64_t> window, std::optional<std::uint64_t> sink);

// The metadata fields that decide whether a grouped-query-attention model may share one KV buffer.
struct AttentionKvFacts {
    std::optional<std::string> attention_type;   // model.attention.type; none without that section
    std::vector<std::string> runtime_kv_dtypes;  // model.runtime_configurable.kv_cache.dtype
    std::optional<std::string> native_kv_dtype;  // kv_cache.native_dtype
    std::optional<std::uint64_t> max_sequence_length;
};
// (may use a shared buffer, maximum length)
std::pair<bool, std::uint64_t> is_grouped_query_attention(const AttentionKvFacts& facts);

std::optional<std::string> find_kv_pair_by_suffix(std::string_view present, const std::vector<std::string>& past_names);
std::vector<std::string> collect_past_kv_names(const std::vector<ort::IoInfo>& inputs);
std::vector<std::string> collect_present_kv_names(const std::vector<ort::IoInfo>& outputs);

struct NoRunner {};
using DecodeRunner = std::variant<NoRunner, DecodeSession, StaticCacheSession>;

using NamedTensors = std::vector<std::pair<std::string, ort::OrtTensor>>;

struct DecodeSequence;

class EngineDecodeSession {
  public:
    // A session that keeps its KV itself (or none).
    static Result<EngineDecodeSession> create(const ort::OrtSession& session, const ModelIoSpec* io,
                                              const PositionProgram* positions, std::uint64_t host_ram_budget);
    static Result<EngineDecodeSession> for_kv_plan(const ort::OrtSession& session, const KvBindingPlan& plan,
                                                   const ModelIoSpec* io, const PositionProgram* positions,
                                                   std::uint64_t host_ram_budget);

    EngineDecodeSession(EngineDecodeSession&&) noexcept = default;

    // Hands exported KV to the past/present runner.
    Result<void> import_kv(std::uint64_t count, NamedTensors tensors);

    // One forward pass of `tokens` at absolute position `past`, without a runner; every graph output.
    Result<std::vector<ort::OrtTensor>> forward(const ort::OrtSession& session, std::span<const std::uint32_t> tokens,
                                                std::uint64_t past, const NamedTensors& routed = {});
    // The same with the routed inputs lent: a pipeline's routed tensors (a speech decoder's cross-attention
    // keys and values are 37 MB) are read in place at every step instead of copied.
    Result<std::vector<ort::OrtTensor>> forward(const ort::OrtSession& session, std::span<const std::uint32_t> tokens,
                                                std::uint64_t past, const LentTensors& routed);
    // One runner step aligned with `past` (rewinding the runner when it holds more): a logits row per token.
    Result<std::vector<std::vector<float>>> runner_step(std::span<const std::uint32_t> tokens, std::uint64_t past);

    Result<void> rewind(std::uint64_t target);
    Result<void> rewind_sliding_window(std::uint64_t current, std::uint64_t target);

    // Feeds window-sized chunks of a long pending list (sliding-window sessions only).
    Result<void> prefill_window_chunks(const ort::OrtSession& session, PresentKvMirror* bridge, SequenceKvStore& store,
                                       std::uint64_t sequence, std::uint64_t& cached,
                                       std::vector<std::uint32_t>& pending, std::uint64_t& past);
    Result<void> trim_paged_window(SequenceKvStore& store, std::uint64_t sequence) const;

    // Installs KV the caller materialised (from the paged store) as the held KV covering `kv_positions`
    // positions; only for sessions without a runner.
    Result<void> replace_held_kv(std::map<std::string, ort::OrtTensor> kv, std::uint64_t kv_positions);

    const DecodeRunner& runner() const { return runner_; }
    DecodeRunner& runner() { return runner_; }
    const DecoderIoRoles& roles() const { return roles_; }
    bool keeps_kv() const { return keeps_kv_; }
    std::optional<std::uint64_t> sliding_window() const { return sliding_window_; }
    std::uint64_t sink_tokens() const { return sink_tokens_; }
    std::uint64_t kv_positions() const { return kv_positions_; }
    const std::vector<std::string>& past_kv_inputs() const { return past_kv_inputs_; }
    const std::map<std::string, ort::OrtTensor>& kv_cache() const { return kv_cache_; }
    const std::map<std::string, ort::OrtTensor>& loop_state() const { return loop_state_; }
    const std::optional<std::vector<std::int64_t>>& position_state() const { return position_state_; }
    // The runner's own length (0 without a runner).
    std::uint64_t runner_cursor() const;

  private:
    EngineDecodeSession() = default;

    // The phases of forward(): the feed of an input that is neither tokens, mask nor positions (held
    // KV, loop state or a routed tensor: set `in_place`, or returns a built tensor); then, after the
    // run, the held KV and the loop state taken from the outputs.
    Result<std::optional<ort::OrtTensor>> other_input(const ort::IoInfo& input, std::uint64_t kv_base,
                                                      const LentTensors& routed, const ort::OrtTensor*& in_place) const;
    Result<void> hold_present_kv(std::span<const ort::OrtTensor> outputs, const std::vector<std::string>& output_names,
                                 std::span<const ort::IoInfo> inputs, std::uint64_t attention_length);
    Result<void> hold_loop_state(std::span<const ort::OrtTensor> outputs, const std::vector<std::string>& output_names,
                                 std::span<const ort::IoInfo> inputs);

    std::optional<std::uint64_t> sliding_window_;
    std::uint64_t sink_tokens_ = 0;
    std::optional<PositionProgram> positions_;
    DecodeRunner runner_;
    std::vector<std::string> past_kv_inputs_;
    DecoderIoRoles roles_;
    std::optional<std::vector<std::int64_t>> position_state_;
    std::map<std::string, ort::OrtTensor> kv_cache_;
    std::map<std::string, std::string> present_to_past_;
    std::map<std::string, ort::OrtTensor> loop_state_;
    std::uint64_t kv_positions_ = 0;
    bool keeps_kv_ = false;
};

// One sequence as the engine's session record holds it: the decode session, the token history
// (prompt, then every committed token) and how many of those tokens already have KV.
struct DecodeSequence {
    EngineDecodeSession session;
    std::vector<std::uint32_t> history;
    std::uint64_t cached = 0;
};

// Runs the sequence's pending tokens; the logits row of the last position.
Result<std::vector<float>> next_logits(const ort::OrtSession& session, PresentKvMirror* bridge, SequenceKvStore& store,
                                       std::uint64_t sequence, DecodeSequence& seq);
// The arg-max fast path of a past/present runner; none for sessions without one.
Result<std::optional<std::uint32_t>> next_token_greedy(const ort::OrtSession& session, PresentKvMirror* bridge,
                                                       SequenceKvStore& store, std::uint64_t sequence,
                                                       DecodeSequence& seq);

struct HiddenStep {
    std::vector<float> logits;
    std::vector<std::vector<float>> hidden;  // one per requested name, in order
};
Result<HiddenStep> step_with_hidden_outputs(const ort::OrtSession& session, PresentKvMirror* bridge,
                                            SequenceKvStore& store, std::uint64_t sequence, DecodeSequence& seq,
                                            const std::vector<std::string>& names);
Result<std::pair<std::vector<float>, std::vector<float>>> step_with_hidden_state(
    const ort::OrtSession& session, PresentKvMirror* bridge, SequenceKvStore& store, std::uint64_t sequence,
    DecodeSequence& seq, const std::string& name);
// The last position's values of one hidden-state output.
Result<std::vector<float>> target_hidden_state(const ort::OrtSession& session, std::span<const ort::OrtTensor> outputs,
                                               const std::string& name);

// Runner steps over prepared Int64 inputs (ids, a mask of ones over past + new, positions past..).
Result<std::vector<std::vector<float>>> runner_logits_step(DecodeSession& runner, std::span<const std::uint32_t> tokens,
                                                           std::uint64_t past);
Result<std::optional<std::uint32_t>> runner_greedy_step(DecodeSession& runner, std::span<const std::uint32_t> tokens,
                                                        std::uint64_t past);
Result<std::vector<std::vector<float>>> static_cache_steps(StaticCacheSession& runner,
                                                           std::span<const std::uint32_t> tokens);

}  // namespace corvane::decode
