#pragma once
// The log-probability records of chat and completion answers (streamed or not) and their JSON.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::api {

struct TopLogprobEntry {
    std::string token;
    float logprob = 0;
    std::vector<std::uint8_t> bytes;
};

struct ChatLogprobEntry {
    std::string token;
    float logprob = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<TopLogprobEntry> top_logprobs;
};

struct ChatLogprobs {
    std::vector<ChatLogprobEntry> content;
};

struct CompletionLogprobs {
    std::vector<std::string> tokens;
    std::vector<float> token_logprobs;
    // Per token: alternatives' texts (ascending byte order) with their log-probabilities.
    std::vector<std::vector<std::pair<std::string, float>>> top_logprobs;
    std::vector<std::uint64_t> text_offset;
};

void write_chat_logprobs(std::string& out, const ChatLogprobs& logprobs);
void write_completion_logprobs(std::string& out, const CompletionLogprobs& logprobs);

}  // namespace corvane::api
