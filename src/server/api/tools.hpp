#pragma once
// Tool calling without a model-specific format: the tools block of the fallback prompt, the
// grammar that makes a model write exactly one call, and the parser of "<tool_call>" blocks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/request.hpp"
#include "server/api/requests.hpp"

namespace corvane::api {

// The request's tools as JSON text, members in declaration order ("[]" if it cannot be written).
std::string tools_json_text(const std::vector<ChatTool>& tools);
// The tools text handed to a chat template: present, non-empty tools unless tool_choice is "none".
std::optional<std::string> template_tools_text(const ChatCompletionRequest& request);

// The prompt of a model without a chat template.
std::string render_fallback_chat_prompt(const ChatCompletionRequest& request);

// {"type":"object","properties":{"name":{"enum":[…]},"arguments":…},"required":[…],"additionalProperties":false}
nlohmann::ordered_json tool_call_schema(const ChatTool& tool);
// The Lark grammar of one call of the tools that `tool_choice` forces; none otherwise.
std::optional<engine::OutputConstraint> tool_grammar(const ChatCompletionRequest& request);
// The refusal of forced tools whose parameters declare more properties than a grammar takes (in one
// object, or in all the forced tools together); none when they fit.
std::optional<std::string> oversized_tool_schemas(const ChatCompletionRequest& request);

// "<tool_call>…</tool_call>" blocks holding an object with a string "name", in order.
std::vector<ChatMessageToolCall> parse_tool_calls(std::string_view text);

struct ToolMessage {
    std::optional<std::string> content;
    std::optional<std::vector<ChatMessageToolCall>> tool_calls;
    std::string finish_reason;
};
// Calls found: no content, the calls, "tool_calls"; else the text and the base reason.
ToolMessage tool_message_from_output(std::string text, std::string_view base_finish_reason);

}  // namespace corvane::api
