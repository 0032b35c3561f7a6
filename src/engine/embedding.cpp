/*
 * Turns a model's per-token hidden-state output into one embedding vector in three steps that run
 * in order. select_hidden_output picks an output name from the session's output descriptions.
 * read_hidden_output finds that name among a run's tensors and checks that it holds one row per
 * input token. pool_hidden_states reduces those rows to one vector, by mean or last-token pooling,
 * with optional L2 normalization. The name chosen in the first step is the one the second step
 * looks up, so both must use the same session; first_decimal_number stands apart from this path.
 */
#include "engine/embedding.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "decode/kv_names.hpp"

namespace corvane::engine {
namespace {

// ASCII lowercasing; the cast to unsigned char keeps bytes above 127 from reaching tolower as
// negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only these two element types count as hidden states, both for a requested name and for automatic
// candidates.
bool hidden_type(ort::TensorElementType t) {
    return t == ort::TensorElementType::Float32 || t == ort::TensorElementType::Float16;
}

std::vector<std::string> names_of(const std::vector<ort::IoInfo>& outputs) {
    std::vector<std::string> names;
    for (const auto& o : outputs) names.push_back(o.name);
    return names;
}

// "hidden_states.N": the number N ('+' allowed, digits to the end, within 64 bits).
std::optional<std::uint64_t> numbered_hidden_states(std::string_view lowered) {
    constexpr std::string_view prefix = "hidden_states.";
    if (!lowered.starts_with(prefix)) return std::nullopt;
    std::string_view rest = lowered.substr(prefix.size());
    // Example: "hidden_states.+7" gives 7, while "hidden_states.", "hidden_states.+" and
    // "hidden_states.7a" give nothing.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        // A number past 64 bits rejects the whole name instead of wrapping.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> first_decimal_number(std::string_view text) {
    // Leading non-digits are skipped and the run stops at the next non-digit, so "layer_12_out"
    // gives 12 and "abc" gives nothing.
    auto begin = std::find_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (begin == text.end()) return std::nullopt;
    std::uint64_t value = 0;
    for (auto it = begin; it != text.end() && *it >= '0' && *it <= '9'; ++it)
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(*it - '0'), &value))
            return std::nullopt;
    return value;
}

Result<std::string> select_hidden_output(const std::vector<ort::IoInfo>& outputs,
                                         const std::optional<std::string>& requested) {
    // A requested name skips the name heuristics but must still pass the same type and rank checks
    // as automatic candidates.
    if (requested) {
        auto it = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.name == *requested; });
        if (it == outputs.end())
            return fail("model does not expose requested hidden-state output '{}'; available outputs: {}", *requested,
                        decode::quoted_list(names_of(outputs)));
        if (!hidden_type(it->element_type))
            return fail("hidden-state output '{}' must be Float32 or Float16, got {}", it->name,
                        ort::to_string(it->element_type));
        // Rank 0 and ranks above 3 are refused because read_hidden_output only accepts shapes [H],
        // [T,H] and [1,T,H].
        if (it->dims.empty() || it->dims.size() > 3)
            return fail("hidden-state output '{}' must have rank 1, 2, or 3, got shape {}", it->name,
                        decode::dims_text(it->dims));
        return it->name;
    }
    // A candidate has "hidden" in its name in any letter case, is Float32 or Float16, and has rank
    // 1 to 3; the pointers stay valid because outputs is not modified.
    std::vector<const ort::IoInfo*> candidates;
    for (const auto& o : outputs)
        if (lower(o.name).find("hidden") != std::string::npos && hidden_type(o.element_type) && !o.dims.empty() &&
            o.dims.size() <= 3)
            candidates.push_back(&o);
    // These exact names, compared case-insensitively, win in this order before any numbered layer
    // is considered.
    for (std::string_view wanted : {"last_hidden_state", "hidden_states"})
        for (const auto* c : candidates)
            if (lower(c->name) == wanted) return c->name;
    const ort::IoInfo* best = nullptr;
    std::uint64_t best_number = 0;
    // Among "hidden_states.N" names the largest N wins, and with >= a later duplicate number
    // replaces an earlier one; given "hidden_states.3" and "hidden_states.12", the latter is
    // chosen.
    for (const auto* c : candidates)
        if (auto n = numbered_hidden_states(lower(c->name)); n && (best == nullptr || *n >= best_number)) {
            best = c;
            best_number = *n;
        }
    if (best != nullptr) return best->name;
    // A single candidate with any other name containing "hidden" is accepted; two or more such
    // names are ambiguous and refused below.
    if (candidates.size() == 1) return candidates.front()->name;
    if (candidates.empty())
        return fail("model does not expose a usable per-token hidden-state output; available outputs: {}",
                    decode::quoted_list(names_of(outputs)));
    std::vector<std::string> names;
    for (const auto* c : candidates) names.push_back(c->name);
    return fail("model exposes multiple hidden-state outputs {}; set EmbeddingOptions::hidden_state_output explicitly",
                decode::quoted_list(names));
}

