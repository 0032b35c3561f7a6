#pragma once
// Subcommand handlers. Each prints its own output; errors go back to run_cli.
#include <filesystem>

#include "base/error.hpp"
#include "server/args.hpp"

namespace corvane::server {

Result<void> version_command();
Result<void> list_command(const ListArgs& args);
Result<void> show_command(const ShowArgs& args);

// A path naming an existing file stands for its parent directory.
std::filesystem::path resolve_cli_model_dir(const std::filesystem::path& path);

}  // namespace corvane::server
