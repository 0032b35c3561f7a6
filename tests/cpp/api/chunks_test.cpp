/*
 * Tests the streaming helpers. StopHoldback releases generated text while holding back any tail
 * that may be the start of a stop string. The tests also cover chat and completion chunk JSON and
 * its SSE framing, tool-call parsing, and cutting a list of text pieces at the earliest stop.
 */
#include <gtest/gtest.h>

#include "server/api/checks.hpp"
#include "server/api/chunks.hpp"
#include "server/api/logprobs.hpp"
#include "server/api/tools.hpp"
#include "server/core/stop_holdback.hpp"
#include "server/core/sse.hpp"

using namespace corvane::api;
using corvane::core::StopHoldback;

namespace {

// Pushes each piece in turn and records what each push released.
std::vector<std::string> push_all(StopHoldback& h, std::vector<std::string> pieces) {
    std::vector<std::string> out;
    for (auto& p : pieces) out.push_back(h.push(p));
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(StopHoldback, Cases) {
    struct Case {
        Strings stops;
        Strings pieces;
        Strings releases;
        std::string pending;
    };
    // Each case lists the stops, the pushed pieces, the text released per push, and what is still
    // held at the end. With "END", "E" and "N" are held; once "D!" completes the stop, the held
    // text, the stop and the rest of the piece are all dropped. With "ab", "a" is held after "xa"
    // and released as "ac" once "c" rules the stop out. An empty push keeps the held "E".
    const Case cases[] = {
        {{}, {"a###", "END"}, {"a###", "END"}, ""},
        {{"", ""}, {"x", "y"}, {"x", "y"}, ""},
        {{"END"}, {"abc", "E", "N", "D!"}, {"abc", "", "", ""}, ""},
        {{"ab"}, {"xa", "c"}, {"x", "ac"}, ""},
        {{"cd", "bc"}, {"abcd"}, {"a"}, ""},
        {{"ab"}, {"abc"}, {""}, ""},
        {{"#"}, {"a#b"}, {"a"}, ""},
        {{"END"}, {"xE", ""}, {"x", ""}, "E"},
        // A two-character stop whose first character takes two bytes holds both bytes.
        {{"\u00e9!"}, {"caf\u00e9"}, {"caf"}, "\u00e9"},
        // A one-character multi-byte stop is never held back for.
        {{"\u00e9"}, {"ab"}, {"ab"}, ""},
    };
    for (const auto& c : cases) {
        StopHoldback h(c.stops);
        EXPECT_EQ(push_all(h, c.pieces), c.releases);
        EXPECT_EQ(h.pending(), c.pending);
    }
}

TEST(StopHoldback, TakeAndClear) {
    StopHoldback h({"###"});
    EXPECT_EQ(h.push("a#"), "a");
    // take_pending returns the held text and empties the holdback.
    EXPECT_EQ(h.take_pending(), "#");
    EXPECT_EQ(h.pending(), "");
    EXPECT_EQ(h.push("##"), "");
    // The "##" held by the previous push is discarded here, so "b" is released alone.
    h.clear_pending();
    EXPECT_EQ(h.push("b"), "b");
}

TEST(Chunks, ChatJson) {
    // A role chunk carries only the role in delta, with null logprobs and finish_reason.
    auto role = ChatCompletionChunk::make_role("chatcmpl-1", 5, "m");
    EXPECT_EQ(
        role.to_json(),
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":5,"model":"m","choices":[{"index":0,"delta":{"role":"assistant"},"logprobs":null,"finish_reason":null}]})");
    auto content = ChatCompletionChunk::make_content("c", 1, "m", "a\"b\n", std::nullopt);
    EXPECT_EQ(
        content.to_json(),
        R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"a\"b\n"},"logprobs":null,"finish_reason":null}]})");
    auto finish = ChatCompletionChunk::make_finish("c", 1, "m", "stop");
    EXPECT_EQ(
        finish.to_json(),
        R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}]})");
    // Each tool call gets its index from its position in the list, and its arguments are written
    // as an escaped JSON string.
    auto calls = ChatCompletionChunk::make_tool_calls(
        "c", 1, "m", {{"call_0", "function", "f", "{}"}, {"call_1", "function", "g", "{\"a\":1}"}});
    EXPECT_EQ(
        calls.to_json(),
        R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_0","type":"function","function":{"name":"f","arguments":"{}"}},{"index":1,"id":"call_1","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}}]},"logprobs":null,"finish_reason":null}]})");
    ChatLogprobs lp;
    // Chat logprobs carry each token's UTF-8 bytes alongside its text, and the nested alternatives
    // have no top_logprobs of their own.
    lp.content.push_back({"hi", -0.25f, {104, 105}, {{"ho", -1.5f, {104, 111}}}});
    auto with_lp = ChatCompletionChunk::make_content("c", 1, "m", "hi", lp);
    EXPECT_EQ(
        with_lp.to_json(),
        R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"hi"},"logprobs":{"content":[{"token":"hi","logprob":-0.25,"bytes":[104,105],"top_logprobs":[{"token":"ho","logprob":-1.5,"bytes":[104,111]}]}]},"finish_reason":null}]})");
}

