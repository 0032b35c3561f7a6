/*
 * Reads a YAML metadata text into InferenceMetadata: the first document is loaded as events and
 * read through a YamlSource, then rejected if the parser recorded an error or a second document
 * follows, checked in that order. from_yaml_str turns any error into its display text.
 */
#include "metadata/yaml_reader.hpp"

#include "base/try.hpp"
#include "metadata/yaml_source.hpp"

namespace corvane::metadata {

std::expected<InferenceMetadata, MetadataYamlError> read_yaml_metadata(std::string_view text) {
    auto loaded = load_yaml_document(text);
    YamlSource source(loaded.document, text.size());
    auto doc = read_yaml_record(source, std::type_identity<InferenceMetadata>{});
    if (!doc) return std::unexpected(source.error_of(doc.error()));
    // A document cut short after its root node still fails.
    if (loaded.document.error) return std::unexpected(*loaded.document.error);
    CORVANE_TRY(finish_yaml_document(loaded.stream));
    return std::move(*doc);
}

ReadResult<InferenceMetadata> InferenceMetadata::from_yaml_str(std::string_view text) {
    auto doc = read_yaml_metadata(text);
    if (!doc) return read_failure(doc.error().to_string());
    return std::move(*doc);
}

}  // namespace corvane::metadata
