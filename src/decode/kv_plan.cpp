// The choice of a model's KV binding, and the name helpers that pair KV ports.
#include <algorithm>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "decode/engine_session.hpp"
#include "decode/kv_names.hpp"
#include "onnx_ir/dtype.hpp"
#include "ort/text_util.hpp"

namespace corvane::decode {

// Chooses one KV binding in priority order. First, a static cache if the session probe finds one;
// a sliding window is then an error. Next, no KV when no input looks past-like and no output looks
// present-like. Then a past/present plan carrying window and sink when a window is set. Finally, a
// shared buffer or plain past/present.
Result<KvBindingPlan> select_kv_binding(const ort::OrtSession& session, bool max_length_known, std::uint64_t capacity,
                                        bool gqa_shared_buffer, std::uint64_t gqa_capacity,
                                        std::optional<std::uint64_t> window, std::optional<std::uint64_t> sink) {
    const auto probe = CORVANE_TRY(probe_static_cache(session));
    if (probe) {
        if (window)
            return fail(
                "sliding-window attention is not supported by the static-cache decode path; Merrow must emit a "
                "rotating/circular static cache contract");
        return StaticCachePlan{*probe};
    }
    // These are name heuristics only. A single past-like input or present-like output is enough to
    // need a KV plan.
    bool any_past = std::ranges::any_of(session.input_names(), [](const auto& n) { return is_past_kv_name(n); });
    bool any_present = std::ranges::any_of(session.output_names(), [](const auto& n) { return is_present_kv_name(n); });
    if (!any_past && !any_present) return NoKvPlan{};
    if (window) {
        if (gqa_shared_buffer)
            logging::logger("corvane_engine::decode")
                ->debug(
                    "model declares both sliding_window and a share-buffer KV dtype; using the bounded paged "
                    "sliding-window path and skipping the append-only shared KV buffer");
        return PastPresentPlan{window, sink};
    }
    bool fixed = session.supports_fixed_capacity_present_binding();
    // The GQA shared buffer uses gqa_capacity and requires fixed-capacity present binding. Without
    // that binding it falls back to past/present, whatever the other flags say.
    if (gqa_shared_buffer)
        return fixed ? KvBindingPlan{SharedBufferPlan{gqa_capacity}} : KvBindingPlan{PastPresentPlan{}};
    // A non-GQA shared buffer needs all three conditions: fixed binding, a known max length, and
    // the session reporting that past and present share a buffer.
    if (fixed && max_length_known && session.past_present_share_buffer()) return SharedBufferPlan{capacity};
    return PastPresentPlan{};
}

// Normalises the attention type to lower case with spaces and hyphens turned into underscores, so
// "Grouped-Query Attention" becomes "grouped_query_attention". The result is true only for a GQA
// name plus at least one float KV dtype. In that case the flag is whether max_sequence_length is
// set, and the capacity is that length or 0.
std::pair<bool, std::uint64_t> is_grouped_query_attention(const AttentionKvFacts& facts) {
    if (!facts.attention_type) return {false, 0};
    auto type = ort::detail::ascii_lower(*facts.attention_type);
    std::ranges::replace(type, ' ', '_');
    std::ranges::replace(type, '-', '_');
    bool gqa = false;
    for (std::string_view n :
         {"group_query", "grouped_query", "group_query_attention", "grouped_query_attention", "gqa"})
        gqa = gqa || type == n;
    if (!gqa) return {false, 0};
    bool float_kv =
        std::ranges::any_of(facts.runtime_kv_dtypes, [](const auto& d) { return onnx::is_float_kv_dtype(d); }) ||
        (facts.native_kv_dtype && onnx::is_float_kv_dtype(*facts.native_kv_dtype));
    if (!float_kv) return {false, 0};
    return {facts.max_sequence_length.has_value(), facts.max_sequence_length.value_or(0)};
}

std::optional<std::string> find_kv_pair_by_suffix(std::string_view present,
                                                  const std::vector<std::string>& past_names) {
    // Returns the first past name whose suffix equals the present one's. A present name with no KV
    // prefix never matches.
    auto suffix = kv_name_suffix(present);
    if (!suffix) return std::nullopt;
    for (const auto& past : past_names)
        if (kv_name_suffix(past) == suffix) return past;
    return std::nullopt;
}

std::vector<std::string> collect_past_kv_names(const std::vector<ort::IoInfo>& inputs) {
    std::vector<std::string> names;
    for (const auto& i : inputs)
        if (is_past_kv_name(i.name)) names.push_back(i.name);
    return names;
}

std::vector<std::string> collect_present_kv_names(const std::vector<ort::IoInfo>& outputs) {
    std::vector<std::string> names;
    for (const auto& o : outputs)
        if (is_present_kv_name(o.name)) names.push_back(o.name);
    return names;
}

}  // namespace corvane::decode
