/*
 * Turns parsed JSON values into the chat request records and works over those records afterwards.
 * Each object reader opens its value through ObjectFields, reads the fields in the order listed,
 * and returns the first error. Fields with a fixed set of string values are checked against a list
 * of variants. Untagged alternatives are tried shape by shape, and when none fits they end in a
 * single generic data error. The helpers at the end do several jobs: they flatten message text,
 * filter function tools, decide whether tools are in play, normalise stop sequences and rebuild
 * tool calls as JSON.
 */
#include "server/http/chat_records.hpp"

namespace corvane::http {
namespace records {
namespace {

using jsonread::ObjectFields;
using jsonread::Read;
using jsonread::Reader;
using jsonread::Value;

// Each field read yields an optional error. When one is present, the macro returns it from the
// enclosing reader, so later fields are never read. The do/while wrapper lets it stand as one
// statement after an if.
#define CORVANE_FIELD(expr)                          \
    do {                                             \
        if (auto e_ = (expr)) return std::unexpected(std::move(*e_)); \
    } while (false)

// Builds the "expected" part of an unknown-variant message: {"text", "json_object"} gives "`text`
// or `json_object`", and three names give "one of `text`, `image_url`, `input_audio`".
std::string expected_list(std::initializer_list<std::string_view> names) {
    std::string out;
    if (names.size() == 1) return "`" + std::string(*names.begin()) + "`";
    if (names.size() == 2) {
        auto it = names.begin();
        return "`" + std::string(it[0]) + "` or `" + std::string(it[1]) + "`";
    }
    out = "one of ";
    bool first = true;
    for (auto n : names) {
        if (!first) out += ", ";
        out += "`" + std::string(n) + "`";
        first = false;
    }
    return out;
}

jsonread::Error unknown_variant(Reader& r, std::string_view got, std::initializer_list<std::string_view> names) {
    return r.data_error("unknown variant `" + std::string(got) + "`, expected " + expected_list(names));
}

Read<ImageUrl> read_image_url(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ImageUrl");
    if (!obj) return std::unexpected(obj.error());
    ImageUrl out;
    CORVANE_FIELD(obj->required("url", out.url, jsonread::read_string));
    return out;
}

Read<InputAudio> read_input_audio(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct InputAudio");
    if (!obj) return std::unexpected(obj.error());
    InputAudio out;
    CORVANE_FIELD(obj->required("data", out.data, jsonread::read_string));
    CORVANE_FIELD(obj->required("format", out.format, jsonread::read_string));
    return out;
}

// The object is opened first, so a non-object fails under the enum's name. The tag is then looked
// up on the raw value, and a missing or non-string tag fails before any payload field is read. The
// payload is read from the field named after the variant, for example the "image_url" key of an
// image_url part.
Read<ChatMessageContentPart> read_part(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "internally tagged enum ChatMessageContentPart");
    if (!obj) return std::unexpected(obj.error());
    auto tag = v.find("type");
    if (tag == v.end()) return std::unexpected(r.data_error("missing field `type`"));
    if (!tag->is_string()) return std::unexpected(r.invalid_type(*tag, "variant identifier"));
    auto name = tag->get<std::string>();
    if (name == "text") {
        TextPart part;
        CORVANE_FIELD(obj->required("text", part.text, jsonread::read_string));
        return part;
    }
    if (name == "image_url") {
        ImageUrl part;
        CORVANE_FIELD(obj->required("image_url", part, read_image_url));
        return part;
    }
    if (name == "input_audio") {
        InputAudio part;
        CORVANE_FIELD(obj->required("input_audio", part, read_input_audio));
        return part;
    }
    return std::unexpected(unknown_variant(r, name, {"text", "image_url", "input_audio"}));
}

// An array whose parts fail to read gets the generic untagged message, and the part's own error is
// dropped; any value that is neither string nor array ends there too.
Read<ChatMessageContent> read_content(Reader& r, const Value& v) {
    if (v.is_string()) return ChatMessageContent(v.get<std::string>());
    if (v.is_array()) {
        auto parts = jsonread::read_list(r, v, read_part);
        if (parts) return ChatMessageContent(std::move(*parts));
    }
    return std::unexpected(r.data_error("data did not match any variant of untagged enum ChatMessageContent"));
}

Read<ChatMessageToolCallFunction> read_call_function(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ChatMessageToolCallFunction");
    if (!obj) return std::unexpected(obj.error());
    ChatMessageToolCallFunction out;
    CORVANE_FIELD(obj->required("name", out.name, jsonread::read_string));
    CORVANE_FIELD(obj->required("arguments", out.arguments, jsonread::read_string));
    return out;
}

Read<ChatMessageToolCall> read_tool_call(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ChatMessageToolCall");
    if (!obj) return std::unexpected(obj.error());
    ChatMessageToolCall out;
    CORVANE_FIELD(obj->required("id", out.id, jsonread::read_string));
    CORVANE_FIELD(obj->required("type", out.type, jsonread::read_string));
    CORVANE_FIELD(obj->required("function", out.function, read_call_function));
    return out;
}

Read<std::vector<ChatMessageToolCall>> read_tool_calls(Reader& r, const Value& v) {
    return jsonread::read_list(r, v, read_tool_call);
}

Read<ChatToolFunction> read_tool_function(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ChatToolFunction");
    if (!obj) return std::unexpected(obj.error());
    ChatToolFunction out;
    CORVANE_FIELD(obj->required("name", out.name, jsonread::read_string));
    CORVANE_FIELD(obj->optional("description", out.description, jsonread::read_string));
    CORVANE_FIELD(obj->optional("parameters", out.parameters, jsonread::read_any));
    return out;
}

// Only the name is kept; the surrounding object exists just to hold it.
Read<std::string> read_choice_function_name(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ToolChoiceFunction");
    if (!obj) return std::unexpected(obj.error());
    std::string name;
    CORVANE_FIELD(obj->required("name", name, jsonread::read_string));
    return name;
}

Read<ToolChoiceSpecific> read_choice_specific(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ToolChoiceSpecific");
    if (!obj) return std::unexpected(obj.error());
    ToolChoiceSpecific out;
    CORVANE_FIELD(obj->required("type", out.type, jsonread::read_string));
    CORVANE_FIELD(obj->required("function", out.function_name, read_choice_function_name));
    return out;
}

Read<ResponseFormatType> read_response_format_type(Reader& r, const Value& v) {
    if (!v.is_string()) return std::unexpected(r.invalid_type(v, "variant identifier"));
    auto s = v.get<std::string>();
    if (s == "text") return ResponseFormatType::text;
    if (s == "json_object") return ResponseFormatType::json_object;
    return std::unexpected(unknown_variant(r, s, {"text", "json_object"}));
}

}  // namespace

// Only role is required: content, tool_calls and tool_call_id stay empty when absent.
Read<ChatMessage> read_chat_message(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ChatMessage");
    if (!obj) return std::unexpected(obj.error());
    ChatMessage out;
    CORVANE_FIELD(obj->required("role", out.role, jsonread::read_string));
    CORVANE_FIELD(obj->optional("content", out.content, read_content));
    CORVANE_FIELD(obj->optional("tool_calls", out.tool_calls, read_tool_calls));
    CORVANE_FIELD(obj->optional("tool_call_id", out.tool_call_id, jsonread::read_string));
    return out;
}

Read<std::vector<ChatMessage>> read_chat_messages(Reader& r, const Value& v) {
    return jsonread::read_list(r, v, read_chat_message);
}

Read<ChatTool> read_chat_tool(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ChatTool");
    if (!obj) return std::unexpected(obj.error());
    ChatTool out;
    CORVANE_FIELD(obj->required("type", out.type, jsonread::read_string));
    CORVANE_FIELD(obj->required("function", out.function, read_tool_function));
    return out;
}

Read<std::vector<ChatTool>> read_chat_tools(Reader& r, const Value& v) { return jsonread::read_list(r, v, read_chat_tool); }

// A string outside the three modes falls through to the object reader. That fails on a non-object,
// so an unknown mode string ends in the generic untagged error, and so does any error from the
// specific reader.
Read<ToolChoice> read_tool_choice(Reader& r, const Value& v) {
    if (v.is_string()) {
        auto s = v.get<std::string>();
        if (s == "auto") return ToolChoice(ToolChoiceMode::auto_);
        if (s == "none") return ToolChoice(ToolChoiceMode::none);
        if (s == "required") return ToolChoice(ToolChoiceMode::required);
    }
    if (auto specific = read_choice_specific(r, v)) return ToolChoice(std::move(*specific));
    return std::unexpected(r.data_error("data did not match any variant of untagged enum ToolChoice"));
}

Read<ResponseFormat> read_response_format(Reader& r, const Value& v) {
    auto obj = ObjectFields::open(r, v, "struct ResponseFormat");
    if (!obj) return std::unexpected(obj.error());
    ResponseFormat out;
    CORVANE_FIELD(obj->required("type", out.type, read_response_format_type));
    return out;
}

Read<StopInput> read_stop_input(Reader& r, const Value& v) {
    if (v.is_string()) return StopInput(v.get<std::string>());
    if (v.is_array()) {
        std::vector<std::string> out;
        bool ok = true;
        // A single non-string item rejects the whole array. An empty array is accepted as an empty
        // list.
        for (const auto& item : v) {
            if (!item.is_string()) {
                ok = false;
                break;
            }
            out.push_back(item.get<std::string>());
        }
        if (ok) return StopInput(std::move(out));
    }
    return std::unexpected(r.data_error("data did not match any variant of untagged enum StopInput"));
}

Read<EncodingFormat> read_encoding_format(Reader& r, const Value& v) {
    if (!v.is_string()) return std::unexpected(r.invalid_type(v, "variant identifier"));
    auto s = v.get<std::string>();
    if (s == "float") return EncodingFormat::float_;
    if (s == "base64") return EncodingFormat::base64;
    return std::unexpected(unknown_variant(r, s, {"float", "base64"}));
}

}  // namespace records

