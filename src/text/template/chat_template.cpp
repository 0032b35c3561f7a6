/*
 * Finds a model's chat template and its begin and end tokens in the model directory, then renders
 * prompts from it. load takes chat_template.jinja first, then a string chat_template inside
 * tokenizer_config.json, then kDefaultTemplate. It reads bos_token and eos_token from the config
 * whichever source supplies the template. render converts the tools JSON and the messages into
 * template values after capping their nesting depth, compiles the source once per shared Compiled
 * block, and renders with a fixed five-entry context. Failures come back as ChatTemplateError: Io
 * for unreadable files, InvalidArgument for everything else.
 */
#include "text/template/chat_template.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/try.hpp"
#include "text/template/files.hpp"
#include "text/template/template.hpp"

namespace corvane::text {
namespace {

// Lets callers return an InvalidArgument failure directly from any ChatResult function.
std::unexpected<ChatTemplateError> invalid(std::string message) {
    return std::unexpected(ChatTemplateError{ChatTemplateError::Kind::InvalidArgument, std::move(message)});
}

// Keeps the operating system's error text as the message and marks it Io, so callers can tell read
// failures from bad content.
ChatResult<std::string> read_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(ChatTemplateError{ChatTemplateError::Kind::Io, std::move(text.error())});
    return std::move(*text);
}

// Errors such as a missing directory or denied permission are absorbed by ec and read as false, so
// load moves on to the next source instead of failing.
bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// "bos_token": "<s>" or {"content": "<s>", …}.
std::optional<std::string> token_text(const nlohmann::ordered_json& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // The object form counts only when its content is a string; any other shape gives nullopt,
    // which render later turns into an empty string.
    if (it->is_object()) {
        auto content = it->find("content");
        if (content != it->end() && content->is_string()) return content->get<std::string>();
    }
    return std::nullopt;
}

// Values nested deeper than this are refused: converting and printing them recurses.
constexpr std::size_t kMaxJsonDepth = 512;

// Nesting depth of arrays and objects, computed without recursion.
std::size_t json_depth(const nlohmann::ordered_json& root) {
    // Depth counts structured levels: a scalar is 0, [] is 1, [[1]] is 2. For {"a":[1]} the root
    // raises deepest to 1, the array pushed at depth 1 raises it to 2, and the scalar is skipped.
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        // deepest grows by at most one per level, so the walk stops at exactly kMaxJsonDepth + 1
        // without visiting the rest of a very deep tree.
        if (deepest > kMaxJsonDepth) break;
        for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
    return deepest;
}

}  // namespace

std::string ChatTemplateError::to_string() const {
    // For example {Io, "No such file or directory (os error 2)"} prints as "IO error: No such file
    // or directory (os error 2)".
    return fmt::format("{}{}", kind == Kind::Io ? "IO error: " : "Invalid argument: ", message);
}

ChatRole ChatRole::parse(std::string_view text) {
    ChatRole r;
    if (text == "system")
        r.kind_ = Kind::System;
    else if (text == "user")
        r.kind_ = Kind::User;
    else if (text == "assistant")
        r.kind_ = Kind::Assistant;
    else if (text == "tool")
        r.kind_ = Kind::Tool;
    else
        r.other_ = std::string(text);
    return r;
}

std::string_view ChatRole::as_str() const {
    switch (kind_) {
        case Kind::System: return "system";
        case Kind::User: return "user";
        case Kind::Assistant: return "assistant";
        case Kind::Tool: return "tool";
        case Kind::Other: return other_;
    }
    return other_;
}

// Rvalue-qualified, so it is called on a temporary or a moved-from message; the result is moved
// out, leaving the source object unusable.
TemplateMessage TemplateMessage::with_tool_calls(nlohmann::ordered_json calls) && {
    tool_calls = std::move(calls);
    return std::move(*this);
}

// Copies of a ChatTemplate share this block through compiled_, so a compile done through one copy
// serves all of them. program holds either the compiled template or its syntax error, and that
// error is kept and reported on every later render.
struct ChatTemplate::Compiled {
    std::once_flag once;
    std::optional<jinja::Expected<jinja::Template>> program;
};

ChatTemplate::ChatTemplate(std::string source, std::optional<std::string> bos_token,
                           std::optional<std::string> eos_token)
    : template_(std::move(source)),
      bos_token_(std::move(bos_token)),
      eos_token_(std::move(eos_token)),
      compiled_(std::make_shared<Compiled>()) {}

