// Renders a model's chat template for a ten-message conversation with a tool definition,
// many times, and prints the cost per render against a baseline measured in the same run
// (concatenating the same message texts, the least any prompt builder must do).
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "text/template/chat_template.hpp"

using corvane::text::ChatRole;
using corvane::text::ChatTemplate;
using corvane::text::TemplateMessage;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: template_bench MODEL_DIR [ITERATIONS]\n");
        return 2;
    }
    // Defaults to 2000 renders; std::stoi throws on text that is not a number.
    int iterations = argc > 2 ? std::stoi(argv[2]) : 2000;
    auto tmpl = ChatTemplate::load(argv[1]);
    if (!tmpl) {
        std::fprintf(stderr, "%s\n", tmpl.error().to_string().c_str());
        return 1;
    }
    // One system message, four user/assistant pairs and a final user question make the ten
    // messages.
    std::vector<TemplateMessage> messages;
    messages.push_back({"You are a helpful assistant.", ChatRole::parse("system"), std::nullopt});
    for (int i = 0; i < 4; ++i) {
        messages.push_back({"Question number " + std::to_string(i) + " about the weather in some city?",
                            ChatRole::parse("user"), std::nullopt});
        messages.push_back(
            {"<think>\nreasoning\n</think>\n\nAn answer of moderate length for turn " + std::to_string(i) + ".",
             ChatRole::parse("assistant"), std::nullopt});
    }
    messages.push_back({"Final question?", ChatRole::parse("user"), std::nullopt});
    // The tool definition is passed as raw JSON text, the same string each render.
    std::string tools =
        R"([{"type": "function", "function": {"name": "get_weather", "description": "Weather for a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "unit": {"type": "string", "enum": ["c", "f"]}},
        "required": ["city"]}}}])";

    // The timed loop dereferences each render result unchecked, so it relies on this first render
    // succeeding with identical inputs.
    auto first = tmpl->render(messages, tools, true);
    if (!first) {
        std::fprintf(stderr, "%s\n", first.error().to_string().c_str());
        return 1;
    }
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    // Both loops add output sizes into sink, which is printed, so neither loop's strings can be
    // optimized away.
    std::size_t sink = 0;
    for (int i = 0; i < iterations; ++i) sink += tmpl->render(messages, tools, true)->size();
    auto t1 = clock::now();
    // Baseline per iteration: each message's role name then content, then the tools text, appended
    // into one fresh string.
    for (int i = 0; i < iterations; ++i) {
        std::string s;
        for (const auto& m : messages) {
            s += m.role.as_str();
            s += m.content;
        }
        s += tools;
        sink += s.size();
    }
    auto t2 = clock::now();
    // Per-prompt cost is the loop total over iterations, e.g. 40,000 µs over 2000 renders gives 20
    // µs.
    double render_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / iterations;
    double base_us = std::chrono::duration<double, std::micro>(t2 - t1).count() / iterations;
    // The ratio divides render cost by concat cost: 20 µs against 0.25 µs prints 80x.
    std::printf("render: %.2f us/prompt (%zu bytes); baseline concat: %.3f us; ratio %.0fx (sink %zu)\n", render_us,
                first->size(), base_us, render_us / base_us, sink);
    return 0;
}
