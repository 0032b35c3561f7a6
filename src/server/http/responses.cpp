#include "server/http/responses.hpp"

#include <bit>
#include <chrono>
#include <cstring>

#include "server/http/json_writer.hpp"

namespace corvane::http {
namespace {

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        auto v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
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

std::uint64_t unix_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Response json_response(std::string body, unsigned status) { return Response::json(status, std::move(body)); }

Response api_error_response(unsigned status, std::string_view message, std::optional<std::uint64_t> retry_after) {
    std::string body;
    body.reserve(128);
    body.append("{\"error\":{\"message\":");
    json::write_string(body, message);
    body.append(",\"type\":\"server_error\"}}");
    auto response = Response::json(status, std::move(body));
    if (retry_after) response.with_header("retry-after", std::to_string(*retry_after));
    return response;
}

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

std::string ChatCompletionResponse::to_json() const {
    std::string out;
    out.reserve(128);
    json::write_record_head(out, id, "chat.completion", created, model);
    json::write_key(out, "choices");
    out.append(choices_json);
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
    out.append(choices_json);
    json::write_key(out, "usage");
    write_usage(out, usage);
    out.push_back('}');
    return out;
}

EmbeddingVector encode_embedding(std::vector<float> vector, bool as_base64) {
    if (!as_base64) return vector;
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
    out.append("{\"object\":\"list\",\"data\":[");
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"object\":\"embedding\",\"embedding\":");
        if (auto* floats = std::get_if<std::vector<float>>(&data[i]))
            json::write_f32_list(out, *floats);
        else
            json::write_string(out, std::get<std::string>(data[i]));
        json::write_key(out, "index");
        json::write_u64(out, i);
        out.push_back('}');
    }
    out.push_back(']');
    json::write_key(out, "model");
    json::write_string(out, model);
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

std::string health_json(std::string_view status, std::string_view model) {
    std::string out = "{\"status\":";
    json::write_string(out, status);
    json::write_key(out, "model");
    json::write_string(out, model);
    out.push_back('}');
    return out;
}

std::string model_list_json(const std::vector<std::string>& ids) {
    std::string out = "{\"object\":\"list\",\"data\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"id\":");
        json::write_string(out, ids[i]);
        out.append(",\"object\":\"model\",\"created\":");
        json::write_u64(out, unix_seconds());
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
        out.append(",\"priority\":\"unknown\",\"kv_pages\":0,\"state\":\"unknown\"}");
    }
    out.push_back(']');
}

}  // namespace corvane::http
