#pragma once
// POST /v1/embeddings: one mean-pooled hidden-state vector per input, computed by the model's
// driver one input at a time, as float arrays or base64 text.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/error.hpp"
#include "server/api/requests.hpp"
#include "server/hosting/app_state.hpp"
#include "server/core/async.hpp"
#include "server/http/message.hpp"

namespace corvane::routes {

// A tokenizer's encode step (special tokens included); failure is the tokenizer's message.
using EncodeText = std::function<std::expected<std::vector<std::uint32_t>, std::string>(std::string_view)>;

// The request checks, first failure wins; every failure is a 400. With `vocab_size`, token ids
// at or above it are refused, naming the first such id.
api::Checked validate_embedding_request(const api::EmbeddingRequest& request, const EncodeText& encode,
                                        std::optional<std::size_t> vocab_size = std::nullopt);

// One token list per input item, in input order; a tokenizer failure is a 500.
// Every list within the model's context limit (one forward pass takes the whole list).
api::Checked check_embedding_context(const std::vector<std::vector<std::uint32_t>>& lists,
                                     std::optional<std::uint64_t> limit);

std::expected<std::vector<std::vector<std::uint32_t>>, api::ApiError> embedding_token_lists(
    const api::EmbeddingInput& input, const EncodeText& encode);

core::Async<http::Response> embeddings_handler(server::AppState state, http::Request& request);

}  // namespace corvane::routes
