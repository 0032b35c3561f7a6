/*
 * Tests ChatTemplate's loading from a model directory and its rendering. ModelDir gives each test
 * a fresh temporary directory into which it writes tokenizer_config.json and/or
 * chat_template.jinja, then loads and renders. Cases cover the built-in fallback template,
 * precedence of the .jinja file, bos/eos token extraction, error kinds, tools and tool-call JSON
 * with its depth limit, role passthrough, raise_exception, compile errors that surface and repeat
 * at render, the operation budget and value-size cap, block trimming, and rendering one loaded
 * template from several threads.
 */
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/template/chat_template.hpp"

namespace fs = std::filesystem;
using corvane::text::ChatRole;
using corvane::text::ChatTemplate;
using corvane::text::ChatTemplateError;
using corvane::text::TemplateMessage;

namespace {

class ModelDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and test name keep concurrent test processes and different tests apart. Removing
        // first clears leftovers from an interrupted run.
        dir_ =
            fs::temp_directory_path() / ("corvane_chat_" + std::to_string(::getpid()) + "_" +
                                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) {
        // Overwrites any earlier file of the same name, which lets a test rewrite the template
        // between renders.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    static TemplateMessage msg(std::string role, std::string content) {
        return TemplateMessage{std::move(content), ChatRole::parse(role), std::nullopt};
    }
    std::string render(const std::vector<TemplateMessage>& messages, std::optional<std::string> tools = std::nullopt,
                       bool agp = true) {
        // Loads afresh on each call so the files written just before are the ones used. Render
        // errors are folded into an "ERROR: " string so tests compare a single value.
        auto t = ChatTemplate::load(dir_);
        EXPECT_TRUE(t.has_value());
        auto out = t->render(messages, tools, agp);
        return out ? *out : "ERROR: " + out.error().to_string();
    }
    fs::path dir_;
};

TEST_F(ModelDir, BuiltInTemplateWhenNothingIsThere) {
    // With no files, the built-in template writes "role: content\n" per message. A true third
    // argument appends "assistant: ", and false omits it.
    EXPECT_EQ(render({msg("user", "hi"), msg("assistant", "yo")}), "user: hi\nassistant: yo\nassistant: ");
    EXPECT_EQ(render({msg("user", "hi")}, std::nullopt, false), "user: hi\n");
}

TEST_F(ModelDir, JinjaFileWinsAndTokensComeFromConfig) {
    write("tokenizer_config.json",
          R"({"chat_template": "config", "bos_token": "<s>", "eos_token": {"content": "</s>", "lstrip": false}})");
    write("chat_template.jinja", "file {{ bos_token }}|{{ eos_token }}\n");
    // The config's chat_template is ignored because the .jinja file exists. The eos_token object
    // contributes its content, and the file's trailing newline does not reach the output.
    EXPECT_EQ(render({}), "file <s>|</s>");
}

TEST_F(ModelDir, TokenRules) {
    write("tokenizer_config.json",
          R"({"chat_template": "[{{ bos_token }}][{{ eos_token }}]", "bos_token": {"content": 5}})");
    // A bos_token object whose content is not a string gives no token, as does a missing
    // eos_token; both render as empty.
    EXPECT_EQ(render({}), "[][]");
    auto t = ChatTemplate::load(dir_);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->bos_token().has_value());
    EXPECT_FALSE(t->eos_token().has_value());
}

TEST_F(ModelDir, ListOfNamedTemplatesIsNotATemplate) {
    write("tokenizer_config.json", R"({"chat_template": [{"name": "default", "template": "x"}]})");
    // The list form is not used as a template, so rendering falls back to the built-in one.
    EXPECT_EQ(render({msg("user", "q")}), "user: q\nassistant: ");
}

TEST_F(ModelDir, InvalidConfigJson) {
    write("tokenizer_config.json", "{nope");
    auto t = ChatTemplate::load(dir_);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, ChatTemplateError::Kind::InvalidArgument);
    EXPECT_TRUE(t.error().message.starts_with("invalid JSON in " + (dir_ / "tokenizer_config.json").string() + ": "))
        << t.error().message;
}

