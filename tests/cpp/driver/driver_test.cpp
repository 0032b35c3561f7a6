// The driver thread and its handle against a scripted backend.
#include <algorithm>
#include <ranges>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "fake_backend.hpp"
#include "server/driver/driver_thread.hpp"
#include "server/core/metrics.hpp"

namespace corvane::server {
namespace {

using namespace testing;
using Log = std::vector<std::string>;

engine::GenerationRequest request(const std::string& prompt, std::uint64_t tokens) {
    engine::GenerationRequest r{engine::PromptInput::text(prompt), {}};
    r.options.max_new_tokens = tokens;
    return r;
}

std::string repeat_pieces(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += fmt::format("t{} ", i);
    return s;
}

// The completion-token and abandoned-generation counters, to compare before and after.
struct Counts {
    std::uint64_t completion = core::metrics().completion_tokens_total.load();
    std::uint64_t abandoned = core::metrics().generations_abandoned_total.load();
    std::uint64_t unstarted = core::metrics().generations_abandoned_unstarted_total.load();
    std::uint64_t abandoned_tokens = core::metrics().abandoned_tokens_total.load();

    Counts operator-(const Counts& o) const {
        return {completion - o.completion, abandoned - o.abandoned, unstarted - o.unstarted,
                abandoned_tokens - o.abandoned_tokens};
    }
    bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& c, std::ostream* os) {
    *os << "{completion " << c.completion << ", abandoned " << c.abandoned << ", unstarted " << c.unstarted
        << ", tokens " << c.abandoned_tokens << "}";
}

class DriverTest : public ::testing::Test {
  public:
    std::expected<core::EventReceiver, SubmitError> submit(std::optional<std::uint64_t> session,
                                                           const std::string& prompt, std::uint64_t tokens) {
        auto r = request(prompt, tokens);
        return await_on(runtime, driver().submit_generate(session, r));
    }
    std::string read(std::expected<core::EventReceiver, SubmitError>& rx) { return describe(read_all(runtime, *rx)); }

    // One request at a time, each generation opening `in_generation` and then held until `release` opens.
    void hold_generations(Gate& in_generation, Gate& release) {
        script->can_batch = false;
        script->on_generate = [&] {
            in_generation.open();
            release.wait();
        };
    }

    // The driver thread opens `at_step` inside step `n` and waits there until `resume` opens.
    void hold_at_step(int n, Gate& at_step, Gate& resume) {
        script->on_step = [n, &at_step, &resume](int step) {
            if (step != n) return;
            at_step.open();
            resume.wait();
        };
    }

  protected:
    void TearDown() override {
        driver_.reset();
        script->probe.open();
        script->wait_ended();
        EXPECT_EQ(core::metrics().requests_waiting.load(), 0U);
        EXPECT_EQ(core::metrics().batch_size_current.load(), 0U);
    }

    // The probe is held until `script->probe.open()` when `hold_probe` is set. Without an admission
    // window an episode starts with what is queued.
    EngineDriver& spawn(std::size_t capacity, bool hold_probe = false,
                        std::chrono::microseconds window = std::chrono::microseconds::zero()) {
        driver_.emplace(spawn_driver(std::make_unique<FakeBackend>(script), 4, capacity, window));
        if (!hold_probe) script->probe.open();
        return *driver_;
    }
    EngineDriver& driver() { return *driver_; }
    void drop_driver() { driver_.reset(); }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    // One worker: tasks start in the order they are handed over, so commands arrive in that order.
    http::Runtime runtime{1};

