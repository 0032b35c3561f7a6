#pragma once
// The records of the non-streamed answers and their JSON: chat and text completions with their
// choices, embeddings, model lists, transcriptions; and the response ids. Members are written in
// the order the records list them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/api/logprob_records.hpp"
#include "server/api/requests.hpp"

namespace corvane::api {

struct CompletionUsage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
};
void write_usage(std::string& out, const CompletionUsage& usage);
CompletionUsage usage_of(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);

struct ChatChoice {
    std::uint64_t index = 0;
    ChatMessage message;
    std::string finish_reason;
    std::optional<ChatLogprobs> logprobs;  // null when not requested
};

struct CompletionChoice {
    std::string text;
    std::uint64_t index = 0;
    std::string finish_reason;
    std::optional<CompletionLogprobs> logprobs;  // null when not requested
};

// role, content (string, parts or null), then tool_calls and tool_call_id when present.
void write_chat_message(std::string& out, const ChatMessage& message);

struct ChatCompletionResponse {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::vector<ChatChoice> choices;
    std::optional<CompletionUsage> usage;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> session_token_count;
    std::string to_json() const;
};

struct CompletionResponse {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::vector<CompletionChoice> choices;
    CompletionUsage usage;
    std::string to_json() const;
};

// Float form, or the base64 text of the little-endian bytes.
using EmbeddingVector = std::variant<std::vector<float>, std::string>;
EmbeddingVector encode_embedding(std::vector<float> vector, bool base64);

struct EmbeddingList {
    std::vector<EmbeddingVector> data;
    std::string model;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::string to_json() const;
};

// {"text": ...}: the JSON answer of a transcription.
std::string transcription_json(std::string_view text);
// One card per model id, "created" read once per card.
std::string model_list_json(const std::vector<std::string>& ids);
// Status session entries for redacted ids.
void write_status_sessions(std::string& out, const std::vector<std::string>& redacted_ids);

// "chatcmpl-{seconds}" and "cmpl-{seconds}".
std::string chat_completion_id(std::uint64_t unix_seconds);
std::string completion_id(std::uint64_t unix_seconds);

}  // namespace corvane::api
