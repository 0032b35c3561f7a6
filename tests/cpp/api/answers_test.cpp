/*
 * Checks how chat_answer and completion_answer turn a finished generation, or a generation error,
 * into an API answer. The checks cover the choice JSON, the completion token count, and which
 * errors become bad requests, internal errors or a fallback answer. Requests are parsed from JSON
 * bodies. Outputs are built with a chosen text, finish reason and token count. Only the serialized
 * "choices" array is compared, so the assertions test the choice alone.
 */
#include <gtest/gtest.h>

#include "fake_tokenizer.hpp"
#include "server/api/answers.hpp"
#include "server/http/body.hpp"

using namespace corvane::api;
namespace core = corvane::core;

namespace {

// Parses a body with the chat request reader. Because .value() throws on a bad body, a malformed
// test body fails the test.
ChatCompletionRequest chat(std::string_view body) {
    return corvane::http::parse_json_record(body, records::read_chat_completion_request).value();
}

// Fills token_ids with `tokens` copies of id 1, which the tests' vocab maps to "x". The answer's
// completion_tokens follows this count.
core::GenerationOutput output(std::string text, core::FinishReason reason, std::size_t tokens) {
    core::GenerationOutput out;
    out.text = std::move(text);
    out.finish_reason = reason;
    out.token_ids.assign(tokens, 1);
    return out;
}

// The "choices" member of an answer body holding the one choice: up to the usage when the
// body has one, else to the closing brace.
template <typename Body, typename Answer>
std::string choices_of(const Answer& a) {
    Body body;
    body.choices = {a.choice};
    auto json = body.to_json();
    constexpr std::string_view kKey = "\"choices\":";
    // Takes the text after the key. For {"choices":[...],"usage":{...}} the cut runs from the "["
    // to just before ",\"usage\":".
    auto at = json.find(kKey) + kKey.size();
    auto end = json.rfind(",\"usage\":");
    // Without usage, the end is the last character, the body's closing brace, which is left out:
    // {"choices":[x]} gives [x].
    if (end == std::string::npos) end = json.size() - 1;
    return json.substr(at, end - at);
}

std::string choice_json(const ChatAnswer& a) { return choices_of<ChatCompletionResponse>(a); }

}  // namespace

TEST(ChatAnswer, ContentToolsAndFailures) {
    fakes::FakeTokenizer tok;
    tok.vocab = {{1, "x"}};
    auto plain = chat(R"({"model":"m","messages":[{"role":"user"}]})");
    // context_limit is reported to clients as the "length" finish reason.
    auto a = chat_answer(plain, output("hi", core::FinishReason::context_limit(), 2), tok).value();
    EXPECT_EQ(a.completion_tokens, 2u);
    EXPECT_EQ(
        choice_json(a),
        R"([{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"length","logprobs":null}])");

    // Output is searched for calls even without tools, but not with tool_choice "none".
    const std::string call = "<tool_call>{\"name\":\"f\"}</tool_call>";
    // The call text is parsed into a tool call, so content becomes null and finish_reason becomes
    // "tool_calls". The first call gets id call_0, and a call without arguments gets "{}".
    auto calls = chat_answer(plain, output(call, core::FinishReason::eos(), 3), tok).value();
    EXPECT_EQ(
        choice_json(calls),
        R"([{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_0","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls","logprobs":null}])");
    auto none = chat(R"({"model":"m","messages":[{"role":"user"}],"tools":[],"tool_choice":"none"})");
    // With tool_choice "none" the markup stays as plain content, and a stop-sequence finish reads
    // "stop".
    auto kept = chat_answer(none, output(call, core::FinishReason::stop_sequence(0), 3), tok).value();
    EXPECT_EQ(std::get<std::string>(*kept.choice.message.content), call);
    EXPECT_EQ(kept.choice.finish_reason, "stop");

    auto json = chat(R"({"model":"m","messages":[{"role":"user"}],"response_format":{"type":"json_object"}})");
    const std::string incomplete = "JSON constrained decoding stopped before a complete JSON value";
    // With a json_object response format, decoding that stopped before a complete JSON value
    // becomes an empty-object answer with zero tokens instead of an error. The plain request below
    // gets the same error as an internal error.
    auto empty = chat_answer(json, std::unexpected(incomplete), tok).value();
    EXPECT_EQ(empty.completion_tokens, 0u);
    EXPECT_EQ(choice_json(empty),
              R"([{"index":0,"message":{"role":"assistant","content":"{}"},"finish_reason":"stop","logprobs":null}])");
    auto failed = chat_answer(plain, std::unexpected(incomplete), tok);
    EXPECT_EQ(failed.error(), ApiError::internal("generation failed: " + incomplete));

    // A grammar past a limit of the grammar library is the request's fault; other constraint failures are ours.
    const std::string limit =
        "continuous batch generation failed: output grammar too complex: the grammar library's limit "
        "max_items_in_row (10000) was reached: Current row has 12021 items";
    // The batch-generation prefix is stripped, and the rest of the message is returned as a 400.
    EXPECT_EQ(chat_answer(plain, std::unexpected(limit), tok).error(),
              ApiError::bad_request("output grammar too complex: the grammar library's limit max_items_in_row (10000) "
                                    "was reached: Current row has 12021 items"));
    // A refused token stays an internal error even under json_object; only the incomplete-JSON
    // case gets the fallback.
    const std::string blocked = "output constraint allows no token: the grammar refused token 7: no";
    EXPECT_EQ(chat_answer(json, std::unexpected(blocked), tok).error(),
              ApiError::internal("generation failed: " + blocked));

    auto wants_logprobs = chat(R"({"model":"m","messages":[{"role":"user"}],"logprobs":true})");
    // Asking for logprobs when the output carries no logprob records fails the whole answer.
    auto no_records = chat_answer(wants_logprobs, output("x", core::FinishReason::eos(), 1), tok);
    EXPECT_EQ(no_records.error().message, "logprobs conversion failed: engine did not return requested logprobs");
}

TEST(CompletionAnswer, TextAndLogprobs) {
    fakes::FakeTokenizer tok;
    tok.vocab = {{1, "x"}};
    auto request =
        corvane::http::parse_json_record(R"({"model":"m","prompt":"p","logprobs":0})", records::read_completion_request)
            .value();
    auto out = output("xx", core::FinishReason::length(), 2);
    // Each record is {alternatives as (id, logprob), chosen id, chosen logprob}. With "logprobs":0
    // the single alternative of the first record is not shown, so both top_logprobs are empty. The
    // text offsets 0 and 1 follow from each "x" being one byte.
    out.logprobs = std::vector<core::TokenLogprobs>{{{{1, -1.0F}}, 1, -0.5F}, {{}, 1, -0.25F}};
    auto a = completion_answer(request, out, tok).value();
    EXPECT_EQ(a.completion_tokens, 2u);
    EXPECT_EQ(
        choices_of<CompletionResponse>(a),
        R"([{"text":"xx","index":0,"finish_reason":"length","logprobs":{"tokens":["x","x"],"token_logprobs":[-0.5,-0.25],"top_logprobs":[{},{}],"text_offset":[0,1]}}])");
    EXPECT_EQ(completion_answer(request, std::unexpected(std::string("boom")), tok).error().message,
              "generation failed: boom");
}
