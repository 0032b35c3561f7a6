// Renders templates for the differential test against the reference Jinja implementation.
// Reads one JSON request per line on stdin, writes one JSON reply per line:
//   {"template": "...", "context": {...}}                       raw template with a JSON context
//   {"dir": "...", "messages": [...], "tools": "..."|null, "add_generation_prompt": b}   ChatTemplate
// Replies are {"ok": "rendered text"} or {"error": "message"}.
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "text/template/chat_template.hpp"
#include "text/template/template.hpp"

namespace {

using corvane::text::ChatRole;
using corvane::text::ChatTemplate;
using corvane::text::TemplateMessage;
namespace jinja = corvane::text::jinja;

nlohmann::ordered_json handle(const nlohmann::ordered_json& request) {
    if (request.contains("template")) {
        auto program = jinja::Template::compile(request["template"].get<std::string>());
        if (!program) return {{"error", "compile: " + program.error().to_string()}};
        jinja::Value context = jinja::from_json(request.value("context", nlohmann::ordered_json::object()));
        auto out = program->render(context.dict());
        if (!out) return {{"error", out.error().to_string()}};
        return {{"ok", *out}};
    }
    // A directory's tokenizer files are large (a megabyte of configuration for some): each is
    // loaded once, and its compiled template kept, for the many requests that name it.
    static std::map<std::string, ChatTemplate> loaded;
    const auto dir = request["dir"].get<std::string>();
    auto found = loaded.find(dir);
    if (found == loaded.end()) {
        auto chat = ChatTemplate::load(dir);
        if (!chat) return {{"error", chat.error().to_string()}};
        found = loaded.emplace(dir, std::move(*chat)).first;
    }
    const ChatTemplate* chat = &found->second;
    std::vector<TemplateMessage> messages;
    for (const auto& m : request["messages"]) {
        TemplateMessage msg{m.value("content", ""), ChatRole::parse(m.value("role", "")), std::nullopt};
        if (m.contains("tool_calls")) msg = std::move(msg).with_tool_calls(m["tool_calls"]);
        messages.push_back(std::move(msg));
    }
    std::optional<std::string> tools;
    if (request.contains("tools") && request["tools"].is_string()) tools = request["tools"].get<std::string>();
    auto out = chat->render(messages, tools, request.value("add_generation_prompt", false));
    if (!out) return {{"error", out.error().to_string()}};
    return {{"ok", *out}};
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        nlohmann::ordered_json reply;
        try {
            reply = handle(nlohmann::ordered_json::parse(line));
        } catch (const nlohmann::ordered_json::exception& e) {
            reply = {{"error", std::string("bad request: ") + e.what()}};
        }
        std::cout << reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n' << std::flush;
    }
    return 0;
}
