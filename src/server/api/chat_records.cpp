/*
 * Reads the chat parts of a request body through the jsonread Reader, and offers the helpers the
 * routes use on the read records. Struct-shaped records go through r.object with a field table.
 * Its callback receives the index of the matched key in that table and fills the matching member.
 * Untagged unions are first buffered whole with r.any and then matched by shape. They fail with
 * one data error naming the enum, and inside them duplicate members are found by asking r.repeated
 * with a member path suffix.
 */
#include "server/api/chat_records.hpp"

#include "base/try.hpp"

namespace corvane::api {
namespace records {
namespace {

using jsonread::Field;
using jsonread::Read;
using jsonread::Reader;
using jsonread::Value;

// A member of an already buffered object, when it is a string.
const std::string* string_member(const Value& object, const char* key) {
    // Null when the key is missing or its value is not a string; the pointer refers into `object`
    // and lives only as long as it.
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->template get_ptr<const std::string*>() : nullptr;
}

// One content part of a built list; `at` is its position suffix ("[2]"). Known members given
// twice fail the part, as they would fail the record.
std::optional<ChatMessageContentPart> part_from(const Reader& r, const Value& v, const std::string& at) {
    // A part that is not an object, or whose type was given twice, fails like a part with no
    // string type.
    if (!v.is_object() || r.repeated(at + ".type")) return std::nullopt;
    const auto* tag = string_member(v, "type");
    if (!tag) return std::nullopt;
    // The member path is named after the tag, e.g. "[2].image_url" for an image part, or
    // "[2].text" for text, where tag and member name coincide.
    auto member = at + "." + *tag;
    if (*tag == "text") {
        const auto* text = string_member(v, "text");
        if (text && !r.repeated(member)) return TextPart{*text};
        return std::nullopt;
    }
    // Any other type tag fails the part.
    if (*tag != "image_url" && *tag != "input_audio") return std::nullopt;
    auto inner = v.find(*tag);
    if (inner == v.end() || !inner->is_object() || r.repeated(member)) return std::nullopt;
    if (*tag == "image_url") {
        const auto* url = string_member(*inner, "url");
        if (url && !r.repeated(member + ".url")) return ImageUrl{*url};
        return std::nullopt;
    }
    const auto* data = string_member(*inner, "data");
    const auto* format = string_member(*inner, "format");
    // An audio part needs both data and format as strings, neither given twice.
    if (data && format && !r.repeated(member + ".data") && !r.repeated(member + ".format"))
        return InputAudio{*data, *format};
    return std::nullopt;
}

// A string, or a list of content parts.
Read<ChatMessageContent> read_content(Reader& r) {
    // The whole value is buffered first, so a bad part can only surface as the single
    // untagged-enum error below.
    const auto v = CORVANE_TRY(r.any());
    if (v.is_string()) return ChatMessageContent(v.get<std::string>());
    if (v.is_array()) {
        std::vector<ChatMessageContentPart> parts;
        for (const auto& item : v) {
            // parts.size() equals the item's position because the loop stops at the first failed
            // part.
            auto part = part_from(r, item, "[" + std::to_string(parts.size()) + "]");
            if (!part) break;
            parts.push_back(std::move(*part));
        }
        // Only a list whose every item became a part is accepted: an unknown type in item 1 of 3
        // leaves parts.size() at 1, not 3, and the whole content fails. An empty array gives 0 ==
        // 0 and is an empty part list.
        if (parts.size() == v.size()) return ChatMessageContent(std::move(parts));
    }
    return std::unexpected(r.data_error("data did not match any variant of untagged enum ChatMessageContent"));
}

Read<ChatMessageToolCallFunction> read_call_function(Reader& r) {
    static constexpr Field kFields[] = {{"name", true}, {"arguments", true}};
    ChatMessageToolCallFunction out;
    // Index 0 is name and 1 is arguments, both read as strings.
    auto st = r.object("struct ChatMessageToolCallFunction", kFields, [&](Reader& f, std::size_t i) -> Read<void> {
        (i == 0 ? out.name : out.arguments) = CORVANE_TRY(f.string());
        return {};
    });
    // A failure of the object read, including one returned by the callback, propagates here and
    // the partly filled record is dropped.
    CORVANE_TRY(std::move(st));
    return out;
}

Read<ChatMessageToolCall> read_tool_call(Reader& r) {
    static constexpr Field kFields[] = {{"id", true}, {"type", true}, {"function", true}};
    ChatMessageToolCall out;
    auto st = r.object("struct ChatMessageToolCall", kFields, [&](Reader& f, std::size_t i) -> Read<void> {
        // Index 2 is function, read as a nested record; 0 and 1 are the string id and type.
        if (i == 2) {
            out.function = CORVANE_TRY(read_call_function(f));
            return {};
        }
        (i == 0 ? out.id : out.type) = CORVANE_TRY(f.string());
        return {};
    });
    CORVANE_TRY(std::move(st));
    return out;
}

Read<ChatToolFunction> read_tool_function(Reader& r) {
    static constexpr Field kFields[] = {{"name", true}, {"description", false}, {"parameters", false}};
    ChatToolFunction out;
    auto st = r.object("struct ChatToolFunction", kFields, [&](Reader& f, std::size_t i) -> Read<void> {
        if (i == 0) {
            out.name = CORVANE_TRY(f.string());
        } else if (i == 1) {
            // description and parameters go through optional; parameters is kept as an arbitrary
            // JSON value, not checked here.
            out.description = CORVANE_TRY(f.optional([](Reader& g) { return g.string(); }));
        } else {
            out.parameters = CORVANE_TRY(f.optional([](Reader& g) { return g.any(); }));
        }
        return {};
    });
    CORVANE_TRY(std::move(st));
    return out;
}

}  // namespace

Read<ChatMessage> read_chat_message(Reader& r) {
    static constexpr Field kFields[] = {
        {"role", true}, {"content", false}, {"tool_calls", false}, {"tool_call_id", false}};
    ChatMessage out;
    auto st = r.object("struct ChatMessage", kFields, [&](Reader& f, std::size_t i) -> Read<void> {
        // Indices follow kFields: 0 role, 1 content, 2 tool_calls, and the default case is 3,
        // tool_call_id.
        switch (i) {
            case 0: {
                out.role = CORVANE_TRY(f.string());
                return {};
            }
            case 1: {
                out.content = CORVANE_TRY(f.optional(read_content));
                return {};
            }
            case 2: {
                out.tool_calls = CORVANE_TRY(f.optional([](Reader& g) { return g.list(read_tool_call); }));
                return {};
            }
            default: {
                out.tool_call_id = CORVANE_TRY(f.optional([](Reader& g) { return g.string(); }));
                return {};
            }
        }
    });
    CORVANE_TRY(std::move(st));
    return out;
}

Read<std::vector<ChatMessage>> read_chat_messages(Reader& r) { return r.list(read_chat_message); }

Read<ChatTool> read_chat_tool(Reader& r) {
    static constexpr Field kFields[] = {{"type", true}, {"function", true}};
    ChatTool out;
    auto st = r.object("struct ChatTool", kFields, [&](Reader& f, std::size_t i) -> Read<void> {
        if (i == 0) {
            out.type = CORVANE_TRY(f.string());
            return {};
        }
        out.function = CORVANE_TRY(read_tool_function(f));
        return {};
    });
    CORVANE_TRY(std::move(st));
    return out;
}

Read<std::vector<ChatTool>> read_chat_tools(Reader& r) { return r.list(read_chat_tool); }

// A string must be auto, none or required. Any other string falls to the error below. So does an
// object that lacks a string type, or a function object with a string name.
Read<ToolChoice> read_tool_choice(Reader& r) {
    const auto v = CORVANE_TRY(r.any());
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "auto") return ToolChoice(ToolChoiceMode::auto_);
        if (s == "none") return ToolChoice(ToolChoiceMode::none);
        if (s == "required") return ToolChoice(ToolChoiceMode::required);
    } else if (v.is_object()) {
        const auto* type = string_member(v, "type");
        auto function = v.find("function");
        // The paths start at the buffered tool_choice value itself, so a duplicated type, function
        // or function.name anywhere in it rejects the object.
        bool repeated = r.repeated(".type") || r.repeated(".function") || r.repeated(".function.name");
        if (type && function != v.end() && function->is_object() && !repeated) {
            // Members other than type and function.name are ignored.
            if (const auto* name = string_member(*function, "name"))
                return ToolChoice(ToolChoiceSpecific{*type, *name});
        }
    }
    return std::unexpected(r.data_error("data did not match any variant of untagged enum ToolChoice"));
}

