/*
 * Builds the debug text of attention and quantization records from small `debug` overloads.
 * Strings are quoted by read_text::debug_quote, integers are written in decimal, lists are
 * bracketed with ", " between items, and optional values print as Some(...) or None. Each record
 * printer writes its fields by name, in a fixed order, inside "Name { ... }"; fmt's doubled braces
 * produce the literal braces.
 */
#include "metadata/debug_form.hpp"

#include <fmt/format.h>

#include "base/read_error.hpp"

namespace corvane::metadata {

namespace {

std::string debug(const std::string& s) { return read_text::debug_quote(s); }
std::string debug(std::int32_t i) { return std::to_string(i); }
std::string debug(std::uint64_t i) { return std::to_string(i); }
std::string debug(SequenceLengthScalarBroadcast) { return "UnitBatch"; }
// The optional field is spelled out by hand because the optional overload further down is not yet
// declared here. A set value prints as Some(UnitBatch).
std::string debug(const KeySequenceLengthsSpec& spec) {
    return fmt::format("KeySequenceLengthsSpec {{ scalar_broadcast: {} }}",
                       spec.scalar_broadcast ? "Some(" + debug(*spec.scalar_broadcast) + ")" : std::string("None"));
}
// Lets the vector overload print a list of overrides through the public debug_form.
std::string debug(const QuantizationOverride& o) { return debug_form(o); }

// Each element goes through its own overload, so a list of optional strings prints as [Some("a"),
// None].
template <typename T>
std::string debug(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug(items[i]);
    }
    return out + "]";
}

template <typename T>
std::string debug(const std::optional<T>& value) {
    return value ? "Some(" + debug(*value) + ")" : "None";
}

}  // namespace

std::string debug_form(const AttentionConfig& a) {
    return fmt::format(
        "AttentionConfig {{ attention_type: {}, num_kv_heads: {}, num_attention_heads: {}, head_dim: {}, "
        "sliding_window: {}, sink_tokens: {}, key_sequence_lengths: {}, fallback_behavior: {} }}",
        debug(a.attention_type), debug(a.num_kv_heads), debug(a.num_attention_heads), debug(a.head_dim),
        debug(a.sliding_window), debug(a.sink_tokens), debug(a.key_sequence_lengths), debug(a.fallback_behavior));
}

std::string debug_form(const QuantizationOverride& entry) {
    return fmt::format("QuantizationOverride {{ layers: {}, component: {}, precision: {} }}", debug(entry.layers),
                       debug(entry.component), debug(entry.precision));
}

std::string debug_form(const QuantizationIntent& intent) {
    return fmt::format("QuantizationIntent {{ default: {}, overrides: {} }}", debug(intent.default_precision),
                       debug(intent.overrides));
}

}  // namespace corvane::metadata
