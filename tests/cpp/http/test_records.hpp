/*
 * Reads a JSON object into TestChatRequest. r.object gets a field table and a callback, and the
 * callback maps each field's index in that table to the matching api::records reader. Each
 * successful read is moved into the record; the first error is returned instead of the record.
 */
#pragma once
// A chat-shaped request record for the extraction tests.
#include "server/api/chat_records.hpp"

namespace corvane::http::testing {

struct TestChatRequest {
    std::vector<api::ChatMessage> messages;
    std::optional<std::vector<api::ChatTool>> tools;
    std::optional<api::ToolChoice> tool_choice;
    std::optional<api::StopInput> stop;
    std::optional<api::ResponseFormat> response_format;
    std::optional<api::EncodingFormat> encoding_format;
    std::optional<bool> stream;
};

inline jsonread::Read<TestChatRequest> read_test_request(jsonread::Reader& r) {
    // The callback's switch depends on this order, since index i names kFields[i], so adding or
    // reordering an entry means changing the matching case.
    static constexpr jsonread::Field kFields[] = {
        {"messages", true},         {"tools", false},           {"tool_choice", false}, {"stop", false},
        {"response_format", false}, {"encoding_format", false}, {"stream", false}};
    TestChatRequest out;
    auto st = r.object(
        "struct ChatCompletionRequest", kFields, [&](jsonread::Reader& f, std::size_t i) -> jsonread::Read<void> {
            // Generic over field and result type, so one helper serves every case; on a failed
            // read it hands the reader's error back to r.object and leaves the field untouched.
            auto store = [](auto& field, auto v) -> jsonread::Read<void> {
                if (!v) return std::unexpected(std::move(v.error()));
                field = std::move(*v);
                return {};
            };
            switch (i) {
                case 0: return store(out.messages, api::records::read_chat_messages(f));
                case 1: return store(out.tools, f.optional(api::records::read_chat_tools));
                case 2: return store(out.tool_choice, f.optional(api::records::read_tool_choice));
                case 3: return store(out.stop, f.optional(api::records::read_stop_input));
                case 4: return store(out.response_format, f.optional(api::records::read_response_format));
                case 5: return store(out.encoding_format, f.optional(api::records::read_encoding_format));
                default: return store(out.stream, f.optional([](jsonread::Reader& g) { return g.boolean(); }));
            }
        });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

}  // namespace corvane::http::testing
