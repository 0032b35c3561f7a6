/*
 * Checks how request bodies become typed records: each helper runs parse_json_record with one
 * reader from records, which yields either the record or an error holding an HTTP status and a
 * text. Tests cover defaults for omitted fields, the several JSON shapes some fields accept, and
 * the exact rejection text. A data error gives status 422 and text made of kData, a field path
 * such as messages[1] or response_format.type, a reason, and a one-based line and column. A
 * malformed body gives 400 with its own prefix. When a body has several problems, only the first
 * one met while reading left to right is reported.
 */
#include <gtest/gtest.h>

#include "server/api/requests.hpp"
#include "server/http/body.hpp"

using namespace corvane::api;
using corvane::http::parse_json_record;

namespace {

// Binding the reader here lets each test pass only the body; the result converts to true on
// success and is read with -> or error().
auto chat(std::string_view body) { return parse_json_record(body, records::read_chat_completion_request); }
auto completion(std::string_view body) { return parse_json_record(body, records::read_completion_request); }
auto embedding(std::string_view body) { return parse_json_record(body, records::read_embedding_request); }

// Prefix shared by every type, value and missing-field error; a syntax error starts with a
// different sentence, as FirstErrorInDocumentOrder shows.
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

}  // namespace

// Only model and messages are required; every other field falls back to the values checked below.
TEST(ChatRequest, Defaults) {
    auto r = chat(R"({"model":"m","messages":[]})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->model, "m");
    EXPECT_TRUE(r->messages.empty());
    EXPECT_EQ(r->max_tokens, 256u);
    EXPECT_EQ(r->temperature, 1.0F);
    EXPECT_EQ(r->top_p, 1.0F);
    EXPECT_FALSE(r->stream);
    EXPECT_FALSE(r->logprobs);
    // Optional members that stay empty when their key is absent.
    EXPECT_FALSE(r->stop || r->response_format || r->tools || r->tool_choice || r->top_logprobs);
}

// One body packs several accepted shapes: a null content, a content array with an image part, an
// integer temperature, a single stop string, a mode string for tool_choice and a null
// top_logprobs. It also has keys such as suffix, seed and user, which the reader takes without
// error.
TEST(ChatRequest, AcceptedForms) {
    auto r = chat(R"({"model":"m","messages":[{"role":"user","content":null},
        {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x","detail":"low"}}]}],
        "temperature":1,"stop":"##","tool_choice":"required","frequency_penalty":2,"suffix":"s","seed":3,"user":"u",
        "response_format":{"type":"json_object"},"top_logprobs":null})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->temperature, 1.0F);
    // A null content leaves the optional empty instead of failing the message.
    EXPECT_FALSE(r->messages[0].content);
    // Array content is a vector of part variants; the image part keeps its url, and its detail
    // member is accepted alongside.
    EXPECT_EQ(std::get<ImageUrl>(std::get<std::vector<ChatMessageContentPart>>(*r->messages[1].content)[0]).url,
              "data:x");
    // stop_list turns either stop shape into one vector, so a single string becomes a list of one.
    EXPECT_EQ(corvane::api::stop_list(r->stop), std::vector<std::string>{"##"});
    EXPECT_EQ(std::get<ToolChoiceMode>(*r->tool_choice), ToolChoiceMode::required);
    // json_mode is true because response_format names json_object.
    EXPECT_TRUE(r->json_mode());

    // The other shapes: a list of stop strings and a tool_choice object that names one function.
    auto lists = chat(
        R"({"model":"m","messages":[],"stop":["a","b"],"tool_choice":{"type":"function","function":{"name":"f"}}})");
    ASSERT_TRUE(lists);
    EXPECT_EQ(corvane::api::stop_list(lists->stop), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(std::get<ToolChoiceSpecific>(*lists->tool_choice).function_name, "f");
    // An empty stop array is accepted and normalizes to no stop strings at all.
    auto empty_stop = chat(R"({"model":"m","messages":[],"stop":[]})");
    ASSERT_TRUE(empty_stop);
    EXPECT_TRUE(corvane::api::stop_list(empty_stop->stop).empty());
}

// Each case must fail with 422 and kData followed by the detail. The column marks where the reader
// stood. For a missing field it is the closing brace, so {"messages":[]} reports column 15, its
// last character. For a bad value it is the value's last character, so -1 in the max_tokens case
// spans columns 41 to 42 and 42 is reported. A repeated key points at the end of the repeated
// name. Untagged alternatives report only that no variant matched, not why.
TEST(ChatRequest, Rejections) {
    struct Case {
        std::string_view body;
        std::string detail;
    };
    const Case cases[] = {
        {R"({"messages":[]})", "missing field `model` at line 1 column 15"},
        {R"({"model":"m"})", "missing field `messages` at line 1 column 13"},
        {R"({"model":"m","messages":[],"max_tokens":null})",
         "max_tokens: invalid type: null, expected u64 at line 1 column 44"},
        {R"({"model":"m","messages":[],"max_tokens":-1})",
         "max_tokens: invalid value: integer `-1`, expected u64 at line 1 column 42"},
        {R"({"model":"m","messages":[],"max_tokens":1.5})",
         "max_tokens: invalid type: floating point `1.5`, expected u64 at line 1 column 43"},
        {R"({"model":"m","messages":[],"stop":5})",
         "stop: data did not match any variant of untagged enum StopInput at line 1 column 36"},
        {R"({"model":"m","messages":[{"role":"user","content":5}]})",
         "messages[0].content: data did not match any variant of untagged enum ChatMessageContent at line 1 column 52"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":"http://x"}]}]})",
         "messages[0].content: data did not match any variant of untagged enum ChatMessageContent at line 1 column 96"},
        {R"({"model":"m","messages":[],"tool_choice":"sometimes"})",
         "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 53"},
        {R"({"model":"m","messages":[],"response_format":{"type":"json_schema"}})",
         "response_format.type: unknown variant `json_schema`, expected `text` or `json_object` at line 1 column 66"},
        {R"({"model":"m","messages":[{"role":"user"},{"content":"x"}]})",
         "messages[1]: missing field `role` at line 1 column 56"},
        {R"({"model":"m","messages":[],"model":"n"})", "duplicate field `model` at line 1 column 34"},
    };
    // Streaming the body into each assertion tags a failure with the case that caused it.
    for (const auto& c : cases) {
        auto r = chat(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().status, 422u) << c.body;
        EXPECT_EQ(r.error().text, std::string(kData) + c.detail) << c.body;
    }
}

// Completion requests default max_tokens to 256 and min_p to 0, and unlike chat take logprobs as a
// count. Integer penalties are read as floats, a negative one included, and a null stop is
// accepted. The prompt must be one string: an array is refused with a sequence type error.
TEST(CompletionRequest, DefaultsAndFields) {
    auto r = completion(R"({"model":"m","prompt":"p"})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->max_tokens, 256u);
    EXPECT_EQ(r->min_p, 0.0F);
    EXPECT_FALSE(r->suffix || r->logprobs || r->stop);
    auto full = completion(R"({"model":"m","prompt":"p","suffix":"s","min_p":0.5,"frequency_penalty":1,
        "presence_penalty":-1,"logprobs":3,"stream":true,"stop":null})");
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(*full->suffix, "s");
    EXPECT_EQ(full->min_p, 0.5F);
    EXPECT_EQ(full->presence_penalty, -1.0F);
    EXPECT_EQ(*full->logprobs, 3u);
    EXPECT_TRUE(full->stream);
    auto list_prompt = completion(R"({"model":"m","prompt":["a"]})");
    ASSERT_FALSE(list_prompt);
    EXPECT_EQ(list_prompt.error().text,
              std::string(kData) + "prompt: invalid type: sequence, expected a string at line 1 column 22");
}

// input is a variant of one string, a list of strings, or (alternative 2) a list of token-id
// lists; encoding_format defaults to float_. The largest 32-bit value, 4294967295, is taken as an
// id, and an empty array resolves to the list-of-strings alternative.
TEST(EmbeddingRequest, InputForms) {
    auto one = embedding(R"({"model":"m","input":"a"})");
    ASSERT_TRUE(one);
    EXPECT_EQ(std::get<std::string>(one->input), "a");
    EXPECT_EQ(one->encoding_format, EncodingFormat::float_);
    auto ids = embedding(R"({"model":"m","input":[[1,2],[4294967295]],"encoding_format":"base64"})");
    ASSERT_TRUE(ids) << ids.error().text;
    EXPECT_EQ(std::get<2>(ids->input), (std::vector<std::vector<std::uint32_t>>{{1, 2}, {4294967295u}}));
    EXPECT_EQ(ids->encoding_format, EncodingFormat::base64);
    auto empty = embedding(R"({"model":"m","input":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::get<std::vector<std::string>>(empty->input).empty());

    struct Case {
        std::string_view body;
        std::string detail;
    };
    // Refused: a flat list of integers, an id one past the 32-bit range (which leaves no input
    // alternative that fits), and an encoding name in the wrong case, since names match exactly.
    const Case cases[] = {
        {R"({"model":"m","input":[1,2]})",
         "input: data did not match any variant of untagged enum EmbeddingInput at line 1 column 27"},
        {R"({"model":"m","input":[[4294967296]]})",
         "input: data did not match any variant of untagged enum EmbeddingInput at line 1 column 36"},
        {R"({"model":"m","input":"a","encoding_format":"BASE64"})",
         "encoding_format: unknown variant `BASE64`, expected `float` or `base64` at line 1 column 51"},
    };
    // Only the text is compared for these cases; the status is not checked.
    for (const auto& c : cases) {
        auto r = embedding(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().text, std::string(kData) + c.detail) << c.body;
    }
}

// The limit is kept as the raw string, with no size parsing at this stage; an empty object fails
// on the missing key at column 2, its closing brace.
TEST(VramLimitRequest, Limit) {
    auto r = parse_json_record(R"({"limit":"4GiB"})", records::read_set_vram_limit_request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->limit, "4GiB");
    auto missing = parse_json_record(R"({})", records::read_set_vram_limit_request);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, std::string(kData) + "missing field `limit` at line 1 column 2");
}

TEST(ChatRequest, FirstErrorInDocumentOrder) {
    struct Case {
        std::string_view body;
        unsigned status;
        std::string text;
    };
    const Case cases[] = {
        // A data error before a syntax error is reported; so is the earlier of two data errors.
        {R"({"max_tokens":-1,"model":5,"messages":[],"x":[1,})", 422,
         std::string(kData) + "max_tokens: invalid value: integer `-1`, expected u64 at line 1 column 16"},
        {R"({"messages":[],"x":[1,},"max_tokens":-1})", 400,
         "Failed to parse the request body as JSON: expected value at line 1 column 23"},
        {"{\n  \"model\": \"m\",\n  \"messages\": 5\n}", 422,
         std::string(kData) + "messages: invalid type: integer `5`, expected a sequence at line 3 column 15"},
    };
    for (const auto& c : cases) {
        auto r = chat(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().status, c.status) << c.body;
        EXPECT_EQ(r.error().text, c.text) << c.body;
    }
}

TEST(ChatRequest, RepeatedMembersInsideAlternatives) {
    // A known member given twice fails that alternative; an unknown one does not.
    auto twice =
        chat(R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","text":"b"}]}]})");
    // The repeated text key fails the text part, which leaves no content alternative that fits, so
    // the error names ChatMessageContent rather than the repeated key.
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text, std::string(kData) +
                                      "messages[0].content: data did not match any variant of untagged enum "
                                      "ChatMessageContent at line 1 column 90");
    auto unknown =
        chat(R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","x":1,"x":2}]}]})");
    ASSERT_TRUE(unknown) << unknown.error().text;
    // A repeated name inside the forced function object fails every ToolChoice alternative the
    // same way; ends_with pins only the tail of the message.
    auto choice =
        chat(R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","name":"g"}}})");
    ASSERT_FALSE(choice);
    EXPECT_TRUE(choice.error().text.ends_with("untagged enum ToolChoice at line 1 column 96")) << choice.error().text;
}
