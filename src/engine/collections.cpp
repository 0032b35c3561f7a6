/*
 * Walks each input span once and returns a fresh vector in input order; nothing keeps state
 * between calls. Chunk selection and key building feed the KV connector, the row filters read a
 * batch table, and the name and type tests decide which session outputs count as hidden states.
 * Pointers returned by the probe, candidate and hidden-state functions point into the caller's
 * span, so they stay valid only while that storage lives. Only resolve_fallback_shape can fail,
 * and it stops at the first unknown symbol.
 */
#include "engine/collections.hpp"

#include <charconv>
#include <limits>

#include "onnx_ir/dtype.hpp"

namespace corvane::engine {
namespace {

// Lowers only the bytes A to Z, leaving every other byte as it is, multibyte UTF-8 included; e.g.
// "Hidden_States" becomes "hidden_states".
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::vector<kv::PromptChunk> chunks_to_fetch(std::span<const kv::PromptChunk> chunks, std::size_t covered,
                                             std::uint64_t chunk_size) {
    std::vector<kv::PromptChunk> out;
    // Scanning starts at index covered, so a covered count at or past chunks.size() yields an
    // empty list; unlike chunks_to_probe, a short chunk is skipped and the scan goes on.
    for (std::size_t i = covered; i < chunks.size(); ++i) {
        if (chunks[i].tokens.size() == chunk_size) out.push_back(chunks[i]);
    }
    return out;
}

std::vector<const kv::PromptChunk*> chunks_to_probe(std::span<const kv::PromptChunk> chunks, std::uint64_t chunk_size) {
    std::vector<const kv::PromptChunk*> out;
    for (const auto& chunk : chunks) {
        // Stops at the first chunk whose length differs, so only an unbroken leading run is
        // probed; with chunk_size 4 and lengths 4, 4, 2, 4 the result holds the first two.
        if (chunk.tokens.size() != chunk_size) break;
        out.push_back(&chunk);
    }
    return out;
}

kv::KvConnectorKey chunk_key(const ChunkKeyPrefix& prefix, const kv::PromptChunk& chunk) {
    // Prefix fields come first, then the chunk's hash and index, and last its token count narrowed
    // to 32 bits.
    return {prefix.model_id, prefix.model_word, prefix.layer_count,
            chunk.hash,      chunk.index,       static_cast<std::uint32_t>(chunk.tokens.size())};
}

std::vector<kv::KvConnectorKey> keys_for_chunks(const ChunkKeyPrefix& prefix, std::span<const kv::PromptChunk> chunks) {
    std::vector<kv::KvConnectorKey> out;
    out.reserve(chunks.size());
    for (const auto& chunk : chunks) out.push_back(chunk_key(prefix, chunk));
    return out;
}

std::vector<kv::KvConnectorKey> keys_for_chunks(const ChunkKeyPrefix& prefix,
                                                std::span<const kv::PromptChunk* const> chunks) {
    std::vector<kv::KvConnectorKey> out;
    out.reserve(chunks.size());
    for (const auto* chunk : chunks) out.push_back(chunk_key(prefix, *chunk));
    return out;
}

std::vector<std::uint64_t> ready_rows(std::span<const BatchRowState> rows) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Reports the table position i, not runner_row, which is what rows_awaiting_logits reports
        // instead.
        if (rows[i].holds_request && rows[i].has_pending_logits) out.push_back(i);
    }
    return out;
}

std::vector<std::uint64_t> rows_awaiting_logits(std::span<const BatchRowState> rows) {
    std::vector<std::uint64_t> out;
    for (const auto& row : rows) {
        if (row.holds_request && !row.has_pending_logits) out.push_back(row.runner_row);
    }
    return out;
}

bool is_hidden_state_output(const ort::IoInfo& output) {
    const bool float_type = output.element_type == ort::TensorElementType::Float32 ||
                            output.element_type == ort::TensorElementType::Float16;
    const std::size_t rank = output.dims.size();
    // The name test runs on a lowered copy, so "HIDDEN" and "Hidden" both match; a matching name
    // is still rejected when the element type differs or when dims has fewer than 1 or more than 3
    // entries.
    return ascii_lower(output.name).find("hidden") != std::string::npos && float_type && rank >= 1 && rank <= 3;
}

