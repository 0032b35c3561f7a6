/*
 * Exercises PrefixCache, a trie from token-id prefixes to page lists kept in a PagedKvCache.
 * insert takes one reference per known page, while lookup returns the deepest node with pages,
 * advances the clock and holds a node user plus page references until release gives them back.
 * peek_longest reads the same match without changing clock, stamps, users or references. Eviction
 * tests fill a small pool so the trie must drop its least recently used entries that no live
 * sequence or lookup holds. The random test at the end replays the engine's lookup, attach,
 * compute and publish cycle and checks after each step that page refs equal sequence holders plus
 * trie holders.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "kv/prefix_cache.hpp"

namespace corvane::kv {
namespace {

using Ids = std::vector<std::uint32_t>;

// A sequence of n tokens in its own pages.
std::uint64_t filled_sequence(PagedKvCache& c, std::uint64_t n) {
    // extend_sequence only allocates pages and sets the length; no rows are written, so no tensor
    // storage is needed.
    const auto s = c.new_sequence();
    EXPECT_TRUE(c.extend_sequence(s, n));
    return s;
}

Ids pages_of(const PagedKvCache& c, std::uint64_t s) {
    const auto list = c.page_list(s);
    return list ? Ids(list->begin(), list->end()) : Ids{};
}

// insert lifts refs from 1 (the sequence) to 2, and lookup lifts them to 3 and sets users to 1.
// release returns the node's pages and undoes both. A second release still returns the pages but,
// with users already 0, leaves the refs at 2.
TEST(PrefixCache, LookupHoldsPagesUntilRelease) {
    PagedKvCache c(4, 16);
    PrefixCache t;
    const auto s = filled_sequence(c, 4);
    const std::uint32_t page = pages_of(c, s)[0];
    t.insert(Ids{1, 2, 3}, Ids{page}, c);
    EXPECT_EQ(c.page_info(page)->refs, 2u);

    const PrefixMatch m = t.lookup(Ids{1, 2, 3, 4}, c);
    EXPECT_EQ(m, (PrefixMatch{Ids{page}, 3}));
    EXPECT_EQ(c.page_info(page)->refs, 3u);
    EXPECT_EQ(t.node(Ids{1, 2, 3})->users, 1u);

    EXPECT_EQ(t.release(Ids{1, 2, 3, 4}, 3, c), Ids{page});
    EXPECT_EQ(t.node(Ids{1, 2, 3})->users, 0u);
    EXPECT_EQ(c.page_info(page)->refs, 2u);
    // A second release returns the pages but releases nothing.
    EXPECT_EQ(t.release(Ids{1, 2, 3, 4}, 3, c), Ids{page});
    EXPECT_EQ(c.page_info(page)->refs, 2u);
}

// {1, 2, 3, 9} diverges after 3, and the deepest node with pages on that path is {1, 2}, so 2
// tokens match. Node {1} lies on a stored path but has no pages, so looking it up alone gives an
// empty match.
TEST(PrefixCache, MatchIsDeepestNodeWithPages) {
    PagedKvCache c(4, 16);
    PrefixCache t;
    t.insert(Ids{1, 2}, Ids{5}, c);
    t.insert(Ids{1, 2, 3, 4}, Ids{5, 6}, c);
    EXPECT_EQ(t.lookup(Ids{1, 2, 3, 9}, c), (PrefixMatch{Ids{5}, 2}));
    EXPECT_EQ(t.lookup(Ids{1, 2, 3, 4, 5}, c), (PrefixMatch{Ids{5, 6}, 4}));
    EXPECT_EQ(t.lookup(Ids{1}, c), PrefixMatch{});
}

// A lookup that matches nothing still advances the clock by one but takes no page reference.
TEST(PrefixCache, MissAdvancesClockOnly) {
    PagedKvCache c(4, 16);
    PrefixCache t;
    t.insert(Ids{1, 2}, Ids{5}, c);
    const auto before = t.clock();
    const auto refs = c.page_info(5)->refs;
    EXPECT_EQ(t.lookup(Ids{7, 1, 2}, c), PrefixMatch{});
    EXPECT_EQ(t.clock(), before + 1);
    EXPECT_EQ(c.page_info(5)->refs, refs);
}

// A matched count of 0, a count of 3 beyond a 2-token prompt, and a path absent from the trie all
// return no pages and leave users and refs as they were.
TEST(PrefixCache, ReleaseOutsideMatchChangesNothing) {
    PagedKvCache c(4, 16);
    PrefixCache t;
    t.insert(Ids{1, 2}, Ids{5}, c);
    t.lookup(Ids{1, 2}, c);
    const auto refs = c.page_info(5)->refs;
    struct Case {
        Ids tokens;
        std::uint64_t matched;
    };
    for (const Case& k : {Case{Ids{1, 2}, 0}, Case{Ids{1, 2}, 3}, Case{Ids{1, 9}, 2}}) {
        EXPECT_TRUE(t.release(k.tokens, k.matched, c).empty());
        EXPECT_EQ(c.page_info(5)->refs, refs);
        EXPECT_EQ(t.node(Ids{1, 2})->users, 1u);
    }
}

TEST(PrefixCache, PeekChangesNothing) {
    PagedKvCache c(4, 16);
    PrefixCache t;
    t.insert(Ids{1, 2, 3}, Ids{7}, c);
    const auto clock = t.clock();
    const auto stamp = t.node(Ids{1, 2, 3})->stamp;
    const auto page_stamp = c.page_info(7)->stamp;
    EXPECT_EQ(t.peek_longest(Ids{1, 2, 3, 4}), (PrefixMatch{Ids{7}, 3}));
    EXPECT_EQ(t.clock(), clock);
    EXPECT_EQ(t.node(Ids{1, 2, 3})->stamp, stamp);
    EXPECT_EQ(t.node(Ids{1, 2, 3})->users, 0u);
    EXPECT_EQ(c.page_info(7)->stamp, page_stamp);
    EXPECT_EQ(c.page_info(7)->refs, 1u);
}

// insert_path builds the node without touching refs (page 3 stays at 0). In insert, unknown page
// 999 gets no reference but stays in the stored list, so lookup and release still return it.
TEST(PrefixCache, InsertPathTakesNoReferencesAndUnknownPagesAreSkipped) {
    PagedKvCache c(4, 16);
    PrefixCache t;
    EXPECT_EQ(t.insert_path(Ids{1}, Ids{3}), (PrefixMatch{Ids{3}, 1}));
    EXPECT_EQ(c.page_info(3)->refs, 0u);
    t.insert(Ids{2}, Ids{4, 999}, c);
    EXPECT_EQ(c.page_info(4)->refs, 1u);
    EXPECT_EQ(t.lookup(Ids{2}, c), (PrefixMatch{Ids{4, 999}, 1}));
    EXPECT_EQ(t.release(Ids{2}, 1, c), (Ids{4, 999}));
    EXPECT_EQ(c.page_info(4)->refs, 1u);
}

// Replacing the pages of {1, 2} gives back the trie's reference on pages[0] (down to 1, the
// sequence's) and takes one on pages[1] (up to 2).
TEST(PrefixCache, ReinsertGivesOldReferencesBack) {
    PagedKvCache c(4, 16);
    PrefixCache t;
    const auto s = filled_sequence(c, 8);
    const Ids pages = pages_of(c, s);
    t.insert(Ids{1, 2}, Ids{pages[0]}, c);
    t.insert(Ids{1, 2}, Ids{pages[1]}, c);
    EXPECT_EQ(c.page_info(pages[0])->refs, 1u);
    EXPECT_EQ(c.page_info(pages[1])->refs, 2u);
    EXPECT_EQ(c.check_invariants(), std::nullopt);
}

// The engine's flow: a sequence computes a prompt, publishes its pages, and is freed.
std::uint64_t publish(PagedKvCache& c, PrefixCache& t, const Ids& prompt, bool keep_sequence = false) {
    const auto s = filled_sequence(c, prompt.size());
    t.insert(prompt, pages_of(c, s), c);
    if (!keep_sequence) {
        EXPECT_TRUE(c.free_sequence(s));
    }
    return s;
}

// Two 4-token prompts at page size 2 need 4 pages, within the capacity of 8, so eviction finds
// nothing to drop.
TEST(PrefixCacheEviction, UnderCapacityNothingIsEvicted) {
    PagedKvCache c(2, 8);
    PrefixCache t;
    publish(c, t, Ids{1, 2, 3, 4});
    publish(c, t, Ids{5, 6, 7, 8});
    EXPECT_FALSE(c.over_capacity());
    EXPECT_EQ(t.evict_over_capacity(c), 0u);
    EXPECT_EQ(t.peek_longest(Ids{1, 2, 3, 4}).tokens, 4u);
    EXPECT_EQ(t.peek_longest(Ids{5, 6, 7, 8}).tokens, 4u);
}

// Two prompts fill all 4 pages. The lookup-and-release gives {1, 2, 3, 4} the newer stamp, so when
// the third prompt pushes the pool to 6 pages, {5, 6, 7, 8} is the entry dropped. No
// evict_over_capacity call is made here, yet the pool ends at 4 pages.
TEST(PrefixCacheEviction, OverCapacityDropsLeastRecentlyUsedEntries) {
    PagedKvCache c(2, 4);
    PrefixCache t;
    publish(c, t, Ids{1, 2, 3, 4});
    publish(c, t, Ids{5, 6, 7, 8});
    EXPECT_EQ(c.page_count(), 4u);
    t.lookup(Ids{1, 2, 3, 4}, c);  // now the most recently used
    t.release(Ids{1, 2, 3, 4}, 4, c);
    // A third prompt needs two more pages: the pool grows past its capacity, then the trie gives
    // back the least recently used entry.
    publish(c, t, Ids{9, 10, 11, 12});
    EXPECT_FALSE(c.over_capacity());
    EXPECT_EQ(c.page_count(), 4u);
    EXPECT_EQ(t.peek_longest(Ids{5, 6, 7, 8}).tokens, 0u);
    EXPECT_EQ(t.peek_longest(Ids{1, 2, 3, 4}).tokens, 4u);
    EXPECT_EQ(t.peek_longest(Ids{9, 10, 11, 12}).tokens, 4u);
    // The dropped path's nodes are gone too.
    EXPECT_FALSE(t.node(Ids{5}));
    // The root plus one node per token for each of the two surviving 4-token prompts.
    EXPECT_EQ(t.node_count(), 1u + 4u + 4u);
    EXPECT_EQ(c.check_invariants(), std::nullopt);
}

// The kept sequence holds {1, 2, 3, 4} and the open lookup holds {5, 6, 7, 8}. After the third
// publish all three entries remain and the pool stays over capacity. Once the lookup is released,
// one eviction drops {5, 6, 7, 8} and brings the pool back within capacity.
TEST(PrefixCacheEviction, EntriesHeldByLiveSequencesOrLookupsStay) {
    PagedKvCache c(2, 4);
    PrefixCache t;
    publish(c, t, Ids{1, 2, 3, 4}, /*keep_sequence=*/true);
    publish(c, t, Ids{5, 6, 7, 8});
    t.lookup(Ids{5, 6, 7, 8}, c);  // held by an active lookup
    publish(c, t, Ids{9, 10, 11, 12});
    EXPECT_TRUE(c.over_capacity());
    EXPECT_EQ(t.peek_longest(Ids{1, 2, 3, 4}).tokens, 4u);
    EXPECT_EQ(t.peek_longest(Ids{5, 6, 7, 8}).tokens, 4u);
    EXPECT_EQ(t.peek_longest(Ids{9, 10, 11, 12}).tokens, 4u);
    // Once the lookup ends the next eviction can take that entry.
    t.release(Ids{5, 6, 7, 8}, 4, c);
    EXPECT_EQ(t.evict_over_capacity(c), 1u);
    EXPECT_EQ(t.peek_longest(Ids{5, 6, 7, 8}).tokens, 0u);
    EXPECT_FALSE(c.over_capacity());
    EXPECT_EQ(c.check_invariants(), std::nullopt);
}

