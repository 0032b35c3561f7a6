/*
 * Tests LocalTiered, a connector that keeps stored KV payloads as entries on a fixed count of hot
 * pages. It demotes entries to an offloaded tier when pages run out and removes entries beyond an
 * entry-page budget. An entry takes the key's token count over hot_page_size, rounded up, with at
 * least one page. Removal picks the highest priority value first and the oldest among equals, and
 * skips pinned entries. stats() exposes entry, pinned and page counts after each step.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "kv/connector_runtime.hpp"
#include "kv/local_tiered.hpp"

namespace corvane::kv {
namespace {

KvConnectorKey key(std::uint32_t index, std::uint32_t tokens = 4) {
    return KvConnectorKey{"ns", 0, 2, 0xabcdef0000ull + index, index, tokens};
}

// One layer, d0 x 1 x 2 values per buffer, filled with `value`.
KvChunkPayload payload(float value, std::uint8_t priority = 1, std::uint64_t d0 = 4) {
    KvChunkPayload p;
    p.layer_count = 1;
    p.d0 = d0;
    p.d1 = 1;
    p.d2 = 2;
    p.layers = {{std::vector<float>(d0 * 2, value), std::vector<float>(d0 * 2, -value)}};
    p.priority = priority;
    return p;
}

// hot_page_size 4 makes a 4-token key take one page and a 9-token key three; cost_per_page and
// limit reappear in lookup hits and capabilities.
LocalTieredConfig config(std::uint64_t page_count, std::uint64_t budget = 1000) {
    LocalTieredConfig c;
    c.hot_page_size = 4;
    c.hot_page_count = page_count;
    c.entry_page_budget = budget;
    c.cost_per_page = 2.5;
    c.limit = 77;
    return c;
}

struct Fixture {
    ConnectorRuntime rt;
    std::shared_ptr<LocalTiered> c;
    // create's result is dereferenced, so the config must be one that create accepts.
    explicit Fixture(LocalTieredConfig cfg) : c(*LocalTiered::create(std::move(cfg))) {}
    KvConnectorResult<void> store(const KvConnectorKey& k, KvChunkPayload p) {
        return rt.block_on(c->store(k, std::move(p)));
    }
    // Unwraps the connector's result and returns only the optional hit.
    std::optional<KvLookupHit> lookup(const KvConnectorKey& k) { return *rt.block_on(c->lookup(k)); }
};

TEST(LocalTiered, RefusesCompressionSettings) {
    for (std::uint8_t code : {0, 1}) {
        auto cfg = config(4);
        cfg.compression = code;
        EXPECT_TRUE(LocalTiered::create(cfg));
    }
    auto cfg = config(4);
    cfg.compression = 2;
    EXPECT_EQ(LocalTiered::create(cfg).error().to_string(),
              "operation not supported by this connector: CacheGen compression");
    cfg.compression = 7;
    EXPECT_EQ(LocalTiered::create(cfg).error(), KvConnectorError::unsupported("Zstd compression"));
}

TEST(LocalTiered, StoresLooksUpAndFetches) {
    Fixture f(config(8));
    ASSERT_TRUE(f.store(key(0, 9), payload(1.5f, 1, 9)));
    const auto hit = f.lookup(key(0, 9));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->hit.tier, KvTierHit::Tier::Resident);
    EXPECT_EQ(hit->hit.pages.size(), 3u);  // ceil(9 / 4)
    EXPECT_EQ(hit->tag, 0u);
    EXPECT_FALSE(f.lookup(key(1)));
    const auto fetched = f.rt.block_on(f.c->fetch(key(0, 9), KvFetchHint{}));
    ASSERT_TRUE(fetched);
    // The fetched payload equals what was stored, buffers and priority alike.
    EXPECT_EQ(fetched->payload, payload(1.5f, 1, 9));
    EXPECT_EQ(f.rt.block_on(f.c->fetch(key(1), std::nullopt)).error(), KvConnectorError::not_found());
}

TEST(LocalTiered, ZeroTokenKeyTakesOnePage) {
    Fixture f(config(8));
    ASSERT_TRUE(f.store(key(0, 0), payload(1.0f, 1, 0)));
    EXPECT_EQ(f.c->entry_pages(key(0, 0))->size(), 1u);
}

TEST(LocalTiered, InconsistentPayloadIsRefused) {
    Fixture f(config(8));
    auto p = payload(1.0f);
    p.layers[0].k.pop_back();
    EXPECT_EQ(f.store(key(0), p).error().to_string(),
              "connector backend error: KV payload dimensions are inconsistent with its buffers");
    // A refused store leaves no entry behind.
    EXPECT_EQ(f.c->stats().entries, 0u);
}

TEST(LocalTiered, SecondStoreKeepsFirstPayloadRefreshesPriority) {
    Fixture f(config(8));
    ASSERT_TRUE(f.store(key(0), payload(1.0f, 3)));
    auto second = payload(2.0f, 9);
    second.stamp_seconds = 42;
    second.stamp_nanos = 7;
    ASSERT_TRUE(f.store(key(0), second));
    const auto fetched = f.rt.block_on(f.c->fetch(key(0), KvFetchHint{}));
    ASSERT_TRUE(fetched);
    // The second store keeps the first layers but takes the newer priority and stamps, and the key
    // still counts as one entry of one page.
    EXPECT_EQ(fetched->payload.layers, payload(1.0f).layers);
    EXPECT_EQ(fetched->payload.priority, 9);
    EXPECT_EQ(fetched->payload.stamp_seconds, 42u);
    EXPECT_EQ(fetched->payload.stamp_nanos, 7u);
    EXPECT_EQ(f.c->stats().entries, 1u);
    EXPECT_EQ(f.c->stats().entry_pages, 1u);
    // The refreshed priority decides the next demotion: with one page left, the other entry is kept.
    Fixture g(config(2));
    ASSERT_TRUE(g.store(key(0), payload(1.0f, 1)));
    ASSERT_TRUE(g.store(key(1), payload(1.0f, 1)));
    ASSERT_TRUE(g.store(key(0), payload(1.0f, 9)));  // key 0 now the first to go
    ASSERT_TRUE(g.store(key(2), payload(1.0f, 5)));
    EXPECT_EQ(g.lookup(key(0))->hit.tier, KvTierHit::Tier::Offloaded);
    EXPECT_EQ(g.lookup(key(1))->hit.tier, KvTierHit::Tier::Resident);
}

TEST(LocalTiered, ZeroBudgetRemovesEveryUnpinnedEntry) {
    Fixture f(config(8, 1));
    ASSERT_TRUE(f.store(key(0), payload(1.0f)));
    // Fixture f, with a budget of 1, gets key 0 pinned here and is used again at the end.
    ASSERT_TRUE(f.rt.block_on(f.c->pin(key(0))));
    Fixture z(config(8, 0));
    ASSERT_TRUE(z.store(key(0), payload(1.0f)));
    // Budget 0 removes the entry in the same store that added it.
    EXPECT_FALSE(z.lookup(key(0)));
    EXPECT_EQ(z.c->stats().entries, 0u);
    EXPECT_EQ(z.c->stats().resident_pages, 0u);
    // A pinned entry stays even when it alone exceeds the budget.
    ASSERT_TRUE(f.store(key(1), payload(1.0f)));
    EXPECT_TRUE(f.lookup(key(0)));
    // With budget 1 and key 0 pinned, the second entry makes two pages, and key 1 is the only one
    // that can go.
    EXPECT_FALSE(f.lookup(key(1)));
}

TEST(LocalTiered, BudgetRemovesHighestPriorityThenOldest) {
    Fixture f(config(16, 2));
    ASSERT_TRUE(f.store(key(0), payload(1.0f, 1)));
    ASSERT_TRUE(f.store(key(1), payload(1.0f, 4)));
    ASSERT_TRUE(f.store(key(2), payload(1.0f, 1)));  // over budget: the priority-4 entry goes
    EXPECT_TRUE(f.lookup(key(0)));
    EXPECT_FALSE(f.lookup(key(1)));
    EXPECT_TRUE(f.lookup(key(2)));
    ASSERT_TRUE(f.store(key(3), payload(1.0f, 1)));  // equal priorities: the oldest goes
    EXPECT_FALSE(f.lookup(key(0)));
    EXPECT_TRUE(f.lookup(key(2)));
    EXPECT_TRUE(f.lookup(key(3)));
    // Two entries of one page each remain, exactly the budget.
    EXPECT_EQ(f.c->stats().entry_pages, 2u);
}

TEST(LocalTiered, OnePageHotTierDemotesAndPromotes) {
    Fixture f(config(1));
    ASSERT_TRUE(f.store(key(0), payload(1.0f)));
    ASSERT_TRUE(f.store(key(1), payload(2.0f)));
    const auto first = f.lookup(key(0));
    ASSERT_TRUE(first);
    // Key 0 lost its single hot page to key 1, and 2.5 in the hit is the configured cost_per_page.
    EXPECT_EQ(first->hit, KvTierHit::offloaded(2.5, 4 * 16));
    EXPECT_EQ(f.lookup(key(1))->hit.tier, KvTierHit::Tier::Resident);
    // A fetch with a hint never promotes.
    ASSERT_TRUE(f.rt.block_on(f.c->fetch(key(0), KvFetchHint{})));
    EXPECT_EQ(f.lookup(key(0))->hit.tier, KvTierHit::Tier::Offloaded);
    // Without a hint the fetched entry becomes resident and the other one is demoted.
    ASSERT_TRUE(f.rt.block_on(f.c->fetch(key(0), std::nullopt)));
    EXPECT_EQ(f.lookup(key(0))->hit.tier, KvTierHit::Tier::Resident);
    EXPECT_EQ(f.lookup(key(1))->hit.tier, KvTierHit::Tier::Offloaded);
    f.c->promote(key(1), true);  // skipped
    EXPECT_EQ(f.lookup(key(1))->hit.tier, KvTierHit::Tier::Offloaded);
    // With false the promotion happens, and resident_pages stays at the one hot page.
    f.c->promote(key(1), false);
    EXPECT_EQ(f.lookup(key(1))->hit.tier, KvTierHit::Tier::Resident);
    EXPECT_EQ(f.c->stats().resident_pages, 1u);
}

TEST(LocalTiered, PinnedEntriesAreNotDemotedByPriority) {
    Fixture f(config(1));
    ASSERT_TRUE(f.store(key(0), payload(1.0f, 9)));
    ASSERT_TRUE(f.rt.block_on(f.c->pin(key(0))));
    ASSERT_TRUE(f.store(key(1), payload(1.0f, 1)));
    // Priority demotion found nothing; the allocation's own least-recently-used demotion applied.
    EXPECT_EQ(f.lookup(key(0))->hit.tier, KvTierHit::Tier::Offloaded);
    ASSERT_TRUE(f.rt.block_on(f.c->unpin(key(0))));
    ASSERT_TRUE(f.rt.block_on(f.c->unpin(key(0))));  // unpinning again is fine
}

TEST(LocalTiered, ZeroPageHotTierRefusesNewKeys) {
    Fixture f(config(0));
    // With no hot pages, a new key cannot be placed at all.
    EXPECT_EQ(f.store(key(0), payload(1.0f)).error(), KvConnectorError::backend("hot-tier allocation failed"));
    EXPECT_EQ(f.c->stats().entries, 0u);
}

TEST(LocalTiered, UnknownKeysAreNotFound) {
    Fixture f(config(4));
    EXPECT_EQ(f.rt.block_on(f.c->pin(key(5))).error().to_string(), "KV not found for the requested key");
    EXPECT_EQ(f.rt.block_on(f.c->unpin(key(5))).error(), KvConnectorError::not_found());
    EXPECT_EQ(f.rt.block_on(f.c->evict(key(5))).error(), KvConnectorError::not_found());
}

TEST(LocalTiered, EvictReleasesPagesAndPath) {
    Fixture f(config(4));
    ASSERT_TRUE(f.store(key(0, 8), payload(1.0f, 1, 8)));
    ASSERT_TRUE(f.rt.block_on(f.c->pin(key(0, 8))));
    EXPECT_EQ(f.c->stats().resident_pages, 2u);
    // Eviction succeeds on a pinned entry and clears its pin.
    ASSERT_TRUE(f.rt.block_on(f.c->evict(key(0, 8))));
    EXPECT_FALSE(f.lookup(key(0, 8)));
    const auto stats = f.c->stats();
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_EQ(stats.pinned, 0u);
    EXPECT_EQ(stats.resident_pages, 0u);
    ASSERT_TRUE(f.store(key(0, 8), payload(3.0f, 1, 8)));
    // Storing the key again after eviction returns the new values, not the evicted ones.
    EXPECT_EQ(f.rt.block_on(f.c->fetch(key(0, 8), KvFetchHint{}))->payload, payload(3.0f, 1, 8));
}

TEST(LocalTiered, KeysSharingPathWordsSharePages) {
    Fixture f(config(4));
    KvConnectorKey a = key(0);
    KvConnectorKey b = a;
    b.model_word1 = 1ull << 32;  // only the low 32 bits enter the path
    ASSERT_TRUE(f.store(a, payload(1.0f)));
    ASSERT_TRUE(f.store(b, payload(2.0f)));
    // Both keys map to the same page list: two entries count two entry pages but share one
    // resident page.
    EXPECT_EQ(f.c->entry_pages(a), f.c->entry_pages(b));
    EXPECT_EQ(f.c->stats().entry_pages, 2u);
    EXPECT_EQ(f.c->stats().resident_pages, 1u);
}

TEST(LocalTiered, SharedByThreadsWithTheirOwnRuntimes) {
    auto c = *LocalTiered::create(config(16, 40));
    // Four threads each store 50 keys into one connector with 16 hot pages and a budget of 40
    // entry pages, each thread on its own ConnectorRuntime.
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([c, t] {
            ConnectorRuntime rt;
            for (std::uint32_t i = 0; i < 50; ++i) {
                // Thread 0's keys are key(i), which every thread also looks up and promotes, so
                // the threads touch one another's entries.
                const KvConnectorKey k = key(t * 1000 + i);
                auto stored =
                    rt.block_on(c->store(k, payload(static_cast<float>(i), static_cast<std::uint8_t>(i % 3))));
                // Interleaved with other threads, every resident page may hold a higher-priority
                // entry, which a store may not demote: the one refusal allowed here.
                if (!stored) {
                    EXPECT_EQ(stored.error().to_string(), "connector backend error: hot-tier allocation failed");
                }
                (void)rt.block_on(c->lookup_batch({k, key(i)}));
                (void)rt.block_on(c->fetch(k, std::nullopt));
                c->promote(key(i), false);
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto stats = c->stats();
    // Every key has 4 tokens and so one page, making entries equal entry pages; the budget holds
    // them to 40 or fewer.
    EXPECT_LE(stats.entry_pages, 40u);
    EXPECT_EQ(stats.entries, stats.entry_pages);
}

TEST(LocalTiered, PathWords) {
    const KvConnectorKey k{"ab", 0x1'0000'0005ull, 6, 0x0102030405060708ull, 3, 256};
    std::uint64_t h = 0xcbf29ce484222325ull;
    // The namespace is hashed with each character widened to four bytes, the character first and
    // three zero bytes after, using the same xor-then-multiply steps as the chunk hash.
    for (unsigned char ch : std::string("ab")) {
        for (int i = 0; i < 4; ++i) {
            h ^= i == 0 ? ch : 0;
            h *= 0x100000001b3ull;
        }
    }
    const auto words = local_tiered_path_words(k);
    // The words are the hash's high and low halves, the low 32 bits of 0x1'0000'0005 (5), then 6,
    // then 3, then the high and low halves of 0x0102030405060708, and last 256.
    const std::array<std::uint32_t, 8> expected = {
        static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h), 5, 6, 3, 0x01020304u, 0x05060708u, 256};
    EXPECT_EQ(words, expected);
}

TEST(LocalTiered, HealthFollowsDiskDirectory) {
    const auto dir = std::filesystem::temp_directory_path() / ("corvane_kv_disk_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto cfg = config(4);
    cfg.disk_dir = dir.string();
    Fixture f(cfg);
    const auto unhealthy = f.rt.block_on(f.c->health_check());
    // A configured disk directory that does not exist makes health_check unhealthy, and creating
    // it is enough for the same connector to report healthy.
    EXPECT_FALSE(unhealthy.healthy);
    EXPECT_EQ(unhealthy.message, "disk tier configured at " + dir.string() + " but unavailable");
    std::filesystem::create_directories(dir);
    EXPECT_EQ(f.rt.block_on(f.c->health_check()), ConnectorHealth{});
    std::filesystem::remove_all(dir);
    Fixture none(config(4));
    EXPECT_TRUE(none.rt.block_on(none.c->health_check()).healthy);
    // Without a disk directory the connector is healthy, and its capabilities end with the
    // configured limit of 77.
    EXPECT_EQ(none.c->capabilities(), (ConnectorCapabilities{{0, 1}, false, true, true, 77}));
}

}  // namespace
}  // namespace corvane::kv
