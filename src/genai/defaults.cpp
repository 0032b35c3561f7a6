// Special tokens, attention layout, generation defaults and the small document builders.
#include <cmath>

#include "genai/synthesis.hpp"

namespace corvane::genai {
namespace {

// Each insert_* helper writes its key only when the value is present, so an unset config field
// leaves no key.
void insert_count(JsonValue& object, std::string key, std::optional<std::uint64_t> value) {
    if (value) object.set(std::move(key), JsonValue(*value));
}

void insert_id(JsonValue& object, std::string key, std::optional<std::int64_t> value) {
    if (value) object.set(std::move(key), JsonValue(*value));
}

void insert_flag(JsonValue& object, std::string key, std::optional<bool> value) {
    if (value) object.set(std::move(key), JsonValue(*value));
}

// Turns an object with no keys into nullopt, so a section with nothing set is left out whole.
std::optional<JsonValue> non_empty(JsonValue object) {
    if (object.as_object().empty()) return std::nullopt;
    return object;
}

// Grouped-query attention is chosen when both head counts are known and the KV count lies in
// 1..attention heads. Example: 8 KV heads of 32 qualifies, and so does 32 of 32.
bool grouped_query(const GenAiDecoder& d) {
    return d.num_key_value_heads && d.num_attention_heads && *d.num_key_value_heads >= 1 &&
           *d.num_key_value_heads <= *d.num_attention_heads;
}

}  // namespace

// filename and type are always written, and io only when given.
JsonValue component_entry(std::string filename, std::string type, std::optional<JsonValue> io) {
    JsonValue entry{JsonValue::Object{}};
    entry.set("filename", std::move(filename));
    entry.set("type", std::move(type));
    if (io) entry.set("io", std::move(*io));
    return entry;
}

JsonValue dataflow_edge(std::string from, std::string to) {
    JsonValue edge{JsonValue::Object{}};
    edge.set("from", std::move(from));
    edge.set("to", std::move(to));
    return edge;
}

JsonValue phase_entry(std::string run_on) {
    JsonValue phase{JsonValue::Object{}};
    phase.set("run_on", std::move(run_on));
    return phase;
}

// An encoder name adds a single_pass "encode" stage run on the prompt only. It comes before the
// autoregressive "decode" stage, which runs every step and always names the model "decoder".
JsonValue build_composite_strategy(const std::optional<std::string>& encoder) {
    auto stage = [](std::string name, std::string run_on, JsonValue strategy) {
        JsonValue s{JsonValue::Object{}};
        s.set("name", std::move(name));
        s.set("run_on", std::move(run_on));
        s.set("strategy", std::move(strategy));
        return s;
    };
    JsonValue::Array stages;
    if (encoder) {
        JsonValue single{JsonValue::Object{}};
        single.set("kind", "single_pass");
        single.set("model", *encoder);
        stages.push_back(stage("encode", "prompt_only", std::move(single)));
    }
    JsonValue decode{JsonValue::Object{}};
    decode.set("kind", "autoregressive");
    decode.set("decoder", "decoder");
    stages.push_back(stage("decode", "every_step", std::move(decode)));
    JsonValue strategy{JsonValue::Object{}};
    strategy.set("kind", "composite");
    strategy.set("stages", std::move(stages));
    return strategy;
}

// NaN and infinity are written as JSON null, since JSON has no number for them. The float is
// widened to double, so 0.1F is written as 0.10000000149011612.
void insert_optional_float(JsonValue& object, std::string key, std::optional<float> value) {
    if (!value) return;
    object.set(std::move(key), std::isfinite(*value) ? JsonValue(static_cast<double>(*value)) : JsonValue(nullptr));
}

// eos_token_id is always written as an array, a single id becoming a one-element list. A model
// with none of these ids gives nullopt.
std::optional<JsonValue> synthesize_special_tokens(const GenAiConfig& config) {
    const auto& m = config.model;
    JsonValue tokens{JsonValue::Object{}};
    insert_id(tokens, "pad_token_id", m.pad_token_id);
    insert_id(tokens, "bos_token_id", m.bos_token_id);
    if (m.eos_token_id) {
        JsonValue::Array ids;
        for (auto id : m.eos_token_id->ids()) ids.emplace_back(id);
        tokens.set("eos_token_id", std::move(ids));
    }
    insert_id(tokens, "sep_token_id", m.sep_token_id);
    insert_id(tokens, "decoder_start_token_id", m.decoder_start_token_id);
    insert_id(tokens, "image_token_id", m.image_token_id);
    insert_id(tokens, "video_token_id", m.video_token_id);
    insert_id(tokens, "vision_start_token_id", m.vision_start_token_id);
    return non_empty(std::move(tokens));
}

// Always returned, with the type chosen by grouped_query. key_sequence_lengths appears only for
// grouped-query attention.
JsonValue synthesize_attention(const GenAiConfig& config) {
    const auto& d = config.model.decoder;
    const bool grouped = grouped_query(d);
    JsonValue attention{JsonValue::Object{}};
    attention.set("type", grouped ? "group_query_attention" : "multi_head_attention");
    insert_count(attention, "num_kv_heads", d.num_key_value_heads);
    insert_count(attention, "num_attention_heads", d.num_attention_heads);
    insert_count(attention, "head_dim", d.head_size);
    if (grouped) {
        JsonValue lengths{JsonValue::Object{}};
        lengths.set("scalar_broadcast", "unit_batch");
        attention.set("key_sequence_lengths", std::move(lengths));
    }
    return attention;
}

// Copies each set search field under the same name. A search section with nothing set gives
// nullopt.
std::optional<JsonValue> synthesize_generation_defaults(const GenAiConfig& config) {
    const auto& s = config.search;
    JsonValue g{JsonValue::Object{}};
    insert_flag(g, "do_sample", s.do_sample);
    insert_optional_float(g, "temperature", s.temperature);
    insert_count(g, "top_k", s.top_k);
    insert_optional_float(g, "top_p", s.top_p);
    insert_optional_float(g, "repetition_penalty", s.repetition_penalty);
    insert_count(g, "num_beams", s.num_beams);
    insert_count(g, "num_return_sequences", s.num_return_sequences);
    insert_count(g, "min_length", s.min_length);
    insert_count(g, "max_length", s.max_length);
    insert_optional_float(g, "length_penalty", s.length_penalty);
    insert_count(g, "no_repeat_ngram_size", s.no_repeat_ngram_size);
    insert_optional_float(g, "diversity_penalty", s.diversity_penalty);
    insert_flag(g, "early_stopping", s.early_stopping);
    return non_empty(std::move(g));
}

}  // namespace corvane::genai
