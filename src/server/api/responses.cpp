/*
 * Serialises the non-streamed answers to JSON by appending to a `std::string` with the shared
 * writer helpers. Chat and text completion responses write a record head, then their choices
 * through `write_list` with per-choice lambdas, then usage and the optional session members.
 * Embeddings are either float lists or base64 text of their little-endian bytes, built by
 * `encode_embedding`. The model list, transcription and status writers emit fixed JSON shapes with
 * a few variable values. Throughout, `write_key` receives `true` only on an object's first key.
 */
#include "server/api/responses.hpp"

#include <bit>
#include <span>

#include "base/json_writer.hpp"
#include "server/core/clock.hpp"

namespace corvane::api {
namespace {

// Writes one content part as an object whose "type" value also names the key that holds its
// payload. For example, a text part "hi" becomes {"type":"text","text":"hi"}.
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
        // Every part that is neither text nor an image URL is read as `InputAudio`, the remaining
        // alternative.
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

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four output characters per started group of three bytes. For example, 4 bytes reserve
    // (4+2)/3*4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // Each full group of three bytes is packed into a 24-bit value, high byte first, and cut into
    // four 6-bit alphabet indexes.
    for (; i + 3 <= bytes.size(); i += 3) {
        auto v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // A tail of one byte gives two characters and "==". A tail of two bytes gives three characters
    // and "=". The missing low bits are zero.
    if (auto rest = bytes.size() - i; rest > 0) {
        auto v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace

void write_chat_message(std::string& out, const ChatMessage& message) {
    out.push_back('{');
    json::write_key(out, "role", true);
    json::write_string(out, message.role);
    json::write_key(out, "content");
    // A message without content is written as JSON null rather than leaving the key out. This
    // differs from the tool fields below, which are left out when absent.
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

namespace {

void write_chat_choices(std::string& out, std::span<const ChatChoice> choices) {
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
            write_chat_logprobs(o, *c.logprobs);
        else
            o.append("null");
        o.push_back('}');
    });
}

void write_completion_choices(std::string& out, std::span<const CompletionChoice> choices) {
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
            write_completion_logprobs(o, *c.logprobs);
        else
            o.append("null");
        o.push_back('}');
    });
}

}  // namespace

void write_usage(std::string& out, const CompletionUsage& u) {
    out.push_back('{');
    json::write_key(out, "prompt_tokens", true);
    json::write_u64(out, u.prompt_tokens);
    json::write_key(out, "completion_tokens");
    json::write_u64(out, u.completion_tokens);
    json::write_key(out, "total_tokens");
    json::write_u64(out, u.total_tokens);
    out.push_back('}');
}

// The total is simply the sum of the two counts given.
CompletionUsage usage_of(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
    return {prompt_tokens, completion_tokens, prompt_tokens + completion_tokens};
}

std::string ChatCompletionResponse::to_json() const {
    std::string out;
    out.reserve(128);
    // The head opens the object and is not closed by it; the closing brace is pushed at the end of
    // this function once the remaining members are written.
    json::write_record_head(out, id, "chat.completion", created, model);
    json::write_key(out, "choices");
    write_chat_choices(out, choices);
    // Usage and both session members are left out entirely when unset, rather than written as
    // null.
    if (usage) {
        json::write_key(out, "usage");
        write_usage(out, *usage);
    }
    if (session_id) {
        json::write_key(out, "session_id");
        json::write_string(out, *session_id);
    }
    if (session_token_count) {
        json::write_key(out, "session_token_count");
        json::write_u64(out, *session_token_count);
    }
    out.push_back('}');
    return out;
}

std::string CompletionResponse::to_json() const {
    std::string out;
    out.reserve(128);
    json::write_record_head(out, id, "text_completion", created, model);
    json::write_key(out, "choices");
    write_completion_choices(out, choices);
    json::write_key(out, "usage");
    // Unlike the chat response, usage is always written here.
    write_usage(out, usage);
    out.push_back('}');
    return out;
}

EmbeddingVector encode_embedding(std::vector<float> vector, bool as_base64) {
    if (!as_base64) return vector;
    // Four bytes per float. Each float's bit pattern is stored low byte first whatever the host
    // order is. For example, three floats give 12 bytes and 16 base64 characters, and one float
    // gives 8 characters ending in "==".
    std::string bytes(vector.size() * 4, '\0');
    for (std::size_t i = 0; i < vector.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(vector[i]);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>(bits >> (8 * b) & 0xFF);
    }
    return base64(bytes);
}

std::string EmbeddingList::to_json() const {
    std::string out;
    out.reserve(128);
    // The array is opened by hand here because embedding lists have no id or created member, so
    // the record head is not used.
    out.append("{\"object\":\"list\",\"data\":[");
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"object\":\"embedding\",\"embedding\":");
        if (auto* floats = std::get_if<std::vector<float>>(&data[i]))
            json::write_f32_list(out, *floats);
        else
            json::write_string(out, std::get<std::string>(data[i]));
        // The index is the entry's position in `data`, counted from 0.
        json::write_key(out, "index");
        json::write_u64(out, i);
        out.push_back('}');
    }
    out.push_back(']');
    json::write_key(out, "model");
    json::write_string(out, model);
    // Usage carries only prompt and total tokens, with no completion count.
    out.append(",\"usage\":{\"prompt_tokens\":");
    json::write_u64(out, prompt_tokens);
    json::write_key(out, "total_tokens");
    json::write_u64(out, total_tokens);
    out.append("}}");
    return out;
}

std::string transcription_json(std::string_view text) {
    std::string out = "{\"text\":";
    json::write_string(out, text);
    out.push_back('}');
    return out;
}

std::string model_list_json(const std::vector<std::string>& ids) {
    static constexpr std::string_view kHead = "{\"object\":\"list\",\"data\":[";
    static constexpr std::string_view kEntry =
        "{\"id\":\"\",\"object\":\"model\",\"created\":0000000000,\"owned_by\":\"corvane\"},";
    // Room for every card whose id needs no escaping.
    std::size_t size = kHead.size() + 2;
    for (const auto& id : ids) size += kEntry.size() + id.size();
    std::string out;
    out.reserve(size);
    out.append(kHead);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"id\":");
        json::write_string(out, ids[i]);
        out.append(",\"object\":\"model\",\"created\":");
        // The clock is read anew for every card, so cards built across a second boundary can carry
        // different "created" values.
        json::write_u64(out, core::unix_seconds());
        out.append(",\"owned_by\":\"corvane\"}");
    }
    out.append("]}");
    return out;
}

void write_status_sessions(std::string& out, const std::vector<std::string>& redacted_ids) {
    out.push_back('[');
    for (std::size_t i = 0; i < redacted_ids.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"id\":");
        json::write_string(out, redacted_ids[i]);
        // Apart from the id, every member of an entry is a constant value.
        out.append(",\"priority\":\"unknown\",\"kv_pages\":0,\"state\":\"unknown\"}");
    }
    out.push_back(']');
}

// The id depends only on the second passed in, so two responses created in the same second get the
// same id.
std::string chat_completion_id(std::uint64_t unix_seconds) { return "chatcmpl-" + std::to_string(unix_seconds); }
std::string completion_id(std::uint64_t unix_seconds) { return "cmpl-" + std::to_string(unix_seconds); }

}  // namespace corvane::api
