#pragma once
// LocalTiered: a KV connector that keeps chunks in process memory. Residency of the hot tier is
// accounted in pages of a PagedKvCache without tensor storage; a path index (PrefixCache keyed by
// eight words derived from the key) lists each entry's pages. An optional disk directory is only
// checked for health. One mutex guards the whole state.
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kv/connector.hpp"
#include "kv/paged_cache.hpp"
#include "kv/poison_mutex.hpp"
#include "kv/prefix_cache.hpp"

namespace corvane::kv {

enum class KvCompression : std::uint8_t { None = 0, Passthrough = 1, CacheGen = 2, Zstd = 3 };

struct LocalTieredConfig {
    std::optional<std::string> disk_dir;
    std::uint64_t limit = 0;                 // reported by capabilities()
    std::uint64_t hot_page_size = 16;        // tokens per hot-tier page; 0 counts as 1
    std::uint64_t hot_page_count = 1024;     // pages that may be resident
    std::uint64_t entry_page_budget = 4096;  // bound on the summed page counts of all entries
    double cost_per_page = 1.0;              // estimated cost of bringing one page back
    std::uint8_t compression = 0;            // KvCompression code: 0 and 1 accepted
    std::uint64_t reserved = 0;
};

// The eight path words of a key in the path index.
std::array<std::uint32_t, 8> local_tiered_path_words(const KvConnectorKey& key);

struct LocalTieredStats {
    std::size_t entries = 0;
    std::size_t pinned = 0;
    std::uint64_t entry_pages = 0;  // summed page counts of all entries
    std::uint64_t resident_pages = 0;
    std::uint64_t hot_pages = 0;  // pages that exist in the hot tier
};

class LocalTiered final : public KvConnector {
  public:
    // Refuses CacheGen ("CacheGen compression") and Zstd or above ("Zstd compression").
    static KvConnectorResult<std::shared_ptr<LocalTiered>> create(LocalTieredConfig config);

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

    LocalTieredStats stats() const;
    // The entry's hot-tier pages, or nothing when the key is not held.
    std::optional<std::vector<std::uint32_t>> entry_pages(const KvConnectorKey& key) const;

  private:
    struct Entry {
        std::vector<std::uint32_t> pages;
        KvChunkPayload payload;  // its priority byte and stamp are the entry's
        std::array<std::uint32_t, 8> path{};
        std::chrono::steady_clock::time_point stored_at;
        std::uint64_t store_order = 0;  // breaks ties between equal instants
        std::uint64_t bytes = 0;
    };

    explicit LocalTiered(LocalTieredConfig config);

    // All below run with the mutex held.
    std::optional<KvLookupHit> lookup_locked(const KvConnectorKey& key) const;
    void demote_by_priority(std::uint8_t priority);
    void make_resident(const Entry& entry);
    void remove_entry(std::map<KvConnectorKey, Entry>::iterator it);
    void enforce_entry_budget();

    LocalTieredConfig config_;
    mutable PoisonMutex mutex_{"connector mutex poisoned"};
    PagedKvCache hot_;
    PrefixCache paths_;
    std::map<KvConnectorKey, Entry> entries_;
    std::set<KvConnectorKey> pinned_;
    std::uint64_t entry_pages_ = 0;
    std::uint64_t stores_ = 0;
};

}  // namespace corvane::kv