std::optional<std::uint64_t> parse_hidden_states_index(std::string_view name) {
    constexpr std::string_view kPrefix = "hidden_states.";
    const std::string lower = ascii_lower(name);
    if (!std::string_view(lower).starts_with(kPrefix)) return std::nullopt;
    std::string_view digits = std::string_view(lower).substr(kPrefix.size());
    // from_chars does not take a leading '+', so one is removed here; a second one remains, so
    // "hidden_states.++1" fails.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // Parsing must succeed and consume every character: "Hidden_States.+12" gives 12, while
    // "hidden_states.-1", "hidden_states.3a" and values past 2^64 - 1 give nullopt.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::vector<const ort::IoInfo*> hidden_state_candidates(std::span<const ort::IoInfo> outputs) {
    std::vector<const ort::IoInfo*> out;
    for (const auto& output : outputs) {
        if (is_hidden_state_output(output)) out.push_back(&output);
    }
    return out;
}

std::vector<std::pair<std::uint64_t, const ort::IoInfo*>> numbered_hidden_states(std::span<const ort::IoInfo> outputs) {
    std::vector<std::pair<std::uint64_t, const ort::IoInfo*>> out;
    for (const auto& output : outputs) {
        if (auto index = parse_hidden_states_index(output.name)) out.emplace_back(*index, &output);
    }
    return out;
}

std::vector<std::string> output_names(std::span<const ort::IoInfo* const> outputs) {
    std::vector<std::string> out;
    out.reserve(outputs.size());
    for (const auto* output : outputs) out.push_back(output->name);
    return out;
}

std::vector<std::uint32_t> narrow_i64_to_u32(std::span<const std::int64_t> values) {
    std::vector<std::uint32_t> out;
    out.reserve(values.size());
    for (auto v : values) {
        // e.g. -1 and 4294967296 both become 0, while 7 stays 7.
        const bool fits = v >= 0 && v <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
        out.push_back(fits ? static_cast<std::uint32_t>(v) : 0U);
    }
    return out;
}

std::vector<std::int64_t> widen_u32_to_i64(std::span<const std::uint32_t> values) {
    // Every uint32 value fits in int64, so the range constructor widens without loss.
    return {values.begin(), values.end()};
}

Result<std::vector<std::uint64_t>> resolve_fallback_shape(std::span<const FallbackDim> dims,
                                                          const std::unordered_map<std::string, std::uint64_t>& symbols,
                                                          std::string_view input_name) {
    std::vector<std::uint64_t> out;
    out.reserve(dims.size());
    for (const auto& dim : dims) {
        // Fixed extents are copied as given; e.g. dims {1, "seq"} with symbols {seq: 5} give {1,
        // 5}.
        if (const auto* fixed = std::get_if<std::uint64_t>(&dim)) {
            out.push_back(*fixed);
            continue;
        }
        const auto& symbol = std::get<std::string>(dim);
        const auto found = symbols.find(symbol);
        // A symbol missing from the table fails the whole call, and the shape built so far is
        // dropped.
        if (found == symbols.end()) {
            return fail("unresolved fallback shape symbol '{}' for optional pipeline input '{}'", symbol, input_name);
        }
        out.push_back(found->second);
    }
    return out;
}

std::string_view element_type_name(ort::TensorElementType type) { return onnx::display_name(ort::onnx_code(type)); }

std::vector<PortDescription> port_descriptions(std::span<const ort::IoInfo> ports) {
    std::vector<PortDescription> out;
    out.reserve(ports.size());
    for (const auto& port : ports) {
        PortDescription description{port.name, std::string(element_type_name(port.element_type)), {}};
        // Negative extents become nullopt, while zero and positive ones are kept; e.g. {-1, 128}
        // is described as {nullopt, 128}.
        for (auto d : port.dims) description.dims.push_back(d >= 0 ? std::optional<std::int64_t>(d) : std::nullopt);
        out.push_back(std::move(description));
    }
    return out;
}

}  // namespace corvane::engine
