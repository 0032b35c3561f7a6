/*
 * Tests how parsed chat and completion requests turn into engine generation options, prompts and
 * tool calls. Tool use runs both ways: tools and tool_choice become a JSON Schema inside a Lark
 * grammar that forces a call, and model output is scanned for tagged calls. Schema definitions are
 * hoisted so the grammar library can resolve them, and oversized schemas are refused before
 * compiling. Prompts are laid out by a chat template or by a built-in fallback layout.
 * fakes::FakeTokenizer supplies a settable vocabulary, end ids and a switch that makes encoding
 * fail.
 */
#include <gtest/gtest.h>

#include "fake_tokenizer.hpp"
#include "server/api/checks.hpp"
#include "server/api/options.hpp"
#include "server/api/tools.hpp"
#include "server/http/body.hpp"

using namespace corvane::api;
namespace engine = corvane::engine;

namespace {

// Parses a body the test expects to be valid and records its error text if it is not.
ChatCompletionRequest chat(std::string_view body) {
    auto r = corvane::http::parse_json_record(body, records::read_chat_completion_request);
    EXPECT_TRUE(r) << r.error().text;
    return std::move(*r);
}

// Three entries: get, with properties listed z before a; put, with no parameters; and a
// non-function entry reusing the name get. The grammars below hold only the two function tools.
const std::string kTools =
    R"("tools":[{"type":"function","function":{"name":"get","description":"d","parameters":{"type":"object","properties":{"z":{},"a":{}}}}},)"
    R"({"type":"function","function":{"name":"put"}},{"type":"other","function":{"name":"get"}}])";

std::string lark_text(const engine::GenerateOptions& o) {
    if (!o.output_constraint) return "<none>";
    if (const auto* json = std::get_if<engine::OutputConstraint::Json>(&o.output_constraint->value))
        return json->object_only ? "<json object>" : "<json>";
    const auto& g = std::get<engine::OutputConstraint::Grammar>(o.output_constraint->value);
    EXPECT_EQ(g.kind, engine::GrammarKind::Lark);
    return g.text;
}

}  // namespace

TEST(ToolCalls, Parsing) {
    // A call is JSON between <tool_call> and </tool_call>; ids are call_ followed by the call's
    // position, and arguments are re-serialized as compact JSON.
    auto one = parse_tool_calls("<tool_call>\n{\"name\":\"f\",\"arguments\":{\"x\":1}}\n</tool_call>");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, "call_0");
    EXPECT_EQ(one[0].type, "function");
    EXPECT_EQ(one[0].function.name, "f");
    EXPECT_EQ(one[0].function.arguments, R"({"x":1})");

    // Of six spans only three are kept: the one without a name, the non-JSON one and the unclosed
    // last one are dropped, and whitespace around the JSON is allowed. Dropped spans take no
    // number, so g is call_0 and h is call_1. A missing arguments member becomes {}, and a string
    // arguments value stays a JSON string.
    auto mixed = parse_tool_calls(
        "pre <tool_call>{\"arguments\":{}}</tool_call> mid <tool_call> {\"name\":\"g\"} </tool_call>"
        "<tool_call>not json</tool_call><tool_call>{\"name\":\"h\",\"arguments\":{\"b\":1,\"a\":\"s\"}}</tool_call>"
        "<tool_call>{\"name\":\"a\",\"arguments\":\"text\"}</tool_call><tool_call>{\"name\":\"open\"}");
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_EQ(mixed[0].id, "call_0");
    EXPECT_EQ(mixed[0].function.name, "g");
    EXPECT_EQ(mixed[0].function.arguments, "{}");
    EXPECT_EQ(mixed[1].id, "call_1");
    EXPECT_EQ(mixed[1].function.arguments, R"({"b":1,"a":"s"})");  // member order kept
    EXPECT_EQ(mixed[2].function.arguments, R"("text")");
    EXPECT_TRUE(parse_tool_calls("no calls").empty());
}

