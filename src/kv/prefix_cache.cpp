#include "kv/prefix_cache.hpp"

#include <algorithm>
#include <type_traits>

#include "base/logging.hpp"

// References
//
// The trie holds page references two ways, both counted per page in `held_`: a node stored by
// `insert` holds one reference on each of its pages (`holds_refs`, listed in `holders_`), and every
// `lookup` that matched a node holds one more on each of that node's pages until its `release`
// (counted in the node's `users`). `insert_path` and `clear_path` record or forget a path without
// touching the page cache: references there belong to the caller. So for every page,
// held_[page] <= the page's refs in the cache, and a page whose refs equal held_[page] is referenced
// by the trie alone.
//
// Eviction runs only while the page cache is over its capacity (pages were created beyond it by
// demotion). Candidates are nodes stored by `insert` that no lookup is using and whose pages no
// sequence lists any more; they go least recently stamped first (a lookup stamps every node on its
// path, an insert every node it makes or passes) until the cache is back within its capacity.
// Releasing a node's last references frees its pages, and freed pages beyond the capacity are
// dropped, which is what brings the count down.
//
// Nodes are recycled through `free_nodes_`; `prune` removes a node, and then its ancestors, once it
// has no pages, users or children. The root is never removed.
//
// Thread safety: none. The owner serialises every call together with the page cache's.

