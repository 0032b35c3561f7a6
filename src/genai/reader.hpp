#pragma once
// Finding and reading a package's genai_config.json.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "genai/config.hpp"
#include "genai/error.hpp"
#include "base/read_error.hpp"

namespace corvane::genai {

// `dir`/genai_config.json when it is a regular file (links followed); the file is not opened.
std::optional<std::filesystem::path> find_genai_config(const std::filesystem::path& dir);
// Reads and parses the file: Read for I/O failures and non-UTF-8 content, Parse for the rest.
std::expected<GenAiConfig, GenAiConfigError> read_genai_config(const std::filesystem::path& path);
// Strict JSON text holding one GenAiConfig; errors end in " at line L column C".
ReadResult<GenAiConfig> parse_genai_config(std::string_view text);

}  // namespace corvane::genai
