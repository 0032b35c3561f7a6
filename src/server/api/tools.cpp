/*
 * Builds the JSON and text pieces of tool calling for models without a native call format: the
 * tools list and a plain tagged prompt, a Lark grammar that holds the output to one "<tool_call>"
 * block whose JSON matches a forced tool's call schema, and the parser that reads such blocks
 * back. tool_grammar takes its tools from forced_tools and wraps each in tool_call_schema. It then
 * lifts their definitions to one shared root with hoist_definitions and rewrite_refs.
 * oversized_tool_schemas checks the same forced tools with count_properties, and
 * tool_message_from_output prefers parsed calls over plain text.
 */
#include "server/api/tools.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "grammar/grammar_limits.hpp"

namespace corvane::api {
namespace {

using Json = nlohmann::ordered_json;

// Writes only the members that are set, in the order name, description, parameters, so a tool
// without a description gets no "description" key rather than a null.
Json tool_json(const ChatTool& tool) {
    Json function = Json::object();
    function["name"] = tool.function.name;
    if (tool.function.description) function["description"] = *tool.function.description;
    if (tool.function.parameters) function["parameters"] = *tool.function.parameters;
    Json out = Json::object();
    out["type"] = tool.type;
    out["function"] = std::move(function);
    return out;
}

// Compact text, or `fallback` when the value holds text that cannot be written.
std::string dump_or(const Json& value, std::string_view fallback) {
    // dump throws a type_error when a string is not valid UTF-8 under the library's default error
    // handler; that is the case the fallback covers.
    try {
        return value.dump();
    } catch (const Json::exception&) {
        return std::string(fallback);
    }
}

std::string_view mode_text(ToolChoiceMode mode) {
    switch (mode) {
        case ToolChoiceMode::auto_: return "auto";
        case ToolChoiceMode::none: return "none";
        case ToolChoiceMode::required: return "required";
    }
    // Reached only when `mode` holds a value outside the three enumerators.
    return "auto";
}

std::string_view trim(std::string_view s) {
    // Space plus '\t' through '\r' (tab, newline, vertical tab, form feed, carriage return), the
    // same set std::isspace accepts in the C locale.
    auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The tools a forcing tool_choice selects, in request order.
std::vector<const ChatTool*> forced_tools(const ChatCompletionRequest& request) {
    // Without tools or without a tool_choice nothing is forced, so there is no grammar and no size
    // check.
    if (!request.tools || !request.tool_choice) return {};
    if (const auto* mode = std::get_if<ToolChoiceMode>(&*request.tool_choice)) {
        // "auto" and "none" leave the model free; only "required" forces a call of one of the
        // function tools.
        if (*mode != ToolChoiceMode::required) return {};
        return api::function_tools(*request.tools);
    }
    const auto& specific = std::get<ToolChoiceSpecific>(*request.tool_choice);
    // A specific choice whose type is not "function" forces nothing; otherwise the result is
    // whatever function_tools_named gives for the name, which may be empty.
    if (specific.type != "function") return {};
    return api::function_tools_named(*request.tools, specific.function_name);
}

// Keywords whose values are data, not schemas: a "$ref" inside them is not a reference.
bool holds_data(std::string_view keyword) {
    // rewrite_refs and count_properties both skip the values under these keywords.
    return keyword == "const" || keyword == "enum" || keyword == "default" || keyword == "examples";
}

// Points the local references of a schema moved to `base` (a JSON pointer) at their targets
// again: definitions go to the root under `prefix` + their name, anything else moves with it.
void rewrite_refs(Json& node, const std::string& base, const std::string& prefix) {
    if (node.is_array()) {
        for (auto& item : node) rewrite_refs(item, base, prefix);
        return;
    }
    if (!node.is_object()) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (it.key() == "$ref" && it.value().is_string()) {
            const auto& ref = it.value().get_ref<const std::string&>();
            // Only local references are rewritten; one such as "other.json#/x" stays as written.
            if (!ref.starts_with('#')) continue;
            std::string pointer = ref.substr(1);
            std::string rewritten;
            // With prefix "tool1_", "#/$defs/Point" becomes "#/$defs/tool1_Point"; "definitions"
            // references keep their own keyword in the same way.
            for (std::string_view defs : {"/$defs/", "/definitions/"}) {
                if (pointer.starts_with(defs))
                    rewritten = "#" + std::string(defs) + prefix + pointer.substr(defs.size());
            }
            // Any other local reference keeps its path under the new base: with base
            // "/anyOf/0/properties/arguments", "#/properties/x" becomes
            // "#/anyOf/0/properties/arguments/properties/x", and "#" alone points at the arguments
            // object.
            if (rewritten.empty()) rewritten = "#" + base + pointer;
            it.value() = rewritten;
        } else if (!holds_data(it.key())) {
            rewrite_refs(it.value(), base, prefix);
        }
    }
}

// Moves the definitions of the parameters at `schema`["properties"]["arguments"] to `root`,
// rewriting the references that used them (and every other local reference) for the new place.
void hoist_definitions(Json& schema, const std::string& base, const std::string& prefix, Json& root) {
    auto& arguments = schema["properties"]["arguments"];
    // Parameters that are not an object, such as a boolean schema, hold no definitions and no
    // references to move.
    if (!arguments.is_object()) return;
    const std::string arguments_base = base + "/properties/arguments";
    for (const char* keyword : {"$defs", "definitions"}) {
        auto found = arguments.find(keyword);
        if (found == arguments.end() || !found->is_object()) continue;
        // The definitions are moved out and erased before the final rewrite below. Left in place,
        // their references would be rewritten twice, turning "#/$defs/tool0_X" into
        // "#/$defs/tool0_tool0_X".
        Json definitions = std::move(*found);
        arguments.erase(keyword);
        for (auto& [name, definition] : definitions.items()) {
            rewrite_refs(definition, arguments_base, prefix);
            // Each definition stays under its own keyword at the root. The "toolN_" prefix keeps
            // same-named definitions of different tools apart; a single tool uses no prefix.
            root[keyword][prefix + name] = std::move(definition);
        }
    }
    // Rewrites the references left in the parameters once the definitions are gone from them.
    rewrite_refs(arguments, arguments_base, prefix);
}

// The properties a schema declares: the most in one object, and how many in all.
struct PropertyCount {
    // Entry count of the biggest single "properties" object met.
    std::size_t largest = 0;
    // Sum of the entry counts of every "properties" object met.
    std::size_t total = 0;
};

void count_properties(const Json& node, PropertyCount& count) {
    if (node.is_array()) {
        for (const auto& item : node) count_properties(item, count);
        return;
    }
    if (!node.is_object()) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (holds_data(it.key())) continue;
        // An object with 3 properties, one of which holds a nested object with 2, gives largest 3
        // and total 5.
        if (it.key() == "properties" && it.value().is_object()) {
            count.largest = std::max(count.largest, it.value().size());
            count.total += it.value().size();
        }
        // The walk also descends into "properties" itself, so the property schemas nested there
        // are counted too.
        count_properties(it.value(), count);
    }
}

}  // namespace

