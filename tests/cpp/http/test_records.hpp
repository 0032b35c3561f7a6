#pragma once
// A chat-shaped request record for the extraction tests.
#include "server/http/chat_records.hpp"

namespace corvane::http::testing {

struct TestChatRequest {
    std::vector<ChatMessage> messages;
    std::optional<std::vector<ChatTool>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<StopInput> stop;
    std::optional<ResponseFormat> response_format;
    std::optional<EncodingFormat> encoding_format;
    std::optional<bool> stream;
};

inline jsonread::Read<TestChatRequest> read_test_request(jsonread::Reader& r, const jsonread::Value& v) {
    auto obj = jsonread::ObjectFields::open(r, v, "struct ChatCompletionRequest");
    if (!obj) return std::unexpected(obj.error());
    TestChatRequest out;
    std::optional<jsonread::Error> e;
    if ((e = obj->required("messages", out.messages, records::read_chat_messages)) ||
        (e = obj->optional("tools", out.tools, records::read_chat_tools)) ||
        (e = obj->optional("tool_choice", out.tool_choice, records::read_tool_choice)) ||
        (e = obj->optional("stop", out.stop, records::read_stop_input)) ||
        (e = obj->optional("response_format", out.response_format, records::read_response_format)) ||
        (e = obj->optional("encoding_format", out.encoding_format, records::read_encoding_format)) ||
        (e = obj->optional("stream", out.stream, jsonread::read_bool)))
        return std::unexpected(std::move(*e));
    return out;
}

}  // namespace corvane::http::testing