Result<HiddenStateMatrix> read_hidden_output(const ort::OrtSession& session, std::span<const ort::OrtTensor> outputs,
                                             const std::string& name, std::uint64_t tokens) {
    // The index is found by name in the session's declared output names and then used on the run's
    // tensors, so the tensors must follow that same order.
    const auto& names = session.output_names();
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return fail("model did not return hidden-state output '{}'", name);
    auto index = static_cast<std::size_t>(it - names.begin());
    if (index >= outputs.size()) return fail("hidden-state output index was out of range");
    auto values = outputs[index].to_f32_vec();
    if (!values) return fail_with(values.error(), "failed to read hidden-state output");
    const auto& dims = outputs[index].shape();
    std::int64_t hidden = 0;
    auto p = static_cast<std::int64_t>(tokens);
    // With T = tokens, the accepted shapes are [1,T,H], [T,H], or [H] only when T is 1; a dynamic
    // or mismatched dimension leaves hidden at 0 and fails. Example: 5 tokens with shape [1,5,768]
    // give hidden 768 and expect 3840 values.
    if (dims.size() == 3 && dims[0] == 1 && dims[1] == p)
        hidden = dims[2];
    else if (dims.size() == 2 && dims[0] == p)
        hidden = dims[1];
    else if (dims.size() == 1 && tokens == 1)
        hidden = dims[0];
    if (hidden <= 0)
        return fail(
            "hidden-state output '{}' must contain one row per input token; input length is {}, output shape is {}",
            name, tokens, decode::dims_text(dims));
    auto h = static_cast<std::uint64_t>(hidden);
    // Catches a declared shape that disagrees with the number of values actually returned.
    if (values->size() != tokens * h)
        return fail("hidden-state output '{}' contains {} values, expected {} positions * {} hidden dimensions", name,
                    values->size(), tokens, h);
    return HiddenStateMatrix{std::move(*values), tokens, h};
}

Result<std::vector<float>> pool_hidden_states(std::span<const float> values, std::uint64_t positions,
                                              std::uint64_t hidden, EmbeddingPooling pooling, bool normalize) {
    // Zero positions or zero hidden size are refused, so the mean never divides by zero and a last
    // row always exists.
    if (positions == 0 || hidden == 0 || values.size() != positions * hidden)
        return fail("invalid hidden-state matrix: {} values for {} positions and hidden size {}", values.size(),
                    positions, hidden);
    std::vector<float> out;
    if (pooling == EmbeddingPooling::LastToken) {
        // Last-token pooling copies the final row, which is the last hidden values of the
        // row-major matrix.
        out.assign(values.end() - static_cast<std::ptrdiff_t>(hidden), values.end());
    } else {
        out.assign(hidden, 0.0F);
        // Each column is summed over all rows and then scaled by 1/positions; rows [1,2] and [3,4]
        // give [2,3].
        for (std::uint64_t p = 0; p < positions; ++p)
            for (std::uint64_t c = 0; c < hidden; ++c) out[c] += values[p * hidden + c];
        const float scale = 1.0F / static_cast<float>(positions);
        for (auto& v : out) v *= scale;
    }
    if (normalize) {
        // The squared norm is accumulated in double; [3,4] has a sum of 25 and becomes [0.6,0.8].
        double sum = 0.0;
        for (float v : out) sum += static_cast<double>(v) * static_cast<double>(v);
        // An all-zero vector is returned unscaled instead of dividing by zero.
        if (sum > 0.0) {
            const auto scale = static_cast<float>(1.0 / std::sqrt(sum));
            for (auto& v : out) v *= scale;
        }
    }
    return out;
}

}  // namespace corvane::engine
