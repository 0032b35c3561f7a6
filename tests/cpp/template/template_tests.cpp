// Interpreter behaviour that the differential test cannot show: error kinds and texts,
// value conversions and the cost of repeated rendering.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/template/template.hpp"

namespace jinja = corvane::text::jinja;

namespace {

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
        {"{% if x %}", "COMPILE: syntax error: Unexpected end of template. Jinja was looking for the following tags: 'elif' or 'else' or 'endif'. (in t:1)"},
        {"a\n{{ x | nope }}", "COMPILE: syntax error: No filter named 'nope'. (in t:2)"},
        {"{{ raise_exception('boom') }}", "RENDER: invalid operation: boom (in t:1)"},
        {"\n\n{{ x.y }}", "RENDER: undefined value: 'x' is undefined (in t:3)"},
        {"{{ 'a' + 1 }}", "RENDER: invalid operation: can only concatenate str (not \"int\") to str (in t:1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(Template, NestingAndRecursionAreBounded) {
    std::string deep = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
    EXPECT_EQ(render(deep), "COMPILE: syntax error: template nested too deeply (in t:1)");
    std::string blocks;
    for (int i = 0; i < 5000; ++i) blocks += "{% if 1 %}";
    EXPECT_TRUE(render(blocks).starts_with("COMPILE: syntax error: template nested too deeply"));
    EXPECT_EQ(render("{% macro m(n) %}{% if n > 0 %}{{ m(n - 1) }}{% else %}bottom{% endif %}{% endmacro %}{{ m(200) }}"),
              "bottom");
    EXPECT_EQ(render("{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"),
              "RENDER: invalid operation: recursion limit exceeded (in t:1)");
}

TEST(Template, JsonValuesKeepTheirTypes) {
    EXPECT_EQ(render("{{ a }} {{ b }} {{ c }} {{ d }} {{ e }} {{ f | tojson }}",
                     R"({"a": 18446744073709551615, "b": -3, "c": 2.0, "d": null, "e": false, "f": {"z": 1, "a": [true]}})"),
              "1.8446744073709552e+19 -3 2.0 None False {\"z\": 1, \"a\": [true]}");
}

TEST(Template, CompileOnceRenderMany) {
    auto t = jinja::Template::compile("{% for m in messages %}<{{ m.role }}>{{ m.content | trim }}{% endfor %}");
    ASSERT_TRUE(t);
    auto ctx = jinja::from_json(nlohmann::ordered_json::parse(
        R"({"messages": [{"role": "user", "content": " a "}, {"role": "assistant", "content": "b"}]})"));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(*t->render(ctx.dict()), "<user>a<assistant>b");
}

TEST(Template, CrLfAndTrailingNewline) {
    EXPECT_EQ(render("a\r\n{% if true %}\r\nb\r\n{% endif %}\r\n"), "a\nb\n");
    EXPECT_EQ(render("x\n\n"), "x\n");
}

}  // namespace
