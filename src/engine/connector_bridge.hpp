#pragma once
// ConnectorBridge: the per-request road's blocking access to a KV connector. It fetches stored
// chunks that continue a prompt, probes for them, and stores a finished sequence's full chunks.
// An inactive bridge does nothing; connector failures are logged, never returned.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kv/connector.hpp"
#include "kv/connector_runtime.hpp"
#include "engine/kv_rows.hpp"
#include "kv/storage.hpp"

namespace corvane::engine {

struct FetchedKvChunk {
    kv::KvChunkPayload payload;
    std::uint64_t start = 0;
    std::uint64_t tokens = 0;
};

struct ExtendedPrefix {
    std::vector<FetchedKvChunk> chunks;
    std::uint64_t tokens = 0;
};

struct ProbedPrefix {
    std::uint64_t chunk_hits = 0;
    std::uint64_t tokens = 0;
};

class ConnectorBridge {
  public:
    // An inactive bridge over the no-op connector (chunk size 256).
    static ConnectorBridge inactive();
    static Result<ConnectorBridge> create(std::shared_ptr<kv::KvConnector> connector, std::string name_space,
                                          std::uint64_t chunk_size, std::uint64_t model_word1,
                                          std::uint64_t model_word2, std::uint8_t store_priority,
                                          double max_cost_per_token);

    bool active() const { return active_; }
    std::uint64_t chunk_size() const { return chunk_size_; }

    ExtendedPrefix extend_prefix(std::span<const std::uint32_t> prompt, std::uint64_t cached, std::uint64_t max_tokens,
                                 std::optional<kv::KvFetchHint> hint);
    ProbedPrefix probe_prefix(std::span<const std::uint32_t> prompt, std::uint64_t cached);
    void store_sequence_chunks(std::span<const std::uint32_t> tokens, std::uint64_t held,
                               std::span<const LayerKvValues> layers, const kv::PageTensorConfig& config);

  private:
    struct Candidate {
        kv::KvConnectorKey key;
        std::uint64_t tokens = 0;
    };
    // The held, affordable chunks that continue the cached prefix, in prompt order.
    std::vector<Candidate> select_chunks(std::span<const std::uint32_t> prompt, std::uint64_t cached,
                                         std::string_view lookup_failure);
    kv::KvConnectorKey key_of(const kv::PromptChunk& chunk) const;

    std::unique_ptr<kv::ConnectorRuntime> runtime_;
    std::string name_space_;
    std::shared_ptr<kv::KvConnector> connector_;
    std::uint64_t chunk_size_ = 256;
    std::uint64_t model_word1_ = 0;
    std::uint64_t model_word2_ = 0;
    double max_cost_per_token_ = 0.0;
    bool active_ = false;
    std::uint8_t store_priority_ = 0;
};

// The rows of positions [start, start + count) of every layer as one chunk payload.
Result<kv::KvChunkPayload> export_kv_chunk(std::span<const LayerKvValues> layers, const kv::PageTensorConfig& config,
                                           std::uint64_t start, std::uint64_t count);

}  // namespace corvane::engine
