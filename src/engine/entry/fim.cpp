/*
 * Finds a model's fill-in-the-middle marker set by searching the string values of its tokenizer
 * config JSON, builds a prompt around those markers, and turns the markers and end-of-sequence ids
 * into single-token stop entries. load_fim_tokens and detect_fim_tokens_in both end in detect,
 * which tries the known marker sets in a fixed order. The FimTokens they return is then handed to
 * format_fim_prompt for the prompt text and to prepare_fim_options for the request options.
 */
#include "engine/entry/fim.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "engine/logits_processor.hpp"
#include "speculative/json_search.hpp"

namespace corvane::engine {
namespace {

struct MarkerSet {
    std::string_view prefix;
    std::string_view suffix;
    std::string_view middle;
};
// Tried in this order, and the first set whose three markers all occur wins; a set found here
// always has suffix_first false.
constexpr std::array<MarkerSet, 2> kMarkerSets{{
    {"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"},
    {"<PRE>", "<SUF>", "<MID>"},
}};
// Added as stop entries only when the tokenizer maps them to an id, alongside the detected set's
// own markers.
constexpr std::array<std::string_view, 3> kExtraStopMarkers{"<|fim_pad|>", "<|endoftext|>", "<|file_sep|>"};

std::optional<FimTokens> detect(const nlohmann::json& document) {
    for (const auto& set : kMarkerSets) {
        if (speculative::json_value_contains_text(document, set.prefix) &&
            speculative::json_value_contains_text(document, set.suffix) &&
            speculative::json_value_contains_text(document, set.middle)) {
            // FimTokens is ordered prefix, middle, suffix, unlike the marker set's prefix, suffix,
            // middle.
            return FimTokens{std::string(set.prefix), std::string(set.middle), std::string(set.suffix), false};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<FimTokens> detect_fim_tokens_in(std::string_view json_text) {
    // Parses without throwing, so malformed text becomes a discarded value and yields no markers,
    // the same result as valid JSON without a full set.
    auto document = nlohmann::json::parse(json_text, nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return detect(document);
}

EngineResult<std::optional<FimTokens>> load_fim_tokens(const std::filesystem::path& dir) {
    const auto path = dir / "tokenizer_config.json";
    std::error_code ec;
    // A missing file, or an error while checking for it, means no markers rather than a failure.
    if (!std::filesystem::exists(path, ec)) return std::optional<FimTokens>();
    auto text = read_file(path);
    if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("failed to read {}", path.string())));
    try {
        return detect(nlohmann::json::parse(*text));
    } catch (const nlohmann::json::parse_error& error) {
        return std::unexpected(EngineError(error.what()).context(fmt::format("invalid JSON in {}", path.string())));
    }
}

std::string format_fim_prompt(const FimTokens& tokens, std::string_view prefix, std::string_view suffix) {
    std::string prompt;
    prompt.reserve(tokens.prefix.size() + tokens.suffix.size() + tokens.middle.size() + prefix.size() + suffix.size());
    // With suffix_first the layout is suffix marker, suffix, prefix marker, prefix; otherwise it
    // is prefix marker, prefix, suffix marker, suffix. Both end in the middle marker. For example,
    // the <PRE> set with prefix "a" and suffix "b" gives "<PRE>a<SUF>b<MID>".
    if (tokens.suffix_first) {
        prompt.append(tokens.suffix).append(suffix).append(tokens.prefix).append(prefix);
    } else {
        prompt.append(tokens.prefix).append(prefix).append(tokens.suffix).append(suffix);
    }
    return prompt.append(tokens.middle);
}

GenerateOptions prepare_fim_options(const TokenizerView& tokenizer, const FimTokens& tokens, GenerateOptions options) {
    const auto eos_ids = tokenizer.eos_token_ids();
    // An end-of-sequence id already in the options is kept.
    if (!options.eos_token_id && !eos_ids.empty()) options.eos_token_id = eos_ids.front();
    for (TokenId id : eos_ids) push_unique_stop_sequence(options.stop, StopSequence::tokens({id}));
    const std::array<std::string_view, 6> markers{tokens.prefix,        tokens.middle,        tokens.suffix,
                                                  kExtraStopMarkers[0], kExtraStopMarkers[1], kExtraStopMarkers[2]};
    for (auto marker : markers) {
        // Markers that are not a single known token are skipped, and push_unique_stop_sequence
        // keeps an id that is both an end-of-sequence id and a marker from being added twice.
        if (auto id = tokenizer.token_to_id(marker))
            push_unique_stop_sequence(options.stop, StopSequence::tokens({*id}));
    }
    return options;
}

}  // namespace corvane::engine
