#pragma once
// The JSON request bodies of the API and their readers. The chat message, tool and stop
// records are in server/api/chat_records.hpp; this adds the four top-level requests with
// their defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/api/chat_records.hpp"
#include "base/json_reader.hpp"

namespace corvane::api {

inline constexpr std::uint64_t kDefaultMaxTokens = 256;

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::uint64_t max_tokens = kDefaultMaxTokens;
    float temperature = 1.0F;
    float top_p = 1.0F;
    bool stream = false;
    std::optional<StopInput> stop;
    std::optional<ResponseFormat> response_format;
    std::optional<std::vector<ChatTool>> tools;
    std::optional<ToolChoice> tool_choice;
    bool logprobs = false;
    std::optional<std::uint64_t> top_logprobs;

    // `response_format` asks for a JSON object.
    bool json_mode() const;
    // Tools, a tool choice, or tool traffic in the messages.
    bool uses_tools() const { return api::uses_tools(tools, tool_choice, messages); }
    // `tool_choice` is the mode "none".
    bool tool_choice_none() const;
};

struct CompletionRequest {
    std::string model;
    std::string prompt;
    std::optional<std::string> suffix;
    std::uint64_t max_tokens = kDefaultMaxTokens;
    float temperature = 1.0F;
    float top_p = 1.0F;
    float min_p = 0.0F;
    float frequency_penalty = 0.0F;
    float presence_penalty = 0.0F;
    bool stream = false;
    std::optional<StopInput> stop;
    std::optional<std::uint64_t> logprobs;  // alternatives per token
};

// One text, several texts, or several pre-tokenised inputs.
using EmbeddingInput = std::variant<std::string, std::vector<std::string>, std::vector<std::vector<std::uint32_t>>>;

struct EmbeddingRequest {
    std::string model;
    EmbeddingInput input;
    EncodingFormat encoding_format = EncodingFormat::float_;
    std::optional<std::uint64_t> dimensions;
};

struct SetVramLimitRequest {
    std::string limit;
};

// Readers for the body extractor (`http::parse_json_record`).
namespace records {
jsonread::Read<ChatCompletionRequest> read_chat_completion_request(jsonread::Reader& r);
jsonread::Read<CompletionRequest> read_completion_request(jsonread::Reader& r);
jsonread::Read<EmbeddingRequest> read_embedding_request(jsonread::Reader& r);
jsonread::Read<SetVramLimitRequest> read_set_vram_limit_request(jsonread::Reader& r);
}  // namespace records

}  // namespace corvane::api
