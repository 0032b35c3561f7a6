// A driver over a real engine: streamed pieces add up to what the engine generates directly.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "engine/entry/engine.hpp"
#include "fake_backend.hpp"
#include "onnx/text_format.hpp"
#include "server/driver/engine_driver.hpp"
#include "server/core/metrics.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;

// Every fixture path hangs off the directory named by the CORVANE_FIXTURES_DIR environment
// variable.
fs::path fixtures() { return fs::path(std::getenv("CORVANE_FIXTURES_DIR")); }
// A decoder with a growing past: it cannot batch, so every command takes the per-request path.
fs::path model_dir() { return fixtures() / "model_dirs" / "plain"; }

// Builds an engine with one intra-op thread and turns a failed build into an exception carrying
// the error text, so callers can use the result directly.
std::unique_ptr<engine::Engine> load(const fs::path& dir = model_dir(), engine::EngineConfig config = {}) {
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    auto engine = engine::Engine::build(dir, std::move(config), options);
    if (!engine) throw std::runtime_error(engine.error().to_string());
    return std::move(*engine);
}

// Greedy decoding that ignores end-of-sequence makes repeated runs of one prompt comparable, which
// lets tests set driver output against a direct generate call.
engine::GenerationRequest greedy(std::uint64_t tokens, const std::string& prompt = "The quick brown fox") {
    engine::GenerationRequest r{engine::PromptInput::text(prompt), {}};
    r.options.max_new_tokens = tokens;
    r.options.greedy = true;
    r.options.stop_on_eos = false;
    return r;
}

class EngineDriverTest : public ::testing::Test {
  protected:
    // The converter is installed once for the suite and removed after it, so no other suite
    // inherits it.
    static void SetUpTestSuite() { ort::set_textproto_converter(&onnx::textproto_converter); }
    static void TearDownTestSuite() { ort::set_textproto_converter(nullptr); }
    void SetUp() override {
        // A missing plain model directory skips the test instead of failing it.
        if (!fs::exists(model_dir())) GTEST_SKIP() << "engine model directories were not built";
    }
};

// Threads of this process with the given name.
int threads_named(const std::string& name) {
    // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
    // thread's name.
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        if (std::getline(in, comm) && comm == name) ++n;
    }
    return n;
}