TEST(PrefixCacheEviction, SharedPagesOfPromptAndHistoryEntries) {
    // The engine stores the prompt and the whole history; both lists share leading pages.
    PagedKvCache c(2, 3);
    PrefixCache t;
    const auto s = filled_sequence(c, 6);
    const Ids pages = pages_of(c, s);
    t.insert(Ids{1, 2, 3, 4}, Ids(pages.begin(), pages.begin() + 2), c);
    t.insert(Ids{1, 2, 3, 4, 5, 6}, pages, c);
    ASSERT_TRUE(c.free_sequence(s));
    EXPECT_EQ(c.page_info(pages[0])->refs, 2u);
    publish(c, t, Ids{7, 8});
    EXPECT_FALSE(c.over_capacity());
    EXPECT_EQ(t.peek_longest(Ids{7, 8}).tokens, 2u);
    EXPECT_EQ(c.check_invariants(), std::nullopt);
    for (std::uint32_t p : pages) {
        if (const auto info = c.page_info(p)) {
            // Whatever pages survive are held by nothing but the trie, so their refs cannot exceed
            // the trie's count.
            EXPECT_LE(info->refs, t.held_references(p));
        }
    }
}

}  // namespace
}  // namespace corvane::kv

namespace corvane::kv {
namespace {

// The engine's road with random prompts from a few families that share prefixes: look the
// prompt up, attach the matched pages to a new sequence, compute the rest, publish, and free
// sequences at random. Page references must always equal sequence holders plus trie holders,
// and a pool over capacity with no live sequence must shrink back after eviction.
TEST(PrefixCacheEviction, RandomEngineRoadKeepsReferencesExact) {
    std::mt19937 rng(5);
    const std::uint64_t page_size = 4;
    PagedKvCache c(page_size, 12);
    PrefixCache t;
    std::vector<std::uint64_t> live;
    int hits = 0;
    int grown = 0;
    const auto check = [&](int step) {
        ASSERT_EQ(c.check_invariants(), std::nullopt) << "step " << step;
        std::map<std::uint32_t, std::uint64_t> holders;
        for (std::uint64_t s : live)
            for (std::uint32_t p : pages_of(c, s)) ++holders[p];
        for (const auto& [p, n] : holders) {
            ASSERT_EQ(c.page_info(p)->refs, n + t.held_references(p)) << "step " << step << " page " << p;
        }
    };
    for (int step = 0; step < 2000; ++step) {
        // With more than 3 live sequences a free is forced; otherwise one step in three frees.
        if (!live.empty() && (live.size() > 3 || rng() % 3 == 0)) {
            const std::size_t i = rng() % live.size();
            ASSERT_TRUE(c.free_sequence(live[i]));
            live.erase(live.begin() + static_cast<long>(i));
            check(step);
            continue;
        }
        Ids prompt;
        const std::uint32_t family = rng() % 4;
        const std::size_t length = 1 + rng() % 14;
        // The first 6 ids are fixed per family and later ids are drawn from 0..2, so prompts in a
        // family share prefixes of up to 6 tokens and often longer.
        for (std::size_t i = 0; i < length; ++i) prompt.push_back(family * 100 + (i < 6 ? i : rng() % 3));

        const PrefixMatch m = t.lookup(prompt, c);
        const auto s = c.new_sequence();
        // On a full match the last token is recomputed, so n is one less: an 8-token full match
        // gives n = 7.
        std::uint64_t n = m.tokens == prompt.size() ? m.tokens - 1 : m.tokens;
        // Pages needed for n tokens, rounded up: n = 7 needs 2 pages, n = 0 needs none.
        const std::size_t attach = (n + page_size - 1) / page_size;
        for (std::size_t i = 0; i < attach; ++i) {
            // The sequence takes its own reference before the page joins its list, so releasing
            // the lookup's hold below cannot drop the page's refs to zero.
            ASSERT_TRUE(c.retain_page(m.pages[i]));
            c.push_page(s, m.pages[i]);
        }
        if (m.tokens > 0) t.release(prompt, m.tokens, c);
        // The length is set only after the shared pages are attached, and extend_sequence then
        // computes the remaining prompt.size() - n tokens.
        c.set_length(s, n);
        live.push_back(s);
        ASSERT_TRUE(c.extend_sequence(s, prompt.size() - n));
        // A prompt already fully stored is not inserted again; otherwise only the pages covering
        // the prompt, rounded up, are published.
        if (t.peek_longest(prompt).tokens != prompt.size()) {
            const Ids pages = pages_of(c, s);
            const auto used = static_cast<long>((prompt.size() + page_size - 1) / page_size);
            t.insert(prompt, Ids(pages.begin(), pages.begin() + used), c);
        }
        check(step);
        // Counts steps on which the pool had grown past its 12-page capacity.
        if (c.page_count() > 12) ++grown;
        if (m.tokens > 0) ++hits;
    }
    // The road did reuse prefixes and did push the pool past its capacity.
    EXPECT_GT(hits, 100);
    EXPECT_GT(grown, 10);
    for (std::uint64_t s : live) ASSERT_TRUE(c.free_sequence(s));
    live.clear();
    // With no live sequence left, eviction must bring the pool back within capacity.
    t.evict_over_capacity(c);
    EXPECT_FALSE(c.over_capacity());
    check(-1);
}

}  // namespace
}  // namespace corvane::kv