namespace corvane::kv {

PrefixCache::PrefixCache() { nodes_.emplace_back(); }

std::optional<std::uint32_t> PrefixCache::child(std::uint32_t parent, std::uint32_t token) const {
    const auto it = edges_.find(edge(parent, token));
    if (it == edges_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint32_t> PrefixCache::find(std::span<const std::uint32_t> tokens) const {
    std::uint32_t node = kRoot;
    for (std::uint32_t token : tokens) {
        const auto next = child(node, token);
        if (!next) return std::nullopt;
        node = *next;
    }
    return node;
}

template <typename Self>
std::pair<std::optional<std::uint32_t>, std::uint64_t> PrefixCache::walk(Self& self,
                                                                         std::span<const std::uint32_t> tokens,
                                                                         std::uint64_t stamp) {
    std::optional<std::uint32_t> best;
    std::uint64_t depth = 0;
    std::uint32_t node = kRoot;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto next = self.child(node, tokens[i]);
        if (!next) break;
        node = *next;
        if constexpr (!std::is_const_v<Self>) self.nodes_[node].stamp = stamp;
        if (!self.nodes_[node].pages.empty()) {
            best = node;
            depth = i + 1;
        }
    }
    return {best, depth};
}

PrefixMatch PrefixCache::lookup(std::span<const std::uint32_t> tokens, PagedKvCache& cache) {
    ++clock_;
    const auto [best, depth] = walk(*this, tokens, clock_);
    PrefixMatch match;
    if (best) {
        // The lookup's hold: without it eviction could free the pages before the caller attaches them.
        Node& n = nodes_[*best];
        ++n.users;
        for (std::uint32_t page : n.pages) {
            if (cache.retain_page(page)) ++held_[page];
        }
        match = PrefixMatch{n.pages, depth};
    }
    evict_over_capacity(cache);
    return match;
}

std::vector<std::uint32_t> PrefixCache::release(std::span<const std::uint32_t> tokens, std::uint64_t matched,
                                                PagedKvCache& cache) {
    if (matched < 1 || matched > tokens.size()) return {};
    const auto node = find(tokens.first(matched));
    if (!node) return {};
    Node& n = nodes_[*node];
    // A second release of the same lookup finds no user left and changes nothing.
    if (n.users > 0) {
        --n.users;
        for (std::uint32_t page : n.pages) {
            drop_held(page);
            cache.release_page(page);
        }
    }
    return n.pages;
}

PrefixMatch PrefixCache::insert(std::span<const std::uint32_t> tokens, std::span<const std::uint32_t> pages,
                                PagedKvCache& cache) {
    // Retained before the old list is released, so a page in both lists never drops to zero.
    for (std::uint32_t page : pages) {
        if (cache.retain_page(page)) ++held_[page];
    }
    ++clock_;
    const std::uint32_t node = make_path(tokens);
    // A list stored by an earlier insert gives its references back instead of pinning them.
    if (nodes_[node].holds_refs) release_node_refs(node, cache);
    set_pages(node, pages, true);
    evict_over_capacity(cache);
    return PrefixMatch{std::vector<std::uint32_t>(pages.begin(), pages.end()), tokens.size()};
}

PrefixMatch PrefixCache::insert_path(std::span<const std::uint32_t> tokens, std::span<const std::uint32_t> pages) {
    ++clock_;
    const std::uint32_t node = make_path(tokens);
    // The old list's references pass to the caller: no longer counted, not released.
    if (nodes_[node].holds_refs) {
        for (std::uint32_t page : nodes_[node].pages) drop_held(page);
    }
    set_pages(node, pages, false);
    return PrefixMatch{std::vector<std::uint32_t>(pages.begin(), pages.end()), tokens.size()};
}

PrefixMatch PrefixCache::peek_longest(std::span<const std::uint32_t> tokens) const {
    const auto [best, depth] = walk(*this, tokens, 0);
    if (!best) return {};
    return PrefixMatch{nodes_[*best].pages, depth};
}

std::uint32_t PrefixCache::make_path(std::span<const std::uint32_t> tokens) {
    std::uint32_t node = kRoot;
    nodes_[node].stamp = clock_;
    for (std::uint32_t token : tokens) {
        auto next = child(node, token);
        if (!next) {
            std::uint32_t id = 0;
            if (!free_nodes_.empty()) {
                id = free_nodes_.back();
                free_nodes_.pop_back();
                nodes_[id] = Node{};
            } else {
                id = static_cast<std::uint32_t>(nodes_.size());
                nodes_.emplace_back();
            }
            nodes_[id].parent = node;
            nodes_[id].token = token;
            ++nodes_[node].children;
            edges_.emplace(edge(node, token), id);
            next = id;
        }
        node = *next;
        nodes_[node].stamp = clock_;
    }
    return node;
}

void PrefixCache::set_pages(std::uint32_t node, std::span<const std::uint32_t> pages, bool holds_refs) {
    Node& n = nodes_[node];
    n.pages.assign(pages.begin(), pages.end());
    n.holds_refs = holds_refs && !pages.empty();
    if (n.holds_refs) {
        holders_.insert(node);
    } else {
        holders_.erase(node);
    }
}

void PrefixCache::drop_held(std::uint32_t page) {
    auto it = held_.find(page);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
}

void PrefixCache::release_node_refs(std::uint32_t node, PagedKvCache& cache) {
    // Only pages still counted: a reference handed over by insert_path or clear_path is not ours.
    for (std::uint32_t page : nodes_[node].pages) {
        if (held_.contains(page)) {
            drop_held(page);
            cache.release_page(page);
        }
    }
}

std::size_t PrefixCache::evict_over_capacity(PagedKvCache& cache) {
    if (!cache.over_capacity()) return 0;
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t node : holders_) {
        const Node& n = nodes_[node];
        if (n.users > 0) continue;
        // Every reference on every page is the trie's: no sequence would lose KV it still reads.
        const bool trie_only = std::all_of(n.pages.begin(), n.pages.end(), [&](std::uint32_t page) {
            const auto info = cache.page_info(page);
            return !info || info->refs <= held_references(page);
        });
        if (trie_only) candidates.push_back(node);
    }
    std::sort(candidates.begin(), candidates.end(),
              [&](std::uint32_t a, std::uint32_t b) { return nodes_[a].stamp < nodes_[b].stamp; });
    std::size_t dropped = 0;
    // Oldest stamp first, and only as many as bring the cache back within its capacity.
    for (std::uint32_t node : candidates) {
        if (!cache.over_capacity()) break;
        release_node_refs(node, cache);
        nodes_[node].pages.clear();
        set_pages(node, {}, false);
        prune(node);
        ++dropped;
    }
    if (dropped > 0) {
        logging::logger("corvane_kv::prefix_cache")
            ->debug("evicted prefix entries over capacity entries={} pages={} capacity={}", dropped, cache.page_count(),
                    cache.capacity());
    }
    return dropped;
}

void PrefixCache::clear_path(std::span<const std::uint32_t> tokens) {
    const auto node = find(tokens);
    if (!node) return;
    if (nodes_[*node].holds_refs) {
        for (std::uint32_t page : nodes_[*node].pages) drop_held(page);
    }
    // Outstanding lookups are forgotten too: their later release finds no node and does nothing.
    nodes_[*node].users = 0;
    set_pages(*node, {}, false);
    prune(*node);
}

void PrefixCache::prune(std::uint32_t node) {
    while (node != kRoot) {
        Node& n = nodes_[node];
        if (!n.pages.empty() || n.users > 0 || n.children > 0) return;
        const std::uint32_t parent = n.parent;
        edges_.erase(edge(parent, n.token));
        --nodes_[parent].children;
        n = Node{};
        free_nodes_.push_back(node);
        node = parent;
    }
}

std::optional<PrefixNodeView> PrefixCache::node(std::span<const std::uint32_t> tokens) const {
    const auto n = find(tokens);
    if (!n) return std::nullopt;
    return PrefixNodeView{nodes_[*n].pages, nodes_[*n].users, nodes_[*n].stamp};
}

std::uint64_t PrefixCache::held_references(std::uint32_t page) const {
    const auto it = held_.find(page);
    return it == held_.end() ? 0 : it->second;
}

}  // namespace corvane::kv