TEST(ToolCalls, MessageFromOutput) {
    // When a call is found, the surrounding text is dropped, content stays empty and the given
    // finish reason is replaced by tool_calls. Otherwise the text is the content and the reason
    // passes through.
    auto calls = tool_message_from_output("x <tool_call>{\"name\":\"f\"}</tool_call> y", "length");
    EXPECT_FALSE(calls.content);
    ASSERT_TRUE(calls.tool_calls);
    EXPECT_EQ(calls.tool_calls->size(), 1u);
    EXPECT_EQ(calls.finish_reason, "tool_calls");
    auto plain = tool_message_from_output("hello", "length");
    EXPECT_EQ(plain.content, "hello");
    EXPECT_FALSE(plain.tool_calls);
    EXPECT_EQ(plain.finish_reason, "length");
}

TEST(ToolCalls, SchemaAndGrammar) {
    auto r = chat(R"({"model":"m","messages":[],)" + kTools + R"(,"tool_choice":"required"})");
    // tool_call_schema pins name to a one-value enum and requires both name and arguments with no
    // other members. arguments take the tool's parameters, or a bare object schema when there are
    // none, as put shows.
    auto get = tool_call_schema((*r.tools)[0]).dump();
    auto put = tool_call_schema((*r.tools)[1]).dump();
    EXPECT_EQ(
        get,
        R"({"type":"object","properties":{"name":{"enum":["get"]},"arguments":{"type":"object","properties":{"z":{},"a":{}}}},"required":["name","arguments"],"additionalProperties":false})");
    EXPECT_EQ(
        put,
        R"({"type":"object","properties":{"name":{"enum":["put"]},"arguments":{"type":"object"}},"required":["name","arguments"],"additionalProperties":false})");
    // Expected grammar: one rule for the tagged call and a tool rule whose %json schema is filled
    // in below.
    auto head = std::string("start: \"<tool_call>\\n\" tool \"\\n</tool_call>\"\ntool: %json ");
    // Compact whitespace for the grammar library: one optional space after ':' and ',', nothing else.
    const std::string compact =
        R"("x-guidance":{"whitespace_flexible":false,"key_separator":": ?","item_separator":", ?"})";
    // With required, the schema is anyOf over every function tool, and the whitespace settings are
    // added as a sibling member.
    EXPECT_EQ(lark_text(build_chat_generate_options(r)),
              head + R"({"anyOf":[)" + get + "," + put + "]," + compact + "}\n");

    // Naming one tool puts its own schema right after %json: substr drops get's closing brace so
    // the whitespace member is written inside it. The json_object response_format in the same
    // request does not change the constraint here.
    auto named = chat(R"({"model":"m","messages":[],"response_format":{"type":"json_object"},)" + kTools +
                      R"(,"tool_choice":{"type":"function","function":{"name":"get"}}})");
    EXPECT_EQ(lark_text(build_chat_generate_options(named)),
              head + get.substr(0, get.size() - 1) + "," + compact + "}\n");

    // No tool_choice, auto and none all leave generation unconstrained even though tools are
    // present.
    for (std::string choice : {"", R"(,"tool_choice":"auto")", R"(,"tool_choice":"none")"})
        EXPECT_EQ(
            lark_text(build_chat_generate_options(chat(R"({"model":"m","messages":[],)" + kTools + choice + "}"))),
            "<none>")
            << choice;
    // Without tools, json_object mode gives the JSON object constraint.
    EXPECT_EQ(lark_text(build_chat_generate_options(
                  chat(R"({"model":"m","messages":[],"response_format":{"type":"json_object"}})"))),
              "<json object>");
}

// The schema part of a tool grammar ("tool: %json {…}").
nlohmann::ordered_json grammar_schema(const corvane::engine::GenerateOptions& options) {
    // Everything after the six characters of "%json " is parsed as the schema, so the grammar text
    // must contain that marker; ordered_json keeps its member order.
    auto text = lark_text(options);
    auto at = text.find("%json ");
    return nlohmann::ordered_json::parse(text.substr(at + 6));
}