TEST_F(ModelDir, UnreadableTemplateIsIo) {
    // Root bypasses file permissions, so the read would succeed and the test would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    write("chat_template.jinja", "x");
    fs::permissions(dir_ / "chat_template.jinja", fs::perms::none);
    auto t = ChatTemplate::load(dir_);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, ChatTemplateError::Kind::Io);
    EXPECT_TRUE(t.error().to_string().starts_with("IO error: "));
}

TEST_F(ModelDir, ToolsAndToolCalls) {
    write("chat_template.jinja",
          "{{ tools is none }}|{{ 'yes' if tools else 'no' }}|{% for m in messages %}{{ m.tool_calls is defined }}"
          "{% if m.tool_calls %}{{ m.tool_calls | tojson }}{% endif %};{% endfor %}");
    auto with_calls =
        msg("assistant", "")
            .with_tool_calls(nlohmann::ordered_json::parse(R"([{"id": 1, "args": {"b": -1, "a": 2.5}}])"));
    // Traced: no tools gives "True|no", the user message has no tool_calls ("False;"), and the
    // assistant's are printed by tojson with keys in insertion order, b before a.
    EXPECT_EQ(render({msg("user", "q"), with_calls}),
              "True|no|False;True[{\"id\": 1, \"args\": {\"b\": -1, \"a\": 2.5}}];");
    // The tools string is parsed as JSON; a non-empty list is truthy and not none.
    EXPECT_EQ(render({}, std::string("[{\"name\": \"f\"}]")), "False|yes|");
    EXPECT_TRUE(
        render({}, std::string("{bad")).starts_with("ERROR: Invalid argument: invalid tools JSON for chat template: "));
}

TEST_F(ModelDir, DeeplyNestedJsonIsRefused) {
    write("chat_template.jinja", "{{ tools | length }}");
    // 100000 levels far exceed the 512-level limit, and the parse is refused with a message.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(render({}, deep),
              "ERROR: Invalid argument: invalid tools JSON for chat template: nested deeper than 512 levels");
    // 100 levels parse fine; the outer list holds one element, so length is 1.
    EXPECT_EQ(render({}, std::string(100, '[') + std::string(100, ']')), "1");
    std::string over = std::string(600, '[') + std::string(600, ']');
    // Tool calls are depth-checked at render too, with their own message.
    auto calls = msg("assistant", "").with_tool_calls(nlohmann::ordered_json::parse(over));
    EXPECT_EQ(render({calls}),
              "ERROR: Invalid argument: invalid tool calls for chat template: nested deeper than 512 levels");
}

TEST_F(ModelDir, RolesReachTemplateVerbatim) {
    write("chat_template.jinja", "{% for m in messages %}[{{ m.role }}]{% endfor %}");
    // Roles reach the template unchanged, even with different case or empty. Only the exact
    // lowercase name maps to a known kind.
    EXPECT_EQ(render({msg("System", "a"), msg("", "b"), msg("tool", "c")}), "[System][][tool]");
    EXPECT_EQ(ChatRole::parse("system").kind(), ChatRole::Kind::System);
    EXPECT_EQ(ChatRole::parse("System").kind(), ChatRole::Kind::Other);
    EXPECT_EQ(ChatRole::parse("assistant").as_str(), "assistant");
}

TEST_F(ModelDir, RaiseExceptionAndArity) {
    write("chat_template.jinja", "{{ raise_exception('bad role') }}");
    std::string out = render({});
    EXPECT_TRUE(out.starts_with("ERROR: Invalid argument: chat template render failed: ")) << out;
    EXPECT_NE(out.find("bad role"), std::string::npos);
    write("chat_template.jinja", "{{ raise_exception('a', 'b') }}");
    // raise_exception takes exactly one argument; too many and none are both render errors.
    EXPECT_NE(render({}).find("too many arguments"), std::string::npos);
    write("chat_template.jinja", "{{ raise_exception() }}");
    EXPECT_NE(render({}).find("missing argument"), std::string::npos);
}

