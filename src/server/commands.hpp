#pragma once
// Subcommand handlers. Each prints its own output; errors go back to run_cli.
#include "base/error.hpp"
#include "server/args.hpp"

namespace corvane::server {

Result<void> version_command();
Result<void> list_command(const ListArgs& args);

}  // namespace corvane::server
