#pragma once
// The KV connector interface: an external store of KV chunks beside the paged cache, keyed by
// prompt chunks with a running hash. Asynchronous operations return KvTask; the caller drives them
// on its own single-threaded runtime (ConnectorRuntime). NoopKvConnector keeps nothing.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kv/task.hpp"

namespace corvane::kv {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Feeds a 32-bit value into a 64-bit FNV-1a hash as four bytes, least significant first.
constexpr std::uint64_t fnv1a_feed_u32(std::uint64_t hash, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        hash ^= (value >> (8 * i)) & 0xffu;
        hash *= kFnvPrime;
    }
    return hash;
}

struct KvConnectorKey {
    std::string name_space;
    std::uint64_t model_word1 = 0;
    std::uint64_t model_word2 = 0;
    std::uint64_t chunk_hash = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t token_count = 0;
    auto operator<=>(const KvConnectorKey&) const = default;
};

struct KvChunkLayer {
    std::vector<float> k;
    std::vector<float> v;
    bool operator==(const KvChunkLayer&) const = default;
};

// The KV of one chunk; every K and V buffer holds d0 * d1 * d2 values.
struct KvChunkPayload {
    std::vector<KvChunkLayer> layers;
    std::uint64_t layer_count = 0;
    std::uint64_t d0 = 0;
    std::uint64_t d1 = 0;
    std::uint64_t d2 = 0;
    std::uint64_t stamp_seconds = 0;
    std::uint32_t stamp_nanos = 0;
    std::uint8_t priority = 0;

    bool is_consistent() const;
    // K and V values over all layers.
    std::uint64_t value_count() const;
    bool operator==(const KvChunkPayload&) const = default;
};

// Where a held chunk lives, with its estimated fetch cost.
struct KvTierHit {
    enum class Tier : std::uint8_t { Resident, Offloaded, Disk, Remote };
    Tier tier = Tier::Resident;
    std::vector<std::uint32_t> pages;  // Resident: hot-tier pages holding the chunk
    double estimated_cost = 0.0;       // every tier but Resident
    std::uint64_t bytes = 0;           // Offloaded: the stored entry's size

    static KvTierHit resident(std::vector<std::uint32_t> pages) { return {Tier::Resident, std::move(pages), 0.0, 0}; }
    static KvTierHit offloaded(double cost, std::uint64_t bytes) { return {Tier::Offloaded, {}, cost, bytes}; }
    double cost() const { return tier == Tier::Resident ? 0.0 : estimated_cost; }
    bool operator==(const KvTierHit&) const = default;
};

// Answer for a held key; `tag` is 0 from every connector here.
struct KvLookupHit {
    KvTierHit hit;
    std::uint64_t tag = 0;
    bool operator==(const KvLookupHit&) const = default;
};

struct KvFetchHint {};

struct KvFetched {
    KvChunkPayload payload;
    std::chrono::nanoseconds elapsed{0};
};

struct ConnectorHealth {
    bool healthy = true;
    std::string message;
    bool operator==(const ConnectorHealth&) const = default;
};

// Informational; nothing reads it to make decisions.
struct ConnectorCapabilities {
    std::vector<std::uint8_t> tiers;
    bool remote = false;
    bool pinning = false;
    bool eviction = false;
    std::uint64_t limit = 0;
    bool operator==(const ConnectorCapabilities&) const = default;
};

struct KvConnectorError {
    enum class Kind : std::uint8_t { NotFound, Unsupported, Backend };
    Kind kind = Kind::NotFound;
    std::string detail;

    static KvConnectorError not_found() { return {Kind::NotFound, {}}; }
    static KvConnectorError unsupported(std::string what) { return {Kind::Unsupported, std::move(what)}; }
    static KvConnectorError backend(std::string what) { return {Kind::Backend, std::move(what)}; }
    std::string to_string() const;
    bool operator==(const KvConnectorError&) const = default;
};

template <typename T>
using KvConnectorResult = std::expected<T, KvConnectorError>;

class KvConnector {
  public:
    virtual ~KvConnector() = default;

    virtual KvTask<KvConnectorResult<std::optional<KvLookupHit>>> lookup(KvConnectorKey key) = 0;
    // One answer per key, in key order.
    virtual KvTask<KvConnectorResult<std::vector<std::optional<KvLookupHit>>>> lookup_batch(
        std::vector<KvConnectorKey> keys) = 0;
    virtual KvTask<KvConnectorResult<void>> store(KvConnectorKey key, KvChunkPayload payload) = 0;
    // A copy of the stored payload; NotFound for a key that is not held.
    virtual KvTask<KvConnectorResult<KvFetched>> fetch(KvConnectorKey key, std::optional<KvFetchHint> hint) = 0;
    // Best effort, synchronous.
    virtual void promote(const KvConnectorKey& key, bool skip) = 0;
    virtual KvTask<KvConnectorResult<void>> pin(KvConnectorKey key) = 0;
    virtual KvTask<KvConnectorResult<void>> unpin(KvConnectorKey key) = 0;
    virtual KvTask<KvConnectorResult<void>> evict(KvConnectorKey key) = 0;
    virtual KvTask<ConnectorHealth> health_check() = 0;
    virtual ConnectorCapabilities capabilities() const = 0;
};

class NoopKvConnector final : public KvConnector {
  public:
    KvTask<KvConnectorResult<std::optional<KvLookupHit>>> lookup(KvConnectorKey key) override;
    KvTask<KvConnectorResult<std::vector<std::optional<KvLookupHit>>>> lookup_batch(
        std::vector<KvConnectorKey> keys) override;
    KvTask<KvConnectorResult<void>> store(KvConnectorKey key, KvChunkPayload payload) override;
    KvTask<KvConnectorResult<KvFetched>> fetch(KvConnectorKey key, std::optional<KvFetchHint> hint) override;
    void promote(const KvConnectorKey& key, bool skip) override;
    KvTask<KvConnectorResult<void>> pin(KvConnectorKey key) override;
    KvTask<KvConnectorResult<void>> unpin(KvConnectorKey key) override;
    KvTask<KvConnectorResult<void>> evict(KvConnectorKey key) override;
    KvTask<ConnectorHealth> health_check() override;
    ConnectorCapabilities capabilities() const override;
};

struct PromptChunk {
    std::vector<std::uint32_t> tokens;
    std::uint64_t hash = 0;  // FNV-1a of every token up to the end of this chunk
    std::uint32_t index = 0;
};

// Consecutive chunks of chunk_size tokens (the last may be shorter) with a running hash that is
// never reset. Throws std::invalid_argument for chunk_size 0.
std::vector<PromptChunk> chunk_prompt(std::span<const std::uint32_t> tokens, std::uint64_t chunk_size);

}  // namespace corvane::kv