TEST(ToolCalls, DefinitionsAreHoistedToTheRootOfTheCallSchema) {
    // The parameters reach their own $defs, the whole parameters schema (#) and one of their own
    // properties, and an examples entry holds a reference-like object. The second tool uses the
    // older definitions key.
    const std::string params =
        R"({"type":"object","properties":{"item":{"$ref":"#/$defs/Item"},"self":{"$ref":"#"},)"
        R"("again":{"$ref":"#/properties/item"}},"$defs":{"Item":{"type":"object","properties":{"tags":)"
        R"({"type":"array","items":{"$ref":"#/$defs/Tag"}}}},"Tag":{"type":"string","examples":[{"$ref":"#/x"}]}}})";
    const std::string legacy = R"({"type":"object","properties":{"p":{"$ref":"#/definitions/P"}},)"
                               R"("definitions":{"P":{"type":"integer"}}})";
    const std::string tools = R"("tools":[{"type":"function","function":{"name":"add","parameters":)" + params +
                              R"(}},{"type":"function","function":{"name":"old","parameters":)" + legacy + "}}]";

    // With one forced tool, $defs move to the root of the call schema, so #/$defs/Item still
    // resolves. References to the parameters themselves are rewritten to start at
    // #/properties/arguments.
    auto one = grammar_schema(
        build_chat_generate_options(chat(R"({"model":"m","messages":[],)" + tools +
                                         R"(,"tool_choice":{"type":"function","function":{"name":"add"}}})")));
    auto& arguments = one["properties"]["arguments"];
    EXPECT_FALSE(arguments.contains("$defs"));
    EXPECT_EQ(arguments["properties"]["item"]["$ref"], "#/$defs/Item");
    EXPECT_EQ(arguments["properties"]["self"]["$ref"], "#/properties/arguments");
    EXPECT_EQ(arguments["properties"]["again"]["$ref"], "#/properties/arguments/properties/item");
    EXPECT_EQ(one["$defs"]["Item"]["properties"]["tags"]["items"]["$ref"], "#/$defs/Tag");
    // Data is not a reference.
    EXPECT_EQ(one["$defs"]["Tag"]["examples"][0]["$ref"], "#/x");

    // With both tools forced, hoisted names gain a tool<index>_ prefix so definitions from
    // different tools cannot clash, and # inside tool 0 becomes #/anyOf/0/properties/arguments.
    // Entries under definitions stay under that key at the root, renamed the same way.
    auto both = grammar_schema(
        build_chat_generate_options(chat(R"({"model":"m","messages":[],)" + tools + R"(,"tool_choice":"required"})")));
    EXPECT_EQ(both["anyOf"][0]["properties"]["arguments"]["properties"]["item"]["$ref"], "#/$defs/tool0_Item");
    EXPECT_EQ(both["anyOf"][0]["properties"]["arguments"]["properties"]["self"]["$ref"],
              "#/anyOf/0/properties/arguments");
    EXPECT_EQ(both["$defs"]["tool0_Item"]["properties"]["tags"]["items"]["$ref"], "#/$defs/tool0_Tag");
    EXPECT_EQ(both["anyOf"][1]["properties"]["arguments"]["properties"]["p"]["$ref"], "#/definitions/tool1_P");
    EXPECT_EQ(both["definitions"]["tool1_P"]["type"], "integer");
    EXPECT_FALSE(both["anyOf"][1]["properties"]["arguments"].contains("definitions"));

    // The grammar library accepts both; before hoisting it could not resolve "#/$defs/…".
    auto single = check_output_constraint(
        build_chat_generate_options(chat(R"({"model":"m","messages":[],)" + tools +
                                         R"(,"tool_choice":{"type":"function","function":{"name":"add"}}})")));
    // check_output_constraint returns an error when the grammar library refuses the built
    // constraint; the message is streamed only when the check failed.
    EXPECT_TRUE(single) << (single ? "" : single.error().message);
    EXPECT_TRUE(check_output_constraint(
        build_chat_generate_options(chat(R"({"model":"m","messages":[],)" + tools +
                                         R"(,"tool_choice":{"type":"function","function":{"name":"add"}}})"))));
    EXPECT_TRUE(check_output_constraint(
        build_chat_generate_options(chat(R"({"model":"m","messages":[],)" + tools + R"(,"tool_choice":"required"})"))));
}