// Plain string content is returned whole. For parts, only text parts are joined, with no
// separator: [text "a", image, text "b"] gives "ab".
std::string message_content_text(const ChatMessageContent& content) {
    if (auto* s = std::get_if<std::string>(&content)) return *s;
    std::string out;
    for (const auto& part : std::get<std::vector<ChatMessageContentPart>>(content))
        if (auto* text = std::get_if<TextPart>(&part)) out += text->text;
    return out;
}

// Pointers refer into `tools` and keep its order; they stay valid only while that vector is
// neither destroyed nor resized.
std::vector<const ChatTool*> function_tools(const std::vector<ChatTool>& tools) {
    std::vector<const ChatTool*> out;
    for (const auto& t : tools)
        if (t.type == "function") out.push_back(&t);
    return out;
}

// Every function tool with the name is returned, so a duplicated name yields several entries.
std::vector<const ChatTool*> function_tools_named(const std::vector<ChatTool>& tools, std::string_view name) {
    std::vector<const ChatTool*> out;
    for (const auto& t : tools)
        if (t.type == "function" && t.function.name == name) out.push_back(&t);
    return out;
}

// Any tool_choice counts, even "none". An empty tools list alone does not. In messages, any
// non-empty tool_calls, any tool_call_id, or the "tool" role is enough.
bool uses_tools(const std::optional<std::vector<ChatTool>>& tools, const std::optional<ToolChoice>& tool_choice,
                const std::vector<ChatMessage>& messages) {
    if (tools && !tools->empty()) return true;
    if (tool_choice) return true;
    for (const auto& m : messages) {
        if (m.tool_calls && !m.tool_calls->empty()) return true;
        if (m.tool_call_id) return true;
        if (m.role == "tool") return true;
    }
    return false;
}

