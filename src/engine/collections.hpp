#pragma once
// The small list steps between the decode session, the KV cache, the connector, the continuous
// batcher and the hidden-state readers: each keeps the input order and, where it can fail, ends at
// the first failure with nothing collected.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "kv/connector.hpp"
#include "ort/session.hpp"

namespace corvane::engine {

// Connector steps.

// Full chunks after the first `covered` ones (a shorter last chunk is left out).
std::vector<kv::PromptChunk> chunks_to_fetch(std::span<const kv::PromptChunk> chunks, std::size_t covered,
                                             std::uint64_t chunk_size);
// The leading full chunks, up to the first of another length.
std::vector<const kv::PromptChunk*> chunks_to_probe(std::span<const kv::PromptChunk> chunks, std::uint64_t chunk_size);

// What a connector bridge puts into every chunk key.
struct ChunkKeyPrefix {
    std::string model_id;
    std::uint64_t model_word = 0;   // every bridge the engine builds holds 0
    std::uint64_t layer_count = 1;  // the model's KV layers, at least 1
};
kv::KvConnectorKey chunk_key(const ChunkKeyPrefix& prefix, const kv::PromptChunk& chunk);
std::vector<kv::KvConnectorKey> keys_for_chunks(const ChunkKeyPrefix& prefix, std::span<const kv::PromptChunk> chunks);
std::vector<kv::KvConnectorKey> keys_for_chunks(const ChunkKeyPrefix& prefix,
                                                std::span<const kv::PromptChunk* const> chunks);

// Each payload with its start position minus the base.
template <typename Payload, typename StartOf>
std::vector<std::pair<const Payload*, std::uint64_t>> payload_offsets(std::span<const Payload> payloads,
                                                                      std::uint64_t base, StartOf start_of) {
    std::vector<std::pair<const Payload*, std::uint64_t>> out;
    out.reserve(payloads.size());
    for (const auto& payload : payloads) out.emplace_back(&payload, start_of(payload) - base);
    return out;
}

// Batch-row steps.

struct BatchRowState {
    bool holds_request = false;
    bool has_pending_logits = false;
    std::uint64_t runner_row = 0;
};
// Row numbers (positions in the table) of rows with a request and pending logits.
std::vector<std::uint64_t> ready_rows(std::span<const BatchRowState> rows);
// Runner rows of rows with a request and no pending logits.
std::vector<std::uint64_t> rows_awaiting_logits(std::span<const BatchRowState> rows);

// Hidden-state steps.

// A name containing "hidden" (ASCII case ignored), Float32 or Float16, rank 1 to 3.
bool is_hidden_state_output(const ort::IoInfo& output);
// "hidden_states.N" (ASCII case ignored, an optional "+", fitting in 64 bits) gives N.
std::optional<std::uint64_t> parse_hidden_states_index(std::string_view name);
std::vector<const ort::IoInfo*> hidden_state_candidates(std::span<const ort::IoInfo> outputs);
std::vector<std::pair<std::uint64_t, const ort::IoInfo*>> numbered_hidden_states(std::span<const ort::IoInfo> outputs);
std::vector<std::string> output_names(std::span<const ort::IoInfo* const> outputs);

// List conversions for pipelines and the engine load.

// Values from 0 to 2^32 - 1 are kept; any other value becomes 0.
std::vector<std::uint32_t> narrow_i64_to_u32(std::span<const std::int64_t> values);
std::vector<std::int64_t> widen_u32_to_i64(std::span<const std::uint32_t> values);

// A fixed extent or a symbol of the pipeline's symbol table.
using FallbackDim = std::variant<std::uint64_t, std::string>;
Result<std::vector<std::uint64_t>> resolve_fallback_shape(std::span<const FallbackDim> dims,
                                                          const std::unordered_map<std::string, std::uint64_t>& symbols,
                                                          std::string_view input_name);

// Pairs each every-step stage entry with the loaded component its first field names.
template <typename Entry, typename Component, typename NameOf, typename Lookup>
Result<std::vector<std::pair<const Entry*, const Component*>>> every_step_components(std::span<const Entry> entries,
                                                                                     NameOf name_of, Lookup lookup) {
    std::vector<std::pair<const Entry*, const Component*>> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        const Component* component = lookup(name_of(entry));
        if (component == nullptr) return fail("pipeline every_step component '{}' was not loaded", name_of(entry));
        out.emplace_back(&entry, component);
    }
    return out;
}

// A decoder port as the metadata synthesis reads it: dims are absent where the extent is symbolic.
struct PortDescription {
    std::string name;
    std::string element_type;  // "float32", "int64", …
    std::vector<std::optional<std::int64_t>> dims;
    bool operator==(const PortDescription&) const = default;
};
std::string_view element_type_name(ort::TensorElementType type);
std::vector<PortDescription> port_descriptions(std::span<const ort::IoInfo> ports);

}  // namespace corvane::engine
