/*
 * Prints the version command's three lines to stdout through write_line, which throws
 * std::runtime_error as soon as a write or flush fails.
 */
#include <cstdio>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "server/cli.hpp"
#include "server/commands.hpp"

namespace corvane::server {
namespace {

// Execution providers compiled into this build.
constexpr const char* kBuiltInProviders[] = {"cpu"};

void write_line(const std::string& line) {
    // Flushing after each line reports a closed or full stdout at the line that failed.
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0)
        throw std::runtime_error("failed printing to stdout");
}

}  // namespace

Result<void> version_command() {
    write_line(fmt::format("corvane {}", kVersion));
    write_line(fmt::format("execution providers: {}", fmt::join(kBuiltInProviders, ", ")));
    write_line("select an execution provider at runtime with CORVANE_EP (e.g. cpu, cuda).");
    return {};
}

}  // namespace corvane::server
