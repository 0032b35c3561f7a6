/*
 * Checks the exact JSON that response types write, so member order, which optionals are dropped
 * and which become null are all part of what is tested. Responses are filled in by hand or through
 * helpers. chat_completion_id and completion_id build ids from a number, usage_of sums the two
 * token counts, and encode_embedding picks the float-list or string form. Model lists, status
 * sessions and transcriptions have their own writers returning or appending strings.
 */
#include <gtest/gtest.h>

#include <limits>

#include "server/api/responses.hpp"

using namespace corvane::api;

// Two choices: one with text content and one with only tool calls. The second writes content as
// null and escapes its arguments string, and both write logprobs as null.
TEST(Responses, ChatChoiceAndBody) {
    ChatChoice choice;
    choice.message.role = "assistant";
    choice.message.content = std::string("hi");
    choice.finish_reason = "stop";
    ChatChoice calls;
    calls.index = 1;
    calls.message.role = "assistant";
    calls.message.tool_calls = std::vector<ChatMessageToolCall>{{"call_0", "function", {"f", R"({"x":1})"}}};
    calls.finish_reason = "tool_calls";
    ChatCompletionResponse both;
    both.choices = {choice, calls};
    EXPECT_TRUE(both.to_json().ends_with(
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop","logprobs":null},)"
        R"({"index":1,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_0","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]},"finish_reason":"tool_calls","logprobs":null}]})"));

    ChatCompletionResponse body;
    // The id is the prefix plus the number, chatcmpl-17, and usage_of(3, 4) sets total_tokens to
    // 7.
    body.id = chat_completion_id(17);
    body.created = 17;
    body.model = "m";
    body.choices = {choice};
    body.usage = usage_of(3, 4);
    EXPECT_EQ(
        body.to_json(),
        R"({"id":"chatcmpl-17","object":"chat.completion","created":17,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop","logprobs":null}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");
    // session_id is written last and only when set.
    body.session_id = "s";
    EXPECT_TRUE(body.to_json().ends_with(R"(,"session_id":"s"})"));
}

TEST(Responses, MessageParts) {
    ChatMessage m;
    m.role = "user";
    m.content = std::vector<ChatMessageContentPart>{TextPart{"t"}, ImageUrl{"u"}, InputAudio{"d", "wav"}};
    m.tool_call_id = "c";
    std::string out;
    // Appends to out; each part is written with its type tag and a nested object of the same name,
    // and tool_call_id follows content.
    write_chat_message(out, m);
    EXPECT_EQ(
        out,
        R"({"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"u"}},{"type":"input_audio","input_audio":{"data":"d","format":"wav"}}],"tool_call_id":"c"})");
}

TEST(Responses, CompletionChoice) {
    // Aggregate order is text, index, finish_reason, logprobs; an empty logprobs is written as
    // null.
    std::vector<CompletionChoice> choices{{"text", 0, "length", std::nullopt}};
    CompletionResponse body;
    body.id = completion_id(5);
    body.created = 5;
    body.model = "m";
    body.choices = choices;
    body.usage = usage_of(1, 2);
    EXPECT_EQ(
        body.to_json(),
        R"({"id":"cmpl-5","object":"text_completion","created":5,"model":"m","choices":[{"text":"text","index":0,"finish_reason":"length","logprobs":null}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
}

TEST(Responses, Bodies) {
    // With true the string form is returned; an empty vector gives an empty string.
    EXPECT_EQ(std::get<std::string>(encode_embedding({1.0f}, true)), "AACAPw==");
    EXPECT_EQ(std::get<std::string>(encode_embedding({}, true)), "");
    EmbeddingList list;
    // A NaN value is written as null in the float list, and each entry's index is its position in
    // data.
    list.data.push_back(encode_embedding({0.5f, std::numeric_limits<float>::quiet_NaN()}, false));
    list.data.push_back(encode_embedding({1.0f, 2.0f}, true));
    list.model = "e";
    list.prompt_tokens = 3;
    list.total_tokens = 3;
    EXPECT_EQ(
        list.to_json(),
        R"({"object":"list","data":[{"object":"embedding","embedding":[0.5,null],"index":0},{"object":"embedding","embedding":"AACAPwAAAEA=","index":1}],"model":"e","usage":{"prompt_tokens":3,"total_tokens":3}})");

    // Aggregate order is id, created, model, choices, usage, then the two optionals. An empty
    // choices list still writes [], and a usage left out writes zeros.
    ChatCompletionResponse chat{"chatcmpl-9", 9, "m", {}, CompletionUsage{1, 2, 3}, std::nullopt, std::nullopt};
    EXPECT_EQ(
        chat.to_json(),
        R"({"id":"chatcmpl-9","object":"chat.completion","created":9,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
    chat.session_id = "s";
    EXPECT_TRUE(chat.to_json().ends_with(R"(,"session_id":"s"})"));
    CompletionResponse completion{"cmpl-1", 1, "m", {}, {}};
    EXPECT_TRUE(
        completion.to_json().ends_with(R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"));

    // Only the prefix and the owner member are checked, since created is not fixed by the caller.
    auto models = model_list_json({"a", "b"});
    EXPECT_TRUE(models.starts_with(R"({"object":"list","data":[{"id":"a","object":"model","created":)"));
    EXPECT_NE(models.find(R"("owned_by":"corvane"})"), std::string::npos);
    std::string sessions;
    // Given only ids, each session gets priority and state unknown and zero kv_pages; the
    // non-ASCII id is written as is, without escaping.
    write_status_sessions(sessions, {"sess-abc\u2026"});
    EXPECT_EQ(sessions, "[{\"id\":\"sess-abc\u2026\",\"priority\":\"unknown\",\"kv_pages\":0,\"state\":\"unknown\"}]");
    EXPECT_EQ(transcription_json("t"), R"({"text":"t"})");
}
