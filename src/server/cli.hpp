#pragma once
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::server {

inline constexpr const char* kVersion = "0.1.0-dev.4";

// Sets up logging, parses `args` (program name first) and runs the subcommand.
// Argument errors, help and version requests end the process inside the parser.
Result<void> cli_main(std::vector<std::string> args);

// Runs cli_main; prints "error: <chain>" to standard error on failure. Returns 0 or 1.
int run_cli(std::vector<std::string> args);

}  // namespace corvane::server
