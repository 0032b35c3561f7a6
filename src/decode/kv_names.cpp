/*
 * Recognises decoder ports by name and formats names and shapes for error messages. Every test
 * works on an ASCII lower-cased copy of the name, so matching ignores case. discover_kv_pairs
 * combines is_present_kv_name and kv_name_suffix to pair present outputs with inputs that share a
 * suffix, checking each matched input's dtype and rank. kv_capacity_bucket sizes a shared KV
 * buffer from a length, an optional environment minimum and a cap.
 */
#include "decode/kv_names.hpp"

#include <bit>
#include <cstdlib>

#include <fmt/format.h>

#include "ort/text_util.hpp"

namespace corvane::decode {

using ort::detail::ascii_lower;

// Example: "Past.0.Key" yields "0.key", and a bare "present." yields an empty string. A name with
// none of the prefixes yields nullopt.
std::optional<std::string> kv_name_suffix(std::string_view name) {
    std::string lower = ascii_lower(name);
    for (std::string_view prefix : {"past_key_values.", "present_key_values.", "past.", "present."})
        if (lower.starts_with(prefix)) return lower.substr(prefix.size());
    return std::nullopt;
}

namespace {
// True when the lower-cased name contains `kind` anywhere and also contains "key" or "value". For
// example, "past_key_values.0.key" counts as past-like, but "past_seq_len" does not.
bool kv_like(std::string_view name, std::string_view kind) {
    std::string lower = ascii_lower(name);
    return lower.find(kind) != std::string::npos &&
           (lower.find("key") != std::string::npos || lower.find("value") != std::string::npos);
}
// Matches either the whole name or the target preceded by a dot. So "model.input_ids" matches, but
// "myinput_ids" does not.
bool name_is(const std::string& lower, std::string_view target) {
    return lower == target ||
           (lower.size() > target.size() && lower.ends_with(target) && lower[lower.size() - target.size() - 1] == '.');
}
}  // namespace

bool is_past_kv_name(std::string_view name) { return kv_like(name, "past"); }
bool is_present_kv_name(std::string_view name) { return kv_like(name, "present"); }
// A plain substring test: any name containing "logits" qualifies.
bool is_logits_name(std::string_view name) { return ascii_lower(name).find("logits") != std::string::npos; }

// The roles are tried in this order, and the first match wins.
std::optional<TokenInput> token_input_role(std::string_view name) {
    std::string lower = ascii_lower(name);
    if (name_is(lower, "input_ids")) return TokenInput::InputIds;
    if (name_is(lower, "attention_mask")) return TokenInput::AttentionMask;
    if (name_is(lower, "position_ids")) return TokenInput::PositionIds;
    return std::nullopt;
}

// Suffixes of all inputs are computed once up front. Each present-like output with a suffix is
// paired with the first input that has the same suffix; that input need not look past-like itself.
// Outputs with no match are skipped. A match with a non-float dtype or rank below 3 fails the
// whole call. seq_axis is rank minus 2, so [1,8,-1,64] gives axis 2.
ort::OrtResult<std::vector<KvPair>> discover_kv_pairs(const ort::OrtSession& session) {
    std::vector<std::optional<std::string>> input_suffixes;
    for (const auto& input : session.inputs()) input_suffixes.push_back(kv_name_suffix(input.name));
    std::vector<KvPair> pairs;
    for (const auto& output : session.outputs()) {
        if (!is_present_kv_name(output.name)) continue;
        auto suffix = kv_name_suffix(output.name);
        if (!suffix) continue;
        for (std::size_t i = 0; i < input_suffixes.size(); ++i) {
            // This compares optionals: inputs without a KV prefix hold nullopt and never equal an
            // engaged suffix.
            if (input_suffixes[i] != suffix) continue;
            const auto& input = session.inputs()[i];
            auto t = input.element_type;
            if (t != ort::TensorElementType::Float32 && t != ort::TensorElementType::Float16 &&
                t != ort::TensorElementType::BFloat16)
                return ort::invalid_argument(fmt::format("KV input '{}' must be Float32, Float16, or BFloat16, got {}",
                                                         input.name, ort::to_string(t)));
            if (input.dims.size() < 3)
                return ort::invalid_argument(
                    fmt::format("KV input '{}' has unsupported shape {}", input.name, dims_text(input.dims)));
            pairs.push_back({input.name, output.name, input.dims, t, input.dims.size() - 2});
            break;
        }
    }
    return pairs;
}

std::uint64_t kv_capacity_bucket(std::uint64_t length, std::uint64_t max_length) {
    std::uint64_t min_bucket = 256;
    if (const char* raw = std::getenv("CORVANE_KV_MIN_BUCKET")) {
        std::string_view text(raw);
        // Accepts an optional leading '+' followed by decimal digits only. An empty value, a
        // non-digit, overflow or zero all leave the default of 256.
        if (text.starts_with('+')) text.remove_prefix(1);
        std::uint64_t value = 0;
        bool ok = !text.empty();
        for (char c : text) {
            if (c < '0' || c > '9' || __builtin_mul_overflow(value, 10u, &value) ||
                __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
                ok = false;
                break;
            }
        }
        if (ok && value != 0) min_bucket = value;
    }
    std::uint64_t p = 1;
    // bit_ceil cannot represent a result above 2^63, so it saturates, and the final min with
    // max_length clamps it. Example: length 300 gives 512, max(512, 256) is 512, capped by
    // max_length. A length of 0 or 1 gives p = 1, so the result is min_bucket, capped.
    if (length > (std::uint64_t{1} << 63))
        p = UINT64_MAX;  // no power of two fits
    else if (length > 1)
        p = std::bit_ceil(length);
    return std::min(max_length, std::max(p, min_bucket));
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    // The separator goes only before entries after the first. Names are inserted unescaped.
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
    return out + "]";
}

std::string dims_text(const std::vector<std::int64_t>& dims) { return ort::detail::shape_list(dims); }

}  // namespace corvane::decode