TEST(ToolCalls, ASchemaTheGrammarLibraryRefusesIsABadRequest) {
    const std::string tools =
        R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":)"
        R"({"a":{"$ref":"#/$defs/Missing"}}}}}],"tool_choice":"required")";
    // A reference to a missing definition is refused, and the refusal comes back as a 400 whose
    // message starts with the invalid tool parameters schema prefix.
    auto checked =
        check_output_constraint(build_chat_generate_options(chat(R"({"model":"m","messages":[],)" + tools + "}")));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().status, 400);
    EXPECT_TRUE(checked.error().message.starts_with("invalid tool parameters schema: ")) << checked.error().message;
    // A request without tools has no constraint to compile and passes.
    EXPECT_TRUE(check_output_constraint(build_chat_generate_options(chat(R"({"model":"m","messages":[]})"))));
}

// A forced call's parameters: properties per object and in all the forced tools together.
TEST(ToolCalls, OversizedSchemasAreRefusedBeforeTheGrammarIsBuilt) {
    // Builds an object schema with integer properties p0, p1 and so on. It then adds
    // nested_objects copies of the schema as built so far under n0, n1 and so on, so each copy
    // holds the earlier ones.
    auto object = [](int properties, int nested_objects = 0) {
        nlohmann::ordered_json schema = {{"type", "object"}, {"properties", nlohmann::ordered_json::object()}};
        for (int i = 0; i < properties; ++i) schema["properties"]["p" + std::to_string(i)] = {{"type", "integer"}};
        for (int i = 0; i < nested_objects; ++i) schema["properties"]["n" + std::to_string(i)] = schema;
        return schema;
    };
    // Builds a request whose tools are f0, f1 and so on with the given parameters, and with
    // tool_choice set to the raw JSON text passed in.
    auto request = [](const std::vector<nlohmann::ordered_json>& parameters, std::string_view choice) {
        nlohmann::ordered_json tools = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < parameters.size(); ++i)
            tools.push_back({{"type", "function"},
                             {"function", {{"name", "f" + std::to_string(i)}, {"parameters", parameters[i]}}}});
        return chat(R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":)" + tools.dump() +
                    R"(,"tool_choice":)" + std::string(choice) + "}");
    };
    // Empty string when validate_chat_request passes, otherwise the status and message joined by a
    // space.
    auto refusal = [](const ChatCompletionRequest& r) {
        auto checked = validate_chat_request(r, 1024);
        return checked ? std::string() : std::to_string(checked.error().status) + " " + checked.error().message;
    };
    // 1000 properties in one object pass; one more is refused, naming the tool and the count.
    EXPECT_EQ(refusal(request({object(1000)}, R"("required")")), "");
    EXPECT_EQ(refusal(request({object(1001)}, R"("required")")),
              "400 tool 'f0' parameters declare 1001 properties in one object; a forced tool call takes at most 1000 "
              "per object");
    // Nested objects count where they are; an "enum" holding "properties" is data, not a schema.
    auto nested = object(3);
    nested["properties"]["inner"] = object(1001);
    nested["properties"]["e"] = {{"enum", nlohmann::ordered_json::array({object(2000)})}};
    // Only the first 47 characters are compared, so the rest of the wording is not pinned.
    EXPECT_EQ(refusal(request({nested}, R"("required")")).substr(0, 47),
              "400 tool 'f0' parameters declare 1001 propertie");
    // Only the forced tools are compiled: the rest are prompt text.
    EXPECT_EQ(refusal(request({object(10), object(1001)}, R"({"type":"function","function":{"name":"f0"}})")), "");
    EXPECT_EQ(refusal(request({object(1001)}, R"("auto")")), "");
    // Each tool stays under the per-object limit, but six times 900 gives 5400, over the 5000
    // allowed across all forced tools.
    const std::vector<nlohmann::ordered_json> six(6, object(900));
    EXPECT_EQ(refusal(request(six, R"("required")")),
              "400 the forced tools' parameters declare 5400 properties; a forced tool call takes at most 5000 in all");
    // No object here holds more than 103 properties. Counting n0, n1 and n2 everywhere their
    // copies appear gives 807 in all, within both limits, so oversized_tool_schemas reports
    // nothing.
    EXPECT_EQ(oversized_tool_schemas(request({object(100, 3)}, R"("required")")), std::nullopt);
}

