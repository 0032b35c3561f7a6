#pragma once
// Fill-in-the-middle: the marker tokens of a model, the prompt layout and the request options
// that stop generation at end-of-sequence and at any marker.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/request.hpp"
#include "engine/tokenizer_view.hpp"

namespace corvane::engine {

struct FimTokens {
    std::string prefix;
    std::string middle;
    std::string suffix;
    bool suffix_first = false;
    bool operator==(const FimTokens&) const = default;
};

// The markers named in the directory's tokenizer_config.json; none without that file.
EngineResult<std::optional<FimTokens>> load_fim_tokens(const std::filesystem::path& dir);
// The first marker set all of whose markers occur in some string value of the JSON text.
// The text must parse as JSON (load_fim_tokens reports it otherwise).
std::optional<FimTokens> detect_fim_tokens_in(std::string_view json_text);

std::string format_fim_prompt(const FimTokens& tokens, std::string_view prefix, std::string_view suffix);
// Fills in the tokenizer's first end-of-sequence id when the options have none, and adds
// single-id stop entries for every end-of-sequence id and every marker the tokenizer knows.
GenerateOptions prepare_fim_options(const TokenizerView& tokenizer, const FimTokens& tokens, GenerateOptions options);

}  // namespace corvane::engine
