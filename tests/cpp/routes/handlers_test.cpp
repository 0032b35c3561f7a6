// Handlers that need no loaded model, run on a small runtime.
#include <gtest/gtest.h>

#include "../driver/fake_backend.hpp"
#include "server/driver/driver_thread.hpp"
#include "server/hosting/model_registry.hpp"
#include "server/http/runtime.hpp"
#include "server/routes/debug.hpp"
#include "server/routes/generation_support.hpp"
#include "server/routes/resources.hpp"
#include "server/routes/status.hpp"

namespace corvane::routes {
namespace {

// Runs one handler to completion on a fresh one-worker runtime and shuts that runtime down before
// returning, so no call depends on another.
http::Response run(core::Async<http::Response> handler) {
    http::Runtime runtime(1, 1);
    runtime.start();
    http::Response out;
    // block_on is given a task returning void, so the wrapper hands the handler's response back
    // through the reference.
    auto task = [](core::Async<http::Response> h, http::Response& out) -> core::Async<void> {
        out = co_await std::move(h);
    };
    runtime.block_on(task(std::move(handler), out));
    runtime.shutdown();
    return out;
}

// The model registry stays at its default, which the debug config and kv handlers answer with "no
// model loaded".
server::AppState state_with_sessions(std::shared_ptr<http::SessionRegistry> sessions) {
    server::AppState state;
    state.config.node_id = "n1";
    state.config.max_sessions = 4;
    state.sessions = std::move(sessions);
    return state;
}

TEST(DebugSessions, PoisonedRegistryIsA500AndStatusListsNone) {
    auto sessions = std::make_shared<http::SessionRegistry>(4);
    ASSERT_TRUE(sessions->insert("sess-0123456789abcdef", 1));
    auto state = state_with_sessions(sessions);
    auto listed = run(debug_sessions_handler(state));
    EXPECT_EQ(listed.status, 200u);
    // The listing shortens each session id, here to its first thirteen characters followed by an
    // ellipsis.
    EXPECT_NE(listed.body.find(R"("sessions":["sess-01234567…"])"), std::string::npos) << listed.body;

    // Once poisoned, the debug listing fails with 500. The status route still answers 200,
    // reporting itself unhealthy with empty session and prefix-hash lists.
    sessions->poison_for_test();
    auto failed = run(debug_sessions_handler(state));
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(
        failed.body,
        R"({"error":{"message":"session registry failed: session registry mutex poisoned","type":"server_error"}})");
    auto status = run(status_handler(state));
    EXPECT_EQ(status.status, 200u);
    EXPECT_NE(status.body.find(R"("healthy":false)"), std::string::npos) << status.body;
    EXPECT_NE(status.body.find(R"("sessions":[],"prefix_hashes":[]})"), std::string::npos) << status.body;
}

TEST(RouteErrors, AnApiErrorAnswersWithItsStatusBodyAndRetryDelay) {
    auto bad = server::error_response(api::ApiError::bad_request("messages must not be empty"));
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.header("content-type"), "application/json");
    EXPECT_FALSE(bad.header("retry-after"));
    EXPECT_EQ(bad.body, R"({"error":{"message":"messages must not be empty","type":"server_error"}})");

    auto busy = server::error_response(api::ApiError::capacity_exhausted());
    EXPECT_EQ(busy.status, 429u);
    // Of the two errors, only the capacity error carries a retry delay, of one.
    EXPECT_EQ(busy.header("retry-after"), "1");
    EXPECT_EQ(busy.body, api::ApiError::capacity_exhausted().body_json());
}

TEST(DebugRoutes, ConfigAndKvNeedTheDefaultModel) {
    auto state = state_with_sessions(std::make_shared<http::SessionRegistry>(4));
    // Both handlers take the same state argument, so one loop checks that each refuses with the
    // same 500 body.
    for (auto* handler : {debug_config_handler, debug_kv_handler}) {
        auto response = run(handler(state));
        EXPECT_EQ(response.status, 500u);
        EXPECT_EQ(response.body, R"({"error":{"message":"no model loaded","type":"server_error"}})");
    }
}

// GET /v1/resources answers from the figures the driver published, without a command: a driver
// thread held at its start (as it would be behind a long generation) does not hold the answer up.
TEST(ResourcesRoute, AnswersWhileTheDriverThreadIsBusy) {
    // The script is shared with the fake backend. Its probe holds the driver thread and is opened
    // only after the response is checked, so the handler answers while the driver is still held.
    auto script = std::make_shared<server::testing::Script>();
    auto driver = server::spawn_driver(std::make_unique<server::testing::FakeBackend>(script), 4, 2);
    http::Runtime runtime(1, 1);
    // The loader wraps the already running driver in a model whose other parts are empty.
    auto loader = [&driver](const server::ModelSpec& spec) -> Result<std::shared_ptr<server::LoadedModel>> {
        return std::make_shared<server::LoadedModel>(spec.id, driver, nullptr, nullptr, std::nullopt, std::nullopt,
                                                     false);
    };
    auto state = state_with_sessions(std::make_shared<http::SessionRegistry>(4));
    state.registry = server::ModelRegistry::create({{"m", "/m/m", true}}, std::nullopt, loader, runtime).value();
    auto response = run(resources_handler(state));
    EXPECT_EQ(response.status, 200u);
    // The expected body is built from the same published figures, so the whole JSON is compared.
    EXPECT_EQ(response.body, ResourcesResponse::from_published(driver.published_resources().value()).to_json());
    // An empty script log shows that the handler sent the driver no command.
    EXPECT_TRUE(script->entries().empty());
    // Opening the probe releases the held driver thread before the test ends.
    script->probe.open();
}

}  // namespace
}  // namespace corvane::routes