  private:
    std::optional<EngineDriver> driver_;
};

TEST_F(DriverTest, DepthOneRefusesASecondGenerationUntilTheFirstRecordIsDropped) {
    Gate in_generation;
    Gate release;
    hold_generations(in_generation, release);
    spawn(1);
    auto first = submit(std::nullopt, "a", 2);
    ASSERT_TRUE(first);
    in_generation.wait();
    auto second = submit(std::nullopt, "b", 2);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), SubmitError::CapacityExhausted);
    // Reply commands take no permit: this one waits for room and for the generation, nothing more.
    auto stats = start_on(runtime, driver().resource_stats());
    release.open();
    EXPECT_EQ(read(first), "t0 t1 | done t0t1");
    EXPECT_TRUE(stats.get().has_value());
    auto third = submit(std::nullopt, "c", 1);
    ASSERT_TRUE(third);
    EXPECT_EQ(read(third), "t0 | done t0");
    EXPECT_EQ(script->entries(), (Log{"generate_streaming a", "resource_stats", "generate_streaming c"}));
}

// A generation's channel has room for every event it can produce: a reader that reads nothing
// until the generation is over still gets all of it, on either path.
TEST_F(DriverTest, PerRequestReaderThatReadsOnlyAtTheEndGetsEveryPiece) {
    script->can_batch = false;
    auto capture = std::make_shared<logging::CaptureSink>();
    logging::set_capture(capture);
    spawn(4);
    auto rx = submit(std::nullopt, "a", 40);
    ASSERT_TRUE(rx);
    // Commands are served one at a time: once this is answered the generation is over.
    EXPECT_TRUE(await_on(runtime, driver().resource_stats()).has_value());
    EXPECT_EQ(read(rx), repeat_pieces(40) + "| done " + output_of(40, engine::FinishReason::length()).text);
    EXPECT_EQ(script->entries(), (Log{"generate_streaming a", "resource_stats"}));
    logging::set_capture(nullptr);
    EXPECT_EQ(logged(*capture, "continuous batch driver disabled; using per-request engine path"), 1);
}

