#include "kv/paged_cache.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"

// Page bookkeeping
//
// A page is free (refs == 0, on the free list of its key) or in use (refs > 0, listed by one or
// more sequences, or held by the prefix cache). A page listed by two holders is shared: nobody
// writes it in place. `make_page_writable` gives the writing sequence its own copy first and drops
// its reference on the shared page (copy-on-write), so a prefix another sequence or the prefix cache
// holds never changes under it.
//
// Tier 0 is resident, tier 1 demoted. `resident_in_use_` counts the in-use pages of tier 0 and is
// kept at or below `capacity_` by every path that makes a page resident (allocation, touch); only
// the explicit `promote_page` skips the check. When an allocation finds no free page and the
// resident pages fill the capacity, the least recently stamped resident page is demoted and a page
// is created beyond the capacity; such pages are dropped again (their ids retired for reuse) as
// soon as they are freed while the cache is over capacity. Demotion is bookkeeping only: a demoted
// page keeps its storage and is made resident again by the next touch.
//
// Slots: a sequence's pages hold its sink positions first, then the retained window from
// `first_retained` on, so position p sits in slot p below the sink and p + sink - first_retained
// after it (`mapped_slot`).
//
// Thread safety: none. The cache belongs to an engine, and so to its model's driver thread.

namespace corvane::kv {
namespace {

constexpr std::uint32_t kMaxPageId = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_page_id(std::uint64_t v) { return v > kMaxPageId ? kMaxPageId : static_cast<std::uint32_t>(v); }

std::unexpected<KvCacheError> out_of_memory(std::uint64_t have = 0) {
    return std::unexpected(KvCacheError(KvCacheError::OutOfMemory{1, have}));
}

}  // namespace

PagedKvCache::PagedKvCache(std::uint64_t page_size, std::uint64_t page_count)
    : PagedKvCache(page_size, {}, std::nullopt, page_count) {}

PagedKvCache::PagedKvCache(std::uint64_t page_size, std::vector<LayerKvConfig> layer_configs,
                           std::optional<std::vector<KvCacheDtype>> plane_dtypes, std::uint64_t page_count)
    : page_size_(page_size),
      layer_configs_(std::move(layer_configs)),
      plane_dtypes_(std::move(plane_dtypes)),
      capacity_(page_count),
      next_page_id_(clamp_page_id(page_count)) {
    const std::uint32_t count = clamp_page_id(page_count);
    pages_.resize(count);
    auto& free = free_lists_[PagePoolKey{}];
    free.reserve(count);
    for (std::uint32_t id = 0; id < count; ++id) {
        PageEntry& e = pages_[id];
        e.present = true;
        if (plane_dtypes_) e.storage = PageStorage(page_size_, layer_configs_, std::span(*plane_dtypes_));
        free.push_back(id);
    }
    present_pages_ = count;
}

PagedKvCache PagedKvCache::with_tensor_storage(std::uint64_t page_size, KvCacheDtype dtype,
                                               std::vector<LayerKvConfig> layer_configs, std::uint64_t page_count) {
    if (layer_configs.empty()) throw std::invalid_argument("layer_configs must be non-empty");
    for (const LayerKvConfig& l : layer_configs) {
        if (l.num_kv_heads == 0 || l.head_dim == 0) throw std::invalid_argument("invalid per-layer tensor config");
    }
    std::vector<KvCacheDtype> dtypes(layer_configs.size() * 2, dtype);
    return PagedKvCache(page_size, std::move(layer_configs), std::move(dtypes), page_count);
}

PagedKvCache PagedKvCache::with_page_tensor_config(std::uint64_t page_size, const PageTensorConfig& config,
                                                   std::uint64_t page_count) {
    if (config.page_size != page_size) throw std::invalid_argument("page_size must match tensor config");
    if (page_size == 0 || config.num_layers == 0 || config.num_kv_heads == 0 || config.head_dim == 0) {
        throw std::invalid_argument("invalid page tensor config");
    }
    std::vector<LayerKvConfig> layers(config.num_layers, LayerKvConfig{config.num_kv_heads, config.head_dim});
    return with_tensor_storage(page_size, config.dtype, std::move(layers), page_count);
}

std::optional<KvCacheDtype> PagedKvCache::dtype() const {
    if (!plane_dtypes_ || plane_dtypes_->empty()) return std::nullopt;
    return plane_dtypes_->front();
}

// ---- pages ----

PagedKvCache::PageEntry* PagedKvCache::find_page(std::uint32_t page) {
    return page < pages_.size() && pages_[page].present ? &pages_[page] : nullptr;
}

const PagedKvCache::PageEntry* PagedKvCache::find_page(std::uint32_t page) const {
    return page < pages_.size() && pages_[page].present ? &pages_[page] : nullptr;
}

std::optional<std::uint32_t> PagedKvCache::create_page() {
    std::uint32_t id = 0;
    if (!retired_ids_.empty()) {
        id = retired_ids_.back();
        retired_ids_.pop_back();
    } else {
        id = next_page_id_;
        if (find_page(id) != nullptr) return std::nullopt;  // ids exhausted
        if (next_page_id_ < kMaxPageId) ++next_page_id_;
    }
    if (id >= pages_.size()) pages_.resize(static_cast<std::size_t>(id) + 1);
    PageEntry& e = pages_[id];
    e = PageEntry{};
    e.present = true;
    if (plane_dtypes_) e.storage = PageStorage(page_size_, layer_configs_, std::span(*plane_dtypes_));
    ++present_pages_;
    return id;
}

// A free resident page first; else a new page, demoting the least recent resident one when the
// resident pages in use fill the capacity.
KvResult<std::uint32_t> PagedKvCache::allocate_page_in(std::uint64_t pool, bool wipe) {
    auto& free = free_lists_[PagePoolKey{0, pool}];
    std::uint32_t id = 0;
    if (!free.empty()) {
        id = free.back();
        free.pop_back();
    } else {
        if (resident_in_use_ >= capacity_) {
            CORVANE_TRY(demote_lru_page(std::nullopt));
        }
        if (resident_in_use_ >= capacity_) return out_of_memory();
        auto created = create_page();
        if (!created) return out_of_memory();
        id = *created;
        wipe = false;  // fresh storage is already in the wiped state
    }
    PageEntry& e = pages_[id];
    e.refs = 1;
    e.key = PagePoolKey{0, pool};
    e.filled = 0;
    if (wipe) e.storage.wipe();
    e.stamp = next_stamp();
    ++resident_in_use_;
    return id;
}

KvResult<std::uint32_t> PagedKvCache::allocate_page() { return allocate_page_in(0, true); }

// The oldest stamp among resident pages in use, other than `spare` (the page being made resident).
// Free pages are never demoted: they hold nothing worth keeping.
KvResult<void> PagedKvCache::demote_lru_page(std::optional<std::uint32_t> spare) {
    PageEntry* best = nullptr;
    for (std::size_t id = 0; id < pages_.size(); ++id) {
        PageEntry& e = pages_[id];
        if (!e.present || e.refs == 0 || e.key.tier != 0 || (spare && *spare == id)) continue;
        if (best == nullptr || e.stamp < best->stamp) best = &e;
    }
    if (best == nullptr) return out_of_memory();
    best->key.tier = 1;
    --resident_in_use_;
    return {};
}

KvResult<void> PagedKvCache::touch_page(std::uint32_t page) {
    PageEntry* e = find_page(page);
    if (e == nullptr) return std::unexpected(KvCacheError::PageNotFound{page});
    if (e->key.tier != 0) {
        if (capacity_ == 0) return out_of_memory();
        // Only a page in use counts against the capacity, so only then must another make room.
        if (e->refs > 0 && resident_in_use_ >= capacity_) {
            CORVANE_TRY(demote_lru_page(page));
        }
        e->key = PagePoolKey{};
        if (e->refs > 0) ++resident_in_use_;
    }
    e->stamp = next_stamp();
    return {};
}

bool PagedKvCache::retain_page(std::uint32_t page) {
    PageEntry* e = find_page(page);
    if (e == nullptr) return false;
    // Saturates rather than wraps: a wrapped count would free a page still listed.
    if (e->refs < std::numeric_limits<std::uint32_t>::max()) ++e->refs;
    e->stamp = next_stamp();
    return true;
}

void PagedKvCache::release_page(std::uint32_t page) {
    PageEntry* e = find_page(page);
    if (e == nullptr || e->refs == 0) return;
    if (e->refs >= 2) {
        --e->refs;
        return;
    }
    e->refs = 0;
    e->filled = 0;
    if (e->key.tier == 0) --resident_in_use_;
    if (present_pages_ > capacity_) {
        // Pages beyond the capacity exist only while everything is in use; drop them again.
        *e = PageEntry{};
        --present_pages_;
        retired_ids_.push_back(page);
        return;
    }
    // A page freed while demoted rejoins the resident free list, so it is reused.
    e->key.tier = 0;
    free_lists_[e->key].push_back(page);
}

bool PagedKvCache::demote_page(std::uint32_t page) {
    PageEntry* e = find_page(page);
    if (e == nullptr || e->refs == 0) return false;
    if (e->key.tier == 0) {
        e->key.tier = 1;
        --resident_in_use_;
    }
    return true;
}

bool PagedKvCache::promote_page(std::uint32_t page) {
    PageEntry* e = find_page(page);
    if (e == nullptr || e->refs == 0) return false;
    if (e->key.tier != 0) {
        e->key = PagePoolKey{};
        ++resident_in_use_;
    }
    return true;
}

bool PagedKvCache::stamp_page(std::uint32_t page) {
    PageEntry* e = find_page(page);
    if (e == nullptr) return false;
    e->stamp = next_stamp();
    return true;
}

std::optional<PageInfo> PagedKvCache::page_info(std::uint32_t page) const {
    const PageEntry* e = find_page(page);
    if (e == nullptr) return std::nullopt;
    return PageInfo{e->key, e->filled, e->stamp, e->refs};
}

const PageStorage* PagedKvCache::page_storage(std::uint32_t page) const {
    const PageEntry* e = find_page(page);
    return e == nullptr ? nullptr : &e->storage;
}

std::uint64_t PagedKvCache::free_page_count(PagePoolKey key) const {
    const auto it = free_lists_.find(key);
    return it == free_lists_.end() ? 0 : it->second.size();
}

KvResult<std::uint32_t> PagedKvCache::make_page_writable(std::uint64_t id, std::size_t index) {
    auto it = sequences_.find(id);
    if (it == sequences_.end()) return std::unexpected(KvCacheError::SequenceNotFound{id});
    std::vector<std::uint32_t>& list = it->second.pages;
    if (index < list.size()) {
        const std::uint32_t page = list[index];
        const PageEntry* e = find_page(page);
        if (e == nullptr) return std::unexpected(KvCacheError::PageNotFound{page});
        // Sole owner: written in place. Shared: copied, and this sequence's reference moves to the copy.
        if (e->refs < 2) {
            CORVANE_TRY(touch_page(page));
            return page;
        }
        auto fresh = allocate_page_in(0, /*wipe=*/false);
        if (!fresh) return out_of_memory(free_page_count());
        // The allocation may have grown the page table: look both entries up again.
        PageEntry& copy = pages_[*fresh];
        const PageEntry& shared = pages_[page];
        copy.storage.copy_from(shared.storage);
        copy.filled = shared.filled;
        list[index] = *fresh;
        release_page(page);
        return *fresh;
    }
    // Writing one past the last page opens a new one; a gap would leave slots no page holds.
    if (index == list.size()) {
        auto fresh = allocate_page_in(0, /*wipe=*/true);
        if (!fresh) return out_of_memory(free_page_count());
        list.push_back(*fresh);
        return *fresh;
    }
    return std::unexpected(KvCacheError::InvalidPosition{index * page_size_, list.size() * page_size_});
}

KvResult<std::uint32_t> PagedKvCache::prepare_slot(std::uint64_t id, std::uint64_t slot) {
    const std::uint32_t page = CORVANE_TRY(make_page_writable(id, slot / page_size_));
    CORVANE_TRY(touch_page(page));
    PageEntry& e = pages_[page];
    // `filled` only grows here: rewriting an earlier slot keeps the later ones counted.
    e.filled = std::max(e.filled, slot % page_size_ + 1);
    return page;
}

// ---- sequences ----

// Sink positions stay valid after eviction; positions between the sink and the window do not.
KvResult<void> PagedKvCache::check_position(const SequenceState& s, std::uint64_t position) {
    if (position < s.first_retained && position >= s.sink) {
        return std::unexpected(KvCacheError::PositionEvicted{position, s.first_retained});
    }
    if (position > s.length) return std::unexpected(KvCacheError::InvalidPosition{position, s.length});
    return {};
}

std::uint64_t PagedKvCache::new_sequence() {
    const std::uint64_t id = next_sequence_id_++;
    sequences_[id] = SequenceState{};
    return id;
}

KvResult<void> PagedKvCache::extend_sequence(std::uint64_t id, std::uint64_t n) {
    auto it = sequences_.find(id);
    if (it == sequences_.end()) return std::unexpected(KvCacheError::SequenceNotFound{id});
    SequenceState& s = it->second;
    for (std::uint64_t p = s.length; p < s.length + n; ++p) {
        CORVANE_TRY(prepare_slot(id, mapped_slot(s, p)));
    }
    s.length += n;
    return {};
}

KvResult<void> PagedKvCache::write_token(std::uint64_t id, std::uint64_t position, std::span<const LayerRows> layers) {
    if (!plane_dtypes_) return std::unexpected(KvCacheError::StorageNotConfigured{});
    if (layers.size() != layer_configs_.size()) {
        return std::unexpected(KvCacheError::InvalidTensorShape{"wrong number of layers"});
    }
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const std::uint64_t expected = layer_configs_[l].num_kv_heads * layer_configs_[l].head_dim;
        if (layers[l].k.size() != expected || layers[l].v.size() != expected) {
            return std::unexpected(
                KvCacheError::InvalidTensorShape{"layer key/value length must be num_kv_heads * head_dim"});
        }
    }
    auto it = sequences_.find(id);
    if (it == sequences_.end()) return std::unexpected(KvCacheError::SequenceNotFound{id});
    SequenceState& s = it->second;
    CORVANE_TRY(check_position(s, position));
    const std::uint64_t slot = mapped_slot(s, position);
    auto page = CORVANE_TRY(prepare_slot(id, slot));
    PageEntry& e = pages_[page];
    const std::uint64_t in_page = slot % page_size_;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const std::uint64_t heads = layer_configs_[l].num_kv_heads;
        const std::uint64_t dim = layer_configs_[l].head_dim;
        for (std::uint64_t h = 0; h < heads; ++h) {
            e.storage.store_row(page_size_, dim, 2 * l, h, in_page, layers[l].k.subspan(h * dim, dim));
            e.storage.store_row(page_size_, dim, 2 * l + 1, h, in_page, layers[l].v.subspan(h * dim, dim));
        }
    }
    // The f32 rows went out as streaming stores: fence them before the length lets anyone read them.
    store_fence();
    e.stamp = next_stamp();
    // Rewriting an earlier position leaves the length; writing at the end extends it by one.
    if (position == s.length) s.length = position + 1;
    return {};
}

