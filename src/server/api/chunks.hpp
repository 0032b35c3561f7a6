/*
 * Declares one tool-call record and the two chunk types. Each chunk type pairs static factories
 * that set the shared header plus one payload with to_json and write_json serialisers. role and
 * finish_reason are string_views that borrow their text, so whatever they point at must stay alive
 * until the chunk is written. The tool-call index in the JSON comes from list position, not from a
 * field.
 */
#pragma once
// The chunk records of streamed chat and text completions and their JSON: one choice per
// chunk, every member always written (null when absent) except the delta's, which holds only
// what this chunk carries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/logprob_records.hpp"

namespace corvane::api {

// All four strings are handed to the JSON writer as they stand. There is no index field, because
// position in the list supplies it.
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
    // Engaged only by make_tool_calls.
    std::optional<std::vector<ChunkToolCall>> tool_calls;
    std::optional<ChatLogprobs> logprobs;
    // A borrowed view of the reason given to make_finish. It is null in the JSON when empty.
    std::optional<std::string_view> finish_reason;

    static ChatCompletionChunk make_role(std::string_view id, std::uint64_t created, std::string_view model);
    static ChatCompletionChunk make_content(std::string_view id, std::uint64_t created, std::string_view model,
                                            std::string content, std::optional<ChatLogprobs> logprobs);
    static ChatCompletionChunk make_tool_calls(std::string_view id, std::uint64_t created, std::string_view model,
                                               std::vector<ChunkToolCall> calls);
    static ChatCompletionChunk make_finish(std::string_view id, std::uint64_t created, std::string_view model,
                                           std::string_view reason);

    std::string to_json() const;
    // Appends to out without clearing what is already there.
    void write_json(std::string& out) const;
};

struct CompletionChunk {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    // Not optional: a finish chunk writes it as the empty string.
    std::string text;
    // A borrowed view, like the chat chunk's finish reason.
    std::optional<std::string_view> finish_reason;
    std::optional<CompletionLogprobs> logprobs;

    static CompletionChunk make_text(std::string_view id, std::uint64_t created, std::string_view model,
                                     std::string text, std::optional<CompletionLogprobs> logprobs);
    static CompletionChunk make_finish(std::string_view id, std::uint64_t created, std::string_view model,
                                       std::string_view reason);

    std::string to_json() const;
    void write_json(std::string& out) const;
};

}  // namespace corvane::api
