/*
 * Adapts a loaded model tokenizer to the API's tokenizer interface: each method forwards to the
 * wrapped tokenizer and turns its error objects into plain message texts.
 */
#include "server/api/tokenizer.hpp"

#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::api {

TextResult<std::vector<std::uint32_t>> ModelTokenizerApi::encode(std::string_view text) const {
    auto ids = tokenizer_.encode(text);
    // Only encode adds this prefix to the tokenizer's message; decode below passes the tokenizer's
    // message on as it stands.
    if (!ids) return std::unexpected("Failed to tokenize prompt: " + ids.error().message);
    return std::move(*ids);
}

TextResult<std::string> ModelTokenizerApi::decode(std::span<const std::uint32_t> ids) const {
    auto text = tokenizer_.decode(ids);
    if (!text) return std::unexpected(text.error().message);
    return std::move(*text);
}

std::vector<std::uint32_t> ModelTokenizerApi::eos_token_ids() const { return tokenizer_.eos_token_ids(); }

std::optional<std::uint32_t> ModelTokenizerApi::token_to_id(std::string_view token) const {
    return tokenizer_.token_to_id(token);
}

std::optional<std::string> ModelTokenizerApi::token_string(std::uint32_t id) const {
    // Added tokens are scanned first, so an id listed among them wins over the vocabulary entry
    // for the same id. The scan is linear in the number of added tokens.
    for (const auto& added : tokenizer_.tokenizer().added_tokens())
        if (added.id == id) return added.content;
    return tokenizer_.tokenizer().id_to_token(id);
}

}  // namespace corvane::api
