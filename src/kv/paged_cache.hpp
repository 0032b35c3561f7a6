#pragma once
// Paged KV cache: sequences own ordered lists of reference-counted pages; shared pages are
// copied before they are written; a sliding window drops old pages while keeping sink pages.
// No internal lock: the owner serialises every call.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kv/cache_error.hpp"
#include "kv/storage.hpp"

namespace corvane::kv {

// (tier, pool): tier 0 is resident, tier 1 demoted. Every allocation asks for (0, 0).
struct PagePoolKey {
    std::uint64_t tier = 0;
    std::uint64_t pool = 0;
    auto operator<=>(const PagePoolKey&) const = default;
};

// One layer of a gathered sequence: K and V in [head][position][dim] order.
struct GatheredLayer {
    std::vector<float> k;
    std::vector<float> v;
    std::uint64_t num_kv_heads = 0;
    std::uint64_t head_dim = 0;
};

// A sequence read back from its pages. Gathered slot H stands for position H when H < sink,
// else H - sink + first_retained.
struct GatheredKv {
    std::vector<GatheredLayer> layers;
    std::uint64_t first_retained = 0;
    std::uint64_t sink = 0;
    std::uint64_t count = 0;
};

// K and V of one layer for one token, num_kv_heads * head_dim values each.
struct LayerRows {
    std::span<const float> k;
    std::span<const float> v;
};

struct SequenceInfo {
    std::uint64_t length = 0;
    std::uint64_t first_retained = 0;
    std::uint64_t sink = 0;
    std::size_t page_count = 0;
};

struct PageInfo {
    PagePoolKey key;
    std::uint64_t filled = 0;
    std::uint64_t stamp = 0;
    std::uint32_t refs = 0;
};

class PagedKvCache {
  public:
    // A cache without tensor storage (page accounting only).
    PagedKvCache(std::uint64_t page_size, std::uint64_t page_count);
    // Every plane in `dtype`. Throws std::invalid_argument for an empty layer list
    // ("layer_configs must be non-empty") or a zero extent ("invalid per-layer tensor config").
    static PagedKvCache with_tensor_storage(std::uint64_t page_size, KvCacheDtype dtype,
                                            std::vector<LayerKvConfig> layer_configs, std::uint64_t page_count);
    // One geometry for every layer. Throws std::invalid_argument ("page_size must match tensor config",
    // "invalid page tensor config").
    static PagedKvCache with_page_tensor_config(std::uint64_t page_size, const PageTensorConfig& config,
                                                std::uint64_t page_count);
    // Page buffers are large: the cache moves but is never copied by accident.
    PagedKvCache(PagedKvCache&&) noexcept = default;
    PagedKvCache& operator=(PagedKvCache&&) noexcept = default;
    PagedKvCache(const PagedKvCache&) = delete;
    PagedKvCache& operator=(const PagedKvCache&) = delete;

    // Sequences.
    std::uint64_t new_sequence();
    KvResult<void> extend_sequence(std::uint64_t id, std::uint64_t n);
    KvResult<void> write_token(std::uint64_t id, std::uint64_t position, std::span<const LayerRows> layers);
    KvResult<std::uint64_t> append_token(std::uint64_t id, std::span<const LayerRows> layers);
    KvResult<GatheredKv> gather_sequence(std::uint64_t id) const;
    // Same, reusing the buffers of `out`.
    KvResult<void> gather_sequence_into(std::uint64_t id, GatheredKv& out) const;
    // Returns the number of pages released.
    KvResult<std::uint64_t> evict_sliding_window(std::uint64_t id, std::uint64_t window, std::uint64_t sink_tokens);
    KvResult<void> truncate(std::uint64_t id, std::uint64_t length);
    // Releases every page of the sequence; an unknown id is not an error.
    KvResult<void> free_sequence(std::uint64_t id);
    std::optional<std::span<const std::uint32_t>> page_list(std::uint64_t id) const;
    // Appends a page the caller already holds a reference on; unknown ids are ignored.
    void push_page(std::uint64_t id, std::uint32_t page);
    void set_length(std::uint64_t id, std::uint64_t length);
    std::optional<SequenceInfo> sequence(std::uint64_t id) const;
    std::size_t sequence_count() const { return sequences_.size(); }