// Waits (up to ten seconds) until no thread has the name.
bool threads_gone(const std::string& name) {
    // A thousand polls of ten milliseconds give the ten-second limit; the final recheck decides
    // the result.
    for (int i = 0; i < 1000 && threads_named(name) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return threads_named(name) == 0;
}

// Pieces concatenated, and the final output's text.
std::pair<std::string, std::string> texts(const std::vector<core::DriverEvent>& events) {
    std::string pieces;
    std::string done;
    for (const auto& e : events) {
        if (const auto* p = std::get_if<core::TokenPiece>(&e)) pieces += p->text;
        if (const auto* o = std::get_if<core::GenerationOutput>(&e)) done = o->text;
        // An error event records a failure but the strings are still returned, so the caller's
        // comparison reports too.
        if (const auto* err = std::get_if<core::GenerationError>(&e)) ADD_FAILURE() << err->message;
    }
    return {pieces, done};
}

TEST_F(EngineDriverTest, StreamedGenerationsMatchTheEnginesOwnOutput) {
    // The reference text comes from a separately built engine, while the driver gets its own
    // engine from load().
    const auto expected = load()->generate(greedy(8)).value().text;
    ASSERT_FALSE(expected.empty());

    // Like the server's, the runtime outlives every driver thread that may still wake it.
    static auto& runtime = *new http::Runtime(1);
    // The capture is installed before the driver is spawned, so its start-up line is recorded.
    auto capture = std::make_shared<logging::CaptureSink>();
    logging::set_capture(capture);
    {
        auto driver = EngineDriver::spawn_batch_driver(load(), 4, 4);
        // Linux keeps 15 bytes of "corvane-batch-driver".
        EXPECT_EQ(threads_named("corvane-batch-d"), 1);
        auto sessionless = greedy(8);
        auto rx = testing::await_on(runtime, driver.submit_generate(std::nullopt, sessionless));
        ASSERT_TRUE(rx);
        // Both halves must equal the reference: the streamed pieces add up to the final text, and
        // that text matches the direct generation.
        EXPECT_EQ(texts(testing::read_all(runtime, *rx)), std::make_pair(expected, expected));

        auto session = testing::await_on(runtime, driver.create_session());
        ASSERT_TRUE(session);
        auto in_session = greedy(8);
        auto srx = testing::await_on(runtime, driver.submit_generate(*session, in_session));
        ASSERT_TRUE(srx);
        EXPECT_EQ(texts(testing::read_all(runtime, *srx)), std::make_pair(expected, expected));
        // The session keeps its prompt as well as the eight generated tokens, so its count must
        // exceed eight.
        EXPECT_GT(testing::await_on(runtime, driver.session_token_count(*session)).value(), 8U);
        EXPECT_TRUE(testing::await_on(runtime, driver.close_session(*session)).has_value());
        EXPECT_TRUE(testing::await_on(runtime, driver.resource_stats()).has_value());
    }
    // The last handle is gone: the thread ends.
    EXPECT_TRUE(threads_gone("corvane-batch-d"));
    // The capture is detached before counting, so no later lines arrive while lines are counted.
    logging::set_capture(nullptr);
    // The plain model cannot batch, so the disabled line must appear exactly once.
    EXPECT_EQ(testing::logged(*capture, "continuous batch driver disabled; using per-request engine path"), 1);
    // These gauges are process-wide and must be back at zero once the driver is gone.
    EXPECT_EQ(core::metrics().batch_size_current.load(), 0U);
    EXPECT_EQ(core::metrics().requests_waiting.load(), 0U);
}

// Submits every request back to back from one task.
core::Async<std::vector<std::expected<core::EventReceiver, SubmitError>>> submit_all(
    const EngineDriver& driver, std::vector<engine::GenerationRequest>& requests) {
    std::vector<std::expected<core::EventReceiver, SubmitError>> out;
    for (auto& r : requests) {
        // Each submission is awaited in turn, and a failed one is kept as its error, so the
        // results stay aligned with requests.
        auto rx = co_await driver.submit_generate(std::nullopt, r);
        out.push_back(std::move(rx));
    }
    co_return out;
}

TEST_F(EngineDriverTest, ConcurrentSessionlessGenerationsBatchToTheEnginesOwnTexts) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"Once upon a time", 6}, {"The capital of France is", 9}, {"1 2 3 4", 3}, {"Hello there", 7}, {"A fifth", 5}};
    static auto& runtime = *new http::Runtime(1);
    for (const char* variant : {"static", "shared"}) {
        const auto dir = fixtures() / "batcher_dirs" / variant;
        // GTEST_SKIP returns from the whole test, so a missing second variant skips it after the
        // first variant has been checked.
        if (!fs::exists(dir)) GTEST_SKIP() << "batcher model directories were not built";
        std::vector<std::string> expected;
        {
            // The reference engine is scoped to this block, so it is destroyed before the driver's
            // engine is built.
            auto engine = load(dir);
            for (const auto& [prompt, tokens] : cases)
                expected.push_back(engine->generate(greedy(tokens, prompt)).value().text);
        }
        auto capture = std::make_shared<logging::CaptureSink>();
        logging::set_capture(capture);
        {
            auto driver = EngineDriver::spawn_batch_driver(load(dir), 4, 8);
            // Five requests over four rows: the fifth waits in the batcher until a row frees.
            std::vector<engine::GenerationRequest> requests;
            for (const auto& [prompt, tokens] : cases) requests.push_back(greedy(tokens, prompt));
            // All five are submitted from one task before any stream is read, so they are inside
            // the driver together.
            auto streams = testing::await_on(runtime, submit_all(driver, requests));
            for (std::size_t i = 0; i < streams.size(); ++i) {
                ASSERT_TRUE(streams[i]) << variant;
                // Stream i belongs to cases[i] because submit_all keeps the submission order.
                EXPECT_EQ(texts(testing::read_all(runtime, *streams[i])), std::make_pair(expected[i], expected[i]))
                    << variant << " request " << i;
            }
        }
        EXPECT_TRUE(threads_gone("corvane-batch-d"));
        logging::set_capture(nullptr);
        // The max_batch in the line matches the first spawn argument, 4.
        EXPECT_EQ(testing::logged(*capture, "continuous batch driver enabled max_batch=4"), 1) << variant;
    }
    EXPECT_EQ(core::metrics().batch_size_current.load(), 0U);
    EXPECT_EQ(core::metrics().requests_waiting.load(), 0U);
}

// The start-up line says where a speculation method applies: on a model that batches, only
// requests of a session speculate; without batching, every request may.
TEST_F(EngineDriverTest, StartUpLineSaysWhereSpeculationApplies) {
    const auto shared = fixtures() / "batcher_dirs" / "shared";
    if (!fs::exists(shared)) GTEST_SKIP() << "batcher model directories were not built";
    engine::EngineConfig lookup;
    // Only the prompt-lookup method matters here; its arguments are passed as they stand.
    lookup.speculation = engine::SpeculationMethod{engine::SpeculationMethod::PromptLookup{2, 4}};
    struct Case {
        const char* name;
        fs::path dir;
        engine::EngineConfig config;
        const char* line;
        bool says_sessions = false;
    };
    const std::vector<Case> cases = {
        {"batching, lookup", shared, lookup,
         "continuous batch driver enabled max_batch=4 speculation=prompt_lookup for X-Session-Id requests only; "
         "requests without a session are batched and decode without speculation",
         true},
        {"batching, off", shared, {}, "continuous batch driver enabled max_batch=4"},
        {"per-request, lookup", model_dir(), lookup,
         "continuous batch driver disabled; using per-request engine path speculation=prompt_lookup"},
    };
    for (const auto& c : cases) {
        auto capture = std::make_shared<logging::CaptureSink>();
        logging::set_capture(capture);
        { auto driver = EngineDriver::spawn_batch_driver(load(c.dir, c.config), 4, 8); }
        EXPECT_TRUE(threads_gone("corvane-batch-d")) << c.name;
        logging::set_capture(nullptr);
        EXPECT_EQ(testing::logged(*capture, c.line), 1) << c.name;
        // X-Session-Id must appear only in the batching-with-lookup case and nowhere in the other
        // lines.
        EXPECT_EQ(testing::logged(*capture, "X-Session-Id"), c.says_sessions ? 1 : 0) << c.name;
    }
}

}  // namespace
}  // namespace corvane::server
