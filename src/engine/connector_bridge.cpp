/*
 * Connects the engine's prompt chunks to an external KV connector, awaiting each of the
 * connector's asynchronous calls on the bridge's own runtime. Before prefill, select_chunks looks
 * up the full chunks after the held prefix and keeps the leading run of affordable hits.
 * extend_prefix then fetches those payloads in order, while probe_prefix only counts them. After a
 * sequence runs, store_sequence_chunks exports each full chunk of held KV through export_kv_chunk
 * and stores it. Lookup, fetch, extract and store failures are logged at debug level and shorten
 * or skip the work rather than being returned.
 */
#include "engine/connector_bridge.hpp"

#include <cmath>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "engine/kv_bridge.hpp"

namespace corvane::engine {
namespace {

auto log() { return logging::logger("corvane_engine::connector_bridge"); }

}  // namespace

ConnectorBridge ConnectorBridge::inactive() {
    ConnectorBridge bridge;
    bridge.connector_ = std::make_shared<kv::NoopKvConnector>();
    return bridge;
}

Result<ConnectorBridge> ConnectorBridge::create(std::shared_ptr<kv::KvConnector> connector, std::string name_space,
                                                std::uint64_t chunk_size, std::uint64_t model_word1,
                                                std::uint64_t model_word2, std::uint8_t store_priority,
                                                double max_cost_per_token) {
    auto runtime = kv::ConnectorRuntime::create();
    // Building the runtime is the only failure create reports, and the error is wrapped with
    // context.
    if (!runtime) return fail_with(std::move(runtime.error()), "failed to build KV connector runtime");
    ConnectorBridge bridge;
    bridge.runtime_ = std::make_unique<kv::ConnectorRuntime>(std::move(*runtime));
    bridge.name_space_ = std::move(name_space);
    bridge.connector_ = std::move(connector);
    // A chunk_size of 0 becomes 1, so the division and modulo in select_chunks never divide by
    // zero.
    bridge.chunk_size_ = std::max<std::uint64_t>(1, chunk_size);
    bridge.model_word1_ = model_word1;
    bridge.model_word2_ = model_word2;
    // NaN or negative caps become 0.0, so the cost test then passes only hits whose cost is at
    // most 0; e.g. -1.5 is stored as 0.
    bridge.max_cost_per_token_ = std::isnan(max_cost_per_token) || max_cost_per_token < 0 ? 0.0 : max_cost_per_token;
    bridge.store_priority_ = store_priority;
    bridge.active_ = true;
    return bridge;
}

// Name space, the two model words, then the chunk's hash, index and token count narrowed to 32
// bits; store and lookup build keys the same way, so a stored chunk can be found again.
kv::KvConnectorKey ConnectorBridge::key_of(const kv::PromptChunk& chunk) const {
    return {name_space_, model_word1_, model_word2_,
            chunk.hash,  chunk.index,  static_cast<std::uint32_t>(chunk.tokens.size())};
}

std::vector<ConnectorBridge::Candidate> ConnectorBridge::select_chunks(std::span<const std::uint32_t> prompt,
                                                                       std::uint64_t cached,
                                                                       std::string_view lookup_failure) {
    // Stored chunks start on chunk boundaries and hold whole chunks: a held prefix that ends inside a
    // chunk cannot be continued, nor can a prompt's partial last chunk be fetched.
    if (!active_ || cached >= prompt.size() || cached % chunk_size_ != 0) return {};
    auto chunks = kv::chunk_prompt(prompt, chunk_size_);
    std::vector<Candidate> candidates;
    // Starting at index cached / chunk_size_ skips the chunks the held prefix covers, and only
    // chunks of exactly chunk_size_ tokens become candidates.
    for (std::size_t i = cached / chunk_size_; i < chunks.size(); ++i)
        if (chunks[i].tokens.size() == chunk_size_) candidates.push_back({key_of(chunks[i]), chunk_size_});
    if (candidates.empty()) return {};
    std::vector<kv::KvConnectorKey> keys;
    for (const auto& c : candidates) keys.push_back(c.key);
    // One batched lookup for all candidates; block_on waits for the connector, so the calling
    // thread blocks until the answers arrive.
    auto answers = runtime_->block_on(connector_->lookup_batch(std::move(keys)));
    if (!answers) {
        log()->debug("{} error={}", lookup_failure, answers.error().to_string());
        return {};
    }
    // The KV must continue the prefix without a gap: the run of usable chunks ends at the first miss,
    // or at the first hit whose fetch costs more than `max_cost_per_token_` per token it brings.
    std::size_t usable = 0;
    // Taking the minimum guards against a connector that answers fewer keys than it was asked;
    // e.g. a cap of 0.5 with 16-token chunks allows a cost of up to 8 per chunk.
    for (; usable < std::min(answers->size(), candidates.size()); ++usable) {
        const auto& answer = (*answers)[usable];
        if (!answer) break;
        if (answer->hit.cost() > max_cost_per_token_ * static_cast<double>(candidates[usable].tokens)) break;
    }
    // Drops everything after the first rejected answer, even later hits, because they could not
    // follow a gap.
    candidates.resize(usable);
    return candidates;
}

ExtendedPrefix ConnectorBridge::extend_prefix(std::span<const std::uint32_t> prompt, std::uint64_t cached,
                                              std::uint64_t max_tokens, std::optional<kv::KvFetchHint> hint) {
    ExtendedPrefix out;
    std::uint64_t position = cached;
    for (auto& candidate : select_chunks(prompt, cached, "KV connector lookup_batch failed; not extending prefix")) {
        // A chunk that would push the total past max_tokens ends the extension; e.g. max_tokens 40
        // with 16-token chunks admits two chunks (32 tokens) and stops at the third (48).
        if (out.tokens + candidate.tokens > max_tokens) break;
        auto fetched = runtime_->block_on(connector_->fetch(candidate.key, hint));
        if (!fetched) {
            log()->debug("KV connector fetch failed; ending prefix extension error={}", fetched.error().to_string());
            break;
        }
        // The payload must be internally consistent and hold exactly the candidate's token count
        // along d0, the token axis that export_kv_chunk fills; otherwise it is not placed and the
        // extension ends.
        if (!fetched->payload.is_consistent() || fetched->payload.d0 != candidate.tokens) {
            log()->debug("KV connector fetch returned mismatched payload; ending prefix extension");
            break;
        }
        // position starts at cached and grows by whole chunks, so the fetched chunks tile cached
        // to cached + out.tokens without gaps.
        out.chunks.push_back({std::move(fetched->payload), position, candidate.tokens});
        position += candidate.tokens;
        out.tokens += candidate.tokens;
    }
    return out;
}

ProbedPrefix ConnectorBridge::probe_prefix(std::span<const std::uint32_t> prompt, std::uint64_t cached) {
    ProbedPrefix out;
    // Counts the usable chunks select_chunks finds, without fetching any of them.
    for (const auto& c : select_chunks(prompt, cached, "KV connector lookup_batch failed; recomputing prefix")) {
        ++out.chunk_hits;
        out.tokens += c.tokens;
    }
    if (out.tokens != 0)
        log()->debug(
            "KV connector could extend prefix reuse (materialization deferred in K3) chunk_hits={} "
            "would_extend_tokens={}",
            out.chunk_hits, out.tokens);
    return out;
}

void ConnectorBridge::store_sequence_chunks(std::span<const std::uint32_t> tokens, std::uint64_t held,
                                            std::span<const LayerKvValues> layers, const kv::PageTensorConfig& config) {
    // Only tokens that both exist and are held are exported, and with less than one full chunk
    // there is nothing to store.
    const std::uint64_t n = std::min<std::uint64_t>(tokens.size(), held);
    if (!active_ || n < chunk_size_) return;
    std::uint64_t offset = 0;
    for (const auto& chunk : kv::chunk_prompt(tokens.first(n), chunk_size_)) {
        const std::uint64_t count = chunk.tokens.size();
        // A shorter last chunk is not stored, but offset still moves past it.
        if (count == chunk_size_) {
            // offset is the sum of the earlier chunk lengths, so this chunk is exported from
            // positions offset to offset + count - 1 of the layers' KV.
            auto payload = export_kv_chunk(layers, config, offset, count);
            if (!payload) {
                log()->debug(
                    "KV connector extract failed; chunk not cached externally error={} chunk_start={} "
                    "num_tokens={}",
                    payload.error().to_string(), offset, count);
            } else {
                // Each stored payload carries the bridge's configured priority.
                payload->priority = store_priority_;
                // Each chunk is stored by its own blocking call; a failed store is logged and the
                // loop goes on with the next chunk.
                auto stored = runtime_->block_on(connector_->store(key_of(chunk), std::move(*payload)));
                if (!stored)
                    log()->debug("KV connector store failed; chunk not cached externally error={}",
                                 stored.error().to_string());
            }
        }
        offset += count;
    }
}

Result<kv::KvChunkPayload> export_kv_chunk(std::span<const LayerKvValues> layers, const kv::PageTensorConfig& config,
                                           std::uint64_t start, std::uint64_t count) {
    const std::uint64_t heads = config.num_kv_heads;
    const std::uint64_t dim = config.head_dim;
    kv::KvChunkPayload payload;
    // d0 is the token count, d1 the number of KV heads and d2 the head dimension, matching the
    // layout filled below.
    payload.layer_count = layers.size();
    payload.d0 = count;
    payload.d1 = heads;
    payload.d2 = dim;
    for (const auto& layer : layers) {
        kv::KvChunkLayer out;
        // Element (h, t, c) sits at (h * count + t) * dim + c; e.g. with 2 heads, a count of 3 and
        // dim 4, head 1, token 2, channel 0 lands at index 20.
        out.k.assign(heads * count * dim, 0.0F);
        out.v.assign(heads * count * dim, 0.0F);
        for (std::uint64_t t = 0; t < count; ++t) {
            // Each position comes back as heads * dim values in head-major order; an extraction
            // error ends the export at once and discards the layers built so far.
            const auto k =
                CORVANE_TRY(extract_kv_position_rows(layer.key_values, layer.key_dims, heads, dim, start + t));
            const auto v =
                CORVANE_TRY(extract_kv_position_rows(layer.value_values, layer.value_dims, heads, dim, start + t));
            for (std::uint64_t h = 0; h < heads; ++h)
                for (std::uint64_t c = 0; c < dim; ++c) {
                    out.k[(h * count + t) * dim + c] = k[h * dim + c];
                    out.v[(h * count + t) * dim + c] = v[h * dim + c];
                }
        }
        payload.layers.push_back(std::move(out));
    }
    return payload;
}

}  // namespace corvane::engine