TEST(Chunks, CompletionJson) {
    EXPECT_EQ(
        CompletionChunk::make_text("cmpl-1", 2, "m", "hi", std::nullopt).to_json(),
        R"({"id":"cmpl-1","object":"text_completion","created":2,"model":"m","choices":[{"text":"hi","index":0,"finish_reason":null,"logprobs":null}]})");
    EXPECT_EQ(
        CompletionChunk::make_finish("cmpl-1", 2, "m", "length").to_json(),
        R"({"id":"cmpl-1","object":"text_completion","created":2,"model":"m","choices":[{"text":"","index":0,"finish_reason":"length","logprobs":null}]})");
    // The fields are tokens, token_logprobs, top_logprobs and text_offset. top_logprobs holds
    // text-to-logprob pairs written as a JSON object, and -2.0 keeps its decimal point.
    CompletionLogprobs lp{{"a"}, {-0.5f}, {{{"a", -0.5f}, {"b", -2.0f}}}, {0}};
    EXPECT_EQ(
        CompletionChunk::make_text("x", 0, "m", "a", lp).to_json(),
        R"({"id":"x","object":"text_completion","created":0,"model":"m","choices":[{"text":"a","index":0,"finish_reason":null,"logprobs":{"tokens":["a"],"token_logprobs":[-0.5],"top_logprobs":[{"a":-0.5,"b":-2.0}],"text_offset":[0]}}]})");
}

TEST(Chunks, FramedAsOneDataEvent) {
    const auto chat = ChatCompletionChunk::make_content("c", 1, "m", "hi", std::nullopt);
    // Each chunk is one SSE data event: "data: ", the JSON, then a blank line.
    EXPECT_EQ(corvane::core::sse_chunk_event(chat), "data: " + chat.to_json() + "\n\n");
    const auto text = CompletionChunk::make_finish("x", 0, "m", "stop");
    EXPECT_EQ(corvane::core::sse_chunk_event(text), "data: " + text.to_json() + "\n\n");
}

TEST(StreamText, ToolCallsAndStops) {
    // Whitespace around the JSON inside the tags is allowed. A call that is not JSON or has no
    // name is skipped, and ids count kept calls only, so "g" is call_1. A string arguments value
    // keeps its JSON encoding, and missing arguments become "{}".
    auto calls = parse_tool_calls(
        "pre <tool_call> {\"name\":\"f\",\"arguments\":{\"b\":1,\"a\":\"x\"}} </tool_call> mid "
        "<tool_call>not json</tool_call><tool_call>{\"arguments\":{}}</tool_call>"
        "<tool_call>{\"name\":\"g\",\"arguments\":\"raw\"}</tool_call><tool_call>{\"name\":\"h\"}</tool_call>");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].id, "call_0");
    EXPECT_EQ(calls[0].type, "function");
    EXPECT_EQ(calls[0].function.name, "f");
    EXPECT_EQ(calls[0].function.arguments, R"({"b":1,"a":"x"})");  // members in the order written
    EXPECT_EQ(calls[1].id, "call_1");
    EXPECT_EQ(calls[1].function.arguments, "\"raw\"");
    EXPECT_EQ(calls[2].function.arguments, "{}");
    EXPECT_TRUE(parse_tool_calls("no calls").empty());

    // "##" spans "c#" and "#d", so the cut lands inside "c#" and every later piece goes.
    EXPECT_EQ(truncate_pieces_at_stop({"ab", "c#", "#d"}, {"##"}), (Strings{"ab", "c"}));
    EXPECT_EQ(truncate_pieces_at_stop({"ab", "cd"}, {"", "zz"}), (Strings{"ab", "cd"}));
    // A stop filling a whole piece drops that piece entirely rather than leaving an empty one.
    EXPECT_EQ(truncate_pieces_at_stop({"ab", "cd", "ef"}, {"cd"}), (Strings{"ab"}));
    EXPECT_EQ(truncate_pieces_at_stop({"ab", "cd", "ef"}, {"de"}), (Strings{"ab", "c"}));
    // The stop begins at the second byte of "é", so the cut moves back to that character's start,
    // leaving "a".
    EXPECT_EQ(truncate_pieces_at_stop({"a\xc3\xa9", "x"}, {"\xa9x"}), (Strings{"a"}));
    EXPECT_TRUE(is_json_incomplete_error("engine: JSON constrained decoding stopped before a complete JSON value"));
    EXPECT_FALSE(is_json_incomplete_error("other"));
}
