/*
 * Tests the request checks: chat and completion parameter validation against a server max_tokens
 * cap, X-Session-Id header parsing, and the context-length admission check. It also covers
 * ApiError statuses and JSON bodies, and the media-input rules. Most cases splice a JSON fragment
 * into a minimal valid body and compare the refusal message, or "ok" when the request passes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/api/checks.hpp"
#include "server/http/body.hpp"

using namespace corvane::api;

namespace {

ChatCompletionRequest chat(std::string_view body) {
    return corvane::http::parse_json_record(body, records::read_chat_completion_request).value();
}
CompletionRequest completion(std::string_view body) {
    return corvane::http::parse_json_record(body, records::read_completion_request).value();
}

// extra is spliced after the messages member, so it must be empty or start with a comma. cap is
// the server's max_tokens ceiling passed to the validator.
std::string chat_refusal(const std::string& extra, std::uint64_t cap = 1024,
                         std::string_view messages = R"([{"role":"user","content":"hi"}])") {
    auto body = R"({"model":"m","messages":)" + std::string(messages) + extra + "}";
    auto r = validate_chat_request(chat(body), cap);
    return r ? std::string("ok") : r.error().message;
}

// Besides returning the message, this asserts that each completion refusal has status 400.
std::string completion_refusal(const std::string& extra, std::uint64_t cap = 1024) {
    auto r = validate_completion_request(completion(R"({"model":"m","prompt":"p")" + extra + "}"), cap);
    if (r) return "ok";
    EXPECT_EQ(r.error().status, 400);
    return r.error().message;
}

}  // namespace

TEST(ChatChecks, Table) {
    // Holds one function tool "f" and one non-function tool "g". Only "f" counts, so naming "g" in
    // tool_choice is refused as not provided.
    const std::string tools =
        R"(,"tools":[{"type":"function","function":{"name":"f"}},{"type":"other","function":{"name":"g"}}])";
    struct Case {
        std::string extra;
        std::uint64_t cap;
        std::string expected;
    };
    // Without max_tokens, cap 1024 passes but cap 100 is refused, so the default max_tokens used
    // by validation is above 100 and at most 1024. 1e39, beyond the float range, is refused with
    // the finiteness message, while -0.0 counts as non-negative.
    const Case cases[] = {
        {"", 1024, "ok"},
        {R"(,"max_tokens":0)", 1, "max_tokens must be greater than zero"},
        {R"(,"max_tokens":1025)", 1024, "max_tokens must be less than or equal to the server cap of 1024"},
        {"", 100, "max_tokens must be less than or equal to the server cap of 100"},
        {R"(,"temperature":-0.5)", 1024, "temperature must be finite and non-negative"},
        {R"(,"temperature":-0.0)", 1024, "ok"},
        {R"(,"temperature":1e39)", 1024, "temperature must be finite and non-negative"},
        {R"(,"top_p":-1)", 1024, "top_p must be finite and non-negative"},
        {R"(,"logprobs":true,"top_logprobs":20)", 1024, "ok"},
        {R"(,"logprobs":true,"top_logprobs":21)", 1024, "top_logprobs must be between 0 and 20"},
        {R"(,"top_logprobs":0)", 1024, "top_logprobs requires logprobs to be true"},
        {R"(,"tool_choice":"none")", 1024, "ok"},
        {R"(,"tool_choice":"auto")", 1024, "ok"},
        {R"(,"tool_choice":"required")", 1024, "tool_choice required requires at least one function tool"},
        {R"(,"tools":[{"type":"other","function":{"name":"f"}}],"tool_choice":"required")", 1024,
         "tool_choice required requires at least one function tool"},
        {tools + R"(,"tool_choice":"required")", 1024, "ok"},
        {tools + R"(,"tool_choice":{"type":"function","function":{"name":"f"}})", 1024, "ok"},
        {tools + R"(,"tool_choice":{"type":"function","function":{"name":"g"}})", 1024,
         "tool_choice function 'g' was not provided in tools"},
        {tools + R"(,"tool_choice":{"type":"other","function":{"name":"f"}})", 1024,
         "specific tool_choice type must be function"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_refusal(c.extra, c.cap), c.expected) << c.extra;
    // With empty messages and max_tokens 0, the messages error is the one reported, so messages
    // are checked before max_tokens.
    EXPECT_EQ(chat_refusal(R"(,"max_tokens":0)", 1024, "[]"), "messages must not be empty");
}

// JSON has no NaN literal, so the value is set directly on the parsed request.
TEST(ChatChecks, NonFiniteTemperature) {
    auto r = chat(R"({"model":"m","messages":[{"role":"user"}]})");
    r.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(validate_chat_request(r, 1024).error().message, "temperature must be finite and non-negative");
}

TEST(CompletionChecks, Table) {
    struct Case {
        std::string extra;
        std::string expected;
    };
    // min_p accepts the closed range 0 to 1, so 1 passes and 1.5 fails. Completion logprobs allow
    // at most 5 alternatives, against 20 top_logprobs for chat.
    const Case cases[] = {
        {"", "ok"},
        {R"(,"max_tokens":0)", "max_tokens must be greater than zero"},
        {R"(,"max_tokens":2000)", "max_tokens must be less than or equal to the server cap of 1024"},
        {R"(,"temperature":-1)", "temperature must be finite and non-negative"},
        {R"(,"top_p":-1)", "top_p must be finite and non-negative"},
        {R"(,"min_p":1.5)", "min_p must be finite and between 0 and 1"},
        {R"(,"min_p":1)", "ok"},
        {R"(,"frequency_penalty":1e39)", "frequency_penalty must be finite"},
        {R"(,"presence_penalty":-1e39)", "presence_penalty must be finite"},
        {R"(,"logprobs":5)", "ok"},
        {R"(,"logprobs":6)", "logprobs must be between 0 and 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(completion_refusal(c.extra), c.expected) << c.extra;
    // Cap 255 refuses a request with no max_tokens, so the completion default is above 255.
    EXPECT_EQ(completion_refusal("", 255), "max_tokens must be less than or equal to the server cap of 255");
}

TEST(SessionHeader, Values) {
    using corvane::http::Header;
    auto parse = [](std::string value) -> std::string {
        // The two session headers differ only in case. Every accepted result comes from the first,
        // so the later "second" is never returned.
        std::vector<Header> headers{{"Accept", "x"}, {"X-Session-ID", std::move(value)}, {"x-session-id", "second"}};
        auto r = parse_session_header(headers);
        if (!r) {
            EXPECT_EQ(r.error().status, 400);
            return "error: " + r.error().message;
        }
        return r->value_or("<none>");
    };
    // Leading and trailing spaces and tabs are trimmed before the checks, so an all-space value
    // counts as empty.
    EXPECT_EQ(parse("  abc  "), "abc");
    EXPECT_EQ(parse("\tabc\t"), "abc");
    EXPECT_EQ(parse("   "), "error: X-Session-Id must not be empty");
    // Both a well-formed two-byte character and the byte 0x7f are refused, so accepted values use
    // only bytes below 0x7f.
    EXPECT_EQ(parse("ab\xc3\xa9"), "error: X-Session-Id must be valid UTF-8");
    EXPECT_EQ(parse("a\x7f"), "error: X-Session-Id must be valid UTF-8");
    // The 128-byte limit is inclusive.
    EXPECT_EQ(parse(std::string(128, 'a')), std::string(128, 'a'));
    EXPECT_EQ(parse(std::string(129, 'a')), "error: X-Session-Id must be at most 128 bytes");
    std::vector<Header> none{{"Accept", "x"}};
    // A missing header is a success with no value, not an error.
    EXPECT_EQ(parse_session_header(none).value(), std::nullopt);
}

TEST(ContextLimit, Boundaries) {
    // The arguments are prefill length, max_tokens and the context limit. 10 + 6 = 16 fits a limit
    // of 16. With no limit nothing is refused, even at the largest uint64.
    EXPECT_TRUE(check_context_limit(10, 6, 16));
    EXPECT_TRUE(check_context_limit(10, 1'000'000, std::nullopt));
    EXPECT_TRUE(check_context_limit(std::numeric_limits<std::uint64_t>::max(), 1, std::nullopt));
    // 10 + 7 = 17 exceeds 16, and the message spells out both terms and the sum.
    auto over = check_context_limit(10, 7, 16);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().status, 400);
    EXPECT_EQ(over.error().message,
              "What: request admission exceeded the model context limit. Why: final prefill length (10) after "
              "placeholder expansion plus max_tokens (7) is 17, above 16. How: reduce the prompt, image "
              "count/expansion size, or max_tokens.");
    // Max uint64 plus 1 would wrap. With a limit set, the check returns its dedicated overflow
    // error instead of comparing a wrapped sum.
    auto overflow = check_context_limit(std::numeric_limits<std::uint64_t>::max(), 1, 16);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), admission_length_overflow_error());
    EXPECT_TRUE(overflow.error().message.starts_with("What: request admission length overflowed."));
}

// Both the 400 and the 429 carry type "server_error"; only capacity_exhausted sets retry_after, to
// 1.
TEST(ApiErrors, Responses) {
    auto bad = ApiError::bad_request("messages must not be empty");
    EXPECT_EQ(bad.status, 400);
    EXPECT_FALSE(bad.retry_after);
    EXPECT_EQ(bad.body_json(), R"({"error":{"message":"messages must not be empty","type":"server_error"}})");

    auto busy = ApiError::capacity_exhausted();
    EXPECT_EQ(busy.status, 429u);
    EXPECT_EQ(busy.retry_after, 1u);
    EXPECT_EQ(
        busy.body_json(),
        R"({"error":{"message":"generation capacity exceeded; retry after the server finishes queued work","type":"server_error"}})");

    // The message holds a real quote, backslash and newline, and body_json writes them as JSON
    // escapes.
    ApiError quoted{"model 'a\"b\\c\nd' not found", 404, std::nullopt};
    EXPECT_EQ(quoted.body_json(), R"({"error":{"message":"model 'a\"b\\c\nd' not found","type":"server_error"}})");
    // The incomplete-JSON phrase is matched after a prefix; the prefix alone does not match.
    EXPECT_TRUE(
        is_json_incomplete_error("generation failed: JSON constrained decoding stopped before a complete JSON value"));
    EXPECT_FALSE(is_json_incomplete_error("generation failed"));
}

TEST(ChatInputs, MediaChecks) {
    // Images are gathered in order across messages, and string-content messages contribute
    // nothing. The audio part keeps its format.
    auto r = chat(R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"a"}},
        {"type":"text","text":"t"}]},{"role":"user","content":"plain"},{"role":"user","content":[
        {"type":"input_audio","input_audio":{"data":"d","format":"wav"}},{"type":"image_url","image_url":{"url":"b"}}]}]})");
    auto media = collect_media_inputs(r);
    EXPECT_EQ(media.image_urls, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(media.audio.size(), 1u);
    EXPECT_EQ(media.audio[0].format, "wav");

    const MediaInputs none;
    const MediaInputs images{{"a"}, {}};
    const MediaInputs one_audio{{}, {{"d", "wav"}}};
    const MediaInputs two_audio{{}, {{"d", "wav"}, {"e", "wav"}}};
    // The first ModelInputs flag marks a pipeline model. bare_pipeline supports neither images nor
    // audio; full_pipeline supports both.
    const ModelInputs single{};
    const ModelInputs bare_pipeline{true, false, false};
    const ModelInputs full_pipeline{true, true, true};
    auto text = [](const Checked& c) { return c ? std::string("ok") : c.error().message; };
    // The third argument says a session header was sent. It is accepted for a single model and
    // refused for any pipeline model.
    EXPECT_EQ(text(check_chat_inputs(none, single, true)), "ok");
    EXPECT_EQ(text(check_chat_inputs(none, full_pipeline, true)), "X-Session-Id is not supported by pipeline models");
    // Mixed image and audio input is refused before support is checked, even for a model that
    // supports both.
    EXPECT_EQ(text(check_chat_inputs(media, full_pipeline, false)),
              "image and audio inputs cannot be combined in one request");
    EXPECT_EQ(text(check_chat_inputs(images, single, false)), "this model does not support image input");
    EXPECT_EQ(text(check_chat_inputs(images, bare_pipeline, false)),
              "this pipeline model does not support image input");
    EXPECT_EQ(text(check_chat_inputs(images, full_pipeline, false)), "ok");
    // The one-audio-part limit is checked before audio support, so a single model reports the
    // count first.
    EXPECT_EQ(text(check_chat_inputs(two_audio, single, false)),
              "only one input_audio content part is supported per request");
    EXPECT_EQ(text(check_chat_inputs(one_audio, single, false)), "this model does not support audio input");
    EXPECT_EQ(text(check_chat_inputs(one_audio, bare_pipeline, false)),
              "this pipeline model does not support audio input");
    EXPECT_EQ(text(check_chat_inputs(one_audio, full_pipeline, false)), "ok");
}
