/*
 * Builds the records streamed for chat and text completions and writes each one as a single
 * compact JSON object. Each factory copies id, created and model, then fills one kind of payload:
 * a role, content with optional logprobs, tool calls, or a finish reason. So one chunk carries one
 * step of the stream. to_json reserves a buffer and calls write_json, which appends to the
 * caller's string, so several records can share one buffer. Logprob objects are written by the
 * logprob_records writers.
 */
#include "server/api/chunks.hpp"

#include "base/json_writer.hpp"

namespace corvane::api {
namespace {

// The member is always present in the chunk: the reason as a JSON string, or the literal null when
// there is none.
void write_optional_reason(std::string& out, const std::optional<std::string_view>& reason) {
    if (reason)
        json::write_string(out, *reason);
    else
        out.append("null");
}

}  // namespace

ChatCompletionChunk ChatCompletionChunk::make_role(std::string_view id, std::uint64_t created, std::string_view model) {
    // Aggregate initialisation fills id, created and model in declaration order and leaves every
    // optional payload empty.
    ChatCompletionChunk c{std::string(id), created, std::string(model)};
    // role is a string_view. A string literal has static storage, so this view never dangles.
    c.role = "assistant";
    return c;
}

ChatCompletionChunk ChatCompletionChunk::make_content(std::string_view id, std::uint64_t created,
                                                      std::string_view model, std::string content,
                                                      std::optional<ChatLogprobs> logprobs) {
    ChatCompletionChunk c{std::string(id), created, std::string(model)};
    c.content = std::move(content);
    c.logprobs = std::move(logprobs);
    return c;
}

ChatCompletionChunk ChatCompletionChunk::make_tool_calls(std::string_view id, std::uint64_t created,
                                                         std::string_view model, std::vector<ChunkToolCall> calls) {
    ChatCompletionChunk c{std::string(id), created, std::string(model)};
    c.tool_calls = std::move(calls);
    return c;
}

ChatCompletionChunk ChatCompletionChunk::make_finish(std::string_view id, std::uint64_t created, std::string_view model,
                                                     std::string_view reason) {
    ChatCompletionChunk c{std::string(id), created, std::string(model)};
    // This only views the caller's text. That text must outlive the chunk until write_json has
    // run.
    c.finish_reason = reason;
    return c;
}

std::string ChatCompletionChunk::to_json() const {
    std::string out;
    // This is the starting capacity for a small chunk. Larger ones grow the string as usual.
    out.reserve(128);
    write_json(out);
    return out;
}

void ChatCompletionChunk::write_json(std::string& out) const {
    json::write_record_head(out, id, "chat.completion.chunk", created, model);
    json::write_key(out, "choices");
    // The delta object opens here and is closed by the literal written after the optional members.
    // Only the members set on this chunk appear inside it, so a chunk with none of them gives
    // "delta":{}.
    out.append("[{\"index\":0,\"delta\":{");
    // This is passed to write_key for each delta member and cleared after one is written, so later
    // keys follow the earlier ones.
    bool first = true;
    if (role) {
        json::write_key(out, "role", first);
        json::write_string(out, *role);
        first = false;
    }
    if (content) {
        json::write_key(out, "content", first);
        json::write_string(out, *content);
        first = false;
    }
    // An engaged but empty list still writes "tool_calls":[].
    if (tool_calls) {
        json::write_key(out, "tool_calls", first);
        out.push_back('[');
        for (std::size_t i = 0; i < tool_calls->size(); ++i) {
            const auto& call = (*tool_calls)[i];
            if (i) out.push_back(',');
            out.push_back('{');
            // index is the call's position in this chunk's list, starting again at 0 in every
            // chunk. For example, two calls are written with index 0 and 1.
            json::write_key(out, "index", true);
            json::write_u64(out, i);
            json::write_tool_call_members(out, call.id, call.type, call.name, call.arguments, false);
            out.push_back('}');
        }
        out.push_back(']');
    }
    // This closes delta. logprobs and finish_reason are then written on every chunk, as null when
    // absent.
    out.append("},\"logprobs\":");
    if (logprobs)
        write_chat_logprobs(out, *logprobs);
    else
        out.append("null");
    out.append(",\"finish_reason\":");
    write_optional_reason(out, finish_reason);
    out.append("}]}");
}

CompletionChunk CompletionChunk::make_text(std::string_view id, std::uint64_t created, std::string_view model,
                                           std::string text, std::optional<CompletionLogprobs> logprobs) {
    // Aggregate initialisation sets id, created, model and text in order. Only logprobs is added
    // afterwards.
    CompletionChunk c{std::string(id), created, std::string(model), std::move(text)};
    c.logprobs = std::move(logprobs);
    return c;
}

CompletionChunk CompletionChunk::make_finish(std::string_view id, std::uint64_t created, std::string_view model,
                                             std::string_view reason) {
    // A finish chunk carries empty text, so its JSON has "text":"" rather than null.
    CompletionChunk c{std::string(id), created, std::string(model), std::string()};
    c.finish_reason = reason;
    return c;
}

std::string CompletionChunk::to_json() const {
    std::string out;
    out.reserve(128);
    write_json(out);
    return out;
}

void CompletionChunk::write_json(std::string& out) const {
    json::write_record_head(out, id, "text_completion", created, model);
    json::write_key(out, "choices");
    // Unlike the chat delta, text, index, finish_reason and logprobs are written in a fixed order
    // on every chunk.
    out.append("[{\"text\":");
    json::write_string(out, text);
    out.append(",\"index\":0,\"finish_reason\":");
    write_optional_reason(out, finish_reason);
    out.append(",\"logprobs\":");
    if (logprobs)
        write_completion_logprobs(out, *logprobs);
    else
        out.append("null");
    out.append("}]}");
}

}  // namespace corvane::api