KvResult<std::uint64_t> PagedKvCache::append_token(std::uint64_t id, std::span<const LayerRows> layers) {
    const auto it = sequences_.find(id);
    // The checks of write_token come first, so an unknown id still reports shape errors before.
    const std::uint64_t position = it == sequences_.end() ? 0 : it->second.length;
    CORVANE_TRY(write_token(id, position, layers));
    return position;
}

KvResult<GatheredKv> PagedKvCache::gather_sequence(std::uint64_t id) const {
    GatheredKv out;
    CORVANE_TRY(gather_sequence_into(id, out));
    return out;
}

KvResult<void> PagedKvCache::gather_sequence_into(std::uint64_t id, GatheredKv& out) const {
    if (!plane_dtypes_) return std::unexpected(KvCacheError::StorageNotConfigured{});
    const auto it = sequences_.find(id);
    if (it == sequences_.end()) return std::unexpected(KvCacheError::SequenceNotFound{id});
    const SequenceState& s = it->second;
    const std::uint64_t count = s.sink + s.length - s.first_retained;
    out.first_retained = s.first_retained;
    out.sink = s.sink;
    out.count = count;
    out.layers.resize(layer_configs_.size());
    for (std::size_t l = 0; l < layer_configs_.size(); ++l) {
        GatheredLayer& g = out.layers[l];
        g.num_kv_heads = layer_configs_[l].num_kv_heads;
        g.head_dim = layer_configs_[l].head_dim;
        g.k.resize(g.num_kv_heads * count * g.head_dim);
        g.v.resize(g.num_kv_heads * count * g.head_dim);
    }
    for (std::uint64_t slot = 0; slot < count;) {
        const std::uint64_t index = slot / page_size_;
        if (index >= s.pages.size()) return std::unexpected(KvCacheError::InvalidPosition{slot, s.length});
        const std::uint32_t page = s.pages[index];
        const PageEntry* e = find_page(page);
        if (e == nullptr) return std::unexpected(KvCacheError::PageNotFound{page});
        const std::uint64_t in_page = slot % page_size_;
        const std::uint64_t run = std::min(page_size_ - in_page, count - slot);
        for (std::size_t l = 0; l < layer_configs_.size(); ++l) {
            GatheredLayer& g = out.layers[l];
            for (std::uint64_t h = 0; h < g.num_kv_heads; ++h) {
                const std::uint64_t at = (h * count + slot) * g.head_dim;
                e->storage.load_rows(page_size_, g.head_dim, 2 * l, h, in_page, run, g.k.data() + at);
                e->storage.load_rows(page_size_, g.head_dim, 2 * l + 1, h, in_page, run, g.v.data() + at);
            }
        }
        slot += run;
    }
    return {};
}

