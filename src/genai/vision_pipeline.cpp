// The vision pipeline of a GenAI package: every fact it needs comes from genai_config.json, config.json,
// the processor configuration or the three graphs' ports; nothing is defaulted or guessed.
#include <span>

#include <fmt/format.h>

#include "base/try.hpp"
#include "genai/reader.hpp"
#include "genai/vision.hpp"
#include "media/outputs.hpp"
#include "onnx_ir/dtype.hpp"

namespace corvane::genai {
namespace {

using Failure = std::unexpected<GenAiConfigError>;

Failure missing(std::string text) { return std::unexpected(GenAiConfigError::missing_semantics(std::move(text))); }

// A name counts as declared only when it is present and holds a non-space character, so an empty
// or all-blank value such as "   " is reported as missing just like an absent key.
bool declared(const std::optional<std::string>& name) { return name && has_non_space(*name); }

// Exact-name linear search over the given list; with duplicate names the first one wins. The
// pointer refers into the caller's vector and stays valid only while that vector is alive and
// unchanged.
const GraphPort* find_port(const std::vector<GraphPort>& ports, const std::string& name) {
    for (const auto& port : ports)
        if (port.name == name) return &port;
    return nullptr;
}

// On failure the text names the component and port, e.g. component "vision" and name
// "pixel_values" give "vision ONNX input 'pixel_values'".
GenAiResult<const GraphPort*> input_port(const ModelGraphPorts& ports, std::string_view component,
                                         const std::string& name) {
    if (const auto* port = find_port(ports.inputs, name)) return port;
    return missing(fmt::format("{} ONNX input '{}'", component, name));
}

GenAiResult<const GraphPort*> output_port(const ModelGraphPorts& ports, std::string_view component,
                                          const std::string& name) {
    if (const auto* port = find_port(ports.outputs, name)) return port;
    return missing(fmt::format("{} ONNX output '{}'", component, name));
}

// Builds a JSON array of the strings in list order, so the order of the KV port names is kept in
// the document.
JsonValue strings(const std::vector<std::string>& list) {
    JsonValue::Array a;
    for (const auto& s : list) a.emplace_back(s);
    return JsonValue(std::move(a));
}

// Records the producing output's element type on the edge; the caller has already checked that the
// consuming input has the same type.
JsonValue typed_edge(std::string from, std::string to, const std::string& dtype) {
    JsonValue edge = dataflow_edge(std::move(from), std::move(to));
    edge.set("dtype", dtype);
    return edge;
}

// Builds {name, run_on, strategy: {kind, <key>: component}}. The key differs by stage kind:
// single-pass stages name their graph under "model", the autoregressive stage under "decoder",
// e.g. stage("decode", "every_step", "autoregressive", "decoder", "decoder") gives strategy {kind:
// "autoregressive", decoder: "decoder"}.
JsonValue stage(std::string name, std::string run_on, std::string kind, std::string key, std::string component) {
    JsonValue strategy{JsonValue::Object{}};
    strategy.set("kind", std::move(kind));
    strategy.set(std::move(key), std::move(component));
    JsonValue s{JsonValue::Object{}};
    s.set("name", std::move(name));
    s.set("run_on", std::move(run_on));
    s.set("strategy", std::move(strategy));
    return s;
}

// The ports the pipeline binds, looked up in declaration order of the checks.
struct ResolvedPorts {
    // Each pointer refers into the VisionPipelinePorts passed to resolve_ports, so that object
    // must outlive this one.
    const GraphPort* pixel_values;
    const GraphPort* image_grid_thw;
    const GraphPort* image_features_out;
    const GraphPort* embedding_image_features;
    const GraphPort* inputs_embeds_out;
    const GraphPort* decoder_inputs_embeds;
    const GraphPort* position_ids;
};

// Precondition: check_wiring has succeeded, because every port name and the vision and embedding
// sections are dereferenced here without a check. Each table row is looked up in its graph's
// inputs or outputs, and the first port not found ends the call with an error naming the component
// and port.
GenAiResult<ResolvedPorts> resolve_ports(const GenAiModel& m, const VisionPipelinePorts& ports) {
    ResolvedPorts r{};
    const auto& v = *m.vision;
    const auto& e = *m.embedding;
    const auto& d = m.decoder;
    struct Lookup {
        const ModelGraphPorts* graph;
        const char* component;
        bool input;
        const std::string* name;
        const GraphPort** into;
    };
    // Sink for the three lookups (embedding input_ids, decoder attention_mask, decoder logits)
    // whose ports only have to exist; each of them overwrites it and it is never read.
    const GraphPort* unused = nullptr;
    const Lookup lookups[] = {
        {&ports.vision, "vision", true, &*v.inputs.pixel_values, &r.pixel_values},
        {&ports.vision, "vision", true, &*v.inputs.image_grid_thw, &r.image_grid_thw},
        {&ports.vision, "vision", false, &*v.outputs.image_features, &r.image_features_out},
        {&ports.embedding, "embedding", true, &*e.inputs.input_ids, &unused},
        {&ports.embedding, "embedding", true, &*e.inputs.image_features, &r.embedding_image_features},
        {&ports.embedding, "embedding", false, &*e.outputs.inputs_embeds, &r.inputs_embeds_out},
        {&ports.decoder, "decoder", true, &*d.inputs.inputs_embeds, &r.decoder_inputs_embeds},
        {&ports.decoder, "decoder", true, &*d.inputs.attention_mask, &unused},
        {&ports.decoder, "decoder", true, &*d.inputs.position_ids, &r.position_ids},
        {&ports.decoder, "decoder", false, &*d.outputs.logits, &unused},
    };
    // The table order decides which missing port is reported when several are absent: vision, then
    // embedding, then decoder.
    for (const auto& l : lookups) {
        auto port = CORVANE_TRY(l.input ? input_port(*l.graph, l.component, *l.name)
                                        : output_port(*l.graph, l.component, *l.name));
        *l.into = port;
    }
    return r;
}

// The position program's sections from config.json, checked against the decoder's position input.
GenAiResult<std::vector<std::uint64_t>> position_sections(const CompatibilityConfig& compat,
                                                          const GraphPort& position_ids) {
    // Only the rank is checked here: the dims list must have exactly three entries, and unknown
    // dimensions still count toward that rank.
    const std::size_t rank = position_ids.dims.size();
    if (rank != 3)
        return missing(fmt::format(
            "decoder position input rank 3 required by the declared image_grid_thw processor summary (got rank {})",
            rank));
    const std::vector<std::uint64_t>* sections = nullptr;
    // Any missing level of the nested config (text_config, rope_parameters or mrope_section) gives
    // the same error below.
    if (compat.text_config && compat.text_config->rope_parameters && compat.text_config->rope_parameters->mrope_section)
        sections = &*compat.text_config->rope_parameters->mrope_section;
    if (!sections)
        return missing("config.json text_config.rope_parameters.mrope_section for the multi-axis position input");
    // One section per position axis is required, so the count must equal the rank of 3. Every
    // entry must be positive: [16, 24, 24] passes, while [16, 0, 24] is rejected.
    if (sections->size() != 3)
        return missing(
            fmt::format("position section count ({}) does not match the ONNX position rank ({})", sections->size(), 3));
    for (auto s : *sections)
        if (s == 0)
            return missing("config.json text_config.rope_parameters.mrope_section entries must be greater than zero");
    return *sections;
}

// The embedding model's image-features input as optional: a request without images feeds zero image
// rows (the token axis, next to last, is 0); the feature axis keeps its declared size, else the vision
// output's, else a symbol that only a graph dimension can bind.
JsonValue optional_image_features(const GraphPort& input, const GraphPort& vision_output) {
    // The axis next to last (or the only axis when rank is 1) is always 0; other axes take the
    // declared size, and only the last axis falls back to the vision output and then the symbol.
    // Leading unknown axes become 1, and negative sizes count as unknown. Worked case: input dims
    // {unknown, unknown} with vision output {unknown, 1280} give [0, 1280]; dims {unknown,
    // unknown, 2048} give [1, 0, 2048].
    const std::size_t rank = input.dims.size();
    JsonValue::Array shape;
    for (std::size_t i = 0; i < rank; ++i) {
        if (i + 2 == rank || rank == 1) {
            shape.emplace_back(std::uint64_t{0});
        } else if (input.dims[i] && *input.dims[i] >= 0) {
            shape.emplace_back(static_cast<std::uint64_t>(*input.dims[i]));
        } else if (i + 1 == rank && vision_output.dims.size() == rank && vision_output.dims[i] &&
                   *vision_output.dims[i] >= 0) {
            shape.emplace_back(static_cast<std::uint64_t>(*vision_output.dims[i]));
        } else if (i + 1 == rank) {
            shape.emplace_back("image_feature_size");
        } else {
            shape.emplace_back(std::uint64_t{1});
        }
    }
    // The presence key is the same media::kImagePresenceKey that gates the vision encoder's phase
    // in pipeline_entry, so zeros are fed exactly when the encoder is skipped.
    JsonValue absent{JsonValue::Object{}};
    absent.set("kind", "zeros");
    absent.set("shape", std::move(shape));
    JsonValue optional{JsonValue::Object{}};
    optional.set("presence", std::string(media::kImagePresenceKey));
    optional.set("absent", std::move(absent));
    return optional;
}

// The files the pipeline loads; checked before config.json and the processor configuration are read.
GenAiResult<void> check_files(const GenAiModel& m) {
    // Assumes the caller has already confirmed model.vision and model.embedding. config_filename
    // is required because the processor configuration is read from that file next.
    const auto& v = *m.vision;
    const std::pair<const std::optional<std::string>*, const char*> files[] = {
        {&v.filename, "model.vision.filename"},
        {&m.embedding->filename, "model.embedding.filename"},
        {&m.decoder.filename, "model.decoder.filename"},
        {&v.config_filename, "model.vision.config_filename"},
    };
    // The first undeclared entry in table order is reported, by its config key.
    for (const auto& [value, key] : files)
        if (!declared(*value)) return missing(key);
    return {};
}

// The ports the pipeline wires and the facts it cannot default.
GenAiResult<void> check_wiring(const GenAiConfig& config) {
    // Ensures that every name resolve_ports, models_entry and pipeline_entry dereference is
    // declared. A missing search.past_present_share_buffer fails even though either value is
    // accepted, because its value is read right afterwards.
    const auto& m = config.model;
    const auto& v = *m.vision;
    const auto& e = *m.embedding;
    const auto& d = m.decoder;
    const std::pair<const std::optional<std::string>*, const char*> names[] = {
        {&v.inputs.pixel_values, "model.vision.inputs.pixel_values"},
        {&v.inputs.image_grid_thw, "model.vision.inputs.image_grid_thw"},
        {&v.outputs.image_features, "model.vision.outputs.image_features"},
        {&e.inputs.input_ids, "model.embedding.inputs.input_ids"},
        {&e.inputs.image_features, "model.embedding.inputs.image_features"},
        {&e.outputs.inputs_embeds, "model.embedding.outputs.inputs_embeds"},
        {&d.inputs.inputs_embeds, "model.decoder.inputs.inputs_embeds"},
        {&d.inputs.attention_mask, "model.decoder.inputs.attention_mask"},
        {&d.inputs.position_ids, "model.decoder.inputs.position_ids"},
        {&d.outputs.logits, "model.decoder.outputs.logits"},
    };
    for (const auto& [value, key] : names)
        if (!declared(*value)) return missing(key);

    if (!m.image_token_id) return missing("model.image_token_id");
    if (!config.search.past_present_share_buffer) return missing("search.past_present_share_buffer");
    // value_or(0) makes an absent size and a zero size fail the same way.
    if (v.spatial_merge_size.value_or(0) == 0)
        return missing("model.vision.spatial_merge_size must be greater than zero");
    if (v.patch_size.value_or(0) == 0) return missing("model.vision.patch_size must be greater than zero");
    return {};
}

// The three components with the decoder's and the embedding's port roles.
JsonValue models_entry(const GenAiModel& m, const ResolvedPorts& p, const KvPortDiscovery& kv, bool share_buffer) {
    // The decoder's token_input is written only when the decoder declares input_ids. kv_update is
    // "shared_buffer" when the share flag is true, else "append", and state_pairs is omitted when
    // discovery found none. The vision encoder gets no io object.
    const auto& v = *m.vision;
    const auto& e = *m.embedding;
    const auto& d = m.decoder;
    JsonValue decoder_io{JsonValue::Object{}};
    if (d.inputs.input_ids) decoder_io.set("token_input", *d.inputs.input_ids);
    decoder_io.set("inputs_embeds_input", *d.inputs.inputs_embeds);
    decoder_io.set("attention_mask_input", *d.inputs.attention_mask);
    decoder_io.set("position_ids_input", *d.inputs.position_ids);
    decoder_io.set("logits_output", *d.outputs.logits);
    decoder_io.set("kv_inputs", strings(kv.kv_inputs));
    decoder_io.set("kv_outputs", strings(kv.kv_outputs));
    decoder_io.set("kv_update", share_buffer ? "shared_buffer" : "append");
    if (!kv.state_pairs.empty()) decoder_io.set("state_pairs", JsonValue(kv.state_pairs));

    JsonValue embedding_io{JsonValue::Object{}};
    embedding_io.set("token_input", *e.inputs.input_ids);
    JsonValue optional_inputs{JsonValue::Object{}};
    // The embedding's image-features input is keyed by its configured name, with the zeros
    // fallback derived from its own dims and the vision output's dims.
    optional_inputs.set(*e.inputs.image_features,
                        optional_image_features(*p.embedding_image_features, *p.image_features_out));
    embedding_io.set("optional_inputs", std::move(optional_inputs));
    JsonValue models{JsonValue::Object{}};
    models.set("vision_encoder", component_entry(*v.filename, "vision_encoder"));
    models.set("embedding", component_entry(*e.filename, "embedding", std::move(embedding_io)));
    models.set("decoder", component_entry(*d.filename, "decoder", std::move(decoder_io)));
    return models;
}

// Vision encoder, then embedding, then decoder: the encoder once per prompt with images, the other
// two at every step; positions run over three axes with sections from config.json.
JsonValue pipeline_entry(const GenAiModel& m, const ResolvedPorts& p, std::span<const std::uint64_t> sections,
                         JsonValue models) {
    // The two dataflow edges follow the vision→embedding→decoder chain. The stages list runs in
    // that same order, and the phases let a text-only request run the embedding and decoder
    // without the encoder.
    const auto& v = *m.vision;
    const auto& e = *m.embedding;
    const auto& d = m.decoder;
    JsonValue::Array dataflow;
    dataflow.push_back(typed_edge("vision_encoder." + *v.outputs.image_features,
                                  "embedding." + *e.inputs.image_features, p.image_features_out->dtype));
    dataflow.push_back(typed_edge("embedding." + *e.outputs.inputs_embeds, "decoder." + *d.inputs.inputs_embeds,
                                  p.inputs_embeds_out->dtype));

    JsonValue::Array stages;
    stages.push_back(stage("encode_vision", "prompt_only", "single_pass", "model", "vision_encoder"));
    stages.push_back(stage("embed_tokens", "every_step", "single_pass", "model", "embedding"));
    stages.push_back(stage("decode", "every_step", "autoregressive", "decoder", "decoder"));
    JsonValue strategy{JsonValue::Object{}};
    strategy.set("kind", "composite");
    strategy.set("stages", std::move(stages));

    JsonValue phases{JsonValue::Object{}};
    // The vision encoder runs only for a request with images; a text-only turn is the decoder's alone.
    JsonValue encoder_phase = phase_entry("prompt_only");
    encoder_phase.set("when_present", std::string(media::kImagePresenceKey));
    phases.set("vision_encoder", std::move(encoder_phase));
    phases.set("embedding", phase_entry("every_step"));
    phases.set("decoder", phase_entry("every_step"));

    JsonValue vision{JsonValue::Object{}};
    // The same configured id fills both the placeholder and the image token keys.
    vision.set("image_placeholder_token_id", *m.image_token_id);
    vision.set("image_token_id", *m.image_token_id);
    vision.set("token_count_source", "from_grid");
    vision.set("placeholder_per_image", true);

    // Sections keep config.json order and pair by position with the axes list, e.g. [16, 24, 24]
    // gives temporal 16, height 24, width 24.
    JsonValue::Array section_list;
    for (auto s : sections) section_list.emplace_back(s);
    JsonValue positions{JsonValue::Object{}};
    positions.set("input", *d.inputs.position_ids);
    positions.set("rank", std::uint64_t{3});
    positions.set("axes", JsonValue::Array{"temporal", "height", "width"});
    positions.set("sections", std::move(section_list));
    positions.set("dtype", p.position_ids->dtype);
    positions.set("continuation", "from_grid");
    positions.set("processor_summaries", JsonValue::Array{*v.inputs.image_grid_thw});

    JsonValue pipeline{JsonValue::Object{}};
    pipeline.set("models", std::move(models));
    pipeline.set("dataflow", std::move(dataflow));
    pipeline.set("strategy", std::move(strategy));
    pipeline.set("phases", std::move(phases));
    pipeline.set("vision", std::move(vision));
    pipeline.set("positions", std::move(positions));
    return pipeline;
}

}  // namespace

// Checks run in a fixed order: model sections present, file keys, then config.json and the
// processor file are read, then wiring, ports, dtype agreement, position sections, KV discovery
// and image transforms. The earliest failure is the one returned, e.g. an undeclared
// model.decoder.filename is reported even when config.json is also absent.
GenAiResult<metadata::InferenceMetadata> synthesize_vision_pipeline(const GenAiConfig& config,
                                                                    const std::filesystem::path& dir,
                                                                    const VisionPipelinePorts& ports) {
    const auto& m = config.model;
    const auto& d = m.decoder;
    if (!m.vision) return missing("model.vision");
    if (!m.embedding) return missing("model.embedding");
    const auto& v = *m.vision;
    CORVANE_TRY(check_files(m));

    auto compat = read_compatibility_config(dir / "config.json");
    // A read failure is turned into a missing-semantics error that carries the reader's message.
    if (!compat) return missing(std::move(compat.error()));
    auto processor = read_processor_config(dir / *v.config_filename);
    if (!processor) return missing(std::move(processor.error()));
    CORVANE_TRY(check_wiring(config));
    // This dereference is backed by check_wiring, which rejects an absent flag.
    const bool share_buffer = *config.search.past_present_share_buffer;

    const ResolvedPorts p = CORVANE_TRY(resolve_ports(m, ports));
    // Both edges must carry one element type end to end; the label tells which edge failed.
    if (auto r =
            check_dtype_agreement(*p.image_features_out, *p.embedding_image_features, "vision image-features dataflow");
        !r)
        return missing(std::move(r.error()));
    if (auto r = check_dtype_agreement(*p.inputs_embeds_out, *p.decoder_inputs_embeds, "embedding-to-decoder dataflow");
        !r)
        return missing(std::move(r.error()));

    const auto sections = CORVANE_TRY(position_sections(*compat, *p.position_ids));
    auto kv = CORVANE_TRY(discover_kv_ports(config, ports.decoder));
    auto preprocessing = CORVANE_TRY(
        translate_processor_transforms(processor->processor.transforms, v, *p.pixel_values, *p.image_grid_thw));
    // The decoder's token input is optional, but once declared it must exist in the decoder graph.
    // It is checked last, so every earlier failure takes precedence.
    if (d.inputs.input_ids) CORVANE_TRY(input_port(ports.decoder, "decoder", *d.inputs.input_ids));

    // Capability order is fixed. packed_image_outputs is added only when the translated image
    // program declares more than one output, and loop_carried_state only when KV discovery found
    // state pairs.
    JsonValue::Array capabilities{"image_preprocessing_program", "position_program"};
    const auto* outputs = preprocessing.find("image")->find("outputs");
    if (outputs && outputs->as_array().size() > 1) capabilities.emplace_back("packed_image_outputs");
    capabilities.emplace_back("multi_axis_positions");
    if (!kv.state_pairs.empty()) capabilities.emplace_back("loop_carried_state");

    JsonValue model{JsonValue::Object{}};
    model.set("attention", synthesize_attention(config));
    // context_length takes precedence over search.max_length; with neither, max_sequence_length is
    // left out.
    if (auto max_length = m.context_length ? m.context_length : config.search.max_length)
        model.set("max_sequence_length", *max_length);
    if (m.vocab_size) model.set("vocab_size", *m.vocab_size);

    JsonValue root{JsonValue::Object{}};
    root.set("schema_version", "v1");
    root.set("required_capabilities", std::move(capabilities));
    root.set("model", std::move(model));
    root.set("preprocessing", std::move(preprocessing));
    root.set("pipeline", pipeline_entry(m, p, sections, models_entry(m, p, kv, share_buffer)));
    if (auto generation = synthesize_generation_defaults(config)) root.set("generation", std::move(*generation));
    if (auto tokens = synthesize_special_tokens(config)) root.set("tokens", std::move(*tokens));
    // A native KV cache type is declared only for a shared buffer whose discovered KV type
    // onnx::is_float_kv_dtype accepts; otherwise kv_cache is omitted.
    if (share_buffer && onnx::is_float_kv_dtype(kv.kv_dtype)) {
        JsonValue kv_cache{JsonValue::Object{}};
        kv_cache.set("native_dtype", kv.kv_dtype);
        root.set("kv_cache", std::move(kv_cache));
    }

    // Read back through the metadata reader, so a synthesized document meets every rule a written one
    // does, and the image program is proven runnable on the vision encoder's pixel input.
    auto metadata = CORVANE_TRY(read_metadata_document(root));
    // Runs after the read-back, so the check sees the image program as the reader parsed it, with
    // its defaults applied.
    CORVANE_TRY(check_image_program_executable(metadata, *p.pixel_values));
    return metadata;
}

// Returns nothing when no genai_config.json is found, or when the config is not a pipeline package
// (an encoder section, or none of embedding, vision and speech). A config that fails to read
// becomes an error result, not nothing.
std::optional<GenAiResult<metadata::InferenceMetadata>> synthesize_pipeline_metadata(const std::filesystem::path& dir,
                                                                                     const VisionPipelinePorts& ports) {
    auto path = find_genai_config(dir);
    if (!path) return std::nullopt;
    auto config = read_genai_config(*path);
    if (!config) return GenAiResult<metadata::InferenceMetadata>(std::unexpected(std::move(config.error())));
    const auto& m = config->model;
    // A package with only a speech section passes this test and then fails in
    // synthesize_vision_pipeline with "model.vision" missing.
    if (m.encoder || (!m.embedding && !m.vision && !m.speech)) return std::nullopt;
    return synthesize_vision_pipeline(*config, dir, ports);
}

}  // namespace corvane::genai
