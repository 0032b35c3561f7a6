#pragma once
// The YAML metadata document reader: exactly one document, read by the records' key tables with
// YAML's rules (null spellings, empty nodes, tags, anchors and aliases). InferenceMetadata::from_yaml_str
// returns the same result with the error as its display text.
#include <expected>
#include <string_view>

#include "metadata/document.hpp"
#include "metadata/yaml_events.hpp"

namespace corvane::metadata {

std::expected<InferenceMetadata, MetadataYamlError> read_yaml_metadata(std::string_view text);

}  // namespace corvane::metadata