TEST_F(DriverTest, PerRequestGenerationStopsWhenItsReaderHasGone) {
    Gate in_generation;
    Gate release;
    hold_generations(in_generation, release);
    spawn(1);
    auto rx = submit(std::nullopt, "a", 40);
    ASSERT_TRUE(rx);
    in_generation.wait();
    const Counts before;
    rx = std::unexpected(SubmitError::DriverStopped);  // the client hangs up
    release.open();
    EXPECT_TRUE(await_on(runtime, driver().resource_stats()).has_value());
    EXPECT_EQ(script->entries(),
              (Log{"generate_streaming a", "stream stopped: stream receiver closed", "resource_stats"}));
    // Stopped at its first token.
    EXPECT_EQ(Counts() - before, (Counts{0, 1, 0, 1}));
    // Its permit is free again.
    auto again = submit(std::nullopt, "b", 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(read(again), "t0 | done t0");
}

TEST_F(DriverTest, BatchedReaderThatReadsOnlyAtTheEndGetsEveryPiece) {
    Gate last_step;
    script->on_step = [&](int n) {
        if (n == 40) last_step.open();
    };
    spawn(1);
    auto rx = submit(std::nullopt, "a", 40);
    ASSERT_TRUE(rx);
    // Sent during the last step: answered once its pieces have gone out.
    last_step.wait();
    EXPECT_TRUE(await_on(runtime, driver().resource_stats()).has_value());
    EXPECT_EQ(read(rx), repeat_pieces(40) + "| done " + output_of(40, engine::FinishReason::length()).text);
}

TEST_F(DriverTest, BatchedRequestWhoseReaderHasGoneStopsAtTheNextStepAndFreesItsPermit) {
    std::optional<std::expected<core::EventReceiver, SubmitError>> rx;
    Gate stored;
    Gate hung_up;
    script->on_step = [&](int n) {
        if (n == 1) stored.wait();
        if (n == 3) {
            rx.reset();  // the client hangs up after two pieces
            hung_up.open();
        }
    };
    spawn(1);
    const Counts before;
    rx.emplace(submit(std::nullopt, "a", 20));
    // Checked before the driver may go on: from step 3 the driver thread resets it.
    ASSERT_TRUE(rx && *rx);
    stored.open();
    hung_up.wait();
    EXPECT_TRUE(await_on(runtime, driver().resource_stats()).has_value());
    EXPECT_FALSE(rx.has_value());
    // Step 3's piece finds the receiver gone; the row leaves the batch before another step runs.
    EXPECT_EQ(script->entries(),
              (Log{"batch submit a", "step 1", "step 2", "step 3", "batch cancelled a", "resource_stats"}));
    EXPECT_EQ(Counts() - before, (Counts{0, 1, 0, 3}));
    auto again = submit(std::nullopt, "b", 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(read(again), "t0 | done t0");
}

// A client that hangs up while its generation waits in the queue: the driver drops it unrun.
void client_gone_before_start(DriverTest& test, EngineDriver& driver, http::Runtime& runtime, Script& script) {
    const Counts before;
    engine::GenerateOptions options;
    options.max_new_tokens = 3;
    const engine::FimTokens tokens{"<P>", "<M>", "<S>"};
    auto fim = await_on(runtime, driver.submit_fim("pre", "suf", tokens, options));
    auto gone = test.submit(std::nullopt, "gone", 30);
    auto kept = test.submit(std::nullopt, "kept", 2);
    ASSERT_TRUE(fim && gone && kept);
    fim = std::unexpected(SubmitError::DriverStopped);
    gone = std::unexpected(SubmitError::DriverStopped);
    EXPECT_EQ(core::metrics().requests_waiting.load(), 3U);
    script.probe.open();
    EXPECT_EQ(test.read(kept), "t0 t1 | done t0t1");
    for (const auto& line : script.entries()) EXPECT_EQ(line.find("gone"), std::string::npos) << line;
    for (const auto& line : script.entries()) EXPECT_EQ(line.find("<M>"), std::string::npos) << line;
    EXPECT_EQ(Counts() - before, (Counts{2, 2, 2, 0}));
}

TEST_F(DriverTest, BatchedGenerationWhoseClientHasGoneBeforeItStartsNeverRuns) {
    spawn(4, /*hold_probe=*/true);
    client_gone_before_start(*this, driver(), runtime, *script);
}

TEST_F(DriverTest, PerRequestGenerationWhoseClientHasGoneBeforeItStartsNeverRuns) {
    script->can_batch = false;
    spawn(4, /*hold_probe=*/true);
    client_gone_before_start(*this, driver(), runtime, *script);
}

TEST_F(DriverTest, DeferredCommandsKeepArrivalOrderBetweenStepsWhileSessionlessGenerationsJoinTheEpisode) {
    Gate at_first_step;
    Gate resume;
    hold_at_step(1, at_first_step, resume);
    spawn(8, /*hold_probe=*/true);
    auto a = submit(std::nullopt, "A", 3);
    auto session = start_on(runtime, driver().create_session());
    auto in_session = submit(1, "S", 2);
    auto stats = start_on(runtime, driver().resource_stats());
    ASSERT_TRUE(a && in_session);
    // Queued generating commands keep the waiting gauge raised until the driver takes them.
    EXPECT_EQ(core::metrics().requests_waiting.load(), 2U);
    script->probe.open();
    at_first_step.wait();
    auto b = submit(std::nullopt, "B", 3);
    ASSERT_TRUE(b);
    resume.open();
    EXPECT_EQ(read(a), "t0 t1 t2 | done t0t1t2");
    EXPECT_EQ(read(b), "t0 t1 t2 | done t0t1t2");
    EXPECT_EQ(session.get().value(), 1U);
    EXPECT_EQ(read(in_session), "t0 t1 | done t0t1");
    EXPECT_TRUE(stats.get().has_value());
    // Each gap between two steps serves the queue up to one command that runs the model.
    EXPECT_EQ(script->entries(),
              (Log{"batch submit A", "create_session", "generate_in_session 1 S", "step 1", "batch submit B",
                   "resource_stats", "step 2", "step 3", "batch finished A", "step 4", "batch finished B"}));
}

// Batch steps logged after `from` and before `to`; -1 when either is missing or out of order.
int steps_between(const Log& log, const std::string& from, const std::string& to) {
    auto first = std::ranges::find(log, from);
    auto last = std::ranges::find(log, to);
    if (first == log.end() || last == log.end() || last < first) return -1;
    return static_cast<int>(
        std::count_if(first + 1, last, [](const std::string& e) { return e.starts_with("step "); }));
}

TEST_F(DriverTest, SessionWorkUnderContinuousBatchTrafficIsServedWithinABoundedNumberOfSteps) {
    Gate at_step;
    Gate resume;
    hold_at_step(3, at_step, resume);
    spawn(16);
    auto a = submit(std::nullopt, "A", 30);
    ASSERT_TRUE(a);
    at_step.wait();
    // Everything below arrives during step 3, while A decodes and B joins it.
    auto session = start_on(runtime, driver().create_session());
    auto s = submit(1, "S", 2);
    auto stats = start_on(runtime, driver().resource_stats());
    auto t = submit(1, "T", 5);
    auto closed = start_on(runtime, driver().close_session(1));
    auto b = submit(std::nullopt, "B", 10);
    ASSERT_TRUE(s && t && b);
    resume.open();
    EXPECT_EQ(session.get().value(), 1U);
    EXPECT_EQ(read(s), "t0 t1 | done t0t1");
    EXPECT_TRUE(stats.get().has_value());
    EXPECT_EQ(read(t), "t0 t1 t2 t3 t4 | done t0t1t2t3t4");
    EXPECT_TRUE(closed.get().has_value());
    EXPECT_EQ(read(a), repeat_pieces(30) + "| done " + output_of(30, engine::FinishReason::length()).text);
    EXPECT_EQ(read(b), repeat_pieces(10) + "| done " + output_of(10, engine::FinishReason::length()).text);
    // A command waits for one step per command ahead of it that runs the model, never for the batch
    // to drain: the two turns take one gap each, the cheap commands go with the gap they reach.
    const auto log = script->entries();
    EXPECT_EQ(steps_between(log, "step 3", "create_session"), 0);
    EXPECT_EQ(steps_between(log, "step 3", "generate_in_session 1 S"), 0);
    EXPECT_EQ(steps_between(log, "step 3", "resource_stats"), 1);
    EXPECT_EQ(steps_between(log, "step 3", "generate_in_session 1 T"), 1);
    EXPECT_EQ(steps_between(log, "step 3", "close_session 1"), 2);
    EXPECT_EQ(steps_between(log, "close_session 1", "batch finished A"), 25);
    const Log expected{"batch submit A",
                       "step 1",
                       "step 2",
                       "step 3",
                       "batch submit B",
                       "create_session",
                       "generate_in_session 1 S",
                       "step 4",
                       "resource_stats",
                       "generate_in_session 1 T",
                       "step 5",
                       "close_session 1",
                       "step 6"};
    EXPECT_TRUE(std::ranges::equal(expected, log | std::views::take(expected.size()))) << ::testing::PrintToString(log);
}

TEST_F(DriverTest, SessionlessGenerationsQueuedTogetherShareOneEpisode) {
    // All three wait in the queue while the driver is busy; the first starts an episode and the
    // other two join it at once rather than after it.
    spawn(8, /*hold_probe=*/true);
    auto a = submit(std::nullopt, "A", 2);
    auto stats = start_on(runtime, driver().resource_stats());
    auto b = submit(std::nullopt, "B", 2);
    auto c = submit(std::nullopt, "C", 2);
    ASSERT_TRUE(a && b && c);
    script->probe.open();
    EXPECT_EQ(read(a), "t0 t1 | done t0t1");
    EXPECT_EQ(read(b), "t0 t1 | done t0t1");
    EXPECT_EQ(read(c), "t0 t1 | done t0t1");
    EXPECT_TRUE(stats.get().has_value());
    EXPECT_EQ(script->entries(), (Log{"batch submit A", "batch submit B", "batch submit C", "resource_stats", "step 1",
                                      "step 2", "batch finished A", "batch finished B", "batch finished C"}));
}

TEST_F(DriverTest, AnIdleDriversFirstGenerationWaitsForOthersSentAfterItUntilTheBatchIsFull) {
    // The window is far longer than the test: it ends because the fourth generation fills the batch.
    spawn(8, /*hold_probe=*/false, std::chrono::hours(1));
    auto a = submit(std::nullopt, "A", 2);
    ASSERT_TRUE(a);
    std::vector<std::expected<core::EventReceiver, SubmitError>> later;
    std::future<Result<kv::ResourceSnapshot>> stats;
    for (const char* prompt : {"B", "C", "D"}) {
        // Each arrives while the driver is already waiting in its window.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        later.push_back(submit(std::nullopt, prompt, 2));
        ASSERT_TRUE(later.back());
        if (later.size() == 1) stats = start_on(runtime, driver().resource_stats());
    }
    EXPECT_EQ(read(a), "t0 t1 | done t0t1");
    for (auto& rx : later) EXPECT_EQ(read(rx), "t0 t1 | done t0t1");
    EXPECT_TRUE(stats.get().has_value());
    // Commands that cannot join a batch wait for the first gap between steps, as they would had they
    // arrived during the episode.
    EXPECT_EQ(script->entries(),
              (Log{"batch submit A", "batch submit B", "batch submit C", "batch submit D", "resource_stats", "step 1",
                   "step 2", "batch finished A", "batch finished B", "batch finished C", "batch finished D"}));
}

TEST_F(DriverTest, AnAdmissionWindowThatNobodyJoinsEndsAtItsDeadline) {
    spawn(8, /*hold_probe=*/false, std::chrono::milliseconds(20));
    for (const char* prompt : {"A", "B"}) {
        auto rx = submit(std::nullopt, prompt, 1);
        ASSERT_TRUE(rx);
        EXPECT_EQ(read(rx), "t0 | done t0");
    }
    EXPECT_EQ(script->entries(),
              (Log{"batch submit A", "step 1", "batch finished A", "batch submit B", "step 1", "batch finished B"}));
}

// A client reads a wrapped error as the whole chain, the text each step once built by formatting
// its cause into its own message; a context stands alone for what it hides.
TEST_F(DriverTest, AFailedStepShowsItsClientWhatTheErrorShows) {
    struct Case {
        Error error;
        std::string read;
    };
    const Case cases[] = {
        {Error("sequence 3 not found").wrap("Failed to advance KV sequence 3"),
         "| error continuous batch generation failed: Failed to advance KV sequence 3: sequence 3 not found"},
        {Error("ORT error: bad (code: 2)").wrap("Continuous static-cache decode step failed").wrap("step"),
         "| error continuous batch generation failed: step: Continuous static-cache decode step failed: ORT error: "
         "bad (code: 2)"},
        {Error("ORT error: bad (code: 2)").context("the model could not run"),
         "| error continuous batch generation failed: the model could not run"},
    };
    script->fail_step_at = 1;
    spawn(1);
    for (const auto& c : cases) {
        script->step_error = c.error;
        auto rx = submit(std::nullopt, "A", 4);
        ASSERT_TRUE(rx);
        EXPECT_EQ(read(rx), c.read);
    }
}

TEST_F(DriverTest, FailedStepReachesEveryRowStillInFlight) {
    script->fail_step_at = 19;
    Gate at_step;
    Gate resume;
    std::optional<std::expected<core::EventReceiver, SubmitError>> gone;
    Gate stored;
    script->on_step = [&](int n) {
        if (n == 1) stored.wait();
        if (n == 5) gone.reset();  // its client hangs up: the request leaves the batch at the next step
        if (n != 17) return;
        at_step.open();
        resume.wait();
    };
    spawn(3);
    auto b = submit(std::nullopt, "B", 30);
    gone.emplace(submit(std::nullopt, "G", 30));
    // Checked before the driver may go on: from step 5 the driver thread resets it.
    ASSERT_TRUE(b && gone && *gone);
    stored.open();
    at_step.wait();
    auto a = submit(std::nullopt, "A", 30);  // joins before step 18, gets one piece
    ASSERT_TRUE(a);
    resume.open();
    EXPECT_EQ(read(a), "t0 | error continuous batch generation failed: row exploded");
    EXPECT_EQ(read(b), repeat_pieces(18) + "| error continuous batch generation failed: row exploded");
    const auto log = script->entries();
    EXPECT_EQ(std::ranges::count(log, std::string("batch cancelled G")), 1);
    // Every permit is free again once the driver has dropped the failed episode's records: a reply
    // command behind it shows that it has.
    EXPECT_TRUE(await_on(runtime, driver().resource_stats()).has_value());
    auto c = submit(std::nullopt, "C", 1);
    auto d = submit(std::nullopt, "D", 1);
    auto e = submit(std::nullopt, "E", 1);
    ASSERT_TRUE(c && d && e);
    EXPECT_EQ(read(c), "t0 | done t0");
    EXPECT_EQ(read(d), "t0 | done t0");
    EXPECT_EQ(read(e), "t0 | done t0");
}

// A row that fails on its own ends its request with that error; the rest of the batch carries on,
// and the failed request's permit is free again.
TEST_F(DriverTest, ARowsOwnFailureEndsOnlyItsRequest) {
    script->row_fails_at = {{"B", 3}};
    spawn(3, /*hold_probe=*/true);
    auto a = submit(std::nullopt, "A", 5);
    auto b = submit(std::nullopt, "B", 5);
    auto c = submit(std::nullopt, "C", 5);
    ASSERT_TRUE(a && b && c);
    script->probe.open();  // the three start one episode together
    EXPECT_EQ(read(b), "t0 t1 | error row B failed");
    EXPECT_EQ(read(a), repeat_pieces(5) + "| done t0t1t2t3t4");
    EXPECT_EQ(read(c), repeat_pieces(5) + "| done t0t1t2t3t4");
    auto d = submit(std::nullopt, "D", 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(read(d), "t0 | done t0");
}

TEST_F(DriverTest, BatchAdmissionAnswersRefusalsAndFullContextsAtOnce) {
    spawn(4, /*hold_probe=*/true);
    auto empty = submit(std::nullopt, "", 3);
    auto full = submit(std::nullopt, "full", 0);
    ASSERT_TRUE(empty && full);
    script->probe.open();
    EXPECT_EQ(read(empty), "| error prompt is empty");
    auto events = read_all(runtime, *full);
    ASSERT_EQ(events.size(), 1U);
    const auto& done = std::get<core::GenerationOutput>(events[0]);
    EXPECT_EQ(done.finish_reason, core::FinishReason::context_limit());
    EXPECT_TRUE(done.token_ids.empty());
}

TEST_F(DriverTest, EpisodeSetupFailureFailsOnlyThatRequest) {
    script->fail_episode_setup = true;
    spawn(4);
    auto rx = submit(std::nullopt, "a", 2);
    ASSERT_TRUE(rx);
    EXPECT_EQ(read(rx), "| error continuous batch setup failed: no rows today");
    EXPECT_TRUE(await_on(runtime, driver().resource_stats()).has_value());
}

TEST_F(DriverTest, DroppingTheLastSenderServesEverythingQueuedFirst) {
    script->can_batch = false;
    spawn(8, /*hold_probe=*/true);
    std::vector<std::expected<core::EventReceiver, SubmitError>> streams;
    for (const char* prompt : {"a", "b", "c"}) streams.push_back(submit(std::nullopt, prompt, 2));
    auto stats = start_on(runtime, driver().resource_stats());
    auto session = start_on(runtime, driver().create_session());
    drop_driver();
    script->probe.open();
    script->wait_ended();
    for (auto& rx : streams) {
        ASSERT_TRUE(rx);
        EXPECT_EQ(read(rx), "t0 t1 | done t0t1");
    }
    EXPECT_TRUE(stats.get().has_value());
    EXPECT_EQ(session.get().value(), 1U);
}

TEST_F(DriverTest, AfterTheDriverThreadEndsOperationsReportItStopped) {
    script->can_batch = false;
    script->throw_on_resource_snapshot = true;
    spawn(4, /*hold_probe=*/true);
    auto broken = start_on(runtime, driver().resource_stats());
    auto queued = submit(std::nullopt, "late", 2);
    ASSERT_TRUE(queued);
    script->probe.open();
    script->wait_ended();
    auto answer = broken.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "engine driver stopped");
    EXPECT_EQ(read(queued), "| end");

    auto stats = await_on(runtime, driver().resource_stats());
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().to_string(), "engine driver stopped");
    auto vram = await_on(runtime, driver().set_vram_limit(64));
    ASSERT_EQ(vram.index(), 2U);
    EXPECT_EQ(std::get<Error>(vram).to_string(), "engine driver stopped");
    auto refused = submit(std::nullopt, "after", 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SubmitError::DriverStopped);
    engine::GenerateOptions options;
    auto fim = await_on(runtime, driver().submit_fim("p", "s", engine::FimTokens{"<P>", "<M>", "<S>"}, options));
    ASSERT_FALSE(fim);
    EXPECT_EQ(fim.error(), SubmitError::DriverStopped);
}

TEST(DriverHandle, AHandleWithoutADriverAnswersAsAStoppedOne) {
    http::Runtime runtime{1};
    const EngineDriver none(nullptr);
    EXPECT_EQ(await_on(runtime, none.create_session()).error().to_string(), "engine driver stopped");
    EXPECT_EQ(await_on(runtime, none.set_vram_limit(1)).index(), 2U);
    auto r = request("x", 1);
    EXPECT_EQ(await_on(runtime, none.submit_generate(std::nullopt, r)).error(), SubmitError::DriverStopped);
}

TEST_F(DriverTest, ReplyCommandsCarryTheEnginesAnswer) {
    spawn(2);
    EXPECT_EQ(await_on(runtime, driver().create_session()).value(), 1U);
    EXPECT_EQ(await_on(runtime, driver().session_token_count(1)).value(), 10U);
    EXPECT_TRUE(await_on(runtime, driver().close_session(1)).has_value());
    auto unknown = await_on(runtime, driver().close_session(9));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "unknown session id 9");
    engine::EmbeddingOptions normalized;
    normalized.normalize = true;
    EXPECT_EQ(await_on(runtime, driver().embed({3, 4}, normalized)).value(), (std::vector<float>{3, 4, 1}));
    EXPECT_EQ(await_on(runtime, driver().embed({}, {})).error().to_string(), "no tokens to embed");
    // An accepted limit answers with a snapshot taken after the change; a refused one with the refusal.
    auto accepted = await_on(runtime, driver().set_vram_limit(512));
    ASSERT_EQ(accepted.index(), 0U);
    EXPECT_EQ(std::get<kv::ResourceSnapshot>(accepted).resolved_limits.vram_bytes, 512U);
    auto refused = await_on(runtime, driver().set_vram_limit(0));
    EXPECT_EQ(refused.index(), 1U);
    // A generation the engine refuses ends with its one error.
    auto rx = submit(7, "x", 2);
    ASSERT_TRUE(rx);
    EXPECT_EQ(read(rx), "| error unknown session id 7");
}

