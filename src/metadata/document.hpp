#pragma once
// The metadata document of a model directory and its readers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/read_error.hpp"
#include "metadata/records.hpp"

namespace corvane::metadata {

struct InferenceMetadata {
    std::optional<std::string> schema_version;  // free text, never compared
    Strings required_capabilities;
    std::optional<ModelCapabilities> model;
    std::optional<KvCacheSpec> kv_cache;
    std::optional<QuantizationIntent> quantization;
    std::optional<PipelineSpec> pipeline;
    std::optional<StrategySpec> strategy;
    std::optional<SpeculatorConfig> speculative;  // alias `speculator_config`
    std::optional<StructuredOutputSpec> structured_output;
    std::optional<HardwareRequirements> hardware_requirements;
    std::optional<GenerationDefaults> generation;
    std::optional<SpecialTokens> tokens;
    std::optional<PreprocessingSpec> preprocessing;

    // Strict JSON text: one value, then only white space. Errors end in " at line L column C".
    static ReadResult<InferenceMetadata> from_json_str(std::string_view text);
    // An in-memory JSON value (object or array); errors carry no position.
    static ReadResult<InferenceMetadata> from_json_value(const nlohmann::json& value);
    // YAML text: exactly one document (yaml_reader.hpp). Errors read "{path}: {message} at line L column C".
    static ReadResult<InferenceMetadata> from_yaml_str(std::string_view text);

    // The entries of `required_capabilities` not in `supported` (document order, duplicates kept);
    // none when all are supported.
    std::optional<Strings> unsupported_capabilities(const Strings& supported) const;

    friend bool operator==(const InferenceMetadata&, const InferenceMetadata&) = default;
};

// The capabilities this runtime supports.
Strings supported_capabilities();

// The part of a model's `config.json` that is read: its speculator section.
struct HuggingFaceModelConfig {
    std::optional<SpeculatorConfig> speculator_config;

    static ReadResult<HuggingFaceModelConfig> from_json_str(std::string_view text);
    friend bool operator==(const HuggingFaceModelConfig&, const HuggingFaceModelConfig&) = default;
};

// Reads a whole JSON text as a free-form value.
ReadResult<JsonValue> json_value_from_str(std::string_view text);

}  // namespace corvane::metadata
