#pragma once
// Finding and loading a model directory's metadata document.
#include <expected>
#include <filesystem>
#include <optional>

#include "metadata/document.hpp"
#include "metadata/metadata_error.hpp"

namespace corvane::metadata {

// The metadata file names of a model directory, in search order.
inline constexpr const char* kMetadataFileNames[] = {"inference_metadata.yaml", "inference_metadata.yml",
                                                     "inference_metadata.json"};

// The first metadata file of `model_dir` that exists.
std::optional<std::filesystem::path> find_metadata_file(const std::filesystem::path& model_dir);

// Reads a metadata file, choosing the reader by its extension (compared with case): "yaml"/"yml"
// read YAML, "json" reads JSON, any other extension tries YAML and then JSON (reporting the JSON
// message). A file that cannot be read or is not UTF-8 is `Io`; a reader failure is `Parse`.
std::expected<InferenceMetadata, MetadataError> load_inference_metadata(const std::filesystem::path& path);

// The metadata document of a model directory: its first metadata file, loaded; none when the
// directory has no metadata file.
std::expected<std::optional<InferenceMetadata>, MetadataError> load_directory_metadata(
    const std::filesystem::path& model_dir);

// The whole file as UTF-8 text, or the `Io` error.
std::expected<std::string, MetadataError> read_utf8_file(const std::filesystem::path& path);

// Refuses a document whose required capabilities are not all supported.
std::expected<void, MetadataError> check_capabilities(const InferenceMetadata& metadata);

}  // namespace corvane::metadata