// The fake's figures: VRAM used counts open sessions, the limit is the last one set.
std::optional<std::pair<std::uint64_t, std::uint64_t>> vram_of(const EngineDriver& driver) {
    auto published = driver.published_resources();
    if (!published) return std::nullopt;
    return std::pair{published->vram.used, published->vram.limit};
}

TEST_F(DriverTest, AnIdleDriverRepublishesFiguresThatMoveWithoutACommand) {
    spawn(2, true);
    script->probe.open();
    ASSERT_EQ(await_on(runtime, driver().set_vram_limit(512)).index(), 0U);
    // The machine's memory moves while no command comes: the idle driver still publishes it.
    script->host_ram_used = 12345;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (driver().published_resources()->host_ram.used != 12345 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(driver().published_resources()->host_ram.used, 12345U);
}

TEST_F(DriverTest, ResourceFiguresArePublishedBeforeEachAnswer) {
    const EngineDriver none(nullptr);
    EXPECT_FALSE(none.published_resources());
    spawn(2, true);
    // In place when the handle is returned, before the thread has served anything.
    EXPECT_EQ(vram_of(driver()), std::pair(0UL, 0UL));
    script->probe.open();
    ASSERT_EQ(await_on(runtime, driver().set_vram_limit(512)).index(), 0U);
    EXPECT_EQ(vram_of(driver()), std::pair(0UL, 512UL));
    ASSERT_TRUE(await_on(runtime, driver().create_session()));
    EXPECT_EQ(vram_of(driver()), std::pair(1UL, 512UL));
    ASSERT_TRUE(await_on(runtime, driver().close_session(1)));
    EXPECT_EQ(vram_of(driver()), std::pair(0UL, 512UL));
    // Reading them is no command: the log shows the commands' own calls only (an accepted limit
    // answers with a snapshot).
    EXPECT_EQ(script->entries(), (Log{"set_vram_limit 512", "resource_stats", "create_session", "close_session 1"}));
}

TEST_F(DriverTest, ResourceFiguresAreReadWhileTheDriverIsBusy) {
    Gate in_generation;
    Gate release;
    hold_generations(in_generation, release);
    spawn(2);
    ASSERT_TRUE(await_on(runtime, driver().create_session()));
    auto rx = submit(std::nullopt, "a", 2);
    ASSERT_TRUE(rx);
    in_generation.wait();
    // The driver thread is inside the generation and serves no command until it ends.
    EXPECT_EQ(vram_of(driver()), std::pair(1UL, 0UL));
    release.open();
    EXPECT_EQ(read(rx), "t0 t1 | done t0t1");
}

TEST_F(DriverTest, FillInTheMiddleSendsOnlyItsResult) {
    spawn(2);
    const engine::FimTokens tokens{"<P>", "<M>", "<S>"};
    engine::GenerateOptions options;
    options.max_new_tokens = 3;
    auto rx = await_on(runtime, driver().submit_fim("pre", "suf", tokens, options));
    ASSERT_TRUE(rx);
    EXPECT_EQ(read(rx), "| done t0t1t2");
    EXPECT_EQ(script->entries(), (Log{"prepare_fim_options <M>",
                                      "generate_streaming " + engine::format_fim_prompt(tokens, "pre", "suf")}));
}

TEST(DriverCommands, PipelineGenerationOnASingleModelDriverEndsWithOneError) {
    auto script = std::make_shared<Script>();
    FakeBackend backend(script);
    auto semaphore = AdmissionSemaphore::create(1);
    auto [events, rx] = core::event_channel(2);
    core::metrics().requests_waiting.fetch_add(1);
    handle_driver_command(backend, DriverCommand{DriverCommand::PipelineGenerate{
                                       std::make_unique<engine::GenerationRequest>(request("p", 2)), std::move(events),
                                       std::move(*semaphore->try_acquire())}});
    EXPECT_EQ(core::metrics().requests_waiting.load(), 0U);
    EXPECT_EQ(semaphore->available(), 1U);
    http::Runtime runtime{1};
    EXPECT_EQ(describe(read_all(runtime, rx)), "| error invalid pipeline generation route for single model");
}

}  // namespace
}  // namespace corvane::server
