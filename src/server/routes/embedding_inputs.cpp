// The three input forms of OpenAI's embeddings API: one string, an array of strings, or an array
// of token-id arrays. Every item must yield at least one token; token ids are checked against the
// vocabulary before any reaches the model, where an out-of-range id would index past the embedding
// table. Tokenising is part of validation, so a failure there is the client's (400), while the
// same failure when the lists are built afterwards is ours (500).
#include "server/routes/embeddings.hpp"

#include <fmt/format.h>

#include "base/try.hpp"

namespace corvane::routes {
namespace {

constexpr std::string_view kNoTokens = "embedding input must contain at least one token";
constexpr std::string_view kEmptyArray = "embedding input array must not be empty";

std::string tokenization_failed(std::string_view message) {
    return "input tokenization failed: " + std::string(message);
}

api::Checked check_text(std::string_view text, const EncodeText& encode) {
    auto ids = encode(text);
    if (!ids) return std::unexpected(api::ApiError::bad_request(tokenization_failed(ids.error())));
    if (ids->empty()) return std::unexpected(api::ApiError::bad_request(kNoTokens));
    return {};
}

}  // namespace

api::Checked validate_embedding_request(const api::EmbeddingRequest& request, const EncodeText& encode,
                                        std::optional<std::size_t> vocab_size) {
    if (request.dimensions && *request.dimensions == 0)
        return std::unexpected(api::ApiError::bad_request("dimensions must be greater than zero"));
    if (const auto* text = std::get_if<std::string>(&request.input)) return check_text(*text, encode);
    if (const auto* texts = std::get_if<std::vector<std::string>>(&request.input)) {
        if (texts->empty()) return std::unexpected(api::ApiError::bad_request(kEmptyArray));
        for (const auto& text : *texts) CORVANE_TRY(check_text(text, encode));
        return {};
    }
    const auto& lists = std::get<std::vector<std::vector<std::uint32_t>>>(request.input);
    if (lists.empty()) return std::unexpected(api::ApiError::bad_request(kEmptyArray));
    for (const auto& ids : lists)
        if (ids.empty()) return std::unexpected(api::ApiError::bad_request(kNoTokens));
    if (vocab_size) {
        for (const auto& ids : lists)
            for (auto id : ids)
                if (id >= *vocab_size)
                    return std::unexpected(api::ApiError::bad_request("token id " + std::to_string(id) +
                                                                      " is outside the model's vocabulary (size " +
                                                                      std::to_string(*vocab_size) + ")"));
    }
    return {};
}

api::Checked check_embedding_context(const std::vector<std::vector<std::uint32_t>>& lists,
                                     std::optional<std::uint64_t> limit) {
    if (!limit) return {};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (lists[i].size() <= *limit) continue;
        return std::unexpected(api::ApiError::bad_request(fmt::format(
            "What: embedding input exceeds the model context limit. Why: input {} has {} tokens, above {}. How: "
            "shorten the input or split it into several items.",
            i, lists[i].size(), *limit)));
    }
    return {};
}

std::expected<std::vector<std::vector<std::uint32_t>>, api::ApiError> embedding_token_lists(
    const api::EmbeddingInput& input, const EncodeText& encode) {
    if (const auto* lists = std::get_if<std::vector<std::vector<std::uint32_t>>>(&input)) return *lists;
    std::vector<std::string_view> texts;
    if (const auto* text = std::get_if<std::string>(&input))
        texts.push_back(*text);
    else
        for (const auto& t : std::get<std::vector<std::string>>(input)) texts.push_back(t);
    std::vector<std::vector<std::uint32_t>> out;
    out.reserve(texts.size());
    for (auto text : texts) {
        auto ids = encode(text);
        if (!ids) return std::unexpected(api::ApiError::internal(tokenization_failed(ids.error())));
        out.push_back(std::move(*ids));
    }
    return out;
}

}  // namespace corvane::routes