Read<ResponseFormat> read_response_format(Reader& r) {
    static constexpr Field kFields[] = {{"type", true}};
    static constexpr std::string_view kTypes[] = {"text", "json_object"};
    ResponseFormat out;
    auto st = r.object("struct ResponseFormat", kFields, [&](Reader& f, std::size_t) -> Read<void> {
        // unit_variant gives the index of the matched name in kTypes, so 0 is text and 1 is
        // json_object.
        const auto index = CORVANE_TRY(f.unit_variant(kTypes));
        out.type = index == 0 ? ResponseFormatType::text : ResponseFormatType::json_object;
        return {};
    });
    CORVANE_TRY(std::move(st));
    return out;
}

// Like content, a list is accepted only when every item is a string; one number anywhere fails the
// whole value, and an empty list gives an empty vector.
Read<StopInput> read_stop_input(Reader& r) {
    const auto v = CORVANE_TRY(r.any());
    if (v.is_string()) return StopInput(v.get<std::string>());
    if (v.is_array()) {
        std::vector<std::string> out;
        for (const auto& item : v) {
            if (!item.is_string()) break;
            out.push_back(item.get<std::string>());
        }
        if (out.size() == v.size()) return StopInput(std::move(out));
    }
    return std::unexpected(r.data_error("data did not match any variant of untagged enum StopInput"));
}