std::string tools_json_text(const std::vector<ChatTool>& tools) {
    Json list = Json::array();
    for (const auto& t : tools) list.push_back(tool_json(t));
    return dump_or(list, "[]");
}

std::optional<std::string> template_tools_text(const ChatCompletionRequest& request) {
    // No tools text for absent or empty tools, or when tool_choice_none() holds.
    if (!request.tools || request.tools->empty() || request.tool_choice_none()) return std::nullopt;
    return tools_json_text(*request.tools);
}

// The prompt is an optional tools block, a tool_choice line, then each message as "<|role|>"
// followed by its tool_call_id, content and tool calls, ending with an open "<|assistant|>" turn
// for the model to continue.
std::string render_fallback_chat_prompt(const ChatCompletionRequest& request) {
    std::string out;
    if (auto tools = template_tools_text(request)) {
        out += "<|tools|>\n";
        out += *tools;
        out += "\n";
    }
    // The tool_choice line is written whenever a choice is set, even "none" and even when no tools
    // block was written.
    if (request.tool_choice) {
        out += "<|tool_choice|>\n";
        if (const auto* mode = std::get_if<ToolChoiceMode>(&*request.tool_choice))
            out += mode_text(*mode);
        else
            out += "function: " + std::get<ToolChoiceSpecific>(*request.tool_choice).function_name;
        out += "\n";
    }
    for (const auto& m : request.messages) {
        out += "<|";
        out += trim(m.role);
        out += "|>\n";
        if (m.tool_call_id) out += "tool_call_id: " + *m.tool_call_id + "\n";
        bool wrote_content = false;
        if (m.content) {
            out += api::message_content_text(*m.content);
            wrote_content = true;
        }
        if (m.tool_calls) {
            // A newline separates the content from the calls JSON only when both are present.
            if (wrote_content) out += "\n";
            out += dump_or(api::tool_calls_json(*m.tool_calls), "[]");
        }
        out += "\n";
    }
    out += "<|assistant|>\n";
    return out;
}

