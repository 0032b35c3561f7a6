#pragma once
// Prefix trie over token ids: a node lists the pages of a PagedKvCache that hold the KV of the
// token path leading to it. One trie level per token. The owner serialises every call together
// with the page cache it refers to.
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kv/paged_cache.hpp"

namespace corvane::kv {

struct PrefixMatch {
    std::vector<std::uint32_t> pages;
    std::uint64_t tokens = 0;
    bool operator==(const PrefixMatch&) const = default;
};

struct PrefixNodeView {
    std::vector<std::uint32_t> pages;
    std::uint64_t users = 0;
    std::uint64_t stamp = 0;
};

class PrefixCache {
  public:
    PrefixCache();

    // Longest cached prefix with pages (at least one token). Holds one more reference on each of
    // the matched node's pages until release().
    PrefixMatch lookup(std::span<const std::uint32_t> tokens, PagedKvCache& cache);
    // Ends the hold of a lookup that matched `matched` tokens; returns the node's pages.
    std::vector<std::uint32_t> release(std::span<const std::uint32_t> tokens, std::uint64_t matched,
                                       PagedKvCache& cache);
    // Retains each page, then records the path; the trie keeps these references.
    PrefixMatch insert(std::span<const std::uint32_t> tokens, std::span<const std::uint32_t> pages,
                       PagedKvCache& cache);
    // Records the path without taking references.
    PrefixMatch insert_path(std::span<const std::uint32_t> tokens, std::span<const std::uint32_t> pages);
    // The longest match, changing nothing.
    PrefixMatch peek_longest(std::span<const std::uint32_t> tokens) const;

    // While the page cache holds more pages than its capacity, drops the least recently used
    // entries that were stored by insert(), that no lookup is using and whose pages no sequence
    // holds, releasing their references. lookup() and insert() call it themselves. Returns the
    // number of entries dropped.
    std::size_t evict_over_capacity(PagedKvCache& cache);
    // Empties the page list of the node at exactly this path (no references change) and drops
    // nodes left without pages, users and children.
    void clear_path(std::span<const std::uint32_t> tokens);

    std::optional<PrefixNodeView> node(std::span<const std::uint32_t> tokens) const;
    // Nodes, the root included.
    std::size_t node_count() const { return nodes_.size() - free_nodes_.size(); }
    std::uint64_t clock() const { return clock_; }
    // References this trie holds on a page (insertions plus active lookups).
    std::uint64_t held_references(std::uint32_t page) const;

  private:
    struct Node {
        std::vector<std::uint32_t> pages;
        std::uint64_t users = 0;
        std::uint64_t stamp = 0;
        std::uint32_t parent = 0;
        std::uint32_t token = 0;
        std::uint32_t children = 0;
        bool holds_refs = false;  // pages retained by insert()
    };
    static constexpr std::uint32_t kRoot = 0;

    static std::uint64_t edge(std::uint32_t parent, std::uint32_t token) {
        return (static_cast<std::uint64_t>(parent) << 32) | token;
    }
    std::optional<std::uint32_t> child(std::uint32_t parent, std::uint32_t token) const;
    std::optional<std::uint32_t> find(std::span<const std::uint32_t> tokens) const;
    // Deepest page-holding node along tokens and its depth; a mutable trie stamps the nodes entered.
    template <typename Self>
    static std::pair<std::optional<std::uint32_t>, std::uint64_t> walk(Self& self,
                                                                       std::span<const std::uint32_t> tokens,
                                                                       std::uint64_t stamp);
    std::uint32_t make_path(std::span<const std::uint32_t> tokens);
    void set_pages(std::uint32_t node, std::span<const std::uint32_t> pages, bool holds_refs);
    void drop_held(std::uint32_t page);
    void release_node_refs(std::uint32_t node, PagedKvCache& cache);
    void prune(std::uint32_t node);

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> free_nodes_;
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::unordered_map<std::uint32_t, std::uint64_t> held_;
    std::unordered_set<std::uint32_t> holders_;  // nodes whose pages were retained by insert()
    std::uint64_t clock_ = 0;
};

}  // namespace corvane::kv
