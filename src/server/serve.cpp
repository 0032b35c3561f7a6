#include "server/serve.hpp"

#include <malloc.h>
#include <sys/random.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "server/commands.hpp"
#include "server/routes/router.hpp"

namespace corvane::server {
namespace {

std::string_view trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

Result<std::vector<ModelSpec>> model_list(const ServeArgs& args) {
    if (args.model) return std::vector<ModelSpec>{single_model_spec(*args.model, args.model_id)};
    if (args.models_dir) return scan_models_dir(*args.models_dir);
    if (args.models_config) return ModelsConfig::load(*args.models_config);
    return std::vector<ModelSpec>{};
}

// Takes SIGINT and SIGTERM from now on: the first one fulfils the promise and restores their
// default action, so that a second one ends the process at once.
void take_shutdown_signals(http::Runtime& runtime, std::promise<int>& received) {
    runtime.on_signals({SIGINT, SIGTERM}, [&received](int number) { received.set_value(number); });
}

}  // namespace

std::string default_node_id() {
    const char* value = std::getenv("HOSTNAME");
    if (!value) value = std::getenv("COMPUTERNAME");
    if (value && is_valid_utf8(value)) {
        auto trimmed = trim(value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "node";
    std::string id = "node-";
    for (auto b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

Result<AppState> build_app_state(const std::vector<ModelSpec>& specs, core::ServerConfig config,
                                 const RegistryFactory& registry_factory, http::Runtime& runtime) {
    if (specs.empty()) return fail("at least one model spec is required");
    if (trim(config.node_id).empty()) return fail("node_id must not be empty");
    if (config.max_output_tokens == 0) return fail("max_output_tokens must be greater than zero");
    if (config.max_sessions == 0) return fail("max_sessions must be greater than zero");
    if (config.max_queue_depth == 0) return fail("max_queue_depth must be greater than zero");
    if (config.max_loaded_models && *config.max_loaded_models == 0)
        return fail("max_loaded_models must be greater than zero when set");
    auto registry = CORVANE_TRY(registry_factory(specs, config, runtime));
    AppState state;
    state.runtime = &runtime;
    state.image_memory = std::make_shared<MemoryBudget>(static_cast<std::size_t>(config.image_memory));
    state.sessions = std::make_shared<http::SessionRegistry>(static_cast<std::size_t>(config.max_sessions));
    state.config = std::move(config);
    state.registry = std::move(registry);
    return state;
}

Result<std::unique_ptr<http::HttpServer>> start_server(const ServeArgs& args, const RegistryFactory& registry_factory,
                                                       http::Runtime& runtime,
                                                       const std::function<void()>& before_start_line) {
    core::ServerConfig config;
    config.node_id = args.node_id ? *args.node_id : default_node_id();
    config.max_loaded_models = args.max_loaded_models;
    config.max_output_tokens = args.max_output_tokens;
    config.max_sessions = args.max_sessions;
    config.max_queue_depth = args.max_queue_depth;
    config.admission_window_us = args.admission_window_us;
    config.enable_debug_endpoints = args.enable_debug_endpoints;
    config.enable_admin_endpoints = args.enable_admin_endpoints;
    config.allow_private_image_urls = args.allow_private_image_urls;
    config.image_memory = image_memory_for(args.max_body_memory);

    const auto specs = CORVANE_TRY(model_list(args));
    const auto state = CORVANE_TRY(build_app_state(specs, std::move(config), registry_factory, runtime));

    if (before_start_line) before_start_line();
    logging::logger("corvane_server::cli")
        ->info("starting corvane server addr={} model={}", args.addr, http::default_model_label(state.http_state()));

    auto server = CORVANE_TRY(http::HttpServer::bind(runtime, args.addr, server_limits(args)));
    http::AccessPolicy access;
    if (args.api_key)
        access = {*args.api_key, args.public_metrics, std::nullopt};
    else
        access.hosts = host_rule(args);
    server->serve(build_app_router(state, std::move(access)));
    return server;
}

std::uint64_t image_memory_for(std::uint64_t body_memory) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(body_memory, kImageMemoryPerBodyByte, &bytes)) return UINT64_MAX;
    return bytes;
}

http::ServerLimits server_limits(const ServeArgs& args) {
    http::ServerLimits limits;
    limits.header_timeout = std::chrono::seconds(args.header_timeout);
    limits.idle_timeout = std::chrono::seconds(args.idle_timeout);
    limits.body_timeout = std::chrono::seconds(args.body_timeout);
    limits.max_connections = static_cast<std::size_t>(args.max_connections.value_or(0));
    limits.request_timeout = std::chrono::seconds(args.request_timeout);
    limits.body_min_rate = static_cast<std::size_t>(args.body_min_rate);
    limits.body_memory = static_cast<std::size_t>(args.max_body_memory);
    return limits;
}

http::HostRule host_rule(const ServeArgs& args) {
    http::HostRule rule;
    // --addr is a literal address and port: the address is the part before the last colon.
    std::string_view host = args.addr;
    host = host.substr(0, host.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    rule.listen_host = std::string(host);
    for (const auto& name : args.allowed_hosts) {
        auto trimmed = trim(name);
        if (!trimmed.empty()) rule.allowed.emplace_back(trimmed);
    }
    return rule;
}

std::size_t drain_server(http::HttpServer& server, std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    server.begin_drain();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (server.requests_in_flight() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const std::size_t remaining = server.requests_in_flight();
    if (remaining == 0) return 0;
    server.finish_drain();
    // The ended streams write their last events; a client that does not read is not waited for long.
    const auto grace = std::chrono::steady_clock::now() + 2s;
    while (server.requests_in_flight() > 0 && std::chrono::steady_clock::now() < grace)
        std::this_thread::sleep_for(10ms);
    return remaining;
}

Result<void> run_server(const ServeArgs& args, const RegistryFactory& registry_factory) {
    // Until serving starts the signals end the process as they normally would (the
    // interpreter's handlers cannot run while its lock is released): eager loads are not drained.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // Request buffers of megabytes come and go on many threads. Fixed thresholds (instead of
    // glibc's adaptive ones, which climb to 32 MiB) put such buffers in their own mappings and
    // keep the allocator from holding tens of megabytes of freed memory per arena.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    auto runtime = std::make_unique<http::Runtime>();
    // Signals are taken from the start line on (before it the models load and a signal simply
    // ends the process); the handler runs once the workers do.
    std::promise<int> received;
    auto shutdown_signal = received.get_future();
    auto server =
        CORVANE_TRY(start_server(args, registry_factory, *runtime, [&] { take_shutdown_signals(*runtime, received); }));
    auto log = logging::logger("corvane_server::cli");
    runtime->start();
    int signal_number = shutdown_signal.get();
    log->info("shutting down signal={} in_flight={} timeout_s={}", signal_number, server->requests_in_flight(),
              args.shutdown_timeout);
    auto ended = drain_server(*server, std::chrono::seconds(args.shutdown_timeout));
    if (ended > 0) log->warn("shutdown timeout reached; ended requests={}", ended);
    log->info("server stopped");
    // Driver threads may still deliver events to the runtime after the drain: neither it nor the
    // server is torn down here, the process ends with them.
    (void)server.release();
    (void)runtime.release();
    return {};
}

RegistryFactory model_registry_factory(const SpeculationArgs& speculation, kv::KvCacheDtype kv_cache_dtype) {
    return [speculation, kv_cache_dtype](const std::vector<ModelSpec>& specs, const core::ServerConfig& config,
                                         http::Runtime& runtime) -> Result<std::shared_ptr<ModelRegistry>> {
        LoadSettings settings{engine_config_with(kv_cache_dtype, speculation),
                              static_cast<std::size_t>(config.max_queue_depth),
                              std::chrono::microseconds(config.admission_window_us)};
        return ModelRegistry::create(
            specs, config.max_loaded_models,
            [settings = std::move(settings)](const ModelSpec& spec) { return LoadedModel::load(spec, settings); },
            runtime);
    };
}

Result<void> serve_command(const ServeArgs& args) {
    auto served = run_server(args, model_registry_factory(args.speculation, args.kv_cache_dtype));
    if (!served) return served;
    // Drained: end here rather than unwinding through threads that may still run.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace corvane::server
