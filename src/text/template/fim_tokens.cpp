/*
 * Finds fill-in-the-middle marker strings in a model directory's tokenizer configuration.
 * load_fim_tokens reads and parses tokenizer_config.json and passes the parsed document to
 * detect_fim_tokens. detect_fim_tokens tries each entry of kMarkerSets in order and returns the
 * first one whose three markers all appear as substrings of the document's string values.
 */
#include "text/template/fim_tokens.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/template/files.hpp"

namespace corvane::text {
namespace {

struct MarkerSet {
    std::string_view prefix;
    std::string_view suffix;
    std::string_view middle;
};
// The first set whose markers all match wins, so a document that contains both styles yields the
// first set.
constexpr std::array<MarkerSet, 2> kMarkerSets = {{
    {"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"},
    {"<PRE>", "<SUF>", "<MID>"},
}};

// Searches nested arrays and objects recursively. Iterating an object visits only its values, so
// keys are never searched, and numbers, booleans and null never match.
bool contains_string(const nlohmann::json& j, std::string_view needle) {
    if (j.is_string()) return j.get_ref<const std::string&>().find(needle) != std::string::npos;
    if (j.is_array() || j.is_object()) {
        for (const auto& v : j)
            if (contains_string(v, needle)) return true;
    }
    return false;
}

}  // namespace

std::optional<FimTokens> detect_fim_tokens(const nlohmann::json& document) {
    for (const auto& set : kMarkerSets) {
        if (contains_string(document, set.prefix) && contains_string(document, set.suffix) &&
            contains_string(document, set.middle))
            return FimTokens{std::string(set.prefix), std::string(set.middle), std::string(set.suffix), false};
    }
    return std::nullopt;
}

Result<std::optional<FimTokens>> load_fim_tokens(const std::filesystem::path& model_dir) {
    auto path = model_dir / "tokenizer_config.json";
    std::error_code ec;
    // A missing file is not an error, and neither is a failure while checking for it: both give an
    // empty optional.
    if (!std::filesystem::exists(path, ec)) return std::optional<FimTokens>{};
    auto text = read_text_file(path);
    if (!text)
        return std::unexpected(Error(std::move(text.error())).context(fmt::format("failed to read {}", path.string())));
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error(e.what()).context(fmt::format("invalid JSON in {}", path.string())));
    }
    return detect_fim_tokens(document);
}

}  // namespace corvane::text
