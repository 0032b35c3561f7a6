#pragma once
// Static-cache decoders: per-layer `key_cache.N` / `value_cache.N` tensors [B, MAX_LEN, KV_DIM] updated
// at `write_indices` into `updated_key_cache.N` / `updated_value_cache.N`, valid up to `nonpad_kv_seqlen`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ort/io_binding.hpp"
#include "ort/memory.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::decode {

struct StaticCacheLayer {
    std::uint64_t index;
    std::string key_input, value_input;
    std::vector<std::int64_t> key_dims, value_dims;
    ort::TensorElementType key_type, value_type;
    std::string key_output, value_output;
};

struct StaticCacheLayout {
    std::vector<StaticCacheLayer> layers;
    std::size_t layer_count = 0;
    std::int64_t max_len = 0;
    std::int64_t kv_dim = 0;
    ort::TensorElementType dtype = ort::TensorElementType::Float32;
    bool has_position_ids = false;
};

// The layout without its layer list.
struct StaticCacheProbe {
    std::size_t layer_count;
    std::int64_t max_len;
    std::int64_t kv_dim;
    ort::TensorElementType dtype;
    bool has_position_ids;
    bool operator==(const StaticCacheProbe&) const = default;
};

struct StaticCacheBuffer {
    std::string input_name;
    std::string output_name;
    ort::SharedTensor buffer;
    ort::SharedTensor alternate;  // null until the handle-swap fallback makes one
};

// None when the graph is not a static-cache graph.
ort::OrtResult<std::optional<StaticCacheLayout>> discover_static_cache_layers(const ort::OrtSession& session);
ort::OrtResult<std::optional<StaticCacheProbe>> probe_static_cache(const ort::OrtSession& session);
// A new zero-filled owned Float32, Float16 or BFloat16 tensor.
ort::OrtResult<ort::OrtTensor> allocate_zeroed_kv_tensor(const std::vector<std::int64_t>& shape,
                                                         ort::TensorElementType type);

// One zero-filled buffer per cache input, key then value per layer, with `batch` as dimension 0.
ort::OrtResult<std::vector<StaticCacheBuffer>> allocate_static_cache_buffers(const StaticCacheLayout& layout,
                                                                             std::uint64_t batch);
// Gives every buffer without one a zero-filled alternate of its shape and type.
ort::OrtResult<void> add_static_cache_alternates(std::vector<StaticCacheBuffer>& buffers);
// The value handles of every buffer and alternate.
std::vector<ort::capi::OrtValue*> static_cache_handles(const std::vector<StaticCacheBuffer>& buffers);
// The first logits output of a run, none of the buffers' handles (main or alternate) allowed.
ort::OrtResult<ort::OrtTensor> read_static_cache_logits(const ort::OrtSession& session, const ort::IoBinding& binding,
                                                        std::span<ort::capi::OrtValue* const> known);

class StaticCacheSession {
  public:
    // The session must outlive the runner.
    static ort::OrtResult<StaticCacheSession> create(const ort::OrtSession& session, std::uint64_t batch);

    // B rows of ids.size() / B tokens written from position 0.
    ort::OrtResult<ort::OrtTensor> prefill(std::span<const std::int64_t> input_ids,
                                           std::span<const std::int64_t> position_ids);
    // One token per row written at `length()`.
    ort::OrtResult<ort::OrtTensor> step(std::span<const std::int64_t> input_ids,
                                        std::span<const std::int64_t> position_ids);
    ort::OrtResult<void> rewind(std::uint64_t target);

    std::uint64_t length() const { return length_; }
    std::int64_t max_len() const { return layout_.max_len; }
    bool handle_swap() const { return handle_swap_; }
    const std::vector<StaticCacheBuffer>& buffers() const { return buffers_; }
    const StaticCacheLayout& layout() const { return layout_; }

  private:
    StaticCacheSession(const ort::OrtSession& session, StaticCacheLayout layout, std::uint64_t batch,
                       std::vector<StaticCacheBuffer> buffers, ort::IoBinding binding, ort::MemoryInfo cpu);
    ort::OrtResult<void> run(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions,
                             std::uint64_t tokens_per_row, std::uint64_t start);
    ort::OrtResult<void> run_once(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions,
                                  std::uint64_t tokens_per_row, std::uint64_t start);
    ort::OrtResult<ort::OrtTensor> read_logits();

    const ort::OrtSession* session_;
    StaticCacheLayout layout_;
    std::uint64_t batch_;
    std::vector<StaticCacheBuffer> buffers_;
    ort::IoBinding binding_;
    ort::MemoryInfo cpu_;
    std::uint64_t length_ = 0;
    bool handle_swap_ = false;
};

}  // namespace corvane::decode