KvResult<std::uint64_t> PagedKvCache::evict_sliding_window(std::uint64_t id, std::uint64_t window,
                                                           std::uint64_t sink_tokens) {
    if (window == 0) return std::unexpected(KvCacheError::ZeroSlidingWindow{});
    auto it = sequences_.find(id);
    if (it == sequences_.end()) return std::unexpected(KvCacheError::SequenceNotFound{id});
    SequenceState& s = it->second;
    // Eviction works in whole pages: positions [start, length) must stay, and only pages wholly
    // before `start` go. The sink is rounded up to whole pages so that it never shares a page
    // with the window.
    const std::uint64_t start = s.length > window ? s.length - window : 0;
    if (sink_tokens == 0) {
        const std::uint64_t drop = start > s.first_retained ? start - s.first_retained : 0;
        if (drop < page_size_) return std::uint64_t{0};
        const std::uint64_t k = std::min<std::uint64_t>(drop / page_size_, s.pages.size());
        for (std::uint64_t i = 0; i < k; ++i) release_page(s.pages[i]);
        s.pages.erase(s.pages.begin(), s.pages.begin() + static_cast<std::ptrdiff_t>(k));
        s.first_retained += k * page_size_;
        return k;
    }
    const std::uint64_t sink_pages = (sink_tokens + page_size_ - 1) / page_size_;
    const std::uint64_t sink_end = sink_pages * page_size_;
    if (sink_end >= start) return std::uint64_t{0};
    const std::uint64_t cur = s.sink == 0 ? sink_end : s.first_retained;
    const std::uint64_t target = (start / page_size_) * page_size_;
    if (cur < target) {
        const std::uint64_t listed = s.pages.size();
        // Neither the sink pages nor the last page (the one being written) are released.
        const std::uint64_t movable = listed > sink_pages + 1 ? listed - sink_pages - 1 : 0;
        const std::uint64_t k = std::min(movable, (target - cur) / page_size_);
        const auto first = s.pages.begin() + static_cast<std::ptrdiff_t>(sink_pages);
        for (auto p = first; p != first + static_cast<std::ptrdiff_t>(k); ++p) release_page(*p);
        s.pages.erase(first, first + static_cast<std::ptrdiff_t>(k));
        s.sink = sink_end;
        s.first_retained = cur + k * page_size_;
        return k;
    }
    // Nothing to release yet, but the sink is fixed from now on so that later calls map alike.
    s.sink = sink_end;
    s.first_retained = cur;
    return std::uint64_t{0};
}

