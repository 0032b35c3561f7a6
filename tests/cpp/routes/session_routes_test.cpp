// The generation and session routes' refusals that happen before any driver is reached: models
// without an engine behind them (a driver handle with no thread), served over loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "../http/test_client.hpp"
#include "../http/test_server.hpp"
#include "plain_tokenizer.hpp"
#include "server/core/metrics.hpp"
#include "server/routes/router.hpp"

using namespace corvane;
using namespace corvane::server;
using http::testing::request;

namespace {

const std::filesystem::path& kTokenizer = server::testing::kPlainTokenizer;

// Every refusal below has exactly this body, with type server_error even for 400 answers.
std::string error_json(const std::string& message) {
    return R"({"error":{"message":")" + message + R"(","type":"server_error"}})";
}

class RoutesWithoutEngines : public ::testing::Test {
  protected:
    // SetUp only loads the tokenizer. Each test calls start, so a test can build the registry with
    // the default model left unloaded.
    void SetUp() override {
        if (!std::filesystem::exists(kTokenizer)) GTEST_SKIP() << "model directory fixtures not built";
        auto bundle = text::load_tokenizer_bundle(kTokenizer);
        ASSERT_TRUE(bundle);
        tokenizer_ = std::make_shared<const text::ModelTokenizer>(std::move(*bundle));
    }

    // Models "a" (the default), "b" and the pipeline "p"; "lazy" is configured, never loaded.
    void start(bool default_eager = true) {
        // The loader marks only "p" as a pipeline model. With default_eager false, "a" is
        // configured but not loaded, which leaves the session routes without a default model.
        std::vector<ModelSpec> specs{{"a", "/a", default_eager}, {"b", "/b", true}, {"p", "/p", true}};
        auto loader = [this](const ModelSpec& spec) -> Result<std::shared_ptr<LoadedModel>> {
            return std::make_shared<LoadedModel>(spec.id, EngineDriver(nullptr), tokenizer_, nullptr, std::nullopt,
                                                 std::nullopt, spec.id == "p");
        };
        auto registry = ModelRegistry::create(specs, std::nullopt, loader, runtime_);
        ASSERT_TRUE(registry) << registry.error().to_string();
        state_.config.node_id = "n";
        state_.registry = std::move(*registry);
        state_.sessions = std::make_shared<http::SessionRegistry>(4);
        server_ = std::make_unique<http::testing::TestServer>(runtime_, build_app_router(state_));
    }

    // A streaming chat request that names the session in an X-Session-Id header, passed with its
    // trailing CRLF.
    http::testing::RawResponse chat(const std::string& model, const std::string& session) {
        std::string body = R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}],"stream":true})";
        return request(server_->port(), "POST", "/v1/chat/completions", body, "application/json",
                       "X-Session-Id: " + session + "\r\n");
    }

    // An entry owned by the loaded model `model`.
    void register_session(const std::string& id, const std::string& model) {
        // loaded_model must find the model, so this works only for models that start loaded
        // eagerly.
        auto owner = state_.registry->loaded_model(model);
        ASSERT_TRUE(owner);
        ASSERT_TRUE(state_.sessions->insert(id, {7, {model, owner}}));
    }

    std::shared_ptr<const text::ModelTokenizer> tokenizer_;
    http::Runtime runtime_{1, 1};
    AppState state_;
    std::unique_ptr<http::testing::TestServer> server_;
};

// A session registered to "a" cannot be used through "b" on either generation route, and the
// refusal leaves the entry in place.
TEST_F(RoutesWithoutEngines, ASessionIsRefusedThroughAnotherModel) {
    start();
    register_session("conv", "a");
    auto r = chat("b", "conv");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, error_json("session conv belongs to model 'a' and cannot be used with model 'b'"));
    r = request(server_->port(), "POST", "/v1/completions", R"({"model":"b","prompt":"x"})", "application/json",
                "X-Session-Id: conv\r\n");
    EXPECT_EQ(r.body, error_json("session conv belongs to model 'a' and cannot be used with model 'b'"));
    EXPECT_TRUE(state_.sessions->touch("conv").value());  // still registered for its own model
}

TEST_F(RoutesWithoutEngines, PipelineModelsRefuseSessionsAndCompletions) {
    start();
    // Pipeline models refuse a session on chat, and they refuse /v1/completions even when no
    // session header is sent.
    EXPECT_EQ(chat("p", "s").body, error_json("X-Session-Id is not supported by pipeline models"));
    auto r = request(server_->port(), "POST", "/v1/completions", R"({"model":"p","prompt":"x"})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, error_json("/v1/completions is not supported by pipeline models"));
}

TEST_F(RoutesWithoutEngines, PoisonedRegistry) {
    start();
    // Once the registry's mutex is poisoned, both a chat carrying a session and a delete fail with
    // 500 and the registry's own error text.
    state_.sessions->poison_for_test();
    const auto message = error_json("session registry failed: session registry mutex poisoned");
    auto r = chat("a", "s");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, message);
    r = request(server_->port(), "DELETE", "/v1/sessions/s");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, message);
}

TEST_F(RoutesWithoutEngines, DeleteAnswers) {
    start();
    auto r = request(server_->port(), "DELETE", "/v1/sessions/never");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, error_json("session never not found"));
    // An entry whose model load has ended: its engine session went with the engine.
    ASSERT_TRUE(state_.sessions->insert("orphan", {3, {"gone", std::make_shared<int>(0)}}));
    // The gauge is read just before the delete, so the check holds whatever value it had; deleting
    // the orphan must still lower it by exactly one.
    const auto active = core::metrics().sessions_active.load();
    r = request(server_->port(), "DELETE", "/v1/sessions/orphan");
    EXPECT_EQ(r.status, 204u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(core::metrics().sessions_active.load(), active - 1);
    // touch still succeeds as a call but answers false once the entry is gone.
    EXPECT_FALSE(state_.sessions->touch("orphan").value());
}

TEST_F(RoutesWithoutEngines, SessionRoutesNeedALoadedDefaultModel) {
    // With "a" not loaded, the session routes answer 500 no model loaded even for a session that
    // "b" owns, and the entry survives.
    start(/*default_eager=*/false);
    register_session("kept", "b");
    auto r = request(server_->port(), "DELETE", "/v1/sessions/kept");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, error_json("no model loaded"));
    EXPECT_TRUE(state_.sessions->touch("kept").value());
    // The POST body and its text/plain type play no part; the missing default model is what is
    // refused.
    r = request(server_->port(), "POST", "/v1/sessions", "ignored", "text/plain");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, error_json("no model loaded"));
}

TEST_F(RoutesWithoutEngines, PipelineDefaultRefusesSessionCreation) {
    start();
    // The default is "a"; a server whose default is the pipeline refuses POST /v1/sessions.
    std::vector<ModelSpec> specs{{"p", "/p", true}};
    auto loader = [this](const ModelSpec& spec) -> Result<std::shared_ptr<LoadedModel>> {
        return std::make_shared<LoadedModel>(spec.id, EngineDriver(nullptr), tokenizer_, nullptr, std::nullopt,
                                             std::nullopt, true);
    };
    // Keeps the running state's other fields and swaps in a registry whose only model, and so its
    // default, is the pipeline "p".
    AppState pipeline = state_;
    pipeline.registry = ModelRegistry::create(specs, std::nullopt, loader, runtime_).value();
    http::testing::TestServer server(runtime_, build_app_router(pipeline));
    // POST /v1/sessions sent with no body.
    auto r = request(server.port(), "POST", "/v1/sessions");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, error_json("sessions are not supported by pipeline models"));
}

}  // namespace