// render_fallback_chat_prompt writes each section as <|name|>, a newline, its text and a newline.
// Tools come first as compact JSON in their given member order, then a named choice as function:
// f, then one section per message and a closing <|assistant|> cue. The role is trimmed, text parts
// are joined with no separator, and image parts are dropped. An assistant's tool calls follow its
// content as a JSON array, and an empty list gives []. A tool message gets a tool_call_id line,
// and missing content leaves an empty line.
TEST(FallbackPrompt, Layout) {
    auto r = chat(R"({"model":"m","tools":[{"type":"function","function":{"name":"f","parameters":{"b":1,"a":2}}}],
        "tool_choice":{"type":"function","function":{"name":"f"}},"messages":[
        {"role":" system ","content":"be brief"},
        {"role":"user","content":[{"type":"text","text":"Hello "},{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"world"}]},
        {"role":"assistant","content":"ok","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"c1","content":"42"},
        {"role":"assistant","tool_calls":[]},
        {"role":"user"}]})");
    EXPECT_EQ(render_fallback_chat_prompt(r),
              "<|tools|>\n[{\"type\":\"function\",\"function\":{\"name\":\"f\",\"parameters\":{\"b\":1,\"a\":2}}}]\n"
              "<|tool_choice|>\nfunction: f\n"
              "<|system|>\nbe brief\n"
              "<|user|>\nHello world\n"
              "<|assistant|>\nok\n[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{}"
              "\"}}]\n"
              "<|tool|>\ntool_call_id: c1\n42\n"
              "<|assistant|>\n[]\n"
              "<|user|>\n\n"
              "<|assistant|>\n");
    // With tool_choice none the tools section is left out and only the choice is shown, and
    // template_tools_text gives nothing; otherwise it returns the tools JSON a template would
    // receive.
    auto none = chat(R"({"model":"m","tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"none",
        "messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(render_fallback_chat_prompt(none), "<|tool_choice|>\nnone\n<|user|>\nhi\n<|assistant|>\n");
    EXPECT_FALSE(template_tools_text(none));
    auto described =
        chat(R"({"model":"m","tools":[{"type":"function","function":{"name":"f","description":"d"}}],"messages":[]})");
    EXPECT_EQ(template_tools_text(described), R"([{"type":"function","function":{"name":"f","description":"d"}}])");
}

TEST(ChatOptions, Fields) {
    // The stop strings, the empty one included, become text stops in request order. top_k stays 0
    // and eos_token_id stays unset, since no tokenizer is involved here.
    auto r = chat(R"({"model":"m","messages":[{"role":"user","content":"a bb"}],"max_tokens":9,"temperature":0.5,
        "top_p":0.25,"stop":["x",""],"logprobs":true})");
    auto o = build_chat_generate_options(r);
    EXPECT_EQ(o.max_new_tokens, 9u);
    EXPECT_EQ(o.temperature, 0.5F);
    EXPECT_EQ(o.top_p, 0.25F);
    EXPECT_EQ(o.top_k, 0u);
    EXPECT_TRUE(o.greedy);
    EXPECT_TRUE(o.stop_on_eos);
    EXPECT_TRUE(o.logprobs);
    EXPECT_EQ(o.top_logprobs, 0u);
    EXPECT_FALSE(o.seed || o.max_context || o.speculation || o.output_constraint || o.eos_token_id);
    EXPECT_EQ(o.stop,
              (std::vector<engine::StopSequence>{engine::StopSequence::text("x"), engine::StopSequence::text("")}));
    // The logprobs flag follows the request each time options are built.
    r.logprobs = false;
    EXPECT_FALSE(build_chat_generate_options(r).logprobs);
}

TEST(ChatOptions, EosStops) {
    // eos_token_id takes the first end id, and each end id is appended as its own one-token stop
    // after the stops already present. A longer stop that starts with 2 does not keep {2} from
    // being added, and with no end ids nothing changes.
    fakes::FakeTokenizer tok;
    tok.vocab = {{2, "</s>"}, {7, "<|im_end|>"}};
    tok.eos = {2, 7};
    engine::GenerateOptions o;
    o.stop.push_back(engine::StopSequence::tokens({2, 3}));
    add_eos_stop_tokens(o, tok);
    EXPECT_EQ(o.eos_token_id, 2u);
    EXPECT_EQ(o.stop, (std::vector<engine::StopSequence>{engine::StopSequence::tokens({2, 3}),
                                                         engine::StopSequence::tokens({2}),
                                                         engine::StopSequence::tokens({7})}));
    fakes::FakeTokenizer plain;
    plain.eos = {5};
    engine::GenerateOptions p;
    add_eos_stop_tokens(p, plain);
    EXPECT_EQ(p.stop, (std::vector<engine::StopSequence>{engine::StopSequence::tokens({5})}));
    fakes::FakeTokenizer none;
    engine::GenerateOptions q;
    add_eos_stop_tokens(q, none);
    EXPECT_FALSE(q.eos_token_id);
    EXPECT_TRUE(q.stop.empty());
}

