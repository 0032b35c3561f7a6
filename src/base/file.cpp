/*
 * Turns operating system error codes into readable text, and reads whole files with POSIX calls,
 * reporting any failure as that text.
 */
#include "base/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

std::string os_error_text(int errno_value) {
    return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

std::string os_error_text(const std::error_code& ec) {
    // Generic and system categories carry errno values, so they get the same strerror form; other
    // categories use their own message.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("{}", os_error_text(errno));
    std::string out;
    struct stat st {};
    // The size only reserves space; reading runs until read returns 0, so files reporting size 0
    // are still read fully.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int err = errno;
            ::close(fd);
            return fail("{}", os_error_text(err));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace corvane