KvResult<void> PagedKvCache::truncate(std::uint64_t id, std::uint64_t length) {
    auto it = sequences_.find(id);
    if (it == sequences_.end()) return std::unexpected(KvCacheError::SequenceNotFound{id});
    SequenceState& s = it->second;
    CORVANE_TRY(check_position(s, length));
    // Pages wholly past the new end are released; the last kept page keeps only the slots below it.
    const std::uint64_t slot = mapped_slot(s, length);
    const std::uint64_t keep = (slot + page_size_ - 1) / page_size_;
    if (keep < s.pages.size()) {
        for (std::size_t i = keep; i < s.pages.size(); ++i) release_page(s.pages[i]);
        s.pages.resize(keep);
    }
    if (slot > 0 && keep <= s.pages.size()) {
        if (PageEntry* e = find_page(s.pages[keep - 1])) e->filled = (slot - 1) % page_size_ + 1;
    }
    s.length = length;
    // Cut back into the sink: nothing is evicted any more, so the mapping is the identity again.
    if (length < s.sink) {
        s.sink = 0;
        s.first_retained = 0;
    }
    return {};
}

KvResult<void> PagedKvCache::free_sequence(std::uint64_t id) {
    auto it = sequences_.find(id);
    if (it == sequences_.end()) return {};
    const std::vector<std::uint32_t> pages = std::move(it->second.pages);
    sequences_.erase(it);
    for (std::uint32_t page : pages) release_page(page);
    return {};
}

