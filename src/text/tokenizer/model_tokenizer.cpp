/*
 * Loads a tokenizer file and works out which token ids end a generation. read_json_file reads the
 * optional JSON files beside the tokenizer, and it rejects text nested too deeply before parsing
 * it. resolve_eos_token_ids takes ids first from generation_config.json and then from the
 * eos_token of tokenizer_config.json, looked up in the vocabulary. It tries the usual end-token
 * names only when those two give nothing. load_tokenizer_bundle runs the loading and the
 * resolution in that order and turns running out of memory into an error value.
 */
#include "text/tokenizer/model_tokenizer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "text/tokenizer/json_util.hpp"

namespace corvane::text {

namespace {

// Dropping repeats keeps the first-seen order that the sources are read in.
void add_unique(std::vector<std::uint32_t>& ids, std::uint32_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Reads a JSON file that exists; none when it is not a regular file.
TokenizerResult<std::optional<nlohmann::json>> read_json_file(const std::filesystem::path& path) {
    std::error_code ec;
    // A missing file, or a failed status check, means the file is absent rather than an error, so
    // a tokenizer without these files still loads.
    if (!std::filesystem::is_regular_file(path, ec)) return std::optional<nlohmann::json>{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(TokenizerError{TokenizerError::Kind::Io, path.string() + ": " + std::strerror(errno)});
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(TokenizerError{TokenizerError::Kind::Io, path.string() + ": read failed"});
    const std::string content = text.str();
    // The depth is counted on the raw text, so input nested too deeply is refused before the
    // parser sees it.
    if (json_util::nesting_depth(content) > json_util::kMaxNesting)
        return std::unexpected(TokenizerError{TokenizerError::Kind::InvalidArgument,
                                              "invalid JSON in " + path.string() + ": nested deeper than " +
                                                  std::to_string(json_util::kMaxNesting) + " levels"});
    try {
        return std::optional<nlohmann::json>(nlohmann::json::parse(content));
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(TokenizerError{TokenizerError::Kind::InvalidArgument,
                                              "invalid JSON in " + path.string() + ": " + e.what()});
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            TokenizerError{TokenizerError::Kind::InvalidArgument, "out of memory while reading " + path.string()});
    }
}

// Accepts a number or arrays of them at any depth. Negative, fractional or over-32-bit values are
// ignored: [2, [2, 7], -1] gives [2, 7].
void add_eos_ids(const nlohmann::json& value, std::vector<std::uint32_t>& ids) {
    if (value.is_array()) {
        for (const auto& item : value) add_eos_ids(item, ids);
    } else if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= UINT32_MAX) add_unique(ids, static_cast<std::uint32_t>(v));
    }
}

}  // namespace

TokenizerResult<std::vector<std::uint32_t>> resolve_eos_token_ids(const std::filesystem::path& tokenizer_json,
                                                                  const Tokenizer& tokenizer) {
    std::filesystem::path dir = tokenizer_json.parent_path();
    // A bare file name has an empty parent, and "." makes the files beside it resolve in the
    // current directory.
    if (dir.empty()) dir = ".";
    std::vector<std::uint32_t> ids;

    // A read or parse failure ends the whole resolution with that error; only an absent file is
    // passed over.
    auto generation = CORVANE_TRY(read_json_file(dir / "generation_config.json"));
    if (generation && generation->is_object()) {
        if (auto it = generation->find("eos_token_id"); it != generation->end()) add_eos_ids(*it, ids);
    }

    auto config = CORVANE_TRY(read_json_file(dir / "tokenizer_config.json"));
    if (config && config->is_object()) {
        if (auto it = config->find("eos_token"); it != config->end()) {
            // eos_token may be a string or an object with a string "content", and it counts only
            // when the tokenizer knows that text.
            const nlohmann::json* text = nullptr;
            if (it->is_string())
                text = &*it;
            else if (it->is_object())
                if (auto c = it->find("content"); c != it->end() && c->is_string()) text = &*c;
            if (text != nullptr)
                if (auto id = tokenizer.token_to_id(text->get_ref<const std::string&>())) add_unique(ids, *id);
        }
    }

    // Every one of these names that the vocabulary holds is added, so there can be several.
    if (ids.empty()) {
        for (std::string_view name : {"<|endoftext|>", "</s>", "<eos>", "[EOS]"})
            if (auto id = tokenizer.token_to_id(name)) add_unique(ids, *id);
    }
    return ids;
}

TokenizerResult<ModelTokenizer> load_tokenizer_bundle(const std::filesystem::path& tokenizer_json) {
    // Running out of memory at any point while loading or resolving becomes a Tokenizer error
    // naming the file.
    try {
        auto tokenizer = CORVANE_TRY(Tokenizer::from_file(tokenizer_json));
        auto eos = CORVANE_TRY(resolve_eos_token_ids(tokenizer_json, tokenizer));
        return ModelTokenizer(std::move(tokenizer), std::move(eos));
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            TokenizerError{TokenizerError::Kind::Tokenizer,
                           "out of memory while loading tokenizer.json (" + tokenizer_json.string() + ")"});
    }
}

}  // namespace corvane::text
