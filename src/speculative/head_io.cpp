/*
 * Implements the helpers the proposer heads share. The name-matching functions find a head's ports
 * and KV pairs. pair_head_kv builds the past/present pairing that kv_geometry summarizes and that
 * bind_head_kv_inputs binds on each step. The small tensor builders make the mask and position
 * inputs. None of these functions keeps state between calls: each result comes from the session's
 * declared inputs and outputs and the cache passed in.
 */
#include "speculative/head_io.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/try.hpp"
#include "ort/memory.hpp"

namespace corvane::speculative {
// Only the bytes 'A' to 'Z' change; every other byte, including any non-ASCII one, is copied
// unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

ort::OrtError invalid(std::string message) { return ort::OrtError::invalid_argument(std::move(message)); }

}  // namespace

// `wanted` is compared as given, so callers pass it already in lower case. The '.' check stops a
// match on part of a word: "Model.Inputs_Embeds" plays "inputs_embeds", but "my_inputs_embeds"
// does not.
bool matches_head_io_name(std::string_view name, std::string_view wanted) {
    const std::string l = lower(name);
    if (l == wanted) return true;
    return l.size() > wanted.size() && l.ends_with(wanted) && l[l.size() - wanted.size() - 1] == '.';
}

const ort::IoInfo* find_head_io(const std::vector<ort::IoInfo>& infos, std::string_view wanted) {
    for (const auto& info : infos)
        if (matches_head_io_name(info.name, wanted)) return &info;
    return nullptr;
}

// Strips the role prefix so that a past name and a present name for the same tensor meet on one
// key: "past_key_values.0.key" and "present.0.key" both give "0.key".
std::optional<std::string> kv_name_key(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kPrefixes{"past_key_values.", "present_key_values.", "past.",
                                                               "present."};
    std::string l = lower(name);
    for (auto prefix : kPrefixes)
        if (l.starts_with(prefix)) return l.substr(prefix.size());
    return std::nullopt;
}

ort::OrtResult<std::vector<HeadKvPair>> pair_head_kv(const ort::OrtSession& session, std::string_view who) {
    std::vector<HeadKvPair> pairs;
    for (const auto& out : session.outputs()) {
        const std::string l = lower(out.name);
        // Only outputs whose name holds "present" plus "key" or "value" are candidates. A
        // candidate with no recognized prefix, or with no past input of the same key, is skipped
        // rather than rejected.
        if (l.find("present") == std::string::npos ||
            (l.find("key") == std::string::npos && l.find("value") == std::string::npos))
            continue;
        auto key = kv_name_key(out.name);
        if (!key) continue;
        const ort::IoInfo* past = nullptr;
        // The first input with the same key becomes the past side of the pair.
        for (const auto& in : session.inputs())
            if (kv_name_key(in.name) == key) {
                past = &in;
                break;
            }
        if (past == nullptr) continue;
        if (past->element_type != ort::TensorElementType::Float32 &&
            past->element_type != ort::TensorElementType::Float16)
            return std::unexpected(invalid(fmt::format("{} KV input '{}' must be Float32 or Float16, got {}", who,
                                                       past->name, ort::to_string(past->element_type))));
        // A rank of 3 or more puts the sequence axis (rank - 2) at index 1 or beyond, so it never
        // falls on axis 0, which bind_head_kv_inputs forces to 1.
        if (past->dims.size() < 3)
            return std::unexpected(invalid(
                fmt::format("{} KV input '{}' has unsupported shape {}", who, past->name, dims_text(past->dims))));
        pairs.push_back({past->name, out.name, past->dims, past->element_type, past->dims.size() - 2});
    }
    return pairs;
}

HeadKvGeometry kv_geometry(const std::vector<HeadKvPair>& pairs) {
    HeadKvGeometry g;
    if (pairs.empty()) return g;
    // Geometry is read from the first pair alone, and the max with 1 turns a dynamic (negative)
    // dim into 1. Declared dims [1, 8, -1, 64] give 8 KV heads and a head dim of 64.
    g.kv_heads = std::max<std::int64_t>(1, pairs.front().dims[1]);
    g.head_dim = std::max<std::int64_t>(1, pairs.front().dims.back());
    g.kv_element_type = pairs.front().element_type;
    for (const auto& pair : pairs)
        if (auto key = kv_name_key(pair.present_output); key && key->ends_with("key")) ++g.num_layers;
    return g;
}

ort::OrtResult<void> bind_head_kv_inputs(ort::IoBinding& binding, const std::vector<HeadKvPair>& pairs,
                                         const HeadKvCache& cache, bool stateless, std::string_view who) {
    for (const auto& pair : pairs) {
        ort::SharedTensor tensor;
        // In stateless mode the cache is never read, so every step starts from empty KV.
        if (!stateless)
            if (auto it = cache.find(pair.past_input); it != cache.end()) tensor = it->second;
        if (!tensor) {
            ort::OrtTensor::Shape shape(pair.dims.begin(), pair.dims.end());
            // Declared dims [1, 8, -1, 64] with sequence axis 2 give an empty tensor of shape [1,
            // 8, 0, 64]. A dynamic dim on any other axis cannot be filled in, so it fails.
            for (std::size_t d = 0; d < shape.size(); ++d) {
                if (d == 0)
                    shape[d] = 1;
                else if (d == pair.sequence_axis)
                    shape[d] = 0;
                else if (shape[d] < 1)
                    return std::unexpected(invalid(fmt::format(
                        "cannot infer static dimension {} for empty {} KV input '{}'", d, who, pair.past_input)));
            }
            // The allocator handle lives only for this allocation.
            auto empty = CORVANE_TRY(ort::OrtTensor::allocate_default(std::move(shape), pair.element_type));
            tensor = std::make_shared<ort::OrtTensor>(std::move(empty));
        }
        CORVANE_TRY(binding.bind_input(pair.past_input, tensor));
    }
    return {};
}

ort::OrtResult<void> bind_outputs_to_cpu(ort::IoBinding& binding, const ort::OrtSession& session) {
    for (const auto& name : session.output_names()) {
        auto cpu = CORVANE_TRY(ort::MemoryInfo::cpu());
        CORVANE_TRY(binding.bind_output_to_device(name, cpu));
    }
    return {};
}

std::string dims_text(std::span<const std::int64_t> dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", dims[i]);
    return out + "]";
}

std::optional<std::uint64_t> head_argmax(std::span<const float> values) {
    if (values.empty()) return std::nullopt;
    std::uint64_t best = 0;
    for (std::uint64_t j = 1; j < values.size(); ++j)
        if (!(values[j] <= values[best])) best = j;
    return best;
}

ort::OrtResult<ort::OrtTensor> ones_mask(std::uint64_t batch, std::uint64_t length) {
    return ort::OrtTensor::from_i64(std::vector<std::int64_t>(batch * length, 1),
                                    {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(length)});
}

// With batch 2, start 5 and count 3 this gives [[5, 6, 7], [5, 6, 7]], the same positions in every
// row.
ort::OrtResult<ort::OrtTensor> position_rows(std::uint64_t batch, std::int64_t start, std::uint64_t count) {
    std::vector<std::int64_t> values;
    values.reserve(batch * count);
    for (std::uint64_t b = 0; b < batch; ++b)
        for (std::uint64_t i = 0; i < count; ++i) values.push_back(start + static_cast<std::int64_t>(i));
    return ort::OrtTensor::from_i64(std::move(values),
                                    {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(count)});
}

}  // namespace corvane::speculative
