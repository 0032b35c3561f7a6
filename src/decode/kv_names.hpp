#pragma once
// How decoder ports are recognised by name: past/present KV pairs, token inputs, logits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ort/error.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::decode {

// One past input and the present output that refills it.
struct KvPair {
    std::string past_name;
    std::string present_name;
    std::vector<std::int64_t> dims;  // the past input's declared dims (negative: dynamic)
    ort::TensorElementType element_type;
    std::size_t seq_axis;  // rank - 2
    bool operator==(const KvPair&) const = default;
};

// The lower-cased name after its first KV prefix ("past_key_values.", "present_key_values.", "past.",
// "present."); none without one. May be empty.
std::optional<std::string> kv_name_suffix(std::string_view name);
bool is_past_kv_name(std::string_view name);
bool is_present_kv_name(std::string_view name);
bool is_logits_name(std::string_view name);

// Pairs every present output with the first past input of the same suffix, in output order.
ort::OrtResult<std::vector<KvPair>> discover_kv_pairs(const ort::OrtSession& session);

enum class TokenInput { InputIds, AttentionMask, PositionIds };
// "input_ids" / "attention_mask" / "position_ids", exactly or as a dotted suffix, any case.
std::optional<TokenInput> token_input_role(std::string_view name);

// The shared-buffer capacity for `length`: the next power of two, at least CORVANE_KV_MIN_BUCKET
// (default 256, read on every call), at most `max_length`.
std::uint64_t kv_capacity_bucket(std::uint64_t length, std::uint64_t max_length);

// "[\"a\", \"b\"]"
std::string quoted_list(const std::vector<std::string>& names);
// "[1, -1, 8]"
std::string dims_text(const std::vector<std::int64_t>& dims);

}  // namespace corvane::decode