// Same test as uses_tools, except that tool_choice "none" turns the mode off even when tools are
// listed or messages carry tool calls: tools [f] with "none" gives false.
bool chat_tool_mode(const std::optional<std::vector<ChatTool>>& tools, const std::optional<ToolChoice>& tool_choice,
                    const std::vector<ChatMessage>& messages) {
    if (!uses_tools(tools, tool_choice, messages)) return false;
    if (tool_choice) {
        if (auto* mode = std::get_if<ToolChoiceMode>(&*tool_choice); mode && *mode == ToolChoiceMode::none) return false;
    }
    return true;
}

// An absent stop gives an empty list, a single string gives a one-element list, and an array is
// copied as it is.
std::vector<std::string> stop_list(const std::optional<StopInput>& stop) {
    if (!stop) return {};
    if (auto* s = std::get_if<std::string>(&*stop)) return {*s};
    return std::get<std::vector<std::string>>(*stop);
}

jsonread::Value tool_calls_json(const std::vector<ChatMessageToolCall>& calls) {
    auto out = jsonread::Value::array();
    for (const auto& c : calls) {
        jsonread::Value call = jsonread::Value::object();
        call["id"] = c.id;
        call["type"] = c.type;
        // The arguments stay the string the client sent; they are not parsed as JSON here.
        call["function"] = {{"name", c.function.name}, {"arguments", c.function.arguments}};
        out.push_back(std::move(call));
    }
    return out;
}

}  // namespace corvane::http
