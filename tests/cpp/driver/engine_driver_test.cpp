// A driver over a real engine: streamed pieces add up to what the engine generates directly.
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "fake_backend.hpp"
#include "onnx/text_format.hpp"
#include "server/driver/engine_driver.hpp"
#include "server/http/metrics.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;

fs::path model_dir() { return fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "model_dirs" / "plain"; }

std::unique_ptr<engine::Engine> load() {
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    auto engine = engine::Engine::build(model_dir(), {}, options);
    if (!engine) throw std::runtime_error(engine.error().to_string());
    return std::move(*engine);
}

engine::GenerationRequest greedy(std::uint64_t tokens) {
    engine::GenerationRequest r{engine::PromptInput::text("The quick brown fox"), {}};
    r.options.max_new_tokens = tokens;
    r.options.greedy = true;
    r.options.stop_on_eos = false;
    return r;
}

class EngineDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ort::set_textproto_converter(&onnx::textproto_converter); }
    static void TearDownTestSuite() { ort::set_textproto_converter(nullptr); }
    void SetUp() override {
        if (!fs::exists(model_dir())) GTEST_SKIP() << "engine model directories were not built";
    }
};

// Pieces concatenated, and the final output's text.
std::pair<std::string, std::string> texts(const std::vector<http::DriverEvent>& events) {
    std::string pieces;
    std::string done;
    for (const auto& e : events) {
        if (const auto* p = std::get_if<http::TokenPiece>(&e)) pieces += p->text;
        if (const auto* o = std::get_if<engine::GenerationOutput>(&e)) done = o->text;
        if (const auto* err = std::get_if<http::GenerationError>(&e)) ADD_FAILURE() << err->message;
    }
    return {pieces, done};
}

TEST_F(EngineDriverTest, StreamedGenerationsMatchTheEnginesOwnOutput) {
    const auto expected = load()->generate(greedy(8)).value().text;
    ASSERT_FALSE(expected.empty());

    http::Runtime runtime(1);
    {
        auto driver = EngineDriver::spawn_batch_driver(load(), 4, 4);
        auto sessionless = greedy(8);
        auto rx = testing::await_on(runtime, driver.submit_generate(std::nullopt, sessionless));
        ASSERT_TRUE(rx);
        EXPECT_EQ(texts(testing::read_all(runtime, *rx)), std::make_pair(expected, expected));

        auto session = testing::await_on(runtime, driver.create_session());
        ASSERT_TRUE(session);
        auto in_session = greedy(8);
        auto srx = testing::await_on(runtime, driver.submit_generate(*session, in_session));
        ASSERT_TRUE(srx);
        EXPECT_EQ(texts(testing::read_all(runtime, *srx)), std::make_pair(expected, expected));
        EXPECT_GT(testing::await_on(runtime, driver.session_token_count(*session)).value(), 8U);
        EXPECT_TRUE(testing::await_on(runtime, driver.close_session(*session)).has_value());
        EXPECT_TRUE(testing::await_on(runtime, driver.resource_stats()).has_value());
    }
    EXPECT_EQ(http::metrics().batch_size_current.load(), 0U);
    EXPECT_EQ(http::metrics().requests_waiting.load(), 0U);
}

}  // namespace
}  // namespace corvane::server