std::optional<std::span<const std::uint32_t>> PagedKvCache::page_list(std::uint64_t id) const {
    const auto it = sequences_.find(id);
    if (it == sequences_.end()) return std::nullopt;
    return std::span<const std::uint32_t>(it->second.pages);
}

void PagedKvCache::push_page(std::uint64_t id, std::uint32_t page) {
    if (auto it = sequences_.find(id); it != sequences_.end()) it->second.pages.push_back(page);
}

void PagedKvCache::set_length(std::uint64_t id, std::uint64_t length) {
    if (auto it = sequences_.find(id); it != sequences_.end()) it->second.length = length;
}

std::optional<SequenceInfo> PagedKvCache::sequence(std::uint64_t id) const {
    const auto it = sequences_.find(id);
    if (it == sequences_.end()) return std::nullopt;
    const SequenceState& s = it->second;
    return SequenceInfo{s.length, s.first_retained, s.sink, s.pages.size()};
}

std::optional<std::string> PagedKvCache::check_invariants() const {
    std::vector<int> on_free_list(pages_.size(), 0);
    for (const auto& [key, ids] : free_lists_) {
        for (std::uint32_t id : ids) {
            const PageEntry* e = find_page(id);
            if (e == nullptr) return fmt::format("free list holds unknown page {}", id);
            if (e->refs != 0) return fmt::format("free page {} has {} references", id, e->refs);
            if (e->key != key) return fmt::format("page {} sits on the free list of another key", id);
            if (++on_free_list[id] > 1) return fmt::format("page {} is on a free list twice", id);
        }
    }
    std::uint64_t present = 0;
    std::uint64_t resident = 0;
    for (std::size_t id = 0; id < pages_.size(); ++id) {
        const PageEntry& e = pages_[id];
        if (!e.present) continue;
        ++present;
        if (e.refs > 0 && e.key.tier == 0) ++resident;
        if (e.refs == 0 && on_free_list[id] != 1) return fmt::format("free page {} is on no free list", id);
    }
    if (present != present_pages_) return fmt::format("page count {} but {} pages exist", present_pages_, present);
    if (resident != resident_in_use_) {
        return fmt::format("resident count {} but {} resident pages are in use", resident_in_use_, resident);
    }
    std::unordered_map<std::uint32_t, std::uint64_t> listed;
    for (const auto& [id, s] : sequences_) {
        for (std::uint32_t page : s.pages) {
            const PageEntry* e = find_page(page);
            if (e == nullptr || e->refs == 0) return fmt::format("sequence {} lists free page {}", id, page);
            ++listed[page];
        }
    }
    for (const auto& [page, n] : listed) {
        if (pages_[page].refs < n) {
            return fmt::format("page {} is listed {} times but has {} references", page, n, pages_[page].refs);
        }
    }
    return std::nullopt;
}

}  // namespace corvane::kv
