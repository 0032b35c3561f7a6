#pragma once
// Whole-file reads for the model directory files this component looks at.
#include <expected>
#include <filesystem>
#include <string>

namespace corvane::text {

// The file's bytes, or the operating system's error text ("No such file or directory (os error 2)").
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace corvane::text
