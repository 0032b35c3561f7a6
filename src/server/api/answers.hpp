#pragma once
// The non-streamed answers of the generation routes, from a finished generation (or its
// failure text) to the one choice and its token count.
#include <cstdint>
#include <expected>
#include <string>

#include "server/core/generation.hpp"
#include "server/api/error.hpp"
#include "server/api/requests.hpp"
#include "server/api/responses.hpp"
#include "server/api/tokenizer.hpp"

namespace corvane::api {

using GenerationResult = std::expected<core::GenerationOutput, std::string>;

struct ChatAnswer {
    ChatChoice choice;
    std::uint64_t completion_tokens = 0;
};
// A JSON-mode generation that stopped before its value was complete answers "{}" with "stop".
std::expected<ChatAnswer, ApiError> chat_answer(const ChatCompletionRequest& request, GenerationResult result,
                                                const ApiTokenizer& tokenizer);

struct CompletionAnswer {
    CompletionChoice choice;
    std::uint64_t completion_tokens = 0;
};
std::expected<CompletionAnswer, ApiError> completion_answer(const CompletionRequest& request, GenerationResult result,
                                                            const ApiTokenizer& tokenizer);

}  // namespace corvane::api
