#include <cstdio>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "server/cli.hpp"
#include "server/commands.hpp"
#include "server/model_sources.hpp"

namespace corvane::server {
namespace {

// Execution providers compiled into this build.
constexpr const char* kBuiltInProviders[] = {"cpu"};

void write_line(const std::string& line) {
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

Result<void> list_command(const ListArgs& args) {
    auto specs = scan_models_dir(args.models_dir);
    if (!specs) return std::unexpected(specs.error());
    for (const auto& spec : *specs) write_line(fmt::format("{}\t{}", spec.id, spec.path.string()));
    return {};
}

}  // namespace corvane::server
