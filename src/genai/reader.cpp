/*
 * Reads genai_config.json and the two auxiliary files of a compatibility package from disk and
 * hands their text to the record parsers. genai_config.json failures come back as typed
 * GenAiConfigError values, while config.json and processor config failures are plain strings
 * carrying a label and the path.
 */
#include "genai/reader.hpp"

#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "genai/processor_config.hpp"

namespace corvane::genai {

std::vector<std::int64_t> EosTokenId::ids() const {
    // A single id becomes a one-element list, e.g. 2 gives {2}.
    if (const auto* one = std::get_if<std::int64_t>(&value)) return {*one};
    return std::get<std::vector<std::int64_t>>(value);
}

std::optional<std::filesystem::path> find_genai_config(const std::filesystem::path& dir) {
    auto path = dir / "genai_config.json";
    if (!is_regular_file_path(path)) return std::nullopt;
    return path;
}

std::expected<GenAiConfig, GenAiConfigError> read_genai_config(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(GenAiConfigError::read(text.error().to_string()));
    // Validity is checked before parsing, so non-UTF-8 bytes report as Read rather than Parse.
    if (!is_valid_utf8(*text)) return std::unexpected(GenAiConfigError::read("stream did not contain valid UTF-8"));
    auto config = parse_genai_config(*text);
    if (!config) return std::unexpected(GenAiConfigError::parse(config.error().to_string()));
    return std::move(*config);
}

namespace {

// Unlike read_genai_config, no UTF-8 check is made here; Parse is any callable whose result
// converts to bool and offers error().to_string().
template <typename R, typename Parse>
std::expected<R, std::string> read_view(const std::filesystem::path& path, std::string_view label, Parse parse) {
    auto text = read_file(path);
    if (!text)
        return std::unexpected(
            fmt::format("{} at {} could not be read: {}", label, path.string(), text.error().to_string()));
    auto record = parse(*text);
    if (!record)
        return std::unexpected(fmt::format("{} at {} is not valid for compatibility conversion: {}", label,
                                           path.string(), record.error().to_string()));
    return std::move(*record);
}

}  // namespace

std::expected<CompatibilityConfig, std::string> read_compatibility_config(const std::filesystem::path& path) {
    return read_view<CompatibilityConfig>(path, "config.json", parse_compatibility_config);
}

std::expected<ProcessorConfig, std::string> read_processor_config(const std::filesystem::path& path) {
    return read_view<ProcessorConfig>(path, "processor config declared by model.vision.config_filename",
                                      parse_processor_config);
}

}  // namespace corvane::genai
