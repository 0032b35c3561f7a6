#pragma once
// The semantic check of a pipeline section and the loading of a pipeline metadata document.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "metadata/metadata_error.hpp"
#include "metadata/records.hpp"

namespace corvane::metadata {

// Every problem one validation found, in the order of the checks (never empty).
struct PipelineSpecError {
    std::vector<std::string> problems;

    // "invalid pipeline spec: [\"first\", \"second\"]"
    std::string to_string() const;
};

// Checks component names, dataflow endpoints, phases, the strategy's references and the dataflow
// for cycles; reports every problem at once.
std::expected<void, PipelineSpecError> validate_pipeline(const PipelineSpec& spec);

// Loads a metadata document that must have a valid pipeline section and returns that section.
std::expected<PipelineSpec, MetadataError> load_pipeline_metadata(const std::filesystem::path& path);

}  // namespace corvane::metadata
