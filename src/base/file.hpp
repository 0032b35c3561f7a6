#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace corvane {

// The operating system's text for an error code: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

// Whether the path is a regular file / a directory (symbolic links followed); errors read as no.
inline bool is_regular_file_path(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}
inline bool is_directory_path(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Reads a whole file. The error holds only the operating system's text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace corvane
