#pragma once
// KvBridge: pairs a decoder's present KV outputs with its past inputs layer by layer, mirrors the
// rows of each step into a paged sequence, and turns a paged sequence back into past tensors.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "decode/decode_session.hpp"
#include "engine/connector_bridge.hpp"
#include "engine/kv_rows.hpp"
#include "decode/engine_session.hpp"
#include "kv/paged_cache.hpp"
#include "kv/storage.hpp"
#include "ort/session.hpp"

namespace corvane::engine {

class KvBridge {
  public:
    // Nothing when the graph has no present KV output.
    static Result<std::optional<KvBridge>> from_session_io(const ort::OrtSession& session, std::uint64_t page_size,
                                                           kv::KvCacheDtype dtype);

    const std::vector<kv::LayerKvConfig>& layer_configs() const { return layer_configs_; }
    const std::vector<BridgeLayer>& layers() const { return layers_; }
    const kv::PageTensorConfig& tensor_config() const { return tensor_config_; }

    Result<void> append_present_positions(const ort::OrtSession& session, kv::PagedKvCache& cache,
                                          std::uint64_t sequence, std::span<const ort::OrtTensor> outputs,
                                          std::uint64_t first, std::uint64_t count) const;
    // Installs a gathered sequence as the decode session's held past KV.
    Result<void> load_paged_kv(const ort::OrtSession& session, decode::EngineDecodeSession& target,
                               const kv::GatheredKv& gathered) const;
    // Every layer's present K and V among a runner's exported KV.
    Result<std::vector<LayerKvValues>> collect_present_layers(std::span<const decode::KvTensorEntry> exported) const;
    // Past tensors covering `total` positions from fetched chunks (Float32, zeros where no chunk lies).
    Result<decode::NamedTensors> load_fetched_payload(const ort::OrtSession& session,
                                                      std::span<const FetchedKvChunk> chunks,
                                                      std::uint64_t total) const;
    Result<std::vector<std::uint32_t>> sequence_prefix_pages(const kv::PagedKvCache& cache, std::uint64_t sequence,
                                                             std::uint64_t count) const;
    Result<void> attach_prefix_pages(kv::PagedKvCache& cache, std::uint64_t sequence,
                                     std::span<const std::uint32_t> pages, std::uint64_t length) const;

  private:
    std::vector<kv::LayerKvConfig> layer_configs_;
    std::vector<HeadGeometry> geometry_;
    std::vector<BridgeLayer> layers_;
    kv::PageTensorConfig tensor_config_;
};

// Rewinds a session and its paged sequence from `tracked` positions to `target`; `tracked` follows.
Result<void> rewind_to(const ort::OrtSession& session, const KvBridge* bridge, kv::PagedKvCache& cache,
                       std::uint64_t sequence, decode::EngineDecodeSession& target_session, std::uint64_t& tracked,
                       std::uint64_t target);

// The paged cache as a decode session's sequence store.
class PagedSequenceStore final : public decode::SequenceKvStore {
  public:
    explicit PagedSequenceStore(kv::PagedKvCache& cache) : cache_(cache) {}
    Result<void> extend_sequence(std::uint64_t sequence, std::uint64_t count) override;
    Result<void> evict_sliding_window(std::uint64_t sequence, std::uint64_t window, std::uint64_t sink) override;

  private:
    kv::PagedKvCache& cache_;
};

// The bridge as a decode session's present-KV mirror into one paged cache.
class PagedKvMirror final : public decode::PresentKvMirror {
  public:
    PagedKvMirror(const KvBridge& bridge, kv::PagedKvCache& cache) : bridge_(bridge), cache_(cache) {}
    Result<void> append_present_positions(const ort::OrtSession& session, decode::SequenceKvStore& store,
                                          std::uint64_t sequence, std::span<const ort::OrtTensor> outputs,
                                          std::uint64_t first, std::uint64_t count) override;

  private:
    const KvBridge& bridge_;
    kv::PagedKvCache& cache_;
};

}  // namespace corvane::engine