Read<EncodingFormat> read_encoding_format(Reader& r) {
    static constexpr std::string_view kFormats[] = {"float", "base64"};
    const auto index = CORVANE_TRY(r.unit_variant(kFormats));
    // Index 0 is float and 1 is base64, in kFormats order.
    return index == 0 ? EncodingFormat::float_ : EncodingFormat::base64;
}

}  // namespace records

// For a part list, only text parts count and they are joined with no separator: text "a", an
// image, text "b" gives "ab".
std::string message_content_text(const ChatMessageContent& content) {
    if (auto* s = std::get_if<std::string>(&content)) return *s;
    std::string out;
    for (const auto& part : std::get<std::vector<ChatMessageContentPart>>(content))
        if (auto* text = std::get_if<TextPart>(&part)) out += text->text;
    return out;
}

std::vector<const ChatTool*> function_tools(const std::vector<ChatTool>& tools) {
    std::vector<const ChatTool*> out;
    // The pointers refer into `tools`, which must outlive the result.
    for (const auto& t : tools)
        if (t.type == "function") out.push_back(&t);
    return out;
}

std::vector<const ChatTool*> function_tools_named(const std::vector<ChatTool>& tools, std::string_view name) {
    std::vector<const ChatTool*> out;
    // Several entries come back when the same function name is given more than once.
    for (const auto& t : tools)
        if (t.type == "function" && t.function.name == name) out.push_back(&t);
    return out;
}

bool uses_tools(const std::optional<std::vector<ChatTool>>& tools, const std::optional<ToolChoice>& tool_choice,
                const std::vector<ChatMessage>& messages) {
    // Any one of these signals tool use: a non-empty tool list, any tool_choice (even none), a
    // message with non-empty tool_calls or a tool_call_id, or a tool-role message.
    if (tools && !tools->empty()) return true;
    if (tool_choice) return true;
    for (const auto& m : messages) {
        if (m.tool_calls && !m.tool_calls->empty()) return true;
        if (m.tool_call_id) return true;
        if (m.role == "tool") return true;
    }
    return false;
}

bool chat_tool_mode(const std::optional<std::vector<ChatTool>>& tools, const std::optional<ToolChoice>& tool_choice,
                    const std::vector<ChatMessage>& messages) {
    if (!uses_tools(tools, tool_choice, messages)) return false;
    if (tool_choice) {
        // none turns tool mode off even when the messages carry tool calls; auto, required or a
        // specific choice keeps it on.
        if (auto* mode = std::get_if<ToolChoiceMode>(&*tool_choice); mode && *mode == ToolChoiceMode::none)
            return false;
    }
    return true;
}

std::vector<std::string> stop_list(const std::optional<StopInput>& stop) {
    // Absent stop gives an empty list, and a single string gives a one-item list.
    if (!stop) return {};
    if (auto* s = std::get_if<std::string>(&*stop)) return {*s};
    return std::get<std::vector<std::string>>(*stop);
}

jsonread::Value tool_calls_json(const std::vector<ChatMessageToolCall>& calls) {
    auto out = jsonread::Value::array();
    // Each call is written as id, type and a function object with name and arguments; arguments
    // stay the string they were read as.
    for (const auto& c : calls) {
        jsonread::Value call = jsonread::Value::object();
        call["id"] = c.id;
        call["type"] = c.type;
        call["function"] = {{"name", c.function.name}, {"arguments", c.function.arguments}};
        out.push_back(std::move(call));
    }
    return out;
}

}  // namespace corvane::api
