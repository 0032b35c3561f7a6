// The metadata document of a decoder, staged decoder, encoder-decoder or multimodal package.
#include "genai/synthesis.hpp"

#include <nlohmann/json.hpp>

#include "genai/reader.hpp"
#include "onnx_ir/dtype.hpp"

namespace corvane::genai {
namespace {

enum class PackageKind { EncoderDecoder, Multimodal, StagedDecoder, DecoderOnly };

// Tests run in priority order: an encoder makes an encoder-decoder package even when vision,
// speech or embedding are also set, and any of those three outranks a decoder pipeline; e.g.
// encoder plus vision gives EncoderDecoder and no vision component is emitted.
PackageKind package_kind(const GenAiConfig& config) {
    const auto& m = config.model;
    if (m.encoder) return PackageKind::EncoderDecoder;
    if (m.embedding || m.vision || m.speech) return PackageKind::Multimodal;
    if (!m.decoder.pipeline.empty()) return PackageKind::StagedDecoder;
    return PackageKind::DecoderOnly;
}

// Joins component and port name with a dot, using the fallback when the name is absent, e.g.
// ("decoder", none, "inputs_embeds") gives "decoder.inputs_embeds".
std::string port(std::string_view component, const std::optional<std::string>& name, std::string_view fallback) {
    return std::string(component) + "." + (name ? *name : std::string(fallback));
}

// Expects an object; an empty one becomes nullopt, so no io entry is written.
std::optional<JsonValue> io_if_any(JsonValue io) {
    if (io.as_object().empty()) return std::nullopt;
    return io;
}

// Encoders run prompt_only while embedding and decoder run every_step; edges from the vision and
// audio encoders are added only when an embedding component is there to receive them.
JsonValue multimodal_pipeline(const GenAiConfig& config) {
    const auto& m = config.model;
    JsonValue models{JsonValue::Object{}}, phases{JsonValue::Object{}};
    JsonValue::Array dataflow;
    if (m.vision) {
        models.set("vision_encoder", component_entry(m.vision->filename.value_or("vision.onnx"), "encoder"));
        phases.set("vision_encoder", phase_entry("prompt_only"));
        if (m.embedding)
            dataflow.push_back(dataflow_edge(port("vision_encoder", m.vision->outputs.image_features, "image_features"),
                                             port("embedding", m.embedding->inputs.image_features, "image_features")));
    }
    if (m.speech) {
        models.set("audio_encoder", component_entry(m.speech->filename.value_or("speech.onnx"), "encoder"));
        phases.set("audio_encoder", phase_entry("prompt_only"));
        if (m.embedding)
            dataflow.push_back(dataflow_edge(port("audio_encoder", m.speech->outputs.audio_features, "audio_features"),
                                             port("embedding", m.embedding->inputs.audio_features, "audio_features")));
    }
    std::optional<std::string> encoder;
    // The strategy names one encoder; with both vision and speech present, vision wins.
    if (m.vision)
        encoder = "vision_encoder";
    else if (m.speech)
        encoder = "audio_encoder";
    if (m.embedding) {
        std::optional<JsonValue> io;
        // token_input is set only when input_ids is named; otherwise the embedding entry has no
        // io.
        if (m.embedding->inputs.input_ids) {
            io = JsonValue{JsonValue::Object{}};
            io->set("token_input", *m.embedding->inputs.input_ids);
        }
        models.set("embedding",
                   component_entry(m.embedding->filename.value_or("embedding.onnx"), "embedding", std::move(io)));
        phases.set("embedding", phase_entry("every_step"));
        dataflow.push_back(dataflow_edge(port("embedding", m.embedding->outputs.inputs_embeds, "inputs_embeds"),
                                         port("decoder", m.decoder.inputs.inputs_embeds, "inputs_embeds")));
    }
    // The decoder's io here is synthesized without graph ports, which only the decoder-only
    // document passes.
    models.set("decoder", component_entry(m.decoder.filename.value_or("decoder.onnx"), "decoder",
                                          io_if_any(synthesize_decoder_io(config, false, nullptr))));
    phases.set("decoder", phase_entry("every_step"));
    JsonValue pipeline{JsonValue::Object{}};
    pipeline.set("models", std::move(models));
    pipeline.set("dataflow", std::move(dataflow));
    pipeline.set("strategy", build_composite_strategy(encoder));
    pipeline.set("phases", std::move(phases));
    if (m.image_token_id) {
        JsonValue vision{JsonValue::Object{}};
        vision.set("image_placeholder_token_id", *m.image_token_id);
        pipeline.set("vision", std::move(vision));
    }
    return pipeline;
}

// Dereferences model.encoder, so it is called only for PackageKind::EncoderDecoder; one edge
// carries the encoder's hidden states into the decoder.
JsonValue encoder_decoder_pipeline(const GenAiConfig& config) {
    const auto& m = config.model;
    JsonValue models{JsonValue::Object{}};
    models.set("encoder", component_entry(m.encoder->filename.value_or("encoder.onnx"), "encoder"));
    models.set("decoder", component_entry(m.decoder.filename.value_or("decoder.onnx"), "decoder",
                                          io_if_any(synthesize_decoder_io(config, true, nullptr))));
    JsonValue::Array dataflow;
    dataflow.push_back(dataflow_edge(port("encoder", m.encoder->outputs.encoder_hidden_states, "encoder_hidden_states"),
                                     port("decoder", m.decoder.inputs.encoder_hidden_states, "encoder_hidden_states")));
    JsonValue phases{JsonValue::Object{}};
    phases.set("encoder", phase_entry("prompt_only"));
    phases.set("decoder", phase_entry("every_step"));
    JsonValue pipeline{JsonValue::Object{}};
    pipeline.set("models", std::move(models));
    pipeline.set("dataflow", std::move(dataflow));
    pipeline.set("strategy", build_composite_strategy(std::string("encoder")));
    pipeline.set("phases", std::move(phases));
    return pipeline;
}

JsonValue staged_decoder_pipeline(const GenAiConfig& config) {
    JsonValue models{JsonValue::Object{}};
    std::string decoder = "decoder";
    for (const auto& element : config.model.decoder.pipeline) {
        for (const auto& [name, stage] : element) {
            // A stage's type comes from its name: lm_head or language_model_head give lm_head,
            // embedding or embeddings give embedding, and any other name is a decoder.
            std::string type = name == "lm_head" || name == "language_model_head" ? "lm_head"
                               : name == "embedding" || name == "embeddings"      ? "embedding"
                                                                                  : "decoder";
            models.set(name, component_entry(stage.filename.value_or(name + ".onnx"), std::move(type)));
            // The strategy's decoder is the last stage visited, whatever its type, e.g. stages
            // embeddings, transformer, lm_head give lm_head.
            decoder = name;
        }
    }
    JsonValue strategy{JsonValue::Object{}};
    strategy.set("kind", "autoregressive");
    strategy.set("decoder", std::move(decoder));
    JsonValue pipeline{JsonValue::Object{}};
    pipeline.set("models", std::move(models));
    pipeline.set("dataflow", JsonValue::Array{});
    pipeline.set("strategy", std::move(strategy));
    return pipeline;
}

// Converts recursively, testing kinds in a fixed order with object as the final case;
// nlohmann::json objects keep their keys sorted, so file order is not preserved.
nlohmann::json to_nlohmann(const JsonValue& v) {
    if (v.is_null()) return nullptr;
    if (v.is_bool()) return v.as_bool();
    if (v.is_unsigned()) return v.as_unsigned();
    if (v.is_signed()) return v.as_signed();
    if (v.is_float()) return v.as_float();
    if (v.is_string()) return v.as_string();
    if (v.is_array()) {
        auto out = nlohmann::json::array();
        for (const auto& e : v.as_array()) out.push_back(to_nlohmann(e));
        return out;
    }
    auto out = nlohmann::json::object();
    for (const auto& [k, e] : v.as_object()) out[k] = to_nlohmann(e);
    return out;
}

}  // namespace

JsonValue build_metadata_document(const GenAiConfig& config, const std::optional<std::string>& kv_dtype,
                                  const ModelGraphPorts& ports) {
    const auto kind = package_kind(config);
    const auto& d = config.model.decoder;
    JsonValue model{JsonValue::Object{}};
    model.set("attention", synthesize_attention(config));
    // context_length takes precedence over search.max_length, e.g. 4096 and 2048 give
    // max_sequence_length 4096; with neither, the key is omitted and no kv_cache is emitted.
    std::optional<std::uint64_t> max_length = config.model.context_length;
    if (!max_length) max_length = config.search.max_length;
    if (max_length) model.set("max_sequence_length", *max_length);
    if (config.model.vocab_size) model.set("vocab_size", *config.model.vocab_size);
    // Only the decoder-only document puts decoder io at model level and passes the graph ports to
    // synthesize_decoder_io.
    if (kind == PackageKind::DecoderOnly)
        if (auto io = io_if_any(synthesize_decoder_io(config, false, &ports))) model.set("io", std::move(*io));

    JsonValue root{JsonValue::Object{}};
    root.set("schema_version", "v1");
    root.set("model", std::move(model));
    switch (kind) {
        case PackageKind::EncoderDecoder: root.set("pipeline", encoder_decoder_pipeline(config)); break;
        case PackageKind::Multimodal: root.set("pipeline", multimodal_pipeline(config)); break;
        case PackageKind::StagedDecoder: root.set("pipeline", staged_decoder_pipeline(config)); break;
        case PackageKind::DecoderOnly: break;
    }
    if (auto generation = synthesize_generation_defaults(config)) root.set("generation", std::move(*generation));
    if (auto tokens = synthesize_special_tokens(config)) root.set("tokens", std::move(*tokens));
    // Grouped means both head counts are set and the key-value count lies from 1 up to the
    // attention count, e.g. 8 of 32 qualifies, while 0 or 40 of 32 does not.
    const bool grouped = d.num_key_value_heads && d.num_attention_heads && *d.num_key_value_heads >= 1 &&
                         *d.num_key_value_heads <= *d.num_attention_heads;
    // kv_cache is written only when past_present_share_buffer is true, a kv dtype is given and
    // is_float_kv_dtype accepts it, the heads are grouped and a max length is known.
    if (config.search.past_present_share_buffer.value_or(false) && kv_dtype && grouped && max_length &&
        onnx::is_float_kv_dtype(*kv_dtype)) {
        JsonValue kv{JsonValue::Object{}};
        kv.set("native_dtype", *kv_dtype);
        root.set("kv_cache", std::move(kv));
    }
    return root;
}

// Reads the document back through the InferenceMetadata schema; any rejection is reported as a
// Parse error carrying that schema's message.
GenAiResult<metadata::InferenceMetadata> read_metadata_document(const JsonValue& document) {
    auto metadata = metadata::InferenceMetadata::from_json_value(to_nlohmann(document));
    if (!metadata) return std::unexpected(GenAiConfigError::parse(metadata.error().to_string()));
    return std::move(*metadata);
}

GenAiResult<metadata::InferenceMetadata> synthesize_metadata_document(const GenAiConfig& config,
                                                                      const std::optional<std::string>& kv_dtype,
                                                                      const ModelGraphPorts& ports) {
    return read_metadata_document(build_metadata_document(config, kv_dtype, ports));
}

// nullopt means the directory has no genai_config.json, which callers can tell apart from a
// package whose config fails to read, parse or synthesize.
std::optional<GenAiResult<metadata::InferenceMetadata>> synthesize_inference_metadata(
    const std::filesystem::path& dir, const std::optional<std::string>& kv_dtype, const ModelGraphPorts& ports) {
    auto path = find_genai_config(dir);
    if (!path) return std::nullopt;
    auto config = read_genai_config(*path);
    if (!config) return GenAiResult<metadata::InferenceMetadata>(std::unexpected(std::move(config.error())));
    return synthesize_metadata_document(*config, kv_dtype, ports);
}

}  // namespace corvane::genai
