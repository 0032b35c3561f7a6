#pragma once
// The chat message records of request bodies, their JSON readers, and the operations the
// routes and streaming tasks use on them.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_reader.hpp"

namespace corvane::api {

struct ImageUrl {
    std::string url;
};
struct InputAudio {
    std::string data;
    std::string format;
};
struct TextPart {
    std::string text;
};
using ChatMessageContentPart = std::variant<TextPart, ImageUrl, InputAudio>;
// A string, or a list of parts.
using ChatMessageContent = std::variant<std::string, std::vector<ChatMessageContentPart>>;

struct ChatMessageToolCallFunction {
    std::string name;
    std::string arguments;
};
struct ChatMessageToolCall {
    std::string id;
    std::string type;
    ChatMessageToolCallFunction function;
};

struct ChatMessage {
    std::string role;
    std::optional<ChatMessageContent> content;
    std::optional<std::vector<ChatMessageToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;
};

struct ChatToolFunction {
    std::string name;
    std::optional<std::string> description;
    std::optional<jsonread::Value> parameters;
};
struct ChatTool {
    std::string type;
    ChatToolFunction function;
};

enum class ToolChoiceMode { auto_, none, required };
struct ToolChoiceSpecific {
    std::string type;
    std::string function_name;
};
using ToolChoice = std::variant<ToolChoiceMode, ToolChoiceSpecific>;

enum class ResponseFormatType { text, json_object };
struct ResponseFormat {
    ResponseFormatType type = ResponseFormatType::text;
};

enum class EncodingFormat { float_, base64 };

// One string, or a list of strings.
using StopInput = std::variant<std::string, std::vector<std::string>>;

// Readers (member paths and messages as the request extractor reports them).
namespace records {
jsonread::Read<ChatMessage> read_chat_message(jsonread::Reader& r);
jsonread::Read<std::vector<ChatMessage>> read_chat_messages(jsonread::Reader& r);
jsonread::Read<ChatTool> read_chat_tool(jsonread::Reader& r);
jsonread::Read<std::vector<ChatTool>> read_chat_tools(jsonread::Reader& r);
jsonread::Read<ToolChoice> read_tool_choice(jsonread::Reader& r);
jsonread::Read<ResponseFormat> read_response_format(jsonread::Reader& r);
jsonread::Read<StopInput> read_stop_input(jsonread::Reader& r);
jsonread::Read<EncodingFormat> read_encoding_format(jsonread::Reader& r);
}  // namespace records

// The text of a message's content: the string, or the text parts joined.
std::string message_content_text(const ChatMessageContent& content);

std::vector<const ChatTool*> function_tools(const std::vector<ChatTool>& tools);
std::vector<const ChatTool*> function_tools_named(const std::vector<ChatTool>& tools, std::string_view name);

// Whether a chat request involves tools.
bool uses_tools(const std::optional<std::vector<ChatTool>>& tools, const std::optional<ToolChoice>& tool_choice,
                const std::vector<ChatMessage>& messages);
// Tool mode of a chat stream: tool context, and a tool choice other than "none".
bool chat_tool_mode(const std::optional<std::vector<ChatTool>>& tools, const std::optional<ToolChoice>& tool_choice,
                    const std::vector<ChatMessage>& messages);

std::vector<std::string> stop_list(const std::optional<StopInput>& stop);

// The tool calls of a message as the API writes them.
jsonread::Value tool_calls_json(const std::vector<ChatMessageToolCall>& calls);

}  // namespace corvane::api
