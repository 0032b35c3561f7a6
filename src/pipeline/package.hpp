#pragma once
// Pipeline packages: the validated pipeline section of a model directory, its component files
// and tokenizers, admitted before any ONNX Runtime session exists; and the opened components.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "genai/synthesis.hpp"
#include "metadata/records.hpp"
#include "ort/environment.hpp"
#include "ort/error.hpp"
#include "ort/session.hpp"
#include "ort/session_options.hpp"
#include "pipeline/admission.hpp"
#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::pipeline {

struct PipelinePackage {
    metadata::PipelineSpec pipeline;
    std::filesystem::path model_dir;
    std::optional<std::filesystem::path> metadata_file;  // none when synthesised
    std::optional<std::filesystem::path> default_tokenizer;
    std::map<std::string, std::filesystem::path> component_tokenizers;
    std::optional<metadata::PreprocessingSpec> preprocessing;
    ComponentMap component_models;
};

struct PipelineComponents {
    PipelinePackage package;
    std::unique_ptr<ort::OrtEnvironment> environment;  // "corvane-pipeline"
    std::map<std::string, std::unique_ptr<ort::OrtSession>> sessions;
    std::shared_ptr<const text::ModelTokenizer> default_tokenizer;
    std::map<std::string, std::shared_ptr<const text::ModelTokenizer>> component_tokenizers;
};

// Whether the directory's metadata document loads and declares a pipeline section.
bool declares_pipeline_metadata(const std::filesystem::path& dir);
// Whether the directory, having no metadata document, is a GenAI vision-language package (its
// genai_config.json has vision and embedding sections); a config that does not read is an error.
ort::OrtResult<bool> is_genai_vision_package(const std::filesystem::path& dir);
// The command line's road: a pipeline section in the metadata document, or a GenAI vision-language
// package; anything else (a config that does not read included) takes the single-model road.
bool loads_as_pipeline(const std::filesystem::path& dir);

// The directory's pipeline metadata (or the GenAI compatibility synthesis), component paths,
// tokenizers and admission.
ort::OrtResult<PipelinePackage> load_pipeline_package(const std::filesystem::path& dir);
// The pipeline section and image program synthesised from a GenAI vision-language package's
// genai_config.json, config.json, processor configuration and the three graphs' ports.
ort::OrtResult<std::pair<metadata::PipelineSpec, std::optional<metadata::PreprocessingSpec>>>
synthesize_compat_pipeline_metadata(const std::filesystem::path& dir);
// A component graph's inputs then outputs, in graph order, with element-type names and declared dims.
ort::OrtResult<genai::ModelGraphPorts> inspect_component_ports(const std::filesystem::path& model,
                                                               std::string_view label);
// The package with one ONNX Runtime session per component and the tokenizers loaded.
ort::OrtResult<PipelineComponents> open_pipeline_components(const std::filesystem::path& dir,
                                                            const ort::SessionOptions& options);

}  // namespace corvane::pipeline
