#pragma once
// Where the served models come from: one directory, a directory of model directories,
// or a models configuration file (TOML or JSON).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/hosting/model_spec.hpp"

namespace corvane::server {

struct ModelsConfig {
    std::vector<ModelSpec> models;

    // Reads and checks a models configuration file; the list keeps file order.
    static Result<std::vector<ModelSpec>> load(const std::filesystem::path& path);
    // Parses configuration text of the given lower-case format ("toml" or "json"); no checks.
    static Result<ModelsConfig> parse(std::string_view text, std::string_view format, std::string_view path_label);
};

// Immediate subdirectories holding tokenizer.json, model.onnx or genai_config.json, sorted by id.
Result<std::vector<ModelSpec>> scan_models_dir(const std::filesystem::path& dir);

// The single-model source: `model_id` when given, else the directory's own name, else "corvane-model".
ModelSpec single_model_spec(const std::filesystem::path& path, const std::optional<std::string>& model_id);

}  // namespace corvane::server
