/*
 * Reads a whole file in binary mode into a string, or returns the OS error text with its errno
 * code, using EIO when a failure left errno unset.
 */
#include "text/template/files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace corvane::text {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    if (!in || in.bad()) {
        int code = errno ? errno : EIO;
        return std::unexpected(fmt::format("{} (os error {})", std::strerror(code), code));
    }
    return buf.str();
}

}  // namespace corvane::text
