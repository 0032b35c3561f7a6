/*
 * End-to-end tests of server startup: configuration validation in build_app_state, start_server
 * binding and logging, and default_node_id from the environment. A Factory stands in for model
 * loading by building a registry of engine-less records, which is enough for health, listing and
 * metrics. Log output is captured through a CaptureSink, which each test installs and removes
 * around its checks. Live tests use port 0 and read the bound port back, then query the server
 * with raw HTTP over loopback.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/logging.hpp"
#include "server/serve.hpp"

using namespace corvane;
using namespace corvane::server;

namespace {

// A record without an engine: enough for listing and health.
std::shared_ptr<LoadedModel> fake_model(const ModelSpec& spec) {
    // The driver, the two pointer slots and both optionals are empty and the flag is false, so
    // only the id is meaningful.
    return std::make_shared<LoadedModel>(spec.id, EngineDriver(nullptr), nullptr, nullptr, std::nullopt, std::nullopt,
                                         false);
}

// Records how often it was asked to build (that is, to load the eager models).
struct Factory {
    // Counts builds and keeps the last spec list, so tests can show whether validation stopped
    // before any model was loaded.
    int calls = 0;
    std::vector<ModelSpec> seen;
    RegistryFactory make() {
        return [this](const std::vector<ModelSpec>& specs, const core::ServerConfig& config,
                      http::Runtime& runtime) -> Result<std::shared_ptr<ModelRegistry>> {
            ++calls;
            seen = specs;
            // The registry gets the configured max_loaded_models and a loader that returns fake
            // records and never fails.
            return ModelRegistry::create(
                specs, config.max_loaded_models,
                [](const ModelSpec& spec) -> Result<std::shared_ptr<LoadedModel>> { return fake_model(spec); },
                runtime);
        };
    }
};

// Only node_id is set, so every other field's default must pass validation.
core::ServerConfig good_config() {
    core::ServerConfig c;
    c.node_id = "n";
    return c;
}

// Sends one HTTP/1.1 GET with Connection: close and reads until the peer closes. The 10 s receive
// timeout keeps a hung server from stalling the test, and an empty string means the connection
// failed.
std::string get(std::uint16_t port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

bool logged(logging::CaptureSink& capture, const std::string& text) {
    for (const auto& line : capture.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

// Each case breaks the checked field together with the next one, so the expected message shows
// which check runs first. For example, node_id "   " with max_output_tokens 0 reports node_id,
// which also shows that a whitespace-only id counts as empty.
TEST(Serve, ConfigurationChecksInOrderBeforeAnyLoad) {
    Factory factory;
    http::Runtime runtime(1, 1);
    std::vector<ModelSpec> one{{"m", "/m", true}};
    struct Case {
        std::vector<ModelSpec> specs;
        std::function<void(core::ServerConfig&)> change;
        const char* message;
    };
    const Case cases[] = {
        {{}, [](auto& c) { c.node_id = ""; }, "at least one model spec is required"},
        {one,
         [](auto& c) {
             c.node_id = "   ";
             c.max_output_tokens = 0;
         },
         "node_id must not be empty"},
        {one,
         [](auto& c) {
             c.max_output_tokens = 0;
             c.max_sessions = 0;
         },
         "max_output_tokens must be greater than zero"},
        {one,
         [](auto& c) {
             c.max_sessions = 0;
             c.max_queue_depth = 0;
         },
         "max_sessions must be greater than zero"},
        {one,
         [](auto& c) {
             c.max_queue_depth = 0;
             c.max_loaded_models = 0;
         },
         "max_queue_depth must be greater than zero"},
        {one, [](auto& c) { c.max_loaded_models = 0; }, "max_loaded_models must be greater than zero when set"},
    };
    for (const auto& c : cases) {
        auto config = good_config();
        c.change(config);
        auto state = build_app_state(c.specs, config, factory.make(), runtime);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().to_string(), c.message);
    }
    // None of the failures reached the factory, so validation happens before any model load.
    EXPECT_EQ(factory.calls, 0);
    auto state = build_app_state(one, good_config(), factory.make(), runtime);
    ASSERT_TRUE(state);
    EXPECT_EQ(factory.calls, 1);
    // With defaults, max_sessions is 256 and the default model label is the single spec's id.
    EXPECT_EQ(state->sessions->max_sessions(), 256u);
    EXPECT_EQ(http::default_model_label(state->http_state()), "m");
}

// The trailing slash in "/models/tiny/" still yields id "tiny". Port 0 asks the OS for a free
// port, which port() reports, and the runtime is started only after start_server returns.
TEST(Serve, StartsLogsAndAnswers) {
    auto capture = std::make_shared<logging::CaptureSink>();
    logging::set_capture(capture);
    Factory factory;
    http::Runtime runtime(2, 1);
    ServeArgs args;
    args.model = "/models/tiny/";
    args.addr = "127.0.0.1:0";
    args.node_id = "node-a";
    auto server = start_server(args, factory.make(), runtime);
    ASSERT_TRUE(server) << server.error().to_string();
    runtime.start();
    ASSERT_EQ(factory.seen.size(), 1u);
    EXPECT_EQ(factory.seen[0].id, "tiny");
    EXPECT_TRUE(logged(*capture, "corvane_server::cli: starting corvane server addr=127.0.0.1:0 model=tiny"));
    auto health = get((*server)->port(), "/health");
    EXPECT_NE(health.find("{\"status\":\"ok\",\"model\":\"tiny\"}"), std::string::npos) << health;
    auto metrics = get((*server)->port(), "/metrics");
    // The metrics request comes after the health request, so exactly one 200 from /health has been
    // counted.
    EXPECT_NE(metrics.find("corvane_requests_total{endpoint=\"/health\",status=\"200\"} 1"), std::string::npos);
    // Capture is cleared, then the runtime shut down, then the server released.
    logging::set_capture(nullptr);
    runtime.shutdown();
    server->reset();
}

TEST(Serve, BindFailureAfterTheLogLine) {
    // Binding to port 0 and listening takes a free loopback port; getsockname then reveals its
    // number so the server can be pointed at it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto port = ntohs(addr.sin_port);

    auto capture = std::make_shared<logging::CaptureSink>();
    logging::set_capture(capture);
    Factory factory;
    http::Runtime runtime(1, 1);
    ServeArgs args;
    args.model = "/models/tiny";
    args.addr = "127.0.0.1:" + std::to_string(port);
    auto server = start_server(args, factory.make(), runtime);
    ASSERT_FALSE(server);
    // The start line is logged before binding, so it appears even though binding fails.
    EXPECT_EQ(server.error().to_string(), "Address already in use");
    EXPECT_TRUE(logged(*capture, "starting corvane server"));
    logging::set_capture(nullptr);
    ::close(fd);
}

TEST(Serve, ModelsDirFailureEndsBeforeTheLogLine) {
    auto dir = std::filesystem::temp_directory_path() / ("corvane_serve_empty_models_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Removes the temp directory on every exit path, including a failed ASSERT.
    struct RemoveDir {
        std::filesystem::path path;
        ~RemoveDir() { std::filesystem::remove_all(path); }
    } remove_dir{dir};
    auto capture = std::make_shared<logging::CaptureSink>();
    logging::set_capture(capture);
    Factory factory;
    http::Runtime runtime(1, 1);
    ServeArgs args;
    args.models_dir = dir.string();
    args.addr = "127.0.0.1:0";
    // Scanning the empty models directory fails before the start line is logged and before the
    // factory is called, even with max_queue_depth also set invalid.
    args.max_queue_depth = 0;
    auto server = start_server(args, factory.make(), runtime);
    ASSERT_FALSE(server);
    EXPECT_FALSE(logged(*capture, "starting corvane server"));
    EXPECT_EQ(factory.calls, 0);
    logging::set_capture(nullptr);
}

// HOSTNAME is trimmed. A whitespace-only or invalid HOSTNAME yields a generated "node-" id of 21
// characters even when COMPUTERNAME is set, and COMPUTERNAME is used only once HOSTNAME is unset.
TEST(Serve, DefaultNodeId) {
    ::setenv("HOSTNAME", "  host-1 ", 1);
    EXPECT_EQ(default_node_id(), "host-1");
    ::setenv("HOSTNAME", "   ", 1);
    ::setenv("COMPUTERNAME", "other", 1);
    auto generated = default_node_id();
    EXPECT_TRUE(generated.starts_with("node-")) << generated;
    EXPECT_EQ(generated.size(), 21u);
    ::setenv("HOSTNAME", "bad\xff", 1);
    EXPECT_TRUE(default_node_id().starts_with("node-"));
    ::unsetenv("HOSTNAME");
    EXPECT_EQ(default_node_id(), "other");
    ::unsetenv("COMPUTERNAME");
}
