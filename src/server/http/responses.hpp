#pragma once
// JSON bodies of the non-streamed answers and of the API error, written member by member.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/http/message.hpp"

namespace corvane::http {

// Seconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t unix_seconds();

// The JSON response writer: 200 (or `status`) with content-type application/json.
Response json_response(std::string body, unsigned status = 200);

// {"error":{"message":…,"type":"server_error"}} with its status and optional retry-after.
Response api_error_response(unsigned status, std::string_view message,
                            std::optional<std::uint64_t> retry_after_seconds = std::nullopt);

struct CompletionUsage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
};
void write_usage(std::string& out, const CompletionUsage& usage);

// Choices are written by the route's records; here they arrive as one JSON array text.
struct ChatCompletionResponse {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::string choices_json;
    std::optional<CompletionUsage> usage;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> session_token_count;
    std::string to_json() const;
};

struct CompletionResponse {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::string choices_json;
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

std::string transcription_json(std::string_view text);
std::string health_json(std::string_view status, std::string_view model);
// One card per model id, "created" read once per card.
std::string model_list_json(const std::vector<std::string>& ids);
// Status session entries for redacted ids.
void write_status_sessions(std::string& out, const std::vector<std::string>& redacted_ids);

}  // namespace corvane::http
