#pragma once
// The choice records of the non-streamed answers, and the response ids. The top-level bodies
// (ChatCompletionResponse, CompletionResponse, EmbeddingList …) are the HTTP layer's writers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "server/api/requests.hpp"
#include "server/http/responses.hpp"
#include "server/http/sse.hpp"

namespace corvane::api {

using http::ChatCompletionResponse;
using http::CompletionResponse;
using http::CompletionUsage;
using http::EmbeddingList;

struct ChatChoice {
    std::uint64_t index = 0;
    ChatMessage message;
    std::string finish_reason;
    std::optional<http::ChatLogprobs> logprobs;  // null when not requested
};

struct CompletionChoice {
    std::string text;
    std::uint64_t index = 0;
    std::string finish_reason;
    std::optional<http::CompletionLogprobs> logprobs;  // null when not requested
};

// role, content (string, parts or null), then tool_calls and tool_call_id when present.
void write_chat_message(std::string& out, const ChatMessage& message);
std::string chat_choices_json(std::span<const ChatChoice> choices);
std::string completion_choices_json(std::span<const CompletionChoice> choices);

CompletionUsage usage_of(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);

// "chatcmpl-{seconds}" and "cmpl-{seconds}".
std::string chat_completion_id(std::uint64_t unix_seconds);
std::string completion_id(std::uint64_t unix_seconds);

}  // namespace corvane::api
