// Interpreter behaviour that the differential test cannot show: error kinds and texts,
// value conversions and the cost of repeated rendering.
#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/template/template.hpp"

namespace jinja = corvane::text::jinja;

namespace {

// Compiles, then renders against a JSON context, prefixing COMPILE: or RENDER: so the stage shows
// in one string. The "t" argument is the template name that appears in "(in t:N)".
std::string render(std::string_view source, const char* context_json = "{}") {
    auto t = jinja::Template::compile(source);
    if (!t) return "COMPILE: " + t.error().to_string("t");
    auto ctx = jinja::from_json(nlohmann::ordered_json::parse(context_json));
    auto out = t->render(ctx.dict());
    return out ? *out : "RENDER: " + out.error().to_string("t");
}

TEST(Template, ErrorTexts) {
    struct Case {
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"{% if x %}",
         "COMPILE: syntax error: Unexpected end of template. Jinja was looking for the following tags: 'elif' or "
         "'else' or 'endif'. (in t:1)"},
        {"a\n{{ x | nope }}", "COMPILE: syntax error: No filter named 'nope'. (in t:2)"},
        {"{{ raise_exception('boom') }}", "RENDER: invalid operation: boom (in t:1)"},
        {"\n\n{{ x.y }}", "RENDER: undefined value: 'x' is undefined (in t:3)"},
        {"{{ 'a' + 1 }}", "RENDER: invalid operation: can only concatenate str (not \"int\") to str (in t:1)"},
    };
    // Compile errors give the line of the offending tag. Render errors are tagged with their kind,
    // such as invalid operation or undefined value.
    for (const auto& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

std::string repeat(std::string_view text, int n) {
    std::string out;
    // Reserving up front avoids repeated reallocation for the 100000-fold repeats below.
    out.reserve(text.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// Runs `fn` to completion on a thread whose whole stack is `bytes` large.
void on_stack_of(std::size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // Fails the test if the size is refused, for example below the platform minimum.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    // pthread needs a plain function pointer; the capture-less lambda converts to one and casts
    // the argument back to the std::function.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // pthread_create takes a non-const void*, hence the const_cast; run only calls fn and never
    // writes through it.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
    // Joining before returning keeps fn and everything it references alive for the whole run.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The smallest default thread stack (glibc's, under an unlimited stack limit).
constexpr std::size_t kSmallStack = 2 * 1024 * 1024;

std::string compile_error(const std::string& source) {
    auto t = jinja::Template::compile(source);
    return t ? "compiled" : t.error().to_string("t");
}

// Every way of nesting, far too deep: each fails to compile, on a small stack and in every
// build (sanitizer frames are several times larger than release ones).
TEST(Template, DeepNestingFailsCleanlyOnASmallStack) {
    // 5000 levels is far past the 100-level limit, so every source must be refused rather than
    // overflow the 2 MiB stack.
    const int n = 5000;
    const std::vector<std::string> sources = {
        "{{ " + repeat("(", n) + "1" + repeat(")", n) + " }}",
        "{{ " + repeat("[", n) + repeat("]", n) + " }}",
        "{{ " + repeat("{'k': ", n) + "1" + repeat("}", n) + " }}",
        "{{ " + repeat("f(", n) + repeat(")", n) + " }}",
        "{{ " + repeat("f(k=", n) + "1" + repeat(")", n) + " }}",
        "{{ x" + repeat("[x", n) + repeat("]", n) + " }}",
        "{{ x" + repeat("[x:x", n) + repeat("]", n) + " }}",
        "{{ x" + repeat("|default(x", n) + repeat(")", n) + " }}",
        "{{ " + repeat("x is sameas (", n) + "x" + repeat(")", n) + " }}",
        "{{ " + repeat("not ", n) + "x }}",
        "{{ " + repeat("-", n) + "1 }}",
        "{{ " + repeat("x if x else ", n) + "x }}",
        repeat("{% if x %}", n),
        repeat("{% for x in y %}", n),
        repeat("{% filter upper %}", n),
        // Chains are parsed by loops but build trees as tall as they are long.
        "{{ x" + repeat(".a", 100000) + " }}",
        "{{ x" + repeat("[0]", 100000) + " }}",
        "{{ f" + repeat("()", 100000) + " }}",
        "{{ x" + repeat("|trim", 100000) + " }}",
        "{{ 1" + repeat(" + 1", 100000) + " }}",
        "{{ 2" + repeat(" ** 2", 100000) + " }}",
        "{{ x" + repeat(" or x", 100000) + " }}",
        "{{ x" + repeat(" and x", 100000) + " }}",
        "{{ x" + repeat(" if x", 100000) + " }}",
    };
    // Results are collected on the small-stack thread and checked only after it has joined.
    std::vector<std::string> errors;
    on_stack_of(kSmallStack, [&] {
        for (const auto& source : sources) errors.push_back(compile_error(source));
    });
    ASSERT_EQ(errors.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(errors[i].starts_with("syntax error: template nested too deeply")) << i << ": " << errors[i];
}

// The level limit (100) is what stops nesting whose frames are small, in every build; trees
// up to that height compile and render.
TEST(Template, NestingLimitIsOneHundredLevels) {
    struct Case {
        std::string source;
        const char* expected;
    };
    // 99 levels compile and render, while 100 is refused. x is undefined, so 99 string filters
    // yield an empty string.
    const std::vector<Case> cases = {
        {"{{ " + repeat("not ", 99) + "x }}", "True"},
        {"{{ " + repeat("not ", 100) + "x }}", "COMPILE: syntax error: template nested too deeply (in t:1)"},
        {"{{ 1" + repeat(" + 1", 99) + " }}", "100"},
        {"{{ 1" + repeat(" + 1", 100) + " }}", "COMPILE: syntax error: template nested too deeply (in t:1)"},
        {"{{ x" + repeat("|string", 99) + " }}", ""},
        {"{{ x" + repeat("|string", 100) + " }}", "COMPILE: syntax error: template nested too deeply (in t:1)"},
    };
    std::vector<std::string> results;
    on_stack_of(kSmallStack, [&] {
        for (const auto& c : cases) results.push_back(render(c.source));
    });
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].expected) << i;
}

// Nesting well beyond what chat templates use compiles and renders on a small stack.
TEST(Template, UsualNestingCompilesOnASmallStack) {
    // Eight nested for/if blocks around eight parenthesised additions: x is 1, so 1 + 8 = 9.
    std::string source = repeat("{% for x in [1] %}{% if x %}", 8) + "{{ " + repeat("(", 8) + "x" + repeat(" + 1)", 8) +
                         " }}" + repeat("{% endif %}{% endfor %}", 8);
    std::string result;
    on_stack_of(kSmallStack, [&] { result = render(source); });
    EXPECT_EQ(result, "9");
}

TEST(Template, NestingAndRecursionAreBounded) {
    std::string deep = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
    EXPECT_EQ(render(deep), "COMPILE: syntax error: template nested too deeply (in t:1)");
    // 200 nested macro calls stay under the 250-call limit.
    EXPECT_EQ(
        render("{% macro m(n) %}{% if n > 0 %}{{ m(n - 1) }}{% else %}bottom{% endif %}{% endmacro %}{{ m(200) }}"),
        "bottom");
    // Unbounded self-recursion is stopped at 250 calls with a limit-exceeded render error.
    EXPECT_EQ(render("{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"),
              "RENDER: limit exceeded: recursion limit exceeded: the template nested more than 250 calls (in t:1)");
}

TEST(Template, JsonValuesKeepTheirTypes) {
    // 2^64 - 1 does not fit a signed integer and becomes a float, 2.0 stays a float, null and
    // false print as None and False, and tojson keeps key order z before a.
    EXPECT_EQ(
        render("{{ a }} {{ b }} {{ c }} {{ d }} {{ e }} {{ f | tojson }}",
               R"({"a": 18446744073709551615, "b": -3, "c": 2.0, "d": null, "e": false, "f": {"z": 1, "a": [true]}})"),
        "1.8446744073709552e+19 -3 2.0 None False {\"z\": 1, \"a\": [true]}");
}

TEST(Template, CompileOnceRenderMany) {
    auto t = jinja::Template::compile("{% for m in messages %}<{{ m.role }}>{{ m.content | trim }}{% endfor %}");
    ASSERT_TRUE(t);
    auto ctx = jinja::from_json(nlohmann::ordered_json::parse(
        R"({"messages": [{"role": "user", "content": " a "}, {"role": "assistant", "content": "b"}]})"));
    // One compiled template renders the same context 1000 times with identical output, so
    // rendering must leave the template unchanged.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(*t->render(ctx.dict()), "<user>a<assistant>b");
}

TEST(Template, CrLfAndTrailingNewline) {
    // CRLF is read as LF, block-tag lines are trimmed, and a single trailing newline is dropped,
    // so "x\n\n" gives "x\n".
    EXPECT_EQ(render("a\r\n{% if true %}\r\nb\r\n{% endif %}\r\n"), "a\nb\n");
    EXPECT_EQ(render("x\n\n"), "x\n");
}

}  // namespace
