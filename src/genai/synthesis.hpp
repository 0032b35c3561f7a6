#pragma once
// Deriving an InferenceMetadata document from a GenAI package. The document is built as an
// insertion-ordered JSON tree in the metadata schema's vocabulary and read back with the schema's
// JSON-value reader, so it passes the checks and defaults of a shipped document.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "genai/config.hpp"
#include "genai/error.hpp"
#include "metadata/document.hpp"
#include "base/json_value.hpp"

namespace corvane::genai {

// A graph input or output: name, element-type name ("float32", "int64", ...), dims (none: unknown).
struct GraphPort {
    std::string name;
    std::string dtype;
    std::vector<std::optional<std::int64_t>> dims;
    bool operator==(const GraphPort&) const = default;
};

struct ModelGraphPorts {
    std::vector<GraphPort> inputs;
    std::vector<GraphPort> outputs;
};

template <typename T>
using GenAiResult = std::expected<T, GenAiConfigError>;

// ---- entry points ----
// None without genai_config.json in `dir`; else the synthesised metadata or the error.
std::optional<GenAiResult<metadata::InferenceMetadata>> synthesize_inference_metadata(
    const std::filesystem::path& dir, const std::optional<std::string>& kv_dtype, const ModelGraphPorts& ports);
GenAiResult<metadata::InferenceMetadata> synthesize_metadata_document(const GenAiConfig& config,
                                                                      const std::optional<std::string>& kv_dtype,
                                                                      const ModelGraphPorts& ports);
// The document before it is read back.
JsonValue build_metadata_document(const GenAiConfig& config, const std::optional<std::string>& kv_dtype,
                                  const ModelGraphPorts& ports);
// Reads a synthesised document with the schema's JSON-value reader; a rejection is Parse.
GenAiResult<metadata::InferenceMetadata> read_metadata_document(const JsonValue& document);

// ---- document builders ----
JsonValue component_entry(std::string filename, std::string type, std::optional<JsonValue> io = std::nullopt);
JsonValue dataflow_edge(std::string from, std::string to);
JsonValue phase_entry(std::string run_on);
// A composite strategy: an "encode" stage running `encoder` once on the prompt (when given), then
// the "decode" stage running the component "decoder" autoregressively.
JsonValue build_composite_strategy(const std::optional<std::string>& encoder);

// ---- special tokens, attention, generation defaults ----
std::optional<JsonValue> synthesize_special_tokens(const GenAiConfig& config);
JsonValue synthesize_attention(const GenAiConfig& config);
std::optional<JsonValue> synthesize_generation_defaults(const GenAiConfig& config);
// A 32-bit real widened exactly; a non-finite value as null. Nothing when absent.
void insert_optional_float(JsonValue& object, std::string key, std::optional<float> value);

// ---- decoder I/O roles and key/value ports ----
struct KvPortDiscovery {
    std::vector<std::string> kv_inputs;   // per layer: key input, value input
    std::vector<std::string> kv_outputs;  // per layer: key output, value output
    std::vector<JsonValue> state_pairs;   // {input, output, init, update}, by suffix
    std::string kv_dtype;
};

JsonValue synthesize_decoder_io(const GenAiConfig& config, bool encoder_decoder, const ModelGraphPorts* ports);
GenAiResult<KvPortDiscovery> discover_kv_ports(const GenAiConfig& config, const ModelGraphPorts& ports);

// Name templates: "%d" stands for the layer number.
std::string substitute_layer_index(std::string_view pattern, std::uint64_t index);
std::optional<std::vector<std::string>> expand_kv_names(const std::optional<std::string>& combined,
                                                        const std::optional<std::string>& key,
                                                        const std::optional<std::string>& value,
                                                        std::string_view default_key, std::string_view default_value,
                                                        std::optional<std::uint64_t> layers);
std::optional<std::vector<std::string>> expand_cross_kv_names(const std::optional<std::string>& key,
                                                              const std::optional<std::string>& value,
                                                              std::optional<std::uint64_t> layers);
std::expected<std::pair<std::string, std::string>, std::string> split_index_pattern(std::string_view pattern);
std::expected<std::map<std::uint64_t, const GraphPort*>, std::string> match_indexed_ports(
    const std::vector<GraphPort>& ports, std::string_view pattern);
std::expected<std::string, std::string> shared_state_prefix(std::string_view key_pattern,
                                                            std::string_view value_pattern);
std::expected<void, std::string> check_dtype_agreement(const GraphPort& a, const GraphPort& b, std::string_view label);

}  // namespace corvane::genai
