/*
 * Drives the chat and text-completion streamers end to end through a test HTTP server, then checks
 * the exact SSE body each one sends. Each test fills a Scenario. The /stream route connects a
 * bounded event channel, fed either by a script sent up front or by a driver thread, to
 * stream_chat_completion or stream_completion. The stream task runs detached, so tests wait on
 * Scenario::finished before they read its result or join the driver thread. Later tests cover
 * client disconnect and a stalled reader, and the Channel tests pin down try_send, skip, receive
 * and send.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/api/stream.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

using namespace corvane::http;
using namespace corvane::api;
using namespace corvane::core;
using namespace corvane::http::testing;
using namespace std::chrono_literals;

namespace {

// The scenarios' generations: a small channel, so that a stalled reader fills it quickly.
constexpr std::size_t kPieces = 14;

// Deterministic StreamSupport: token id N decodes to the single character 'a'+N, so ids 0, 1, 2
// read as "a", "b", "c". Id 99 is the only id that fails, which UndecodableTokenStopsWithoutDone
// relies on.
class FakeSupport final : public StreamSupport {
  public:
    corvane::Result<std::string> decode_token(std::uint32_t id) const override {
        if (id == 99) return corvane::fail("failed to decode token id 99");
        return std::string(1, static_cast<char>('a' + id));
    }
    // One entry per final token with logprob -1.0, the token's single byte as its bytes array (97
    // for "a") and no top alternatives; the second argument is ignored.
    corvane::Result<ChatLogprobs> chat_logprobs(const GenerationOutput& out, std::uint32_t) const override {
        ChatLogprobs lp;
        for (auto id : out.token_ids) {
            std::string t(1, static_cast<char>('a' + id));
            lp.content.push_back({t, -1.0f, {static_cast<std::uint8_t>(t[0])}, {}});
        }
        return lp;
    }
    // One entry per token with logprob -0.5, an empty top_logprobs object and text_offset set to
    // the token's index. Each fake token is one character, so the index equals the character
    // offset (0, then 1).
    corvane::Result<CompletionLogprobs> completion_logprobs(const GenerationOutput& out, std::uint32_t) const override {
        CompletionLogprobs lp;
        for (std::size_t i = 0; i < out.token_ids.size(); ++i) {
            lp.tokens.emplace_back(1, static_cast<char>('a' + out.token_ids[i]));
            lp.token_logprobs.push_back(-0.5f);
            lp.top_logprobs.push_back({});
            lp.text_offset.push_back(i);
        }
        return lp;
    }
};

// Builds a streamed piece with an optional finish reason; the last field is always 0 here.
TokenPiece piece(std::string text, std::optional<FinishReason> finish = std::nullopt) {
    return TokenPiece{finish, std::move(text), 0};
}

// Builds the final generation result: token ids default to empty, the optional member is unset and
// the last field is 0.
GenerationOutput output(FinishReason reason, std::string text, std::vector<std::uint32_t> ids = {}) {
    return GenerationOutput{reason, std::move(text), std::move(ids), std::nullopt, 0};
}

// Case tables fill this positionally as {chat, stop, logprobs, tool_mode, json_mode}; chat false
// selects the text-completion streamer.
struct StreamOptions {
    bool chat = true;
    std::vector<std::string> stop;
    std::optional<std::uint32_t> logprobs;
    bool tool_mode = false;
    bool json_mode = false;
};

// Shared between a test and the route that runs its stream.
struct Scenario {
    StreamOptions options;
    std::vector<DriverEvent> script;  // offered up front, then the sender is dropped
    // When set, the driver runs on its own thread instead and owns the sender.
    std::function<void(EventSender)> driver;
    // The route starts this thread, and the test joins it only after wait_finished has made that
    // start visible.
    std::thread driver_thread;
    // The stream coroutine stores this last, after result, so the atomic store publishes result to
    // the test thread.
    std::atomic<bool> finished{false};
    std::string result;  // "ok" or the task's error
};

// Awaits the chat streamer and records its outcome in the Scenario; the shared_ptr keeps the
// Scenario alive for as long as the detached task runs.
Async<void> run_stream(ChatStreamInputs in, std::shared_ptr<Scenario> s) {
    auto task = stream_chat_completion(std::move(in));
    auto r = co_await std::move(task);
    s->result = r ? "ok" : r.error().to_string();
    s->finished = true;
}

// Same as run_stream, for the text-completion streamer.
Async<void> run_completion(CompletionStreamInputs in, std::shared_ptr<Scenario> s) {
    auto task = stream_completion(std::move(in));
    auto r = co_await std::move(task);
    s->result = r ? "ok" : r.error().to_string();
    s->finished = true;
}

// Builds a router whose single POST /stream route runs the scenario's stream; each call builds a
// fresh channel and fresh stream inputs.
std::shared_ptr<Router> stream_router(std::shared_ptr<Scenario> s) {
    auto router = std::make_shared<Router>();
    router->add("POST", "/stream", [s](Request&) -> Async<Response> {
        // No structured bindings here: g++ 12 mishandles them across a suspension.
        auto stream = Response::event_stream();
        Response response = std::move(stream.first);
        BodySender body = std::move(stream.second);
        // Capacity kPieces bounds how many undelivered events the driver can queue before try_send
        // reports full.
        auto events = event_channel(kPieces);
        EventSender events_tx = std::move(events.first);
        EventReceiver events_rx = std::move(events.second);
        if (s->driver) {
            // The driver thread holds the only sender, so the channel ends when the driver
            // function returns.
            s->driver_thread = std::thread(s->driver, std::move(events_tx));
        } else {
            // Every scripted event must fit, and every script is shorter than kPieces. The sender
            // is then dropped inside its own scope, so the streamer sees the end of the channel
            // after the last event.
            for (auto& e : s->script) EXPECT_EQ(events_tx.try_send(e), TrySend::sent);
            { auto dropped = std::move(events_tx); }
        }
        auto support = std::make_shared<FakeSupport>();
        StreamIdentity ident{"id-1", 7, "m"};
        const auto& o = s->options;
        // The body sender moves into the stream inputs, so the task, not the handler, writes the
        // SSE body of the response returned below.
        Async<void> task = o.chat ? run_stream(ChatStreamInputs{std::move(body), std::move(events_rx), ident, o.stop,
                                                                o.logprobs, o.tool_mode, o.json_mode, support},
                                               s)
                                  : run_completion(CompletionStreamInputs{std::move(body), std::move(events_rx), ident,
                                                                          o.stop, o.logprobs, support},
                                                   s);
        // Launches the stream task without waiting for it to end, then returns the headers-only
        // response while the task keeps filling the body.
        co_await spawn_detached(task);
        co_return std::move(response);
    });
    return router;
}

// Wraps one choice object in the chat chunk envelope, using the fixed identity the route passes
// (id-1, created 7, model m).
std::string chat_choice(std::string_view choice) {
    return "data: {\"id\":\"id-1\",\"object\":\"chat.completion.chunk\",\"created\":7,\"model\":\"m\",\"choices\":[" +
           std::string(choice) + "]}\n\n";
}
// Opening chat chunk: the assistant role with no content.
std::string role() {
    return chat_choice(R"({"index":0,"delta":{"role":"assistant"},"logprobs":null,"finish_reason":null})");
}
// The text is spliced in raw, so callers must pass text that is already JSON-escaped.
std::string content(std::string_view text) {
    return chat_choice(R"({"index":0,"delta":{"content":")" + std::string(text) +
                       R"("},"logprobs":null,"finish_reason":null})");
}
// Closing chat chunk: an empty delta carrying the finish reason.
std::string finish(std::string_view reason) {
    return chat_choice(R"({"index":0,"delta":{},"logprobs":null,"finish_reason":")" + std::string(reason) + "\"}");
}
// An empty reason renders finish_reason as null, so text_chunk("a") ends in "finish_reason":null
// while text_chunk("", "stop") gives "stop" with empty text.
std::string text_chunk(std::string_view text, std::string_view reason = {}) {
    std::string fr = reason.empty() ? "null" : "\"" + std::string(reason) + "\"";
    return "data: "
           "{\"id\":\"id-1\",\"object\":\"text_completion\",\"created\":7,\"model\":\"m\",\"choices\":[{\"text\":\"" +
           std::string(text) + "\",\"index\":0,\"finish_reason\":" + fr + ",\"logprobs\":null}]}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";
// Builds the same frame as sse_error_event by hand; the message is inserted unescaped.
std::string error_event(std::string_view message) {
    return "event: error\ndata: {\"error\":{\"message\":\"" + std::string(message) +
           "\",\"type\":\"server_error\"}}\n\n";
}

// Waits for the route's stream task to end: the response can reach the client before the task
// writes its result, and only `finished` orders that write (and the route's start of the driver
// thread) before the test's reads.
void wait_finished(const Scenario& s) {
    // Polls up to 1000 times at 10 ms, about 10 s, before the assertion fails.
    for (int i = 0; i < 1000 && !s.finished; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s.finished.load());
}

// Runs one scenario against a fresh server and returns the de-chunked body. The driver thread is
// joined only after wait_finished, and the whole response is copied out when out is given.
std::string run_scenario(const std::shared_ptr<Scenario>& s, RawResponse* out = nullptr) {
    TestServer server(stream_router(s));
    auto r = request(server.port(), "POST", "/stream", "{}");
    wait_finished(*s);
    if (s->driver_thread.joinable()) s->driver_thread.join();
    if (out) *out = r;
    // Every stream answers 200 with the event-stream and no-cache headers, even when its body ends
    // in an error event.
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    return r.body;
}

struct StreamCase {
    const char* name;
    StreamOptions options;
    std::vector<DriverEvent> script;
    std::string expected;
};

// Each case gets its own Scenario and server, and the name tags any failure. Every case expects
// the task itself to end "ok", even when its body carries an error event.
template <std::size_t N>
void run_cases(const StreamCase (&cases)[N]) {
    for (const auto& c : cases) {
        auto s = std::make_shared<Scenario>();
        s->options = c.options;
        s->script = c.script;
        EXPECT_EQ(run_scenario(s), c.expected) << c.name;
        EXPECT_EQ(s->result, "ok") << c.name;
    }
}

}  // namespace

// Shows the held-back text rules. With stop "###", "a#" emits only "a" and holds "#" as a possible
// prefix of the stop. The held "#" of "ab#" is flushed as its own chunk when the result says
// length. A stop reported on a piece drops the held text. A stop "b c" found across "ab" and " cd"
// cuts the output to "a", yet the finish reason stays length.
TEST(Streaming, ChatByteStreams) {
    // Result-only modes ignore pieces. Json mode sends the final text as one content chunk, and
    // its incomplete-JSON error still ends as content "{}" with stop. Tool mode sends plain text
    // in one chunk, or a tool_calls delta with id call_0 and finish tool_calls. With logprobs, one
    // chunk goes out per fake token of the final text "ab", and "c" is left out.
    const StreamCase cases[] = {
        {"plain",
         {},
         {piece("Hel"), piece("lo"), output(FinishReason::eos(), "Hello")},
         role() + content("Hel") + content("lo") + finish("stop") + kDone},
        {"stop split across pieces",
         {true, {"###"}},
         {piece("a#"), piece("#"), piece("#", FinishReason::stop_sequence(0)),
          output(FinishReason::stop_sequence(0), "a")},
         role() + content("a") + finish("stop") + kDone},
        {"held text flushed at length",
         {true, {"###"}},
         {piece("ab#"), output(FinishReason::length(), "ab#")},
         role() + content("ab") + content("#") + finish("length") + kDone},
        {"single-token stop drops held text",
         {true, {"###"}},
         {piece("x#"), piece("", FinishReason::stop_sequence(1)), output(FinishReason::stop_sequence(1), "x#")},
         role() + content("x") + finish("stop") + kDone},
        {"nothing after a stop met inside a piece",
         {true, {"b c"}},
         {piece("ab"), piece(" cd"), piece(" e"), output(FinishReason::length(), "ab cd e")},
         role() + content("a") + finish("length") + kDone},
        {"driver error",
         {},
         {piece("a"), GenerationError{"boom"}},
         role() + content("a") + error_event("generation failed: boom") + kDone},
        {"ended before result",
         {},
         {},
         role() + error_event("generation failed: generation stream ended before result") + kDone},
        {"json mode",
         {true, {}, std::nullopt, false, true},
         {piece("{\\\"a\\\""), output(FinishReason::eos(), "{}")},
         role() + content("{}") + finish("stop") + kDone},
        {"json mode incomplete",
         {true, {}, std::nullopt, false, true},
         {GenerationError{"JSON constrained decoding stopped before a complete JSON value"}},
         role() + content("{}") + finish("stop") + kDone},
        {"tool mode without a call",
         {true, {}, std::nullopt, true},
         {piece("just "), piece("text"), output(FinishReason::eos(), "just text")},
         role() + content("just text") + finish("stop") + kDone},
        {"tool mode with a call",
         {true, {}, std::nullopt, true},
         {piece("x <tool_call>{\"name\":\"f\"}"), piece("</tool_call>"),
          output(FinishReason::eos(), "x <tool_call>{\"name\":\"f\"}</tool_call>")},
         role() +
             chat_choice(
                 R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_0","type":"function","function":{"name":"f","arguments":"{}"}}]},"logprobs":null,"finish_reason":null})") +
             finish("tool_calls") + kDone},
        {"tool mode cut at a stop string",
         {true, {"END"}, std::nullopt, true},
         {piece("just E"), piece("ND more"), output(FinishReason::length(), "just END more")},
         role() + content("just ") + finish("length") + kDone},
        {"logprobs",
         {true, {"c"}, 0u},
         {piece("ignored"), output(FinishReason::stop_sequence(0), "ab", {0, 1, 2})},
         role() +
             chat_choice(
                 R"({"index":0,"delta":{"content":"a"},"logprobs":{"content":[{"token":"a","logprob":-1.0,"bytes":[97],"top_logprobs":[]}]},"finish_reason":null})") +
             chat_choice(
                 R"({"index":0,"delta":{"content":"b"},"logprobs":{"content":[{"token":"b","logprob":-1.0,"bytes":[98],"top_logprobs":[]}]},"finish_reason":null})") +
             finish("stop") + kDone},
    };
    run_cases(cases);
}

// Completion streams carry no role chunk. A held prefix ("x" of stop "xyz") is still flushed at
// eos. A stop matched in the first piece yields only the finish chunk, and an error yields just
// the error event and [DONE].
TEST(Streaming, CompletionByteStreams) {
    const StreamCase cases[] = {
        {"plain",
         {false},
         {piece("a"), piece("b"), output(FinishReason::length(), "ab")},
         text_chunk("a") + text_chunk("b") + text_chunk("", "length") + kDone},
        {"all held back",
         {false, {"xyz"}},
         {piece("x"), output(FinishReason::eos(), "x")},
         text_chunk("x") + text_chunk("", "stop") + kDone},
        {"stop at the first piece",
         {false, {"ab"}},
         {piece("ab", FinishReason::stop_sequence(0)), output(FinishReason::stop_sequence(0), "ab")},
         text_chunk("", "stop") + kDone},
        {"nothing after a stop met inside a piece",
         {false, {"b c"}},
         {piece("ab"), piece(" cd"), piece(" e"), output(FinishReason::length(), "ab cd e")},
         text_chunk("a") + text_chunk("", "length") + kDone},
        {"empty generation", {false}, {output(FinishReason::eos(), "")}, text_chunk("", "stop") + kDone},
        {"logprobs",
         {false, {}, 1u},
         {piece("ignored"), output(FinishReason::length(), "ab", {0, 1})},
         "data: "
         "{\"id\":\"id-1\",\"object\":\"text_completion\",\"created\":7,\"model\":\"m\",\"choices\":[{\"text\":\"a\","
         "\"index\":0,\"finish_reason\":null,\"logprobs\":{\"tokens\":[\"a\"],\"token_logprobs\":[-0.5],\"top_"
         "logprobs\":[{}],\"text_offset\":[0]}}]}\n\n"
         "data: "
         "{\"id\":\"id-1\",\"object\":\"text_completion\",\"created\":7,\"model\":\"m\",\"choices\":[{\"text\":\"b\","
         "\"index\":0,\"finish_reason\":null,\"logprobs\":{\"tokens\":[\"b\"],\"token_logprobs\":[-0.5],\"top_"
         "logprobs\":[{}],\"text_offset\":[1]}}]}\n\n" +
             text_chunk("", "length") + kDone},
        {"error",
         {false},
         {GenerationError{"JSON constrained decoding stopped before a complete JSON value"}},
         error_event("generation failed: JSON constrained decoding stopped before a complete JSON value") + kDone},
    };
    run_cases(cases);
}

// With logprobs on, the streamer decodes the final ids 0 and 99. The failure on 99 ends the task
// with that error after only the role chunk: no content, error event or [DONE] follow.
TEST(Streaming, UndecodableTokenStopsWithoutDone) {
    auto s = std::make_shared<Scenario>();
    s->options.logprobs = 0;
    s->script = {output(FinishReason::eos(), "a?", {0, 99})};
    EXPECT_EQ(run_scenario(s), role());
    EXPECT_EQ(s->result, "failed to decode token id 99");
}

// Tool, json and logprobs modes use only the final result. Once the stream task is draining the
// channel, none of 2000 rapid offers may be refused, and the final eos result must still produce
// the stop finish.
TEST(Streaming, ResultOnlyModesTakeEveryPieceAFastDriverOffers) {
    const StreamOptions modes[] = {
        {true, {}, std::nullopt, true}, {true, {}, std::nullopt, false, true}, {true, {}, 0u}};
    for (const auto& mode : modes) {
        auto s = std::make_shared<Scenario>();
        s->options = mode;
        std::atomic<int> refused{0};
        s->driver = [&](EventSender tx) {
            // Fill the channel, wait for the task to take it over, then offer pieces faster
            // than any reader.
            for (std::size_t i = 0; i < kPieces + kFinalEvents; ++i) (void)tx.try_send(piece("a"));
            while (tx.try_send(piece("a")) == TrySend::full) std::this_thread::yield();
            // Counts every offer that is not sent, whether full or closed; the test expects zero.
            for (int i = 0; i < 2000; ++i)
                if (tx.try_send(piece("a")) != TrySend::sent) ++refused;
            (void)tx.try_send(output(FinishReason::eos(), "{}", {}));
        };
        auto body = run_scenario(s);
        EXPECT_EQ(refused.load(), 0) << body;
        EXPECT_TRUE(body.ends_with(finish("stop") + kDone)) << body;
    }
}

// Closing the client after its first bytes must end the task with "stream receiver closed" and
// close the event channel, so the driver sees closed and returns. Full offers are retried after
// 200 us.
TEST(Streaming, ClientDisconnectClosesTheEventChannel) {
    auto s = std::make_shared<Scenario>();
    std::atomic<TrySend> last{TrySend::sent};
    std::atomic<int> offered{0};
    s->driver = [&](EventSender tx) {
        // Offers pieces until an offer fails, as the per-request path does.
        for (int i = 0; i < 200000; ++i) {
            auto r = tx.try_send(piece(std::string(64, 'x')));
            if (r == TrySend::sent) {
                ++offered;
                continue;
            }
            if (r == TrySend::closed) {
                last = r;
                return;
            }
            std::this_thread::sleep_for(200us);
        }
    };
    TestServer server(stream_router(s));
    {
        Connection c(server.port());
        c.send_all("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
        // Receiving some bytes shows the stream has started before the socket closes at the end of
        // this scope.
        EXPECT_FALSE(c.read_some(1024).empty());
    }
    wait_finished(*s);
    s->driver_thread.join();
    EXPECT_EQ(s->result, "stream receiver closed");
    EXPECT_EQ(last.load(), TrySend::closed);
}

// The client never reads until the driver is done. The driver's 16 KiB pieces fill the socket
// buffers and both channels until try_send refuses, and the driver then stops without ever sending
// a result.
TEST(Streaming, StalledClientNeverBlocksTheDriver) {
    auto s = std::make_shared<Scenario>();
    std::atomic<bool> saw_full{false};
    std::atomic<bool> driver_done{false};
    s->driver = [&](EventSender tx) {
        // Large pieces fill the socket and both channels while the client does not read;
        // the first refused offer aborts the generation, as the per-request path does.
        for (int i = 0; i < 100000; ++i) {
            auto r = tx.try_send(piece(std::string(16384, 'y')));
            if (r != TrySend::sent) {
                saw_full = r == TrySend::full;
                break;
            }
        }
        driver_done = true;
    };
    TestServer server(stream_router(s));
    // A 4096-byte receive buffer lets the socket fill after only a few pieces.
    Connection c(server.port(), 4096);
    c.send_all(
        "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}");
    // The driver must finish on its own within about 10 s while the client still reads nothing.
    for (int i = 0; i < 1000 && !driver_done; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(driver_done.load());
    EXPECT_TRUE(saw_full.load());
    // Once the client reads, the stream ends with the error event for the missing result.
    auto raw = c.read_to_end();
    wait_finished(*s);
    s->driver_thread.join();
    auto body = parse_response(raw).body;
    // The missing result becomes an error event in the body, yet the task itself still ends "ok".
    EXPECT_TRUE(body.ends_with(error_event("generation failed: generation stream ended before result") + kDone));
    EXPECT_EQ(s->result, "ok");
}

// Capacity 2: the third offer is full, one receive frees one slot, and dropping the receiver makes
// every later offer closed.
TEST(Channel, OffersNeverWait) {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    EXPECT_EQ(tx.try_send(2), TrySend::sent);
    EXPECT_EQ(tx.try_send(3), TrySend::full);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(tx.try_send(3), TrySend::sent);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(4), TrySend::closed);
    EXPECT_TRUE(tx.is_closed());
}

// The odd predicate removes the queued 1 and makes later odd items take no room. So 3 and 5 are
// accepted beside 2 and 4, the offer of 6 is full, and only 2 and 4 come out.
TEST(Channel, SkippedItemsTakeNoRoom) {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    EXPECT_EQ(tx.try_send(2), TrySend::sent);
    rx.skip([](const int& v) { return v % 2 == 1; });
    EXPECT_EQ(tx.try_send(3), TrySend::sent);
    EXPECT_EQ(tx.try_send(4), TrySend::sent);
    EXPECT_EQ(tx.try_send(5), TrySend::sent);
    EXPECT_EQ(tx.try_send(6), TrySend::full);
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), 4);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(7), TrySend::closed);
}

// The producer thread spins while the channel is full, and a coroutine on a 2-thread runtime
// awaits receive. An empty value arrives only once the producer's lambda, which owns the sender,
// is destroyed, so count is 1000 and sum is 0+...+999 = 499500.
TEST(Channel, ReceiverWaitsAcrossThreadsAndSeesTheEnd) {
    Runtime runtime(2);
    auto [tx, rx] = channel<int>(4);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) {
            while (tx.try_send(i) == TrySend::full) std::this_thread::yield();
        }
    });
    long sum = 0;
    int count = 0;
    runtime.block_on([](Receiver<int> rx, long& sum, int& count) -> Async<void> {
        for (;;) {
            auto v = co_await rx.receive();
            if (!v) break;
            sum += *v;
            ++count;
        }
    }(std::move(rx), sum, count));
    producer.join();
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(sum, 999L * 1000 / 2);
}

TEST(Channel, WaitingSenderAndReceiverCoroutines) {
    Runtime runtime(2);
    auto [tx, rx] = channel<std::string>(2);
    runtime.spawn([](Sender<std::string> tx) -> Async<void> {
        for (int i = 0; i < 200; ++i) {
            std::string item = std::to_string(i);
            bool sent = co_await tx.send(std::move(item));
            if (!sent) co_return;
        }
    }(std::move(tx)));
    int count = 0;
    runtime.block_on([](Receiver<std::string> rx, int& count) -> Async<void> {
        for (;;) {
            auto v = co_await rx.receive();
            if (!v) break;
            EXPECT_EQ(*v, std::to_string(count));
            ++count;
        }
    }(std::move(rx), count));
    EXPECT_EQ(count, 200);
}

// send_event on a BodySender made from a plain string channel must report success and deliver the
// event string unchanged.
TEST(Channel, SendEventToAWaitingBody) {
    Runtime runtime(2);
    auto pair = channel<std::string>(16);
    auto rx = std::make_shared<Receiver<std::string>>(std::move(pair.second));
    std::string got;
    runtime.block_on([](BodySender tx, std::shared_ptr<Receiver<std::string>> rx, std::string& got) -> Async<void> {
        std::string e = "x";
        auto sent = co_await send_event(tx, e);
        EXPECT_TRUE(sent);
        auto item = co_await rx->receive();
        got = *item;
    }(std::move(pair.first), rx, got));
    EXPECT_EQ(got, "x");
}