TEST(ChatPrompt, SessionTemplateAndFallback) {
    // Without a template, a session request sends only the last message's text. Tools switch to
    // the fallback layout instead, and a last message without content gives an empty prompt.
    auto plain =
        chat(R"({"model":"m","messages":[{"role":"user","content":"first"},{"role":"user","content":"second turn"}]})");
    EXPECT_EQ(build_chat_prompt(plain, nullptr, true).value(), "second turn");
    auto with_tools = chat(R"({"model":"m","tools":[{"type":"function","function":{"name":"f"}}],
        "messages":[{"role":"user","content":"first"},{"role":"user","content":"second"}]})");
    EXPECT_EQ(build_chat_prompt(with_tools, nullptr, true).value().substr(0, 9), "<|tools|>");
    auto no_content = chat(R"({"model":"m","messages":[{"role":"user"}]})");
    EXPECT_EQ(build_chat_prompt(no_content, nullptr, true).value(), "");

    // The template sees each message's role, content and tool_calls, a tools value and
    // add_generation_prompt; the assistant message without content renders nothing after the
    // colon.
    corvane::text::ChatTemplate tpl(
        "{% for m in messages %}[{{ m.role }}:{{ m.content }}{% if m.tool_calls %}|{{ m.tool_calls[0].id }}/{{ "
        "m.tool_calls[0].function.name }}{% endif %}]{% endfor %}"
        "{% if tools %}T{% endif %}{% if add_generation_prompt %}>{% endif %}",
        std::nullopt, std::nullopt);
    auto r = chat(R"({"model":"m","tools":[{"type":"function","function":{"name":"f"}}],"messages":[
        {"role":"user","content":"hi"},
        {"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}]})");
    auto text = build_chat_prompt(r, &tpl, false);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "[user:hi][assistant:|c/f]T>");

    fakes::FakeTokenizer tok;
    tok.eos = {1};
    // The built request carries the token count, the token ids as its prompt, and the end id taken
    // from the tokenizer.
    auto built = build_chat_generation_request(plain, tok, nullptr, true);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->prompt_tokens, 2u);  // "second", "turn"
    EXPECT_EQ(std::get<std::vector<std::uint32_t>>(built->request.prompt.value), (std::vector<std::uint32_t>{6, 4}));
    EXPECT_EQ(built->request.options.eos_token_id, 1u);
    // Without a template the session takes the raw last message as the next turn.
    EXPECT_FALSE(built->request.prompt_is_whole_context);
    // An encode failure comes back as an error string wrapping the tokenizer's message.
    tok.fail_encode = true;
    EXPECT_EQ(build_chat_generation_request(plain, tok, nullptr, true).error(), "Failed to tokenize prompt: boom");
}

