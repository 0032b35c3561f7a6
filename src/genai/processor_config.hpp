#pragma once
// The two auxiliary files of a vision package: the processor configuration named by
// model.vision.config_filename, and the part of config.json the import reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/read_error.hpp"

namespace corvane::genai {

struct ProcessorOperation {
    std::string type;
    // A JSON object: the operation's attributes in file order.
    JsonValue attrs{JsonValue::Object{}};
    bool operator==(const ProcessorOperation&) const = default;
};
struct ProcessorTransform {
    ProcessorOperation operation;
    bool operator==(const ProcessorTransform&) const = default;
};
struct Processor {
    std::vector<ProcessorTransform> transforms;
    bool operator==(const Processor&) const = default;
};
struct ProcessorConfig {
    Processor processor;
    bool operator==(const ProcessorConfig&) const = default;
};

struct CompatibilityRopeParameters {
    std::optional<std::vector<std::uint64_t>> mrope_section;
    bool operator==(const CompatibilityRopeParameters&) const = default;
};
struct CompatibilityTextConfig {
    std::optional<CompatibilityRopeParameters> rope_parameters;
    bool operator==(const CompatibilityTextConfig&) const = default;
};
struct CompatibilityConfig {
    std::optional<CompatibilityTextConfig> text_config;
    bool operator==(const CompatibilityConfig&) const = default;
};

// The failure texts read "{label} at {path} could not be read: {os error}" or
// "{label} at {path} is not valid for compatibility conversion: {reader message}".
std::expected<CompatibilityConfig, std::string> read_compatibility_config(const std::filesystem::path& path);
std::expected<ProcessorConfig, std::string> read_processor_config(const std::filesystem::path& path);

ReadResult<CompatibilityConfig> parse_compatibility_config(std::string_view text);
ReadResult<ProcessorConfig> parse_processor_config(std::string_view text);

}  // namespace corvane::genai