ChatResult<ChatTemplate> ChatTemplate::load(const std::filesystem::path& model_dir) {
    std::optional<nlohmann::ordered_json> config;
    auto config_path = model_dir / "tokenizer_config.json";
    // A missing config is not an error; the tokens then stay unset.
    if (regular_file(config_path)) {
        auto text = CORVANE_TRY(read_file(config_path));
        try {
            config = nlohmann::ordered_json::parse(text);
        } catch (const nlohmann::ordered_json::exception& e) {
            return invalid(fmt::format("invalid JSON in {}: {}", config_path.string(), e.what()));
        }
    }
    std::optional<std::string> bos;
    std::optional<std::string> eos;
    // A config that parses to something other than an object, such as an array, is ignored rather
    // than rejected.
    if (config && config->is_object()) {
        bos = token_text(*config, "bos_token");
        eos = token_text(*config, "eos_token");
    }
    auto jinja_path = model_dir / "chat_template.jinja";
    // The standalone file wins even when the config also carries a chat_template.
    if (regular_file(jinja_path)) {
        auto text = CORVANE_TRY(read_file(jinja_path));
        return ChatTemplate(std::move(text), std::move(bos), std::move(eos));
    }
    if (config && config->is_object()) {
        auto it = config->find("chat_template");
        // A chat_template that is not a string is skipped, and the default template is used
        // instead.
        if (it != config->end() && it->is_string())
            return ChatTemplate(it->get<std::string>(), std::move(bos), std::move(eos));
    }
    return ChatTemplate(std::string(kDefaultTemplate), std::move(bos), std::move(eos));
}

ChatResult<std::string> ChatTemplate::render(const std::vector<TemplateMessage>& messages,
                                             const std::optional<std::string>& tools_json,
                                             bool add_generation_prompt) const {
    using jinja::Value;
    // Without tools_json the template sees none, not undefined.
    Value tools = Value::none();
    if (tools_json) {
        nlohmann::ordered_json parsed;
        try {
            parsed = nlohmann::ordered_json::parse(*tools_json);
        } catch (const nlohmann::ordered_json::exception& e) {
            return invalid(fmt::format("invalid tools JSON for chat template: {}", e.what()));
        }
        // Depth is checked before from_json because converting and later printing recurse.
        if (json_depth(parsed) > kMaxJsonDepth)
            return invalid(
                fmt::format("invalid tools JSON for chat template: nested deeper than {} levels", kMaxJsonDepth));
        tools = jinja::from_json(parsed);
    }
    // call_once compiles exactly once even under concurrent renders through shared copies; a
    // failed compile is stored as well, so it is never retried.
    std::call_once(compiled_->once, [&] { compiled_->program = jinja::Template::compile(template_); });
    const auto& program = *compiled_->program;
    if (!program) return invalid(fmt::format("invalid chat template: {}", program.error().to_string("chat")));

    std::vector<Value> message_values;
    message_values.reserve(messages.size());
    for (const auto& m : messages) {
        jinja::DictValue d;
        // Each message becomes a dict with role then content; tool_calls is added only when
        // present, so templates see it as undefined otherwise.
        d.entries.emplace_back(Value("role"), Value(m.role.as_str()));
        d.entries.emplace_back(Value("content"), Value(m.content));
        if (m.tool_calls) {
            if (json_depth(*m.tool_calls) > kMaxJsonDepth)
                return invalid(
                    fmt::format("invalid tool calls for chat template: nested deeper than {} levels", kMaxJsonDepth));
            d.entries.emplace_back(Value("tool_calls"), jinja::from_json(*m.tool_calls));
        }
        message_values.push_back(Value::dict(std::move(d)));
    }
    jinja::DictValue context;
    context.entries.emplace_back(Value("messages"), Value::list(std::move(message_values)));
    context.entries.emplace_back(Value("tools"), std::move(tools));
    context.entries.emplace_back(Value("add_generation_prompt"), Value(add_generation_prompt));
    // A missing token renders as an empty string rather than undefined.
    context.entries.emplace_back(Value("bos_token"), Value(bos_token_.value_or("")));
    context.entries.emplace_back(Value("eos_token"), Value(eos_token_.value_or("")));
    auto out = program->render(context);
    if (!out) return invalid(fmt::format("chat template render failed: {}", out.error().to_string("chat")));
    return std::move(*out);
}

}  // namespace corvane::text