// With a chat template a session's turn is the whole conversation as the template renders it (the
// engine keeps what the session already holds of it); so is a template-less request with tools.
TEST(ChatPrompt, SessionTurnsRenderTheWholeConversationWhereALayoutIsNeeded) {
    const corvane::text::ChatTemplate tpl("{% for m in messages %}<{{ m.role }}>{{ m.content }}{% endfor %}>",
                                          std::nullopt, std::nullopt);
    auto plain = chat(R"({"model":"m","messages":[{"role":"user","content":"hi"},
        {"role":"assistant","content":"yo"},{"role":"user","content":"again"}]})");
    auto with_tools = chat(R"({"model":"m","tools":[{"type":"function","function":{"name":"f"}}],
        "messages":[{"role":"user","content":"hi"}]})");
    struct Case {
        const ChatCompletionRequest& request;
        const corvane::text::ChatTemplate* chat_template;
        bool session;
        bool last_message_only;
        bool whole_context;
    };
    // Each row gives the template, the session flag, then the expected last-message and
    // whole-context flags. A session without template or tools is the only case that sends the
    // last message alone. Requests outside a session never mark the prompt as the whole context,
    // with or without a template.
    const Case cases[] = {
        {plain, &tpl, true, false, true},         {plain, &tpl, false, false, false},
        {plain, nullptr, true, true, false},      {plain, nullptr, false, false, false},
        {with_tools, nullptr, true, false, true}, {with_tools, &tpl, true, false, true},
    };
    fakes::FakeTokenizer tok;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "template " << (c.chat_template != nullptr) << " session " << c.session);
        EXPECT_EQ(session_takes_last_message(c.request, c.chat_template, c.session), c.last_message_only);
        auto built = build_chat_generation_request(c.request, tok, c.chat_template, c.session);
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->request.prompt_is_whole_context, c.whole_context);
    }
    // The same conversation rendered by the template, against only the last message's text without
    // one.
    EXPECT_EQ(build_chat_prompt(plain, &tpl, true).value(), "<user>hi<assistant>yo<user>again>");
    EXPECT_EQ(build_chat_prompt(plain, nullptr, true).value(), "again");
}

TEST(CompletionOptions, PlainAndFim) {
    fakes::FakeTokenizer tok;
    tok.eos = {3};
    auto r =
        corvane::http::parse_json_record(
            R"({"model":"m","prompt":"one two","min_p":0.1,"frequency_penalty":0.5,"presence_penalty":0.25,"logprobs":2,"stop":"."})",
            records::read_completion_request)
            .value();
    // A request without a suffix builds a plain generation. min_p, penalties and stop pass
    // through, and logprobs 2 turns logprobs on with two top entries. The end id is appended as a
    // token stop after the text stop.
    auto built = build_completion_request(r, tok, std::nullopt);
    ASSERT_TRUE(built);
    const auto& plain = std::get<BuiltGeneration>(*built);
    EXPECT_EQ(plain.prompt_tokens, 2u);
    const auto& o = plain.request.options;
    EXPECT_EQ(o.min_p, 0.1F);
    EXPECT_EQ(o.frequency_penalty, 0.5F);
    EXPECT_EQ(o.presence_penalty, 0.25F);
    EXPECT_TRUE(o.logprobs);
    EXPECT_EQ(o.top_logprobs, 2u);
    EXPECT_TRUE(o.greedy);
    EXPECT_EQ(o.eos_token_id, 3u);
    EXPECT_EQ(o.stop,
              (std::vector<engine::StopSequence>{engine::StopSequence::text("."), engine::StopSequence::tokens({3})}));

    // A suffix asks for fill-in-the-middle, which needs FimTokens: without them the build fails.
    r.suffix = "tail";
    EXPECT_EQ(build_completion_request(r, tok, std::nullopt).error().message, "FIM is not supported by this model");
    engine::FimTokens fim{"<pre>", "<mid>", "<suf>", false};
    // With FimTokens the result is a FimRequest keeping prefix and suffix apart; its token count
    // is that of the prompt format_fim_prompt builds from them.
    auto fim_built = build_completion_request(r, tok, fim);
    ASSERT_TRUE(fim_built);
    const auto& f = std::get<FimRequest>(*fim_built);
    EXPECT_EQ(f.prefix, "one two");
    EXPECT_EQ(f.suffix, "tail");
    EXPECT_EQ(f.prompt_tokens, tok.encode(engine::format_fim_prompt(fim, "one two", "tail"))->size());
    // Tokenization failure on this path is a 500 whose message wraps the tokenizer error.
    tok.fail_encode = true;
    auto failed = build_completion_request(r, tok, fim);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().message, "prompt tokenization failed: Failed to tokenize prompt: boom");

    // With a suffix, (true, false) passes, while (false, true) and (true, true) fail with the two
    // constants; without a suffix the check passes even for (false, true).
    EXPECT_TRUE(check_fim_request(r, true, false));
    EXPECT_EQ(check_fim_request(r, false, true).error().message, kFimNotDeclared);
    EXPECT_EQ(check_fim_request(r, true, true).error().message, kFimWithSession);
    r.suffix.reset();
    EXPECT_TRUE(check_fim_request(r, false, true));
}
