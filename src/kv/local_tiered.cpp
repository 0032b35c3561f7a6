/*
 * Keeps KV chunk payloads in an in-process map and accounts their hot-tier residency as pages of a
 * storage-less PagedKvCache. store reserves pages for a new key, or shares the pages of an entry
 * whose eight path words already sit whole in the path index. lookup reports an entry as resident
 * or offloaded from its pages' tiers, and fetch copies the payload and by default makes its pages
 * resident. Two budgets hold: resident pages, kept by demoting one page before an allocation or
 * promotion that finds no room, and summed entry pages, kept by removing whole unpinned entries.
 * Calls that touch state take the one mutex first; promote only tries it.
 */
#include "kv/local_tiered.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

namespace corvane::kv {
namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t high_word(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
std::uint32_t low_word(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// Feeds the namespace bytes one at a time into the FNV-1a hash from the offset basis, then splits
// that hash and the chunk hash into high and low words. Only the low halves of the two model words
// enter the path. Keys equal in all eight words resolve to one path, so store lets them share
// pages.
std::array<std::uint32_t, 8> local_tiered_path_words(const KvConnectorKey& key) {
    std::uint64_t hash = kFnvOffsetBasis;
    for (unsigned char byte : key.name_space) hash = fnv1a_feed_u32(hash, byte);
    return {high_word(hash),           low_word(hash),  low_word(key.model_word1),
            low_word(key.model_word2), key.chunk_index, high_word(key.chunk_hash),
            low_word(key.chunk_hash),  key.token_count};
}

KvConnectorResult<std::shared_ptr<LocalTiered>> LocalTiered::create(LocalTieredConfig config) {
    // CacheGen is tested before the range check so it gets its own message. Every code of 3 and
    // above reports Zstd, for example 5 gives "Zstd compression".
    if (config.compression == static_cast<std::uint8_t>(KvCompression::CacheGen)) {
        return std::unexpected(KvConnectorError::unsupported("CacheGen compression"));
    }
    if (config.compression >= static_cast<std::uint8_t>(KvCompression::Zstd)) {
        return std::unexpected(KvConnectorError::unsupported("Zstd compression"));
    }
    // This uses new rather than make_shared because the constructor is private.
    return std::shared_ptr<LocalTiered>(new LocalTiered(std::move(config)));
}

// The page size is clamped to at least 1 so the cache never divides by zero. hot_page_count pages
// start out free.
LocalTiered::LocalTiered(LocalTieredConfig config)
    : config_(std::move(config)), hot_(std::max<std::uint64_t>(config_.hot_page_size, 1), config_.hot_page_count) {}

std::optional<KvLookupHit> LocalTiered::lookup_locked(const KvConnectorKey& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const Entry& e = it->second;
    // A page counts as missing when the cache no longer knows it or it sits in a demoted tier. For
    // example, 3 pages with 1 demoted and cost_per_page 2.0 give an offloaded hit costing 2.0 that
    // carries the entry's byte count.
    const auto missing = std::count_if(e.pages.begin(), e.pages.end(), [&](std::uint32_t page) {
        const auto info = hot_.page_info(page);
        return !info || info->key.tier != 0;
    });
    if (missing == 0) return KvLookupHit{KvTierHit::resident(e.pages), 0};
    return KvLookupHit{KvTierHit::offloaded(config_.cost_per_page * static_cast<double>(missing), e.bytes), 0};
}

KvTask<KvConnectorResult<std::optional<KvLookupHit>>> LocalTiered::lookup(KvConnectorKey key) {
    const auto guard = mutex_.lock();
    co_return lookup_locked(key);
}

KvTask<KvConnectorResult<std::vector<std::optional<KvLookupHit>>>> LocalTiered::lookup_batch(
    std::vector<KvConnectorKey> keys) {
    const auto guard = mutex_.lock();
    std::vector<std::optional<KvLookupHit>> answers;
    answers.reserve(keys.size());
    for (const KvConnectorKey& key : keys) answers.push_back(lookup_locked(key));
    co_return answers;
}

// Demotes at most one resident, in-use page of an unpinned entry whose priority value is at least
// the given one. Pages that any pinned entry also lists are skipped. The highest priority value
// goes first, and among equal values the least recently stamped page. When nothing qualifies,
// nothing is demoted.
void LocalTiered::demote_by_priority(std::uint8_t priority) {
    std::set<std::uint32_t> protected_pages;
    for (const KvConnectorKey& key : pinned_) {
        if (const auto it = entries_.find(key); it != entries_.end()) {
            protected_pages.insert(it->second.pages.begin(), it->second.pages.end());
        }
    }
    std::optional<std::uint32_t> best;
    std::uint8_t best_priority = 0;
    std::uint64_t best_stamp = 0;
    for (const auto& [key, e] : entries_) {
        if (e.payload.priority < priority || pinned_.contains(key)) continue;
        for (std::uint32_t page : e.pages) {
            if (protected_pages.contains(page)) continue;
            const auto info = hot_.page_info(page);
            if (!info || info->refs == 0 || info->key.tier != 0) continue;
            const std::uint8_t p = e.payload.priority;
            if (!best || p > best_priority || (p == best_priority && info->stamp < best_stamp)) {
                best = page;
                best_priority = p;
                best_stamp = info->stamp;
            }
        }
    }
    if (best) hot_.demote_page(*best);
}

void LocalTiered::make_resident(const Entry& entry) {
    for (std::uint32_t page : entry.pages) {
        const auto info = hot_.page_info(page);
        if (!info) continue;
        if (info->key.tier != 0) {
            // promote_page does not check capacity, so without this demotion a promotion could
            // push the resident count past hot_page_count.
            if (hot_.free_page_count() == 0 && hot_.resident_pages_in_use() >= config_.hot_page_count) {
                demote_by_priority(entry.payload.priority);
            }
            hot_.promote_page(page);
        }
        // Pages that are already resident are stamped as well, so recently fetched pages are
        // demoted last among equal priorities.
        hot_.stamp_page(page);
    }
}

void LocalTiered::remove_entry(std::map<KvConnectorKey, Entry>::iterator it) {
    // The page list is moved out before erasing, so the releases run only after the entry, its
    // path and any pin are gone. A page shared with another entry just loses one reference.
    const std::vector<std::uint32_t> pages = std::move(it->second.pages);
    entry_pages_ -= pages.size();
    paths_.clear_path(it->second.path);
    pinned_.erase(it->first);
    entries_.erase(it);
    for (std::uint32_t page : pages) hot_.release_page(page);
}

// Removes the unpinned entry with the highest priority value, breaking ties by the oldest
// stored_at and then the lowest store_order, until the summed pages fit. For example, budget 4
// with A (priority 1, 3 pages) and B (priority 2, 2 pages) sums to 5, so B goes. If only pinned
// entries remain, the loop stops over budget.
void LocalTiered::enforce_entry_budget() {
    while (entry_pages_ > config_.entry_page_budget) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (pinned_.contains(it->first)) continue;
            if (victim == entries_.end()) {
                victim = it;
                continue;
            }
            const Entry& e = it->second;
            const Entry& v = victim->second;
            if (e.payload.priority > v.payload.priority ||
                (e.payload.priority == v.payload.priority &&
                 std::tie(e.stored_at, e.store_order) < std::tie(v.stored_at, v.store_order))) {
                victim = it;
            }
        }
        if (victim == entries_.end()) return;
        remove_entry(victim);
    }
}

KvTask<KvConnectorResult<void>> LocalTiered::store(KvConnectorKey key, KvChunkPayload payload) {
    if (config_.compression > static_cast<std::uint8_t>(KvCompression::Passthrough)) {
        co_return std::unexpected(KvConnectorError::unsupported("configured compression"));
    }
    if (!payload.is_consistent()) {
        co_return std::unexpected(KvConnectorError::backend("KV payload dimensions are inconsistent with its buffers"));
    }
    const std::uint64_t page_size = std::max<std::uint64_t>(config_.hot_page_size, 1);
    // The token count is rounded up to whole pages, with at least one page. For example, 33 tokens
    // at page size 16 need 3 pages, and 0 tokens need 1.
    const std::uint64_t needed = std::max<std::uint64_t>((key.token_count + page_size - 1) / page_size, 1);
    const std::uint64_t bytes = 4 * payload.value_count();
    const auto path = local_tiered_path_words(key);

    const auto guard = mutex_.lock();
    // Storing a held key again allocates nothing and skips the budget check, but it makes the
    // entry the newest of its priority, so it is removed later.
    if (const auto it = entries_.find(key); it != entries_.end()) {
        // The stored layers stay; a fetch reports the refreshed priority and stamp.
        Entry& e = it->second;
        e.payload.priority = payload.priority;
        e.payload.stamp_seconds = payload.stamp_seconds;
        e.payload.stamp_nanos = payload.stamp_nanos;
        e.stored_at = Clock::now();
        e.store_order = ++stores_;
        co_return KvConnectorResult<void>{};
    }
    std::vector<std::uint32_t> pages;
    const PrefixMatch existing = paths_.peek_longest(path);
    // A match of all eight words means an entry with this path exists. Its pages gain one
    // reference each, so they outlive that entry. A partial match gets fresh pages.
    if (existing.tokens == path.size()) {
        for (std::uint32_t page : existing.pages) hot_.retain_page(page);
        pages = existing.pages;
    } else {
        for (std::uint64_t i = 0; i < needed; ++i) {
            if (hot_.free_page_count() == 0 && hot_.resident_pages_in_use() >= config_.hot_page_count) {
                demote_by_priority(payload.priority);
            }
            const auto page = hot_.allocate_page();
            if (!page) {
                // Pages already taken are released so a failed store leaves no references behind,
                // and no path is inserted.
                for (std::uint32_t taken : pages) hot_.release_page(taken);
                co_return std::unexpected(KvConnectorError::backend("hot-tier allocation failed"));
            }
            pages.push_back(*page);
        }
        paths_.insert_path(path, pages);
    }
    Entry entry;
    entry.pages = pages;
    entry.path = path;
    entry.stored_at = Clock::now();
    entry.store_order = ++stores_;
    entry.bytes = bytes;
    entry.payload = std::move(payload);
    // Shared pages are counted once for each entry that lists them.
    entry_pages_ += pages.size();
    entries_.emplace(std::move(key), std::move(entry));
    // The budget is enforced after insertion, so the new entry can itself be the victim.
    enforce_entry_budget();
    co_return KvConnectorResult<void>{};
}

KvTask<KvConnectorResult<KvFetched>> LocalTiered::fetch(KvConnectorKey key, std::optional<KvFetchHint> hint) {
    const auto started = Clock::now();
    const auto guard = mutex_.lock();
    const auto it = entries_.find(key);
    if (it == entries_.end()) co_return std::unexpected(KvConnectorError::not_found());
    KvFetched fetched{it->second.payload, {}};
    // With any hint, the pages keep their tiers and stamps.
    if (!hint) make_resident(it->second);
    fetched.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    co_return fetched;
}

void LocalTiered::promote(const KvConnectorKey& key, bool skip) {
    // promote never waits. When the mutex is busy or skip is set, it does nothing.
    auto guard = mutex_.try_lock();
    if (!guard || skip) return;
    if (const auto it = entries_.find(key); it != entries_.end()) make_resident(it->second);
}

KvTask<KvConnectorResult<void>> LocalTiered::pin(KvConnectorKey key) {
    const auto guard = mutex_.lock();
    // Pinning an entry that is already pinned succeeds and changes nothing.
    if (!entries_.contains(key)) co_return std::unexpected(KvConnectorError::not_found());
    pinned_.insert(std::move(key));
    co_return KvConnectorResult<void>{};
}

KvTask<KvConnectorResult<void>> LocalTiered::unpin(KvConnectorKey key) {
    const auto guard = mutex_.lock();
    if (!entries_.contains(key)) co_return std::unexpected(KvConnectorError::not_found());
    pinned_.erase(key);
    co_return KvConnectorResult<void>{};
}

KvTask<KvConnectorResult<void>> LocalTiered::evict(KvConnectorKey key) {
    const auto guard = mutex_.lock();
    const auto it = entries_.find(key);
    if (it == entries_.end()) co_return std::unexpected(KvConnectorError::not_found());
    // Eviction removes pinned entries too, and their pin goes with them.
    remove_entry(it);
    co_return KvConnectorResult<void>{};
}

KvTask<ConnectorHealth> LocalTiered::health_check() {
    // Only the directory's existence is checked. A filesystem error lands in ec and counts as
    // unavailable instead of throwing.
    if (config_.disk_dir) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*config_.disk_dir, ec)) {
            co_return ConnectorHealth{false,
                                      fmt::format("disk tier configured at {} but unavailable", *config_.disk_dir)};
        }
    }
    co_return ConnectorHealth{};
}

ConnectorCapabilities LocalTiered::capabilities() const {
    return ConnectorCapabilities{{0, 1}, false, true, true, config_.limit};
}

LocalTieredStats LocalTiered::stats() const {
    const auto guard = mutex_.lock();
    return LocalTieredStats{entries_.size(), pinned_.size(), entry_pages_, hot_.resident_pages_in_use(),
                            hot_.page_count()};
}

std::optional<std::vector<std::uint32_t>> LocalTiered::entry_pages(const KvConnectorKey& key) const {
    const auto guard = mutex_.lock();
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // The page list is returned as a copy made under the lock, so it does not change with later
    // stores or evictions.
    return it->second.pages;
}

}  // namespace corvane::kv
