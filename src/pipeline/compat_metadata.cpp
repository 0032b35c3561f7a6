// The pipeline section of a GenAI vision-language package without a metadata document of its own:
// synthesised from genai_config.json and the three component graphs' ports.
#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/try.hpp"
#include "engine/model_files.hpp"
#include "genai/reader.hpp"
#include "genai/vision.hpp"
#include "metadata/pipeline_validation.hpp"
#include "onnx/declared_ports.hpp"
#include "onnx/onnx_model.hpp"
#include "pipeline/package.hpp"

namespace corvane::pipeline {
namespace fs = std::filesystem;
namespace {

// Builds the invalid-argument error for every absent required fact, naming the package directory
// and the fact (a config key or a description) so the message says exactly what is missing.
std::unexpected<ort::OrtError> missing_fact(const fs::path& dir, std::string_view fact) {
    return ort::invalid_argument(fmt::format(
        "cannot synthesize compatibility pipeline metadata for {}: missing required semantics: {}. Why: "
        "compatibility loading uses only explicit genai_config.json, config.json, processor-config, and ONNX graph "
        "facts; it never guesses from model.type or a model name. How to fix: regenerate the package with native "
        "inference_metadata.json (preferred), or export a complete compatibility package that declares the missing "
        "facts",
        dir.string(), fact));
}

std::unexpected<ort::OrtError> unnamed(std::string_view label, std::string_view kind) {
    return ort::invalid_argument(fmt::format(
        "{} ONNX graph has an unnamed {}; compatibility loading requires explicit graph-port names", label, kind));
}

// Converts one graph value into a genai port: the element type becomes its display name via
// dtype_display_name, and each dimension becomes its fixed size when known or an empty optional
// when not, so rank is kept even for dynamic axes.
ort::OrtResult<genai::GraphPort> graph_port_from_value(const onnx::Value& value, std::string_view label,
                                                       std::string_view kind) {
    // A port with no name, or an empty one, cannot be matched by name later, so it is rejected
    // here too.
    if (!value.name || value.name->empty()) return unnamed(label, kind);
    genai::GraphPort port{*value.name, std::string(dtype_display_name(onnx::to_code(value.dtype))), {}};
    for (const auto& dim : value.dims)
        port.dims.push_back(dim.is_known() ? std::optional<std::int64_t>(static_cast<std::int64_t>(dim.value))
                                           : std::nullopt);
    return port;
}

}  // namespace

// Loads the model, rejects any unnamed port, then builds the input and output lists from the graph
// in graph order; any load or declared-port failure is reported with the component label and model
// path.
ort::OrtResult<genai::ModelGraphPorts> inspect_component_ports(const fs::path& model, std::string_view label) {
    auto loaded = onnx::OnnxModel::from_file(model);
    if (!loaded)
        return ort::invalid_argument(
            fmt::format("failed to inspect {} ONNX graph at {} while synthesizing compatibility pipeline metadata: {}",
                        label, model.string(), loaded.error().to_string()));
    // The graph form drops values with an empty name; the retained message still lists them.
    auto declared = onnx::declared_ports(*loaded);
    if (!declared)
        return ort::invalid_argument(
            fmt::format("failed to inspect {} ONNX graph at {} while synthesizing compatibility pipeline metadata: {}",
                        label, model.string(), declared.error().to_string()));
    // These checks run against the declared port list rather than the graph, because an
    // empty-named port would otherwise vanish silently instead of being rejected.
    for (const auto& input : declared->inputs)
        if (input.name.empty()) return unnamed(label, "input");
    for (const auto& name : declared->output_names)
        if (name.empty()) return unnamed(label, "output");
    const auto& graph = loaded->graph;
    genai::ModelGraphPorts ports;
    for (auto id : graph.inputs()) {
        auto port = CORVANE_TRY(graph_port_from_value(graph.value(id), label, "input"));
        ports.inputs.push_back(std::move(port));
    }
    for (auto id : graph.outputs()) {
        auto port = CORVANE_TRY(graph_port_from_value(graph.value(id), label, "output"));
        ports.outputs.push_back(std::move(port));
    }
    return ports;
}

// Finds and reads genai_config.json, requires the vision and embedding sections, resolves the
// three component model files, inspects each graph's ports, synthesizes the metadata from those
// ports and validates its pipeline before returning it with the optional preprocessing.
ort::OrtResult<std::pair<metadata::PipelineSpec, std::optional<metadata::PreprocessingSpec>>>
synthesize_compat_pipeline_metadata(const fs::path& dir) {
    auto config_path = genai::find_genai_config(dir);
    if (!config_path) {
        return ort::ort_fail(ort::OrtError::io_custom(
            std::errc::no_such_file_or_directory,
            fmt::format(
                "pipeline metadata not found in {}; expected inference_metadata.{{yaml,yml,json}} or a complete "
                "genai_config.json compatibility package",
                dir.string())));
    }
    auto config = genai::read_genai_config(*config_path);
    if (!config) return ort::invalid_argument(config.error().to_string());
    const auto& m = config->model;
    if (!m.vision) return missing_fact(dir, "model.vision in genai_config.json");
    if (!m.embedding) return missing_fact(dir, "model.embedding in genai_config.json");

    // Order matters: vision, embedding, decoder here must match the order of the graphs table
    // below, because the inspection loop pairs paths and labels by index.
    const std::pair<const std::optional<std::string>*, const char*> files[] = {
        {&m.vision->filename, "model.vision.filename"},
        {&m.embedding->filename, "model.embedding.filename"},
        {&m.decoder.filename, "model.decoder.filename"},
    };
    std::vector<fs::path> paths;
    for (const auto& [name, key] : files) {
        // An absent filename, or one with no non-space character, is reported as missing under its
        // config key, e.g. "model.decoder.filename".
        if (!*name || !genai::has_non_space(**name)) return missing_fact(dir, key);
        auto path = CORVANE_TRY(engine::resolve_model_relative_path(dir, **name, key));
        paths.push_back(std::move(path));
    }
    genai::VisionPipelinePorts ports;
    const std::pair<genai::ModelGraphPorts*, const char*> graphs[] = {
        {&ports.vision, "vision"}, {&ports.embedding, "embedding"}, {&ports.decoder, "decoder"}};
    // The paths vector holds one entry per files row by this point, since any failed resolution
    // has already returned, so indexing graphs[i] stays in range.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto inspected = CORVANE_TRY(inspect_component_ports(paths[i], graphs[i].second));
        *graphs[i].first = std::move(inspected);
    }

    // The result is two-layered: an empty outer result means the config does not describe a
    // vision-embedding-decoder package, while an inner error carries a specific synthesis failure
    // whose text is forwarded.
    auto synthesized = genai::synthesize_pipeline_metadata(dir, ports);
    if (!synthesized)
        return missing_fact(dir, "a multimodal genai_config.json with vision, embedding, and decoder components");
    if (!*synthesized) return ort::invalid_argument(synthesized->error().to_string());
    auto& metadata = **synthesized;
    if (!metadata.pipeline) return missing_fact(dir, "the synthesized metadata pipeline");
    // Synthesized metadata is held to the same pipeline validation as a native metadata document
    // before it is returned.
    if (auto valid = metadata::validate_pipeline(*metadata.pipeline); !valid)
        return ort::invalid_argument(valid.error().to_string());
    // Preprocessing may be absent; it is passed through unchanged, empty or not.
    return std::pair{std::move(*metadata.pipeline), std::move(metadata.preprocessing)};
}

}  // namespace corvane::pipeline
