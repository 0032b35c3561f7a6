#include "server/http/sse.hpp"

#include <algorithm>

#include "server/http/json_writer.hpp"

namespace corvane::http {
namespace {

bool is_char_start(unsigned char c) { return (c & 0xC0) != 0x80; }

void write_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        json::write_u64(out, bytes[i]);
    }
    out.push_back(']');
}

void write_optional_reason(std::string& out, const std::optional<std::string_view>& reason) {
    if (reason)
        json::write_string(out, *reason);
    else
        out.append("null");
}

}  // namespace

StopHoldback::StopHoldback(std::vector<std::string> stops) {
    for (auto& s : stops)
        if (!s.empty()) stops_.push_back(std::move(s));
}

std::string StopHoldback::push(std::string_view piece) {
    if (stops_.empty()) return std::string(piece);
    pending_.append(piece);
    std::size_t cut = std::string::npos;
    for (const auto& stop : stops_) cut = std::min(cut, pending_.find(stop));
    if (cut != std::string::npos) {
        std::string out = pending_.substr(0, cut);
        pending_.clear();
        found_stop_ = true;
        return out;
    }
    std::size_t hold = 0;
    for (const auto& stop : stops_) {
        // Proper prefixes ending at a character boundary: lengths at which a character starts.
        for (std::size_t len = 1; len < stop.size(); ++len) {
            if (!is_char_start(static_cast<unsigned char>(stop[len]))) continue;
            if (len > hold && std::string_view(pending_).ends_with(std::string_view(stop).substr(0, len))) hold = len;
        }
    }
    if (hold >= pending_.size()) return {};
    std::string out = pending_.substr(0, pending_.size() - hold);
    pending_.erase(0, pending_.size() - hold);
    return out;
}

std::string StopHoldback::take_pending() {
    std::string out;
    out.swap(pending_);
    return out;
}

void write_chat_logprobs(std::string& out, const ChatLogprobs& logprobs) {
    out.append("{\"content\":[");
    for (std::size_t i = 0; i < logprobs.content.size(); ++i) {
        const auto& e = logprobs.content[i];
        if (i) out.push_back(',');
        out.push_back('{');
        json::write_key(out, "token", true);
        json::write_string(out, e.token);
        json::write_key(out, "logprob");
        json::write_f32(out, e.logprob);
        json::write_key(out, "bytes");
        write_bytes(out, e.bytes);
        json::write_key(out, "top_logprobs");
        out.push_back('[');
        for (std::size_t j = 0; j < e.top_logprobs.size(); ++j) {
            const auto& t = e.top_logprobs[j];
            if (j) out.push_back(',');
            out.push_back('{');
            json::write_key(out, "token", true);
            json::write_string(out, t.token);
            json::write_key(out, "logprob");
            json::write_f32(out, t.logprob);
            json::write_key(out, "bytes");
            write_bytes(out, t.bytes);
            out.push_back('}');
        }
        out.append("]}");
    }
    out.append("]}");
}

void write_completion_logprobs(std::string& out, const CompletionLogprobs& l) {
    out.push_back('{');
    json::write_key(out, "tokens", true);
    out.push_back('[');
    for (std::size_t i = 0; i < l.tokens.size(); ++i) {
        if (i) out.push_back(',');
        json::write_string(out, l.tokens[i]);
    }
    out.push_back(']');
    json::write_key(out, "token_logprobs");
    json::write_f32_list(out, l.token_logprobs);
    json::write_key(out, "top_logprobs");
    out.push_back('[');
    for (std::size_t i = 0; i < l.top_logprobs.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('{');
        bool first = true;
        for (const auto& [text, value] : l.top_logprobs[i]) {
            json::write_key(out, text, first);
            json::write_f32(out, value);
            first = false;
        }
        out.push_back('}');
    }
    out.push_back(']');
    json::write_key(out, "text_offset");
    out.push_back('[');
    for (std::size_t i = 0; i < l.text_offset.size(); ++i) {
        if (i) out.push_back(',');
        json::write_u64(out, l.text_offset[i]);
    }
    out.append("]}");
}

ChatCompletionChunk ChatCompletionChunk::make_role(std::string_view id, std::uint64_t created, std::string_view model) {
    ChatCompletionChunk c{std::string(id), created, std::string(model)};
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
    c.finish_reason = reason;
    return c;
}

std::string ChatCompletionChunk::to_json() const {
    std::string out;
    out.reserve(128);
    write_json(out);
    return out;
}

void ChatCompletionChunk::write_json(std::string& out) const {
    json::write_record_head(out, id, "chat.completion.chunk", created, model);
    json::write_key(out, "choices");
    out.append("[{\"index\":0,\"delta\":{");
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
    if (tool_calls) {
        json::write_key(out, "tool_calls", first);
        out.push_back('[');
        for (std::size_t i = 0; i < tool_calls->size(); ++i) {
            const auto& call = (*tool_calls)[i];
            if (i) out.push_back(',');
            out.push_back('{');
            json::write_key(out, "index", true);
            json::write_u64(out, i);
            json::write_tool_call_members(out, call.id, call.type, call.name, call.arguments, false);
            out.push_back('}');
        }
        out.push_back(']');
    }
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
    CompletionChunk c{std::string(id), created, std::string(model), std::move(text)};
    c.logprobs = std::move(logprobs);
    return c;
}

CompletionChunk CompletionChunk::make_finish(std::string_view id, std::uint64_t created, std::string_view model,
                                             std::string_view reason) {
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

std::string sse_data_event(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 8);
    out.append("data: ").append(json).append("\n\n");
    return out;
}

std::string sse_error_event(std::string_view message) {
    std::string out = "event: error\ndata: {\"error\":{\"message\":";
    json::write_string(out, message);
    out.append(",\"type\":\"server_error\"}}\n\n");
    return out;
}

std::string sse_done_event() { return "data: [DONE]\n\n"; }

}  // namespace corvane::http
