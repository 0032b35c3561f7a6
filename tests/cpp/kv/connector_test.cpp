/*
 * Tests the KV connector building blocks: chunk_prompt's fixed-size chunks and running hash, error
 * texts and payload checks, NoopKvConnector, PoisonMutex, and ConnectorRuntime driving KvTask
 * coroutines to completion on the caller's thread. Each asynchronous connector call goes through
 * rt.block_on, which returns the task's result or rethrows its exception.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>

#include "kv/connector.hpp"
#include "kv/connector_runtime.hpp"
#include "kv/poison_mutex.hpp"

namespace corvane::kv {
namespace {

// Reference hash for the chunk test: starting from a fixed seed, each byte in order is xored in
// and the result multiplied.
std::uint64_t fnv_bytes(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(ChunkPrompt, ChunksAndRunningHash) {
    const std::vector<std::uint32_t> tokens = {1, 2, 0x01020304u, 70000, 5};
    // Chunk size 2 over 5 tokens gives 2 + 2 + 1: the last chunk keeps the remainder, and indexes
    // run 0, 1, 2.
    const auto chunks = chunk_prompt(tokens, 2);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].tokens, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(chunks[1].tokens, (std::vector<std::uint32_t>{0x01020304u, 70000}));
    EXPECT_EQ(chunks[2].tokens, (std::vector<std::uint32_t>{5}));
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].index, i);
    std::vector<std::uint8_t> bytes;
    // Each token enters the hash as 4 bytes, least significant first, and each chunk's hash covers
    // every token up to its own end: chunk 0 hashes 8 bytes, chunk 2 all 20.
    for (std::uint32_t t : tokens) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
    }
    EXPECT_EQ(chunks[2].hash, fnv_bytes(bytes));
    EXPECT_EQ(chunks[0].hash, fnv_bytes(std::span(bytes).first(8)));
    EXPECT_TRUE(chunk_prompt({}, 4).empty());
    EXPECT_THROW(chunk_prompt(tokens, 0), std::invalid_argument);
}

TEST(ChunkPrompt, SharedPrefixGivesSameFirstChunk) {
    std::vector<std::uint32_t> a(300), b(300);
    for (std::uint32_t i = 0; i < 300; ++i) a[i] = b[i] = i * 7;
    // Token 280 falls in the second 256-token chunk, so the first chunk and its hash match, while
    // the second hash, which covers the change, differs.
    b[280] = 1;
    const auto ca = chunk_prompt(a, 256);
    const auto cb = chunk_prompt(b, 256);
    EXPECT_EQ(ca[0].tokens, cb[0].tokens);
    EXPECT_EQ(ca[0].hash, cb[0].hash);
    EXPECT_NE(ca[1].hash, cb[1].hash);
}

TEST(KvConnectorError, DisplayTexts) {
    EXPECT_EQ(KvConnectorError::not_found().to_string(), "KV not found for the requested key");
    EXPECT_EQ(KvConnectorError::unsupported("Zstd compression").to_string(),
              "operation not supported by this connector: Zstd compression");
    EXPECT_EQ(KvConnectorError::backend("boom").to_string(), "connector backend error: boom");
}

TEST(KvChunkPayload, Consistency) {
    KvChunkPayload p;
    p.layer_count = 2;
    p.d0 = 2;
    p.d1 = 1;
    p.d2 = 3;
    p.layers = {{std::vector<float>(6), std::vector<float>(6)}, {std::vector<float>(6), std::vector<float>(6)}};
    EXPECT_TRUE(p.is_consistent());
    // Two layers times two buffers times 2 * 1 * 3 = 6 values each.
    EXPECT_EQ(p.value_count(), 24u);
    p.layers[1].v.pop_back();
    EXPECT_FALSE(p.is_consistent());
    p.layers[1].v.push_back(0);
    p.layer_count = 3;
    EXPECT_FALSE(p.is_consistent());
    p.layer_count = 2;
    // A dimension product past 64 bits is reported inconsistent.
    p.d0 = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(p.is_consistent());
}

KvConnectorKey key(std::uint32_t index, std::uint32_t tokens = 4) {
    return KvConnectorKey{"model", 0, 1, 0x1234u + index, index, tokens};
}

TEST(NoopKvConnector, KeepsNothing) {
    ConnectorRuntime rt;
    NoopKvConnector c;
    const auto batch = rt.block_on(c.lookup_batch({key(0), key(1), key(2)}));
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 3u);
    for (const auto& answer : *batch) EXPECT_FALSE(answer);
    EXPECT_TRUE(rt.block_on(c.store(key(0), KvChunkPayload{})));
    // store reports success, yet a later lookup still misses.
    EXPECT_FALSE(*rt.block_on(c.lookup(key(0))));
    EXPECT_EQ(rt.block_on(c.fetch(key(0), KvFetchHint{})).error(), KvConnectorError::not_found());
    EXPECT_TRUE(rt.block_on(c.pin(key(0))));
    EXPECT_TRUE(rt.block_on(c.unpin(key(0))));
    EXPECT_TRUE(rt.block_on(c.evict(key(0))));
    c.promote(key(0), false);
    EXPECT_EQ(rt.block_on(c.health_check()), ConnectorHealth{});
    EXPECT_EQ(c.capabilities(),
              (ConnectorCapabilities{{0}, false, false, false, std::numeric_limits<std::uint64_t>::max()}));
}

KvTask<int> add_one(int v) { co_return v + 1; }

KvTask<int> nested() {
    const int a = co_await add_one(1);
    const int b = co_await add_one(a);
    // add_one(1) is 2 and add_one(2) is 3, so block_on yields 3 * 10 = 30.
    co_return b * 10;
}

KvTask<int> throws() {
    throw std::runtime_error("task failed");
    // The unreachable co_return makes this a coroutine, so the throw happens inside the task body.
    co_return 0;
}

TEST(ConnectorRuntime, RunsTasksOnTheCallingThread) {
    ConnectorRuntime rt;
    EXPECT_EQ(rt.block_on(nested()), 30);
    const auto caller = std::this_thread::get_id();
    auto where = []() -> KvTask<std::thread::id> { co_return std::this_thread::get_id(); };
    EXPECT_EQ(rt.block_on(where()), caller);
    EXPECT_THROW(rt.block_on(throws()), std::runtime_error);
    // The runtime stays usable after a failed task.
    EXPECT_EQ(rt.block_on(add_one(41)), 42);
    auto created = ConnectorRuntime::create();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->block_on(nested()), 30);
}

TEST(PoisonMutex, HolderLeavingByExceptionPoisons) {
    PoisonMutex m("connector mutex poisoned");
    { auto g = m.lock(); }
    EXPECT_FALSE(m.poisoned());
    try {
        auto g = m.lock();
        // The guard is destroyed while this exception unwinds, which marks the mutex poisoned.
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {}
    EXPECT_TRUE(m.poisoned());
    try {
        auto g = m.lock();
        ADD_FAILURE() << "lock of a poisoned mutex succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "connector mutex poisoned");
    }
    // Once poisoned, lock throws with the constructor's message and try_lock fails.
    EXPECT_FALSE(m.try_lock());
}

TEST(PoisonMutex, TryLockFailsWhileHeld) {
    PoisonMutex m("poisoned");
    auto g = m.lock();
    // try_lock runs on another thread while this one holds the guard.
    std::thread([&] { EXPECT_FALSE(m.try_lock()); }).join();
}

}  // namespace
}  // namespace corvane::kv