nlohmann::ordered_json tool_call_schema(const ChatTool& tool) {
    Json name = Json::object();
    // The one-value enum pins "name" to this tool's own name.
    name["enum"] = Json::array({tool.function.name});
    Json properties = Json::object();
    properties["name"] = std::move(name);
    // Parameters are copied as given; a tool without them accepts any object as arguments.
    if (tool.function.parameters) {
        properties["arguments"] = *tool.function.parameters;
    } else {
        Json object = Json::object();
        object["type"] = "object";
        properties["arguments"] = std::move(object);
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Json::array({"name", "arguments"});
    // Refuses keys other than name and arguments in the call object.
    schema["additionalProperties"] = false;
    return schema;
}

std::optional<engine::OutputConstraint> tool_grammar(const ChatCompletionRequest& request) {
    auto selected = forced_tools(request);
    if (selected.empty()) return std::nullopt;
    Json schema;
    // The parameters' own definitions ($defs, definitions) are hoisted to the root of the call
    // schema, where the references "#/$defs/…" written against the parameters resolve.
    Json hoisted = Json::object();
    // One tool's schema is the root itself (empty base, no prefix), so its references keep their
    // paths. Several tools sit under "/anyOf/i" with prefix "tooli_": the second tool's
    // "#/$defs/Item" becomes "#/$defs/tool1_Item".
    if (selected.size() == 1) {
        schema = tool_call_schema(*selected.front());
        hoist_definitions(schema, "", "", hoisted);
    } else {
        Json any = Json::array();
        for (std::size_t i = 0; i < selected.size(); ++i) {
            Json one = tool_call_schema(*selected[i]);
            hoist_definitions(one, "/anyOf/" + std::to_string(i), "tool" + std::to_string(i) + "_", hoisted);
            any.push_back(std::move(one));
        }
        schema = Json::object();
        schema["anyOf"] = std::move(any);
    }
    // The hoisted definitions join the root only after every tool's schema is built, so all the
    // tools share one "$defs" and one "definitions" object.
    for (auto& [keyword, definitions] : hoisted.items()) schema[keyword] = std::move(definitions);
    // Compact whitespace: at most one space after ':' and ',' and none elsewhere. With the grammar
    // library's default (any run of whitespace between tokens) a small model can write newlines
    // between JSON tokens until max_tokens and never close the call.
    Json compact = Json::object();
    compact["whitespace_flexible"] = false;
    compact["key_separator"] = ": ?";
    compact["item_separator"] = ", ?";
    schema["x-guidance"] = std::move(compact);
    std::string text;
    // dump throws on text that is not valid UTF-8; such a request gets no grammar.
    try {
        text = schema.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    // The grammar is the literal "<tool_call>\n", one JSON value matching the schema, then
    // "\n</tool_call>". parse_tool_calls reads back this same framing.
    return engine::OutputConstraint::lark("start: \"<tool_call>\\n\" tool \"\\n</tool_call>\"\ntool: %json " + text +
                                          "\n");
}

std::optional<std::string> oversized_tool_schemas(const ChatCompletionRequest& request) {
    PropertyCount all;
    // Only forced tools are checked, as only they are turned into a grammar.
    for (const ChatTool* tool : forced_tools(request)) {
        if (!tool->function.parameters) continue;
        PropertyCount one;
        count_properties(*tool->function.parameters, one);
        // The first tool with an oversized object ends the check with its own message, before the
        // total is compared.
        if (one.largest > grammar::kMaxObjectProperties)
            return fmt::format(
                "tool '{}' parameters declare {} properties in one object; a forced tool call takes at "
                "most {} per object",
                tool->function.name, one.largest, grammar::kMaxObjectProperties);
        // Only the totals are summed across tools; each tool's largest object was already checked
        // on its own.
        all.total += one.total;
    }
    if (all.total > grammar::kMaxSchemaProperties)
        return fmt::format(
            "the forced tools' parameters declare {} properties; a forced tool call takes at most {} "
            "in all",
            all.total, grammar::kMaxSchemaProperties);
    return std::nullopt;
}

std::vector<ChatMessageToolCall> parse_tool_calls(std::string_view text) {
    static constexpr std::string_view kOpen = "<tool_call>";
    static constexpr std::string_view kClose = "</tool_call>";
    std::vector<ChatMessageToolCall> calls;
    std::size_t pos = 0;
    for (;;) {
        // Each search starts after the previous close tag. An open tag with no close ends the
        // scan, so a trailing unfinished block is dropped.
        auto open = text.find(kOpen, pos);
        if (open == std::string_view::npos) break;
        auto inner_start = open + kOpen.size();
        auto close = text.find(kClose, inner_start);
        if (close == std::string_view::npos) break;
        pos = close + kClose.size();
        auto inner = text.substr(inner_start, close - inner_start);
        while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.front()))) inner.remove_prefix(1);
        while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.remove_suffix(1);
        // With exceptions off, invalid JSON yields a discarded value instead of throwing. Such
        // blocks, non-objects and objects without a string "name" are skipped.
        auto block = Json::parse(inner, nullptr, false);
        if (block.is_discarded() || !block.is_object()) continue;
        auto name = block.find("name");
        if (name == block.end() || !name->is_string()) continue;
        ChatMessageToolCall call;
        // Ids count the calls kept so far, so they run "call_0", "call_1", … without gaps even
        // when blocks are skipped.
        call.id = "call_" + std::to_string(calls.size());
        call.type = "function";
        call.function.name = name->get<std::string>();
        auto args = block.find("arguments");
        try {
            // Missing arguments become "{}"; present ones are written compactly whatever their
            // JSON type.
            call.function.arguments = args == block.end() ? std::string("{}") : args->dump();
        } catch (const Json::exception&) {
            continue;  // arguments that cannot be written drop the call
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

ToolMessage tool_message_from_output(std::string text, std::string_view base_finish_reason) {
    auto calls = parse_tool_calls(text);
    // Calls win over text: content is dropped even when text surrounds the blocks.
    if (!calls.empty()) return {std::nullopt, std::move(calls), "tool_calls"};
    return {std::move(text), std::nullopt, std::string(base_finish_reason)};
}

}  // namespace corvane::api
