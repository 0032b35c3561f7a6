#pragma once
// Fill-in-the-middle markers, detected from a model's tokenizer_config.json.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace corvane::text {

struct FimTokens {
    std::string prefix;
    std::string middle;
    std::string suffix;
    bool suffix_first = false;  // the prompt puts the suffix before the prefix
};

// No tokenizer_config.json: no markers. Unreadable or invalid JSON: an error.
Result<std::optional<FimTokens>> load_fim_tokens(const std::filesystem::path& model_dir);

// A marker set counts when each of its markers occurs in some string value of the document.
std::optional<FimTokens> detect_fim_tokens(const nlohmann::json& document);

}  // namespace corvane::text
