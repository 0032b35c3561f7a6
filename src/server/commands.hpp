#pragma once
// Subcommand handlers. Each prints its own output; errors go back to run_cli.
#include "base/error.hpp"

namespace corvane::server {

Result<void> version_command();

}  // namespace corvane::server
