/*
 * Serialises chat and completion log-probability records to compact JSON, appended to a caller's
 * string. A chat record becomes a content array of per-token objects, each with its alternatives
 * nested under top_logprobs. A completion record becomes four parallel arrays, where each token's
 * alternatives form an object keyed by their text. Token bytes are written as arrays of decimal
 * numbers.
 */
#include "server/api/logprob_records.hpp"

#include "base/json_writer.hpp"

namespace corvane::api {
namespace {

// Each byte becomes a JSON number from 0 to 255, so partial UTF-8 sequences survive. For example,
// {0xE2,0x82} gives [226,130].
void write_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        json::write_u64(out, bytes[i]);
    }
    out.push_back(']');
}

}  // namespace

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
        // Alternatives are written in the order the vector holds them, each with its own token,
        // logprob and bytes.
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
    // Written as a plain float list, parallel to tokens.
    json::write_f32_list(out, l.token_logprobs);
    json::write_key(out, "top_logprobs");
    out.push_back('[');
    for (std::size_t i = 0; i < l.top_logprobs.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('{');
        // Reset for each token, so a token with no alternatives writes {}.
        bool first = true;
        // Key order follows the pair list. logprobs.cpp builds each list from a std::map, so keys
        // arrive unique and in ascending byte order.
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
    // Closes text_offset and the outer object.
    out.append("]}");
}

}  // namespace corvane::api
