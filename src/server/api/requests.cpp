#include "server/api/requests.hpp"

#include <limits>

namespace corvane::api {

bool ChatCompletionRequest::json_mode() const {
    return response_format && response_format->type == ResponseFormatType::json_object;
}

bool ChatCompletionRequest::tool_choice_none() const {
    if (!tool_choice) return false;
    const auto* mode = std::get_if<ToolChoiceMode>(&*tool_choice);
    return mode && *mode == ToolChoiceMode::none;
}

namespace records {
namespace {

using http::jsonread::ObjectFields;
using http::jsonread::Read;
using http::jsonread::Reader;
using http::jsonread::Value;
namespace jr = http::jsonread;

#define CORVANE_FIELD(expr)                                           \
    do {                                                              \
        if (auto e_ = (expr)) return std::unexpected(std::move(*e_)); \
    } while (false)

// Members that reject null: present means read.
template <typename T, typename F>
std::optional<jr::Error> with_default(Reader&, const Value& v, ObjectFields& obj, std::string_view key, T& out,
                                      F read) {
    auto it = v.find(std::string(key));
    if (it == v.end()) return std::nullopt;
    return obj.required(key, out, read);
}

Read<EmbeddingInput> read_embedding_input(Reader& r, const Value& v) {
    if (v.is_string()) return EmbeddingInput(v.get<std::string>());
    if (v.is_array()) {
        bool all_strings = true;
        for (const auto& item : v) all_strings = all_strings && item.is_string();
        if (all_strings) {
            std::vector<std::string> texts;
            texts.reserve(v.size());
            for (const auto& item : v) texts.push_back(item.get<std::string>());
            return EmbeddingInput(std::move(texts));
        }
        std::vector<std::vector<std::uint32_t>> lists;
        bool ok = true;
        for (const auto& item : v) {
            if (!item.is_array()) {
                ok = false;
                break;
            }
            std::vector<std::uint32_t> ids;
            for (const auto& id : item) {
                if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
                    ok = false;
                    break;
                }
                ids.push_back(static_cast<std::uint32_t>(id.get<std::uint64_t>()));
            }
            if (!ok) break;
            lists.push_back(std::move(ids));
        }
        if (ok) return EmbeddingInput(std::move(lists));
    }
    return std::unexpected(r.data_error("data did not match any variant of untagged enum EmbeddingInput"));
}

}  // namespace

Read<ChatCompletionRequest> read_chat_completion_request(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ChatCompletionRequest");
    if (!obj) return std::unexpected(obj.error());
    ChatCompletionRequest out;
    CORVANE_FIELD(obj->required("model", out.model, jr::read_string));
    CORVANE_FIELD(obj->required("messages", out.messages, http::records::read_chat_messages));
    CORVANE_FIELD(with_default(r, v, *obj, "max_tokens", out.max_tokens, jr::read_u64));
    CORVANE_FIELD(with_default(r, v, *obj, "temperature", out.temperature, jr::read_f32));
    CORVANE_FIELD(with_default(r, v, *obj, "top_p", out.top_p, jr::read_f32));
    CORVANE_FIELD(with_default(r, v, *obj, "stream", out.stream, jr::read_bool));
    CORVANE_FIELD(obj->optional("stop", out.stop, http::records::read_stop_input));
    CORVANE_FIELD(obj->optional("response_format", out.response_format, http::records::read_response_format));
    CORVANE_FIELD(obj->optional("tools", out.tools, http::records::read_chat_tools));
    CORVANE_FIELD(obj->optional("tool_choice", out.tool_choice, http::records::read_tool_choice));
    CORVANE_FIELD(with_default(r, v, *obj, "logprobs", out.logprobs, jr::read_bool));
    CORVANE_FIELD(obj->optional("top_logprobs", out.top_logprobs, jr::read_u64));
    return out;
}

Read<CompletionRequest> read_completion_request(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct CompletionRequest");
    if (!obj) return std::unexpected(obj.error());
    CompletionRequest out;
    CORVANE_FIELD(obj->required("model", out.model, jr::read_string));
    CORVANE_FIELD(obj->required("prompt", out.prompt, jr::read_string));
    CORVANE_FIELD(obj->optional("suffix", out.suffix, jr::read_string));
    CORVANE_FIELD(with_default(r, v, *obj, "max_tokens", out.max_tokens, jr::read_u64));
    CORVANE_FIELD(with_default(r, v, *obj, "temperature", out.temperature, jr::read_f32));
    CORVANE_FIELD(with_default(r, v, *obj, "top_p", out.top_p, jr::read_f32));
    CORVANE_FIELD(with_default(r, v, *obj, "min_p", out.min_p, jr::read_f32));
    CORVANE_FIELD(with_default(r, v, *obj, "frequency_penalty", out.frequency_penalty, jr::read_f32));
    CORVANE_FIELD(with_default(r, v, *obj, "presence_penalty", out.presence_penalty, jr::read_f32));
    CORVANE_FIELD(with_default(r, v, *obj, "stream", out.stream, jr::read_bool));
    CORVANE_FIELD(obj->optional("stop", out.stop, http::records::read_stop_input));
    CORVANE_FIELD(obj->optional("logprobs", out.logprobs, jr::read_u64));
    return out;
}

Read<EmbeddingRequest> read_embedding_request(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct EmbeddingRequest");
    if (!obj) return std::unexpected(obj.error());
    EmbeddingRequest out;
    CORVANE_FIELD(obj->required("model", out.model, jr::read_string));
    CORVANE_FIELD(obj->required("input", out.input, read_embedding_input));
    CORVANE_FIELD(with_default(r, v, *obj, "encoding_format", out.encoding_format, http::records::read_encoding_format));
    CORVANE_FIELD(obj->optional("dimensions", out.dimensions, jr::read_u64));
    return out;
}

Read<SetVramLimitRequest> read_set_vram_limit_request(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct SetVramLimitRequest");
    if (!obj) return std::unexpected(obj.error());
    SetVramLimitRequest out;
    CORVANE_FIELD(obj->required("limit", out.limit, jr::read_string));
    return out;
}

}  // namespace records
}  // namespace corvane::api
