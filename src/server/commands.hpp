#pragma once
// Subcommand handlers. Each prints its own output; errors go back to run_cli.
#include <filesystem>

#include "base/error.hpp"
#include "engine/engine_config.hpp"
#include "engine/request.hpp"
#include "server/args.hpp"

namespace corvane::server {

Result<void> version_command();
Result<void> list_command(const ListArgs& args);
Result<void> show_command(const ShowArgs& args);
Result<void> generate_command(const GenerateArgs& args);
Result<void> run_command(const RunArgs& args);

// The fixed engine configuration of every command; only the KV storage dtype varies.
engine::EngineConfig default_engine_config(kv::KvCacheDtype dtype);
// The configuration with the speculation flags applied: a draft model directory, prompt lookup as
// the default method, the proposal length.
engine::EngineConfig engine_config_with(kv::KvCacheDtype dtype, const SpeculationArgs& speculation);
// Greedy, end-of-sequence stop, the sampling flags and one text stop per --stop.
engine::GenerationRequest build_cli_generation_request(std::string prompt, const SamplingArgs& sampling);

// A path naming an existing file stands for its parent directory.
std::filesystem::path resolve_cli_model_dir(const std::filesystem::path& path);

}  // namespace corvane::server
