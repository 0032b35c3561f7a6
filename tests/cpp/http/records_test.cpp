/*
 * Tests how JSON request bodies become a test chat record, and which status and message each
 * rejection carries. Malformed JSON (bad syntax, trailing data, nesting past the limit) gives 400,
 * and JSON that does not fit the record gives 422. Each message names the path into the document
 * and a line and column. parse wraps parse_json_record around read_test_request, and nested builds
 * bodies of a chosen depth. Further tests cover content-type recognition, queries on parsed
 * records (tool use, function filters, stop lists, message text) and the JSON error response.
 */
#include <gtest/gtest.h>

#include "server/http/body.hpp"
#include "server/http/responses.hpp"
#include "test_records.hpp"

using namespace corvane::http;
using namespace corvane::api;
using corvane::http::testing::read_test_request;

namespace {

// read_test_request is passed as the reader that maps the parsed document onto the record.
std::expected<corvane::http::testing::TestChatRequest, BodyRejection> parse(std::string_view text) {
    return parse_json_record(text, read_test_request);
}

// The four fixed containers (outer object, "tools" list, tool object, "function" object, or the
// outer, "extra", "a" and "b" objects) count toward `levels`, so levels − 4 lists wrap the value.
// nested(128, false) therefore builds 124 nested lists under "parameters".
std::string nested(int levels, bool inside_unknown) {
    // `levels` objects and lists deep, counting the outermost object of the body.
    std::string open, close;
    // For levels of 4 or fewer the loop does not run and the parameters are just 1.
    for (int i = 0; i < levels - 4; ++i) {
        open += "[";
        close += "]";
    }
    std::string params = open + "1" + close;
    std::string tool = R"({"type":"function","function":{"name":"f","parameters":)" + params + "}}";
    if (inside_unknown) return R"({"messages":[],"extra":{"a":{"b":{"c":)" + params + "}}}}";
    return R"({"messages":[],"tools":[)" + tool + "]}";
}

}  // namespace

// The type is compared case-insensitively, may carry parameters after ';' and may use a "+json"
// suffix. A longer subtype ("jsonx"), a control byte, a bare "json" or a missing header all fail.
TEST(Extraction, ContentTypes) {
    EXPECT_TRUE(is_json_content_type("application/json"));
    EXPECT_TRUE(is_json_content_type("application/json; charset=utf-8"));
    EXPECT_TRUE(is_json_content_type("application/vnd.api+json"));
    EXPECT_TRUE(is_json_content_type("Application/JSON"));
    EXPECT_FALSE(is_json_content_type(std::nullopt));
    EXPECT_FALSE(is_json_content_type("text/plain"));
    EXPECT_FALSE(is_json_content_type("application/jsonx"));
    EXPECT_FALSE(is_json_content_type("application/json\x01"));
    EXPECT_FALSE(is_json_content_type("json"));
}

// Each body is paired with the exact status and message the parser must produce.
TEST(Extraction, Rejections) {
    struct Case {
        std::string body;
        unsigned status;
        std::string text;
    };
    // Data errors (422) and syntax errors (400) use different message prefixes; the prefix alone
    // tells the two kinds apart.
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const std::string syntax = "Failed to parse the request body as JSON: ";
    std::string deep_path = "tools[0].function.parameters";
    // The record path descends "parameters" plus 123 list indices to the list that would open
    // level 128, one past the accepted 127.
    for (int i = 0; i < 123; ++i) deep_path += "[0]";
    const Case cases[] = {
        {R"({"messages":[]}{})", 400, syntax + "trailing characters at line 1 column 16"},
        {R"({"messages":[{"role":"user"},{"content":"x"}]})", 422,
         data + "messages[1]: missing field `role` at line 1 column 44"},
        {R"({"messages":[{"role":"user","role":"system"}]})", 422,
         data + "messages[0]: duplicate field `role` at line 1 column 34"},
        {R"({"messages":["hi"]})", 422,
         data + "messages[0]: invalid type: string \"hi\", expected struct ChatMessage at line 1 column 17"},
        {R"({"messages":{}})", 422, data + "messages: invalid type: map, expected a sequence at line 1 column 12"},
        {R"([])", 422, data + "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 0"},
        {R"({})", 422, data + "missing field `messages` at line 1 column 2"},
        {R"({"messages":[],"encoding_format":"BASE64"})", 422,
         data + "encoding_format: unknown variant `BASE64`, expected `float` or `base64` at line 1 column 41"},
        {R"({"messages":[],"response_format":{"type":"json_schema"}})", 422,
         data + "response_format.type: unknown variant `json_schema`, expected `text` or `json_object` at line 1 "
                "column 54"},
        {R"({"messages":[],"stop":5})", 422,
         data + "stop: data did not match any variant of untagged enum StopInput at line 1 column 24"},
        {R"({"messages":[],"tool_choice":"sometimes"})", 422,
         data + "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 41"},
        {R"({"messages":[{"role":"user","content":5}]})", 422,
         data + "messages[0].content: data did not match any variant of untagged enum ChatMessageContent at line 1 "
                "column 40"},
        {R"({"messages":[{"role":"user","content":[{"type":"video"}]}]})", 422,
         data + "messages[0].content: data did not match any variant of untagged enum ChatMessageContent at line 1 "
                "column 57"},
        {R"({"messages":[],"stream":1})", 422,
         data + "stream: invalid type: integer `1`, expected a boolean at line 1 column 25"},
        {R"({"messages":[],"extra":[1,}})", 400, syntax + "expected value at line 1 column 27"},
        {nested(128, false), 400, syntax + deep_path + ": recursion limit exceeded at line 1 column 203"},
    };
    // ASSERT stops at the first body that parses, because reading error() on a success would be
    // invalid.
    for (const auto& c : cases) {
        auto r = parse(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().status, c.status) << c.body;
        EXPECT_EQ(r.error().text, c.text) << c.body;
    }
}

