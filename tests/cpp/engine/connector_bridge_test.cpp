// The connector bridge over an in-memory local tiered connector.
#include <gtest/gtest.h>

#include "engine/connector_bridge.hpp"
#include "kv/local_tiered.hpp"

namespace corvane::engine {
namespace {

constexpr std::uint64_t kHeads = 2;
constexpr std::uint64_t kDim = 3;

// One layer of [1, heads, positions, dim] with value = layer*1000 + h*100 + position*10/… distinct per slot.
LayerKvValues layer_of(std::uint64_t layer, std::uint64_t positions) {
    LayerKvValues out;
    out.key_dims = out.value_dims = {1, static_cast<std::int64_t>(kHeads), static_cast<std::int64_t>(positions),
                                     static_cast<std::int64_t>(kDim)};
    for (std::uint64_t h = 0; h < kHeads; ++h)
        for (std::uint64_t p = 0; p < positions; ++p)
            for (std::uint64_t c = 0; c < kDim; ++c) {
                // Layer 1, head 1, position 6, component 1 gives 10000 + 1000 + 60 + 1 = 11061.
                // The h, p, c loop order makes the flat index (h * positions + p) * kDim + c.
                auto v = static_cast<float>(layer * 10000 + h * 1000 + p * 10 + c);
                out.key_values.push_back(v);
                out.value_values.push_back(-v);
            }
    return out;
}

kv::PageTensorConfig config() { return {2, kHeads, kDim, 4, kv::KvCacheDtype::F32}; }

ConnectorBridge active_bridge(double max_cost = 0.05) {
    auto connector = kv::LocalTiered::create(kv::LocalTieredConfig{}).value();
    return ConnectorBridge::create(connector, "model", 4, 0, 2, 1, max_cost).value();
}

TEST(ConnectorBridge, StoresFullChunksAndFetchesThemBack) {
    auto bridge = active_bridge();
    std::vector<std::uint32_t> tokens{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<LayerKvValues> layers{layer_of(0, 10), layer_of(1, 10)};
    // Nothing has been stored yet, so no chunks come back.
    EXPECT_TRUE(bridge.extend_prefix(tokens, 0, 9, kv::KvFetchHint{}).chunks.empty());

    // The session holds KV for 6 tokens: only the first chunk is stored.
    bridge.store_sequence_chunks(tokens, 6, layers, config());
    // With KV for only 6 tokens, one full chunk of 4 is stored.
    EXPECT_EQ(bridge.probe_prefix(tokens, 0).tokens, 4U);
    bridge.store_sequence_chunks(tokens, 10, layers, config());
    auto probe = bridge.probe_prefix(tokens, 0);
    EXPECT_EQ(probe.chunk_hits, 2U);
    // Ten tokens give two full chunks of 4; the last 2 tokens are not stored.
    EXPECT_EQ(probe.tokens, 8U);

    auto extended = bridge.extend_prefix(tokens, 0, 9, kv::KvFetchHint{});
    ASSERT_EQ(extended.chunks.size(), 2U);
    EXPECT_EQ(extended.tokens, 8U);
    EXPECT_EQ(extended.chunks[1].start, 4U);
    const auto& payload = extended.chunks[1].payload;
    // The payload's d0 is the chunk's 4 positions, d1 the heads and d2 the head size.
    EXPECT_EQ(payload.d0, 4U);
    EXPECT_EQ(payload.d1, kHeads);
    EXPECT_EQ(payload.d2, kDim);
    // Head 1, chunk position 2 (absolute 6), component 1 of layer 1.
    EXPECT_EQ(payload.layers[1].k[(1 * 4 + 2) * kDim + 1], 10000 + 1000 + 60 + 1);
    EXPECT_EQ(payload.layers[1].v[(1 * 4 + 2) * kDim + 1], -(10000 + 1000 + 60 + 1));

    // The maximum tokens to take, a cached count that is not a chunk boundary, and another prompt.
    EXPECT_EQ(bridge.extend_prefix(tokens, 0, 7, kv::KvFetchHint{}).tokens, 4U);
    // A cached count of 2 is not a multiple of 4, so nothing is fetched.
    EXPECT_TRUE(bridge.extend_prefix(tokens, 2, 9, kv::KvFetchHint{}).chunks.empty());
    EXPECT_EQ(bridge.extend_prefix(tokens, 4, 9, kv::KvFetchHint{}).chunks.size(), 1U);
    std::vector<std::uint32_t> other{9, 2, 3, 4, 5, 6, 7, 8};
    // The first chunk misses, so the probe reports no tokens even though the second chunk's tokens
    // 5 to 8 match.
    EXPECT_EQ(bridge.probe_prefix(other, 0).tokens, 0U);
}

TEST(ConnectorBridge, InactiveBridgeDoesNothing) {
    auto bridge = ConnectorBridge::inactive();
    EXPECT_FALSE(bridge.active());
    // An inactive bridge still reports a chunk size of 256; 600 tokens would fill two such chunks,
    // yet nothing is stored.
    EXPECT_EQ(bridge.chunk_size(), 256U);
    std::vector<std::uint32_t> tokens(600, 7);
    std::vector<LayerKvValues> layers{layer_of(0, 600)};
    bridge.store_sequence_chunks(tokens, 600, layers, config());
    EXPECT_TRUE(bridge.extend_prefix(tokens, 0, 599, kv::KvFetchHint{}).chunks.empty());
    EXPECT_EQ(bridge.probe_prefix(tokens, 0).tokens, 0U);
}

TEST(ConnectorBridge, ExportKvChunkLayout) {
    std::vector<LayerKvValues> layers{layer_of(0, 5)};
    // This exports positions 1 to 3 of the 5, so d0 is 3.
    auto payload = export_kv_chunk(layers, config(), 1, 3).value();
    EXPECT_EQ(payload.layer_count, 1U);
    EXPECT_EQ(payload.d0, 3U);
    // (h * n + t) * head_dim + c
    EXPECT_EQ(payload.layers[0].k[(1 * 3 + 0) * kDim + 2], 1000 + 10 + 2);
    // Starting at 3, a chunk of 3 needs positions 3 to 5, but the layer has only 5 positions, so
    // the export fails.
    EXPECT_FALSE(export_kv_chunk(layers, config(), 3, 3));
}

}  // namespace
}  // namespace corvane::engine