TEST_F(ModelDir, SyntaxErrorSurfacesAtRender) {
    write("chat_template.jinja", "{% for m in messages %}{{ m.content }}");
    auto t = ChatTemplate::load(dir_);
    // Loading only reads the source, so the missing endfor is found at the first render.
    ASSERT_TRUE(t) << "loading does not compile";
    auto out = t->render({}, std::nullopt, true);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with("invalid chat template: syntax error: ")) << out.error().message;
    // The cached failure is reported again on every render.
    EXPECT_EQ(t->render({}, std::nullopt, true).error().message, out.error().message);
}

TEST_F(ModelDir, RenderingRunsUnderAnOperationBudgetAndASizeCap) {
    const std::pair<std::string, std::string> cases[] = {
        {"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
         "the template ran more than 10000000 operations"},
        {"{{ 'x' * 10**12 }}", "the template built a value larger than 33554432 bytes"},
        {"{{ ['x'] * 10**12 }}", "the template built a value larger than 33554432 bytes"},
        {"{% set ns = namespace(s='x') %}{% for i in range(100) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
         "the template built a value larger than 33554432 bytes"},
        {"{% for i in range(100000) %}{{ 'y' * 1000 }}{% endfor %}",
         "the template built a value larger than 33554432 bytes"},
        {"{{ ('x' * 1000000).replace('x', 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy') }}",
         "the template built a value larger than 33554432 bytes"},
        {"{{ (['abcdefgh' * 1000] * 10000) | join('-') }}", "the template built a value larger than 33554432 bytes"},
    };
    // Each case either loops past the operation budget or grows one string or list past the size
    // cap. This includes doubling, repeated output, replace and join.
    for (const auto& [source, limit] : cases) {
        write("chat_template.jinja", source);
        auto t = ChatTemplate::load(dir_);
        ASSERT_TRUE(t.has_value());
        // The budget, not the host's speed, ends the render: the error names the limit that stopped it.
        auto out = t->render({msg("user", "hi")}, std::nullopt, true);
        ASSERT_FALSE(out) << source;
        // Every limit failure shares the kRenderLimitFailure prefix and then names the specific
        // limit.
        EXPECT_TRUE(out.error().message.starts_with(corvane::text::kRenderLimitFailure)) << out.error().message;
        EXPECT_NE(out.error().message.find(limit), std::string::npos) << out.error().message;
    }
    // Ordinary loops and large but bounded outputs stay well inside both.
    write("chat_template.jinja",
          "{% for i in range(1000) %}{% for m in messages %}{{ m.content }}{% endfor %}{% endfor %}");
    // 1000 passes over the "ab" message give 2000 characters; this template never uses the
    // generation prompt flag.
    EXPECT_EQ(render({msg("user", "ab")}).size(), 2000u);
    write("chat_template.jinja", "{{ 'z' * 4000000 }}");
    // 4000000 bytes is under the 33554432-byte cap, so a large single value is still allowed.
    EXPECT_EQ(render({msg("user", "ab")}).size(), 4000000u);
}

TEST_F(ModelDir, BlockTrimming) {
    write("chat_template.jinja",
          "{% for m in messages %}\n    {% if m.role == 'user' %}\n[{{ m.content }}]\n    {% endif %}\n{% endfor %}\n");
    // Lines holding only a block tag vanish with their indentation and newline. The user message
    // yields "[a]\n" and the assistant message nothing.
    EXPECT_EQ(render({msg("user", "a"), msg("assistant", "b")}), "[a]\n");
}

TEST_F(ModelDir, SharedAcrossThreads) {
    write("chat_template.jinja", "{% for m in messages %}{{ m.content | upper }}{% endfor %}");
    auto t = ChatTemplate::load(dir_);
    ASSERT_TRUE(t);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) {
                auto out = t->render({msg("user", std::to_string(i) + "x")}, std::nullopt, false);
                if (out && *out == std::to_string(i) + "X") ++ok;
            }
        });
    for (auto& th : threads) th.join();
    // 8 threads times 50 renders each: every render must succeed.
    EXPECT_EQ(ok.load(), 400);
}

}  // namespace