// Trailing whitespace, unknown members and explicit nulls for optional fields are accepted. 127
// levels is the deepest accepted nesting.
TEST(Extraction, AcceptedBodies) {
    EXPECT_TRUE(parse("{\"messages\":[]} \n"));
    EXPECT_TRUE(parse(R"({"messages":[],"extra":{"deep":[{"x":null}]},"extra2":1})"));
    EXPECT_TRUE(parse(R"({"messages":[],"encoding_format":"base64","stop":null,"tools":null})"));
    EXPECT_TRUE(parse(nested(127, false)));
    auto r = parse(
        R"({"messages":[{"role":"user","content":[{"type":"text","text":"Hello "},{"type":"image_url","image_url":{"url":"data:x"}},{"type":"text","text":"world"}]},{"role":"assistant","tool_calls":[]}],"stop":["a","b"],"tool_choice":{"type":"function","function":{"name":"f"}}})");
    ASSERT_TRUE(r) << r.error().text;
    // Text parts are joined with no separator and the image part is skipped: "Hello " + "world".
    EXPECT_EQ(message_content_text(*r->messages[0].content), "Hello world");
    EXPECT_EQ(stop_list(r->stop), (std::vector<std::string>{"a", "b"}));
    // An object tool_choice picks the specific-function variant.
    EXPECT_EQ(std::get<ToolChoiceSpecific>(*r->tool_choice).function_name, "f");
}

TEST(Extraction, NestingInsideUnknownMember) {
    // Skipped members are only checked for well-formedness, without the nesting budget.
    EXPECT_TRUE(parse(nested(140, true)));
    // A skipped member must still be well-formed JSON, so a syntax error inside it gives 400.
    auto broken = parse(R"({"messages":[],"extra":[[[[1,]]]]})");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text, "Failed to parse the request body as JSON: expected value at line 1 column 30");
}

// An empty tools list alone does not count as tool use. An explicit tool_choice "none" counts as
// use but not tool mode, and a "tool" role message switches tool mode on with no tools at all.
TEST(Records, ToolUseAndFilters) {
    auto plain = parse(R"({"messages":[{"role":"user","content":"hi"}],"tools":[]})").value();
    EXPECT_FALSE(uses_tools(plain.tools, plain.tool_choice, plain.messages));
    auto none = parse(R"({"messages":[{"role":"user","content":"hi"}],"tools":[],"tool_choice":"none"})").value();
    EXPECT_TRUE(uses_tools(none.tools, none.tool_choice, none.messages));
    EXPECT_FALSE(chat_tool_mode(none.tools, none.tool_choice, none.messages));
    auto tool_role = parse(R"({"messages":[{"role":"tool","content":"1"}]})").value();
    EXPECT_TRUE(chat_tool_mode(tool_role.tools, tool_role.tool_choice, tool_role.messages));
    auto tools =
        parse(
            R"({"messages":[],"tools":[{"type":"function","function":{"name":"a"}},{"type":"other","function":{"name":"a"}},{"type":"function","function":{"name":"b","description":"d","parameters":{"type":"object"}}}]})")
            .value();
    // Only entries with type "function" are kept: 2 of 3, even though two share the name "a".
    EXPECT_EQ(function_tools(*tools.tools).size(), 2u);
    auto named = function_tools_named(*tools.tools, "b");
    ASSERT_EQ(named.size(), 1u);
    // Parameters come back as a JSON value whose dump is compact.
    EXPECT_EQ(named[0]->function.parameters->dump(), R"({"type":"object"})");
    EXPECT_EQ(stop_list(std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(stop_list(StopInput(std::string("x"))), std::vector<std::string>{"x"});
}

TEST(Responses, ErrorBody) {
    // The third argument becomes the retry-after header value, and the JSON body always carries
    // type "server_error".
    auto err = api_error_response(429, "busy", 1);
    EXPECT_EQ(err.status, 429u);
    EXPECT_EQ(err.body, R"({"error":{"message":"busy","type":"server_error"}})");
    EXPECT_EQ(err.header("retry-after"), "1");
    EXPECT_EQ(*err.header("content-type"), "application/json");
}
