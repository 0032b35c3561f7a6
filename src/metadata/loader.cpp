/*
 * Turns a model directory into a checked metadata document. find_metadata_file picks the first
 * existing name from kMetadataFileNames, read_utf8_file reads that file whole and rejects invalid
 * UTF-8, and load_inference_metadata picks the YAML or JSON reader by extension. Failures become
 * MetadataError values of kind Io, Parse or UnsupportedCapabilities, which to_string prefixes with
 * a label. check_capabilities compares the required capabilities with the fixed list from
 * supported_capabilities.
 */
#include "metadata/loader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"

namespace corvane::metadata {

std::string MetadataError::to_string() const {
    if (auto* e = std::get_if<Io>(&value)) return "IO error: " + e->description;
    if (auto* e = std::get_if<Parse>(&value)) return "Parse error: " + e->message;
    return "Unsupported capabilities: " + read_text::debug_list(std::get<UnsupportedCapabilities>(value).names);
}

std::optional<std::filesystem::path> find_metadata_file(const std::filesystem::path& model_dir) {
    for (const char* name : kMetadataFileNames) {
        auto candidate = model_dir / name;
        std::error_code ec;
        // With an error_code, exists returns false on failure, so a path that cannot be checked
        // counts as absent and the search moves on.
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

namespace {

// The system message followed by the number, for example "... (os error 2)".
std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace

std::expected<std::string, MetadataError> read_utf8_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::unexpected(MetadataError::io(os_error_text(errno)));
    std::string content;
    char buffer[65536];
    while (true) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        content.append(buffer, n);
        // A short read ends the loop. ferror then tells a read failure apart from end of file.
        if (n < sizeof buffer) {
            if (std::ferror(file)) {
                int code = errno;
                std::fclose(file);
                return std::unexpected(MetadataError::io(os_error_text(code)));
            }
            break;
        }
    }
    std::fclose(file);
    // Strict UTF-8 (no overlong forms, no surrogates): both parsers assume it.
    if (!is_valid_utf8(content)) return std::unexpected(MetadataError::io("stream did not contain valid UTF-8"));
    return content;
}

std::expected<InferenceMetadata, MetadataError> load_inference_metadata(const std::filesystem::path& path) {
    auto text = CORVANE_TRY(read_utf8_file(path));
    auto parse_failure = [](const ReadError& e) { return std::unexpected(MetadataError::parse(e.to_string())); };

    std::string extension = path.extension().string();
    // Drops the leading dot: "model.yaml" gives "yaml". A name without an extension stays empty
    // and falls through to trying both readers.
    if (!extension.empty()) extension.erase(0, 1);
    if (extension == "yaml" || extension == "yml") {
        auto doc = InferenceMetadata::from_yaml_str(text);
        if (!doc) return parse_failure(doc.error());
        return std::move(*doc);
    }
    if (extension == "json") {
        auto doc = InferenceMetadata::from_json_str(text);
        if (!doc) return parse_failure(doc.error());
        return std::move(*doc);
    }
    // No telling extension: YAML first (JSON is nearly a subset of it), and if that fails the JSON
    // reading, whose error is the one reported.
    if (auto doc = InferenceMetadata::from_yaml_str(text)) return std::move(*doc);
    auto doc = InferenceMetadata::from_json_str(text);
    if (!doc) return parse_failure(doc.error());
    return std::move(*doc);
}

std::expected<std::optional<InferenceMetadata>, MetadataError> load_directory_metadata(
    const std::filesystem::path& model_dir) {
    auto path = find_metadata_file(model_dir);
    if (!path) return std::optional<InferenceMetadata>{};
    auto doc = CORVANE_TRY(load_inference_metadata(*path));
    return std::optional<InferenceMetadata>(std::move(doc));
}

std::expected<void, MetadataError> check_capabilities(const InferenceMetadata& metadata) {
    if (auto unsupported = metadata.unsupported_capabilities(supported_capabilities())) {
        return std::unexpected(MetadataError::unsupported(std::move(*unsupported)));
    }
    return {};
}

Strings supported_capabilities() {
    // A fixed list. Names are compared exactly, including case.
    return {"kv_cache", "grouped_query_attention", "multi_head_attention", "prefix_cache", "continuous_batching"};
}

std::optional<Strings> InferenceMetadata::unsupported_capabilities(const Strings& supported) const {
    Strings out;
    // Linear search for each required entry. An unsupported name listed twice is reported twice.
    for (const auto& name : required_capabilities) {
        if (std::find(supported.begin(), supported.end(), name) == supported.end()) out.push_back(name);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace corvane::metadata
