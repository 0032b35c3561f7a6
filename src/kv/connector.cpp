/*
 * Implements the chunk payload checks, the connector error text, prompt chunking and a connector
 * that keeps nothing. chunk_prompt cuts a token span into fixed-size pieces and threads one FNV-1a
 * hash through all of them. Each chunk's hash therefore covers its whole prefix, and equal
 * prefixes give equal keys. NoopKvConnector finishes every task immediately: lookups miss, fetch
 * reports NotFound, and store, pin, unpin and evict succeed with no effect.
 */
#include "kv/connector.hpp"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane::kv {

bool KvChunkPayload::is_consistent() const {
    if (layers.size() != layer_count) return false;
    std::uint64_t per_buffer = 0;
    // Both products are overflow-checked, so huge dimensions make the payload inconsistent instead
    // of wrapping to a small size that real buffers could match. For example, d0=2, d1=8, d2=64
    // gives 1024 values per K and per V buffer.
    if (__builtin_mul_overflow(d0, d1, &per_buffer) || __builtin_mul_overflow(per_buffer, d2, &per_buffer)) {
        return false;
    }
    for (const KvChunkLayer& layer : layers) {
        if (layer.k.size() != per_buffer || layer.v.size() != per_buffer) return false;
    }
    return true;
}

std::uint64_t KvChunkPayload::value_count() const {
    std::uint64_t n = 0;
    // On a consistent payload this is 2 * layer_count * d0 * d1 * d2; two layers of 1024 give
    // 4096.
    for (const KvChunkLayer& layer : layers) n += layer.k.size() + layer.v.size();
    return n;
}

std::string KvConnectorError::to_string() const {
    switch (kind) {
        case Kind::NotFound: return "KV not found for the requested key";
        case Kind::Unsupported: return fmt::format("operation not supported by this connector: {}", detail);
        case Kind::Backend: return fmt::format("connector backend error: {}", detail);
    }
    // Reached only when kind holds a value outside the three enumerators.
    return {};
}

std::vector<PromptChunk> chunk_prompt(std::span<const std::uint32_t> tokens, std::uint64_t chunk_size) {
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be greater than zero");
    std::vector<PromptChunk> chunks;
    // Ceiling division: 10 tokens at chunk size 4 reserve 3 chunks (4, 4, 2).
    chunks.reserve((tokens.size() + chunk_size - 1) / chunk_size);
    std::uint64_t hash = kFnvOffsetBasis;
    for (std::size_t start = 0; start < tokens.size(); start += chunk_size) {
        const std::size_t length = std::min<std::size_t>(chunk_size, tokens.size() - start);
        const std::span<const std::uint32_t> piece = tokens.subspan(start, length);
        // The hash carries over between chunks, so with size 4 the second chunk of eight tokens
        // hashes all eight, not only the last four.
        for (std::uint32_t token : piece) hash = fnv1a_feed_u32(hash, token);
        // The index is read before the push, giving 0, 1, 2, and so on.
        chunks.push_back(PromptChunk{{piece.begin(), piece.end()}, hash, static_cast<std::uint32_t>(chunks.size())});
    }
    return chunks;
}

KvTask<KvConnectorResult<std::optional<KvLookupHit>>> NoopKvConnector::lookup(KvConnectorKey) {
    co_return std::optional<KvLookupHit>{};
}

KvTask<KvConnectorResult<std::vector<std::optional<KvLookupHit>>>> NoopKvConnector::lookup_batch(
    std::vector<KvConnectorKey> keys) {
    // One empty optional per key keeps the key-order, one-answer-per-key contract.
    co_return std::vector<std::optional<KvLookupHit>>(keys.size());
}

KvTask<KvConnectorResult<void>> NoopKvConnector::store(KvConnectorKey, KvChunkPayload) {
    co_return KvConnectorResult<void>{};
}

KvTask<KvConnectorResult<KvFetched>> NoopKvConnector::fetch(KvConnectorKey, std::optional<KvFetchHint>) {
    co_return std::unexpected(KvConnectorError::not_found());
}

void NoopKvConnector::promote(const KvConnectorKey&, bool) {}

KvTask<KvConnectorResult<void>> NoopKvConnector::pin(KvConnectorKey) { co_return KvConnectorResult<void>{}; }

KvTask<KvConnectorResult<void>> NoopKvConnector::unpin(KvConnectorKey) { co_return KvConnectorResult<void>{}; }

KvTask<KvConnectorResult<void>> NoopKvConnector::evict(KvConnectorKey) { co_return KvConnectorResult<void>{}; }

KvTask<ConnectorHealth> NoopKvConnector::health_check() { co_return ConnectorHealth{}; }

ConnectorCapabilities NoopKvConnector::capabilities() const {
    return ConnectorCapabilities{{0}, false, false, false, std::numeric_limits<std::uint64_t>::max()};
}

}  // namespace corvane::kv