    // Pages.
    // Takes a page for the caller (count 1, resident, wiped).
    KvResult<std::uint32_t> allocate_page();
    bool retain_page(std::uint32_t page);
    // Drops one reference; the last one frees the page. Unknown or already free pages are ignored.
    void release_page(std::uint32_t page);
    // Makes the page resident (demoting the least recently used other page when the resident
    // pages in use fill the capacity) and gives it a fresh stamp.
    KvResult<void> touch_page(std::uint32_t page);
    // Marks a page in use as demoted / resident without any capacity check; false if it is not in use.
    bool demote_page(std::uint32_t page);
    bool promote_page(std::uint32_t page);
    // Gives the page a fresh stamp; false for an unknown page.
    bool stamp_page(std::uint32_t page);
    std::optional<PageInfo> page_info(std::uint32_t page) const;
    const PageStorage* page_storage(std::uint32_t page) const;

    std::uint64_t free_page_count(PagePoolKey key = {}) const;
    std::uint64_t resident_pages_in_use() const { return resident_in_use_; }
    // Pages that exist (free or in use).
    std::uint64_t page_count() const { return present_pages_; }
    std::uint64_t capacity() const { return capacity_; }
    // More pages exist than the capacity: every page is in use and some are demoted.
    bool over_capacity() const { return present_pages_ > capacity_; }
    std::uint64_t page_size() const { return page_size_; }
    bool has_tensor_storage() const { return plane_dtypes_.has_value(); }
    const std::vector<LayerKvConfig>& layer_configs() const { return layer_configs_; }
    std::optional<KvCacheDtype> dtype() const;

    // Recomputes the bookkeeping and returns the first inconsistency found (for tests).
    std::optional<std::string> check_invariants() const;

  private:
    struct SequenceState {
        std::vector<std::uint32_t> pages;
        std::uint64_t length = 0;
        std::uint64_t first_retained = 0;
        std::uint64_t sink = 0;
    };
    struct PageEntry {
        bool present = false;
        PagePoolKey key;
        PageStorage storage;
        std::uint64_t filled = 0;
        std::uint64_t stamp = 0;
        std::uint32_t refs = 0;
    };

    PagedKvCache(std::uint64_t page_size, std::vector<LayerKvConfig> layer_configs,
                 std::optional<std::vector<KvCacheDtype>> plane_dtypes, std::uint64_t page_count);

    std::uint64_t next_stamp() { return ++clock_; }
    PageEntry* find_page(std::uint32_t page);
    const PageEntry* find_page(std::uint32_t page) const;
    std::optional<std::uint32_t> create_page();
    KvResult<std::uint32_t> allocate_page_in(std::uint64_t pool, bool wipe);
    KvResult<void> demote_lru_page(std::optional<std::uint32_t> spare);
    KvResult<std::uint32_t> make_page_writable(std::uint64_t id, std::size_t index);
    // Page for position p's slot, made writable and touched; returns (page, slot in page).
    KvResult<std::uint32_t> prepare_slot(std::uint64_t id, std::uint64_t slot);
    // A position that is neither evicted nor past the end (the end itself is valid).
    static KvResult<void> check_position(const SequenceState& s, std::uint64_t position);
    static std::uint64_t mapped_slot(const SequenceState& s, std::uint64_t position) {
        return position < s.sink ? position : position + s.sink - s.first_retained;
    }

    std::uint64_t page_size_;
    std::vector<LayerKvConfig> layer_configs_;
    std::optional<std::vector<KvCacheDtype>> plane_dtypes_;
    std::unordered_map<std::uint64_t, SequenceState> sequences_;
    std::vector<PageEntry> pages_;  // indexed by page id
    std::map<PagePoolKey, std::vector<std::uint32_t>> free_lists_;
    std::vector<std::uint32_t> retired_ids_;  // ids of pages dropped while over capacity, reused first
    std::uint64_t clock_ = 0;
    std::uint64_t capacity_;
    std::uint64_t present_pages_ = 0;
    std::uint64_t resident_in_use_ = 0;
    std::uint32_t next_page_id_;
    std::uint64_t next_sequence_id_ = 0;
};

}  // namespace corvane::kv
