/*
 * Exercises the paged KV cache through its public calls: page allocation order, demotion to a
 * second tier when the resident pool is full, copy-on-write of shared pages, sliding-window
 * eviction with sink tokens, truncation, gathering in every dtype, and the error texts. The
 * helpers build a cache with one layer holding two floats per row and write tokens whose key
 * encodes a chosen value. gathered_keys reads back component 0 of every slot, so a test can
 * compare it directly with the values it wrote. Most tests finish by requiring check_invariants to
 * return nullopt. The last test drives random operations against its own record of written keys
 * and of page references held outside sequences.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "kv/paged_cache.hpp"

namespace corvane::kv {
namespace {

// One layer, one head, head_dim 2: a token at position p stores K = {p, -p}, V = {p + 0.5, 0}.
struct Tokens {
    // Component 0 of K equals p, which is the only value gathered_keys reads back.
    static std::vector<float> k(float p) { return {p, -p}; }
    static std::vector<float> v(float p) { return {p + 0.5f, 0.0f}; }
};

// Every test that writes or gathers rows needs tensor storage; the plain PagedKvCache(page_size,
// pages) constructor leaves it unset, as GatherNeedsStorage shows.
PagedKvCache small_cache(std::uint64_t page_size, std::uint64_t pages, KvCacheDtype dtype = KvCacheDtype::F32) {
    return PagedKvCache::with_tensor_storage(page_size, dtype, {LayerKvConfig{1, 2}}, pages);
}

// Wraps the single layer's rows in a one-element span and returns the cache's result unchanged, so
// callers can assert on both success and the exact error.
KvResult<void> write(PagedKvCache& c, std::uint64_t seq, std::uint64_t position, float value) {
    const auto k = Tokens::k(value);
    const auto v = Tokens::v(value);
    const LayerRows rows{k, v};
    return c.write_token(seq, position, std::span(&rows, 1));
}

// Each write goes to position info->length, the only position beyond the stored slots that write
// accepts; position length + 1 is rejected, as WritePositionChecks shows. The value is base +
// length, so base 100 on an empty sequence gives keys 100, 101 and so on. A failed ASSERT here
// returns only from this helper, not from the calling test.
void append_n(PagedKvCache& c, std::uint64_t seq, std::uint64_t n, float base = 0.0f) {
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto info = c.sequence(seq);
        ASSERT_TRUE(info);
        ASSERT_TRUE(write(c, seq, info->length, base + static_cast<float>(info->length)));
    }
}

// K of every gathered slot (head 0, component 0).
std::vector<float> gathered_keys(const PagedKvCache& c, std::uint64_t seq) {
    // The layout is head-major with head_dim 2 and a single head, so slot s's component 0 is at
    // index s * 2; with sink 4 and first_retained 12, slot 4 is position 12.
    const auto g = c.gather_sequence(seq);
    EXPECT_TRUE(g) << g.error().to_string();
    std::vector<float> keys;
    for (std::uint64_t s = 0; s < g->count; ++s) keys.push_back(g->layers[0].k[s * 2]);
    return keys;
}

// On an unknown sequence this returns an empty list instead of failing, so callers cannot tell it
// apart from a sequence with no pages.
std::vector<std::uint32_t> pages_of(const PagedKvCache& c, std::uint64_t seq) {
    const auto list = c.page_list(seq);
    if (!list) return {};
    return {list->begin(), list->end()};
}

// Each error variant must render exactly the text paired with it.
TEST(KvCacheError, DisplayTexts) {
    using E = KvCacheError;
    const std::vector<std::pair<KvCacheError, std::string>> cases = {
        {E::SequenceNotFound{7}, "Sequence 7 not found"},
        {E::OutOfMemory{1, 0}, "Out of memory: need 1 pages, have 0"},
        {E::InvalidPosition{5, 4}, "Invalid position 5 for sequence length 4"},
        {E::PositionEvicted{8, 12}, "Position 8 was evicted; first retained position is 12"},
        {E::ZeroSlidingWindow{}, "Sliding-window size must be greater than zero"},
        {E::StorageNotConfigured{}, "Tensor storage is not configured for this cache"},
        {E::InvalidTensorShape{"wrong number of layers"}, "Invalid KV tensor shape: wrong number of layers"},
        {E::UnsupportedDtype{"f32"}, "Unsupported KV dtype: f32"},
        {E::UnsupportedQuantizationAxis{"channel"},
         "Unsupported KV quantization axis 'channel': only per-token quantization preserves the "
         "append-without-requantize invariant"},
        {E::InvalidLayer{3, 2}, "Invalid KV layer 3 for model with 2 layers"},
        {E::InvalidQuantizationConfig{"bad"}, "Invalid KV quantization config: bad"},
        {E::PageNotFound{9}, "Page 9 not found"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// Each builder must throw std::invalid_argument with the exact message; a builder that does not
// throw is recorded by ADD_FAILURE. Any other exception type escapes the catch and fails the test.
TEST(PagedKvCache, ConstructorChecksConfiguration) {
    struct Case {
        std::function<void()> build;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[] { PagedKvCache::with_tensor_storage(4, KvCacheDtype::F32, {}, 1); }, "layer_configs must be non-empty"},
        {[] {
             // A layer config of {0, 2} is rejected, as is a zero in the second layer below, so
             // every layer is checked and not only the first.
             PagedKvCache::with_tensor_storage(4, KvCacheDtype::F32, {{0, 2}}, 1);
         },
         "invalid per-layer tensor config"},
        {[] {
             PagedKvCache::with_tensor_storage(4, KvCacheDtype::F32, {{2, 2}, {2, 0}}, 1);
         },
         "invalid per-layer tensor config"},
        {[] {
             // The fourth field, 8, differs from page_size 4.
             PagedKvCache::with_page_tensor_config(4, PageTensorConfig{1, 1, 1, 8, KvCacheDtype::F32}, 1);
         },
         "page_size must match tensor config"},
        {[] {
             PagedKvCache::with_page_tensor_config(4, PageTensorConfig{0, 1, 1, 4, KvCacheDtype::F32}, 1);
         },
         "invalid page tensor config"},
    };
    for (const Case& c : cases) {
        try {
            c.build();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Page ids 0..3 are handed out from the top. With page size 2, extending by 2 fills page 3 and the
// next token needs page 2. Truncating to 2 frees page 2 (free count 3), and b then receives page 2
// rather than page 1, so a released page is taken first.
TEST(PagedKvCache, AllocatesHighestIdFirstAndReusesReleasedPage) {
    PagedKvCache c(2, 4);
    const auto a = c.new_sequence();
    const auto b = c.new_sequence();
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    ASSERT_TRUE(c.extend_sequence(a, 2));
    EXPECT_EQ(pages_of(c, a), (std::vector<std::uint32_t>{3}));
    ASSERT_TRUE(c.extend_sequence(a, 1));
    EXPECT_EQ(pages_of(c, a), (std::vector<std::uint32_t>{3, 2}));
    ASSERT_TRUE(c.truncate(a, 2));
    EXPECT_EQ(c.free_page_count(), 3u);
    ASSERT_TRUE(c.extend_sequence(b, 1));
    EXPECT_EQ(pages_of(c, b), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(c.check_invariants(), std::nullopt);
}

TEST(PagedKvCache, FullCacheDemotesAndGrowsKeepingData) {
    // A capacity of one page: b's page must be allocated beyond capacity, which demotes a's page
    // (page 0) to tier 1 while keeping its rows readable.
    PagedKvCache c = small_cache(2, 1);
    const auto a = c.new_sequence();
    const auto b = c.new_sequence();
    append_n(c, a, 2, 100.0f);
    append_n(c, b, 2, 200.0f);
    EXPECT_EQ(pages_of(c, a), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(pages_of(c, b), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(c.page_info(0)->key, (PagePoolKey{1, 0}));
    EXPECT_EQ(c.page_info(1)->key, (PagePoolKey{0, 0}));
    EXPECT_EQ(gathered_keys(c, a), (std::vector<float>{100, 101}));
    EXPECT_EQ(gathered_keys(c, b), (std::vector<float>{200, 201}));
    // Writing the demoted sequence makes its page resident again and demotes the other one.
    ASSERT_TRUE(write(c, a, 1, 111.0f));
    EXPECT_EQ(c.page_info(0)->key.tier, 0u);
    EXPECT_EQ(c.page_info(1)->key.tier, 1u);
    EXPECT_EQ(c.resident_pages_in_use(), 1u);
    EXPECT_EQ(c.check_invariants(), std::nullopt);
}

// With two pages on a capacity of one, freeing b drops its page from the pool (page_count 2 to 1)
// instead of keeping it free. Freeing a, whose page was demoted, returns that page to the tier-0
// free list. d then reuses page 0 without growing the pool.
TEST(PagedKvCache, PagesBeyondCapacityAreDroppedWhenFreed) {
    PagedKvCache c = small_cache(2, 1);
    const auto a = c.new_sequence();
    const auto b = c.new_sequence();
    append_n(c, a, 2);
    append_n(c, b, 2);
    EXPECT_TRUE(c.over_capacity());
    ASSERT_TRUE(c.free_sequence(b));
    EXPECT_EQ(c.page_count(), 1u);
    EXPECT_FALSE(c.over_capacity());
    ASSERT_TRUE(c.free_sequence(a));
    // The page freed while demoted goes back to the resident free list and is reused.
    EXPECT_EQ(c.free_page_count(PagePoolKey{0, 0}), 1u);
    EXPECT_EQ(c.free_page_count(PagePoolKey{1, 0}), 0u);
    const auto d = c.new_sequence();
    append_n(c, d, 2);
    EXPECT_EQ(pages_of(c, d), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(c.page_count(), 1u);
    EXPECT_EQ(c.check_invariants(), std::nullopt);
}

// A pool of zero pages reports OutOfMemory{1, 0}, and the failed extend leaves the length at 0.
TEST(PagedKvCache, ZeroPagesIsOutOfMemory) {
    PagedKvCache c(4, 0);
    const auto s = c.new_sequence();
    const auto r = c.extend_sequence(s, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KvCacheError(KvCacheError::OutOfMemory{1, 0}));
    EXPECT_EQ(c.sequence(s)->length, 0u);
}

// After 3 appends the length is 3. Position 4 fails, position 3 appends (length 4), and position 1
// overwrites in place without changing the length. The shape check uses position 4, which is valid
// by then, so only the one-float row causes the failure (1 float against 1 * 2 expected). An empty
// span fails because one layer is configured. append_token returns the position it wrote, here 4.
TEST(PagedKvCache, WritePositionChecks) {
    PagedKvCache c = small_cache(4, 4);
    const auto s = c.new_sequence();
    append_n(c, s, 3);
    const auto past_end = write(c, s, 4, 1.0f);
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error(), KvCacheError(KvCacheError::InvalidPosition{4, 3}));
    ASSERT_TRUE(write(c, s, 3, 33.0f));
    EXPECT_EQ(c.sequence(s)->length, 4u);
    ASSERT_TRUE(write(c, s, 1, 11.0f));  // overwrite
    EXPECT_EQ(c.sequence(s)->length, 4u);
    EXPECT_EQ(gathered_keys(c, s), (std::vector<float>{0, 11, 2, 33}));

    const std::vector<float> short_row = {1.0f};
    const LayerRows bad{short_row, short_row};
    const auto shape = c.write_token(s, 4, std::span(&bad, 1));
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().to_string(),
              "Invalid KV tensor shape: layer key/value length must be num_kv_heads * head_dim");
    const auto layers = c.write_token(s, 4, {});
    EXPECT_EQ(layers.error().to_string(), "Invalid KV tensor shape: wrong number of layers");
    EXPECT_EQ(write(c, 99, 0, 1.0f).error(), KvCacheError(KvCacheError::SequenceNotFound{99}));
    const auto pos = c.append_token(s, std::vector<LayerRows>{LayerRows{Tokens::k(4), Tokens::v(4)}});
    ASSERT_TRUE(pos);
    EXPECT_EQ(*pos, 4u);
}

// Page size 4 keeps all 3 tokens on one page. retain_page raises its refs to 2, so the write at
// position 1 must copy. The sequence then points at a new page with refs 1 and filled 3, and the
// shared page drops to refs 1.
TEST(PagedKvCache, SharedPageIsCopiedOnWrite) {
    PagedKvCache c = small_cache(4, 8);
    const auto s = c.new_sequence();
    append_n(c, s, 3);
    const std::uint32_t shared = pages_of(c, s)[0];
    ASSERT_TRUE(c.retain_page(shared));  // as the prefix trie does
    EXPECT_EQ(c.page_info(shared)->refs, 2u);
    ASSERT_TRUE(write(c, s, 1, 99.0f));
    const std::uint32_t copy = pages_of(c, s)[0];
    EXPECT_NE(copy, shared);
    EXPECT_EQ(c.page_info(shared)->refs, 1u);
    EXPECT_EQ(c.page_info(copy)->refs, 1u);
    EXPECT_EQ(c.page_info(copy)->filled, 3u);
    EXPECT_EQ(gathered_keys(c, s), (std::vector<float>{0, 99, 2}));
    // The trie's page keeps the old row.
    EXPECT_EQ(c.page_storage(shared)->load_element(4, 2, 0, 0, 1, 0), 1.0f);
    EXPECT_EQ(c.page_storage(copy)->load_element(4, 2, 0, 0, 2, 0), 2.0f);
    // Later writes go in place.
    ASSERT_TRUE(write(c, s, 3, 3.0f));
    EXPECT_EQ(pages_of(c, s)[0], copy);
    EXPECT_EQ(c.check_invariants(), std::nullopt);
}

// 20 tokens at page size 4 fill 5 pages. Window 8 keeps positions 12..19 (pages 3 and 4) and sink
// 4 keeps positions 0..3 (page 0), so the pages for 4..11 are released: 2 pages, 3 kept, 12
// gathered slots. Writing or truncating at an evicted position reports the first retained
// position, 12. Appending position 20 takes a fifth page in use, leaving 8 - 4 free.
TEST(PagedKvCache, SlidingWindowWithSinkKeepsSinkAndTail) {
    PagedKvCache c = small_cache(4, 8);
    const auto s = c.new_sequence();
    append_n(c, s, 20);
    const auto released = c.evict_sliding_window(s, 8, 4);
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, 2u);
    const auto info = c.sequence(s);
    EXPECT_EQ(info->sink, 4u);
    EXPECT_EQ(info->first_retained, 12u);
    EXPECT_EQ(info->page_count, 3u);
    const auto g = c.gather_sequence(s);
    EXPECT_EQ(g->count, 12u);
    EXPECT_EQ(g->sink, 4u);
    EXPECT_EQ(g->first_retained, 12u);
    EXPECT_EQ(gathered_keys(c, s), (std::vector<float>{0, 1, 2, 3, 12, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(write(c, s, 8, 1.0f).error(), KvCacheError(KvCacheError::PositionEvicted{8, 12}));
    EXPECT_EQ(c.truncate(s, 9).error(), KvCacheError(KvCacheError::PositionEvicted{9, 12}));
    // Appending continues after the window.
    append_n(c, s, 1);
    EXPECT_EQ(gathered_keys(c, s).back(), 20.0f);
    EXPECT_EQ(c.free_page_count(), 8u - 4u);
    EXPECT_EQ(c.check_invariants(), std::nullopt);
}

// Window start is length - window. With {20, 8, 0} the start is 12, so pages covering 0..11 go: 3
// released. With sink 1 the sink is rounded up to a whole page (sink_after 4), so only the pages
// for 4..11 go. With {20, 14, 4} the start is 6, inside page 4..7, so no whole page lies between
// sink and start and only sink and first_retained 4 are recorded. With {21, 2, 4} the start is 19,
// so the pages for 4..15 go: 3 released, first_retained 16.
TEST(PagedKvCache, SlidingWindowTable) {
    struct Case {
        std::uint64_t length;
        std::uint64_t window;
        std::uint64_t sink;
        std::uint64_t released;
        std::uint64_t first_retained;
        std::uint64_t sink_after;
    };
    const std::vector<Case> cases = {
        {20, 8, 0, 3, 12, 0},   // drop 12 positions: three whole pages
        {20, 18, 0, 0, 0, 0},   // drop 2 < page size
        {20, 100, 0, 0, 0, 0},  // window longer than the sequence
        {20, 8, 1, 2, 12, 4},   // one sink token keeps a whole sink page
        {20, 16, 4, 0, 0, 0},   // sink end reaches the window start: nothing changes
        {20, 14, 4, 0, 4, 4},   // window starts inside the page after the sink: sink recorded only
        {21, 2, 4, 3, 16, 4},   // the last page is never released
    };
    for (const Case& t : cases) {
        // Eviction works on page bookkeeping alone, so a cache without tensor storage is enough.
        PagedKvCache c(4, 16);
        const auto s = c.new_sequence();
        ASSERT_TRUE(c.extend_sequence(s, t.length));
        const auto released = c.evict_sliding_window(s, t.window, t.sink);
        ASSERT_TRUE(released);
        EXPECT_EQ(*released, t.released) << t.length << "/" << t.window << "/" << t.sink;
        EXPECT_EQ(c.sequence(s)->first_retained, t.first_retained) << t.length << "/" << t.window;
        EXPECT_EQ(c.sequence(s)->sink, t.sink_after) << t.length << "/" << t.window;
        EXPECT_EQ(c.check_invariants(), std::nullopt);
    }
}

// The window is validated before the sequence is looked up: unknown sequence 12345 with window 0
// reports ZeroSlidingWindow, and only a non-zero window reaches SequenceNotFound.
TEST(PagedKvCache, ZeroWindowFailsFirst) {
    PagedKvCache c(4, 4);
    const auto r = c.evict_sliding_window(12345, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Sliding-window size must be greater than zero");
    EXPECT_EQ(c.evict_sliding_window(12345, 4, 0).error(), KvCacheError(KvCacheError::SequenceNotFound{12345}));
}

// Truncating to 2 lands inside the sink (0..3), so the window state resets to sink 0 and
// first_retained 0 and a single page with 2 filled slots remains. Truncating past the new length
// fails, and truncating to 0 releases every page.
TEST(PagedKvCache, TruncateIntoSinkResetsWindow) {
    PagedKvCache c = small_cache(4, 8);
    const auto s = c.new_sequence();
    append_n(c, s, 20);
    ASSERT_TRUE(c.evict_sliding_window(s, 8, 4));
    ASSERT_TRUE(c.truncate(s, 2));
    const auto info = c.sequence(s);
    EXPECT_EQ(info->length, 2u);
    EXPECT_EQ(info->sink, 0u);
    EXPECT_EQ(info->first_retained, 0u);
    EXPECT_EQ(info->page_count, 1u);
    EXPECT_EQ(c.page_info(pages_of(c, s)[0])->filled, 2u);
    EXPECT_EQ(gathered_keys(c, s), (std::vector<float>{0, 1}));
    EXPECT_EQ(c.truncate(s, 3).error(), KvCacheError(KvCacheError::InvalidPosition{3, 2}));
    ASSERT_TRUE(c.truncate(s, 0));
    EXPECT_EQ(c.sequence(s)->page_count, 0u);
    EXPECT_EQ(c.check_invariants(), std::nullopt);
}

// Storage is checked before the layer count: the same empty span that gives "wrong number of
// layers" on a cache with storage gives StorageNotConfigured here.
TEST(PagedKvCache, GatherNeedsStorage) {
    PagedKvCache c(4, 4);
    const auto s = c.new_sequence();
    EXPECT_EQ(c.gather_sequence(s).error().to_string(), "Tensor storage is not configured for this cache");
    EXPECT_EQ(c.write_token(s, 0, {}).error(), KvCacheError(KvCacheError::StorageNotConfigured{}));
}

// Two layers with (2, 3) and (1, 4): layer-0 rows hold 2 * 3 = 6 floats and layer-1 rows 4. Page
// size 3 spreads 7 tokens over 3 of the 4 pages. The fixed seed makes the values repeatable.
TEST(PagedKvCache, GathersEveryDtype) {
    const std::vector<LayerKvConfig> layers = {{2, 3}, {1, 4}};
    for (KvCacheDtype dtype : {KvCacheDtype::F32, KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3, KvCacheDtype::Fp8E5m2}) {
        PagedKvCache c = PagedKvCache::with_tensor_storage(3, dtype, layers, 4);
        const auto s = c.new_sequence();
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
        std::vector<std::vector<float>> k0, v1;
        for (int t = 0; t < 7; ++t) {
            std::vector<float> a(6), b(6), x(4), y(4);
            for (auto* v : {&a, &b, &x, &y})
                for (float& f : *v) f = dist(rng);
            const std::vector<LayerRows> rows = {{a, b}, {x, y}};
            ASSERT_TRUE(c.append_token(s, rows));
            k0.push_back(a);
            v1.push_back(y);
        }
        const auto g = c.gather_sequence(s);
        ASSERT_TRUE(g);
        ASSERT_EQ(g->count, 7u);
        ASSERT_EQ(g->layers[0].k.size(), 2u * 7u * 3u);
        ASSERT_EQ(g->layers[1].v.size(), 1u * 7u * 4u);
        // Values lie in [-4, 4]; F32 must round-trip exactly, Int8 and Fp8E4m3 within 0.25,
        // Fp8E5m2 within 0.5.
        const float tol = dtype == KvCacheDtype::F32 ? 0.0f : dtype == KvCacheDtype::Fp8E5m2 ? 0.5f : 0.25f;
        for (std::size_t t = 0; t < 7; ++t) {
            for (std::size_t h = 0; h < 2; ++h) {
                for (std::size_t d = 0; d < 3; ++d) {
                    // Head-major index (h * count + t) * head_dim + d: for head 1, token 0,
                    // component 2 that is (1 * 7 + 0) * 3 + 2 = 23.
                    EXPECT_NEAR(g->layers[0].k[(h * 7 + t) * 3 + d], k0[t][h * 3 + d], tol) << dtype.name();
                }
            }
            for (std::size_t d = 0; d < 4; ++d) EXPECT_NEAR(g->layers[1].v[t * 4 + d], v1[t][d], tol);
        }
    }
}

// Random operations against a model of which references the test itself holds; after each
// step the cache's own bookkeeping must agree, and every sequence must read back what was written.
TEST(PagedKvCache, RandomOperationsKeepReferencesConsistent) {
    std::mt19937 rng(11);
    PagedKvCache c = small_cache(3, 6);
    std::map<std::uint64_t, std::vector<float>> written;  // sequence -> K per gathered slot
    std::multiset<std::uint32_t> external;                // references held outside sequences
    for (int step = 0; step < 3000; ++step) {
        // Op 0 (or an empty map) creates a sequence; 1 and 2 append; 3 overwrites; 4 takes and 5
        // drops an external page reference; 6 frees or truncates. An op whose condition fails does
        // nothing that step.
        const int op = static_cast<int>(rng() % 7);
        if (op == 0 || written.empty()) {
            written[c.new_sequence()] = {};
            continue;
        }
        auto it = written.begin();
        std::advance(it, static_cast<long>(rng() % written.size()));
        const std::uint64_t s = it->first;
        auto& keys = it->second;
        const auto info = *c.sequence(s);
        if (op <= 2) {
            const float value = static_cast<float>(step);
            ASSERT_TRUE(write(c, s, info.length, value));
            keys.push_back(value);
        } else if (op == 3 && !keys.empty()) {
            // Overwrite a retained position (copy-on-write when shared).
            const std::uint64_t slot = rng() % keys.size();
            // Slots below sink map to themselves and later slots continue from first_retained;
            // with sink 4 and first_retained 12, slot 5 maps to position 13.
            const std::uint64_t position = slot < info.sink ? slot : slot - info.sink + info.first_retained;
            ASSERT_TRUE(write(c, s, position, -static_cast<float>(step)));
            keys[slot] = -static_cast<float>(step);
        } else if (op == 4 && info.page_count > 0) {
            const std::uint32_t page = pages_of(c, s)[rng() % info.page_count];
            ASSERT_TRUE(c.retain_page(page));
            external.insert(page);
        } else if (op == 5 && !external.empty()) {
            auto e = external.begin();
            std::advance(e, static_cast<long>(rng() % external.size()));
            c.release_page(*e);
            external.erase(e);
        } else if (op == 6) {
            if (rng() % 3 == 0) {
                ASSERT_TRUE(c.free_sequence(s));
                written.erase(it);
            } else if (info.sink == 0 && info.first_retained == 0 && info.length > 0) {
                const std::uint64_t to = rng() % info.length;
                ASSERT_TRUE(c.truncate(s, to));
                keys.resize(to);
            }
        }
        ASSERT_EQ(c.check_invariants(), std::nullopt) << "step " << step;
    }
    // Every live sequence must still read back exactly the keys recorded for it, including those
    // written through copy-on-write.
    for (const auto& [s, keys] : written) EXPECT_EQ(gathered_keys(c, s), keys);
    // Reference counts equal the holders: sequence lists plus external references.
    std::map<std::uint32_t, std::uint32_t> holders;
    for (const auto& [s, keys] : written)
        for (std::uint32_t p : pages_of(c, s)) ++holders[p];
    for (std::uint32_t p : external) ++holders[p];
    // Each page's refs must equal its appearances in sequence page lists plus the external
    // references.
    for (const auto& [page, n] : holders) EXPECT_EQ(c.page_info(page)->refs, n) << page;
    for (const auto& [s, keys] : written) ASSERT_TRUE(c.free_sequence(s));
    for (std::uint32_t p : external) c.release_page(p);
    EXPECT_EQ(c.check_invariants(), std::nullopt);
    EXPECT_EQ(c.resident_pages_in_use(), 0u);
    // With every holder gone the pool is back to its 6-page capacity, all of them free.
    EXPECT_EQ(c.page_count(), 6u);
    EXPECT_EQ(c.free_page_count(), 6u);
}

}  // namespace
}  // namespace corvane::kv
