#pragma once
// Server-sent events of streamed completions: the chunk records and their JSON, the
// error and done events, and the stop-string hold-back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

// Keeps stop strings, and whatever could be the start of one, from reaching a stream.
class StopHoldback {
  public:
    explicit StopHoldback(std::vector<std::string> stops);

    // Appends `piece` and returns the text that may be sent now.
    std::string push(std::string_view piece);
    std::string take_pending();
    void clear_pending() { pending_.clear(); }
    const std::string& pending() const { return pending_; }
    // Whether some push has met a stop string: the text that follows it is not the client's.
    bool found_stop() const { return found_stop_; }

  private:
    std::vector<std::string> stops_;
    std::string pending_;
    bool found_stop_ = false;
};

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

struct ChunkToolCall {
    std::string id;
    std::string type;
    std::string name;
    std::string arguments;
};

struct ChatCompletionChunk {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    // The one choice.
    std::optional<std::string_view> role;
    std::optional<std::string> content;
    std::optional<std::vector<ChunkToolCall>> tool_calls;
    std::optional<ChatLogprobs> logprobs;
    std::optional<std::string_view> finish_reason;

    static ChatCompletionChunk make_role(std::string_view id, std::uint64_t created, std::string_view model);
    static ChatCompletionChunk make_content(std::string_view id, std::uint64_t created, std::string_view model,
                                            std::string content, std::optional<ChatLogprobs> logprobs);
    static ChatCompletionChunk make_tool_calls(std::string_view id, std::uint64_t created, std::string_view model,
                                               std::vector<ChunkToolCall> calls);
    static ChatCompletionChunk make_finish(std::string_view id, std::uint64_t created, std::string_view model,
                                           std::string_view reason);

    std::string to_json() const;
    void write_json(std::string& out) const;
};

struct CompletionChunk {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::string text;
    std::optional<std::string_view> finish_reason;
    std::optional<CompletionLogprobs> logprobs;

    static CompletionChunk make_text(std::string_view id, std::uint64_t created, std::string_view model,
                                     std::string text, std::optional<CompletionLogprobs> logprobs);
    static CompletionChunk make_finish(std::string_view id, std::uint64_t created, std::string_view model,
                                       std::string_view reason);

    std::string to_json() const;
    void write_json(std::string& out) const;
};

// "data: {json}\n\n"
std::string sse_data_event(std::string_view json);
// The data event of a chunk, written into one buffer.
template <typename Chunk>
std::string sse_chunk_event(const Chunk& chunk) {
    std::string out;
    out.reserve(136);
    out.append("data: ");
    chunk.write_json(out);
    out.append("\n\n");
    return out;
}
// "event: error\ndata: {"error":{"message":…,"type":"server_error"}}\n\n"
std::string sse_error_event(std::string_view message);
// "data: [DONE]\n\n"
std::string sse_done_event();

}  // namespace corvane::http
