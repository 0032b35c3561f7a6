#pragma once
// A model's tokenizer: the tokenizer of its tokenizer.json plus the ids that end a generation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/tokenizer/tokenizer.hpp"

namespace corvane::text {

class ModelTokenizer {
  public:
    ModelTokenizer(Tokenizer tokenizer, std::vector<std::uint32_t> eos_token_ids)
        : tokenizer_(std::move(tokenizer)), eos_token_ids_(std::move(eos_token_ids)) {}

    // Ids of the whole text, with the post-processor's special tokens added.
    TokenizerResult<std::vector<std::uint32_t>> encode(std::string_view text) const {
        return tokenizer_.encode(text, true);
    }
    // Text of the ids; special tokens give no text.
    TokenizerResult<std::string> decode(std::span<const std::uint32_t> ids) const {
        return tokenizer_.decode(ids, true);
    }
    TokenizerResult<void> decode_into(std::span<const std::uint32_t> ids, std::string& out) const {
        return tokenizer_.decode_into(ids, true, out);
    }
    // The id of exactly this vocabulary entry (added tokens included).
    std::optional<std::uint32_t> token_to_id(std::string_view token) const { return tokenizer_.token_to_id(token); }
    std::vector<std::uint32_t> eos_token_ids() const { return eos_token_ids_; }
    const Tokenizer& tokenizer() const { return tokenizer_; }

  private:
    Tokenizer tokenizer_;
    std::vector<std::uint32_t> eos_token_ids_;
};

// Loads tokenizer.json and resolves its end-of-sequence ids.
TokenizerResult<ModelTokenizer> load_tokenizer_bundle(const std::filesystem::path& tokenizer_json);

// End-of-sequence ids from generation_config.json ("eos_token_id") and tokenizer_config.json
// ("eos_token") beside the tokenizer file, else the first known of the usual end tokens.
TokenizerResult<std::vector<std::uint32_t>> resolve_eos_token_ids(const std::filesystem::path& tokenizer_json,
                                                                  const Tokenizer& tokenizer);

}  // namespace corvane::text
