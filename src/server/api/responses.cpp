#include "server/api/responses.hpp"

#include "server/http/json_writer.hpp"

namespace corvane::api {
namespace {

namespace json = http::json;

void write_part(std::string& out, const ChatMessageContentPart& part) {
    out.push_back('{');
    json::write_key(out, "type", true);
    if (const auto* text = std::get_if<TextPart>(&part)) {
        json::write_string(out, "text");
        json::write_key(out, "text");
        json::write_string(out, text->text);
    } else if (const auto* image = std::get_if<ImageUrl>(&part)) {
        json::write_string(out, "image_url");
        json::write_key(out, "image_url");
        out.push_back('{');
        json::write_key(out, "url", true);
        json::write_string(out, image->url);
        out.push_back('}');
    } else {
        const auto& audio = std::get<InputAudio>(part);
        json::write_string(out, "input_audio");
        json::write_key(out, "input_audio");
        out.push_back('{');
        json::write_key(out, "data", true);
        json::write_string(out, audio.data);
        json::write_key(out, "format");
        json::write_string(out, audio.format);
        out.push_back('}');
    }
    out.push_back('}');
}

void write_tool_call(std::string& out, const ChatMessageToolCall& call) {
    out.push_back('{');
    json::write_tool_call_members(out, call.id, call.type, call.function.name, call.function.arguments, true);
    out.push_back('}');
}

template <typename T, typename F>
void write_list(std::string& out, std::span<const T> items, F write) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        write(out, items[i]);
    }
    out.push_back(']');
}

}  // namespace

void write_chat_message(std::string& out, const ChatMessage& message) {
    out.push_back('{');
    json::write_key(out, "role", true);
    json::write_string(out, message.role);
    json::write_key(out, "content");
    if (!message.content) {
        out.append("null");
    } else if (const auto* text = std::get_if<std::string>(&*message.content)) {
        json::write_string(out, *text);
    } else {
        write_list(
            out,
            std::span<const ChatMessageContentPart>(std::get<std::vector<ChatMessageContentPart>>(*message.content)),
            write_part);
    }
    if (message.tool_calls) {
        json::write_key(out, "tool_calls");
        write_list(out, std::span<const ChatMessageToolCall>(*message.tool_calls), write_tool_call);
    }
    if (message.tool_call_id) {
        json::write_key(out, "tool_call_id");
        json::write_string(out, *message.tool_call_id);
    }
    out.push_back('}');
}

std::string chat_choices_json(std::span<const ChatChoice> choices) {
    std::string out;
    out.reserve(128);
    write_list(out, choices, [](std::string& o, const ChatChoice& c) {
        o.push_back('{');
        json::write_key(o, "index", true);
        json::write_u64(o, c.index);
        json::write_key(o, "message");
        write_chat_message(o, c.message);
        json::write_key(o, "finish_reason");
        json::write_string(o, c.finish_reason);
        json::write_key(o, "logprobs");
        if (c.logprobs)
            http::write_chat_logprobs(o, *c.logprobs);
        else
            o.append("null");
        o.push_back('}');
    });
    return out;
}

std::string completion_choices_json(std::span<const CompletionChoice> choices) {
    std::string out;
    out.reserve(128);
    write_list(out, choices, [](std::string& o, const CompletionChoice& c) {
        o.push_back('{');
        json::write_key(o, "text", true);
        json::write_string(o, c.text);
        json::write_key(o, "index");
        json::write_u64(o, c.index);
        json::write_key(o, "finish_reason");
        json::write_string(o, c.finish_reason);
        json::write_key(o, "logprobs");
        if (c.logprobs)
            http::write_completion_logprobs(o, *c.logprobs);
        else
            o.append("null");
        o.push_back('}');
    });
    return out;
}

CompletionUsage usage_of(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
    return {prompt_tokens, completion_tokens, prompt_tokens + completion_tokens};
}

std::string chat_completion_id(std::uint64_t unix_seconds) { return "chatcmpl-" + std::to_string(unix_seconds); }
std::string completion_id(std::uint64_t unix_seconds) { return "cmpl-" + std::to_string(unix_seconds); }

}  // namespace corvane::api
