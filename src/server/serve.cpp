#include "server/serve.hpp"

#include <sys/random.h>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "base/logging.hpp"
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

Result<AppState> build_app_state(const std::vector<ModelSpec>& specs, http::ServerConfig config,
                                       const RegistryFactory& registry_factory, http::Runtime& runtime) {
    if (specs.empty()) return fail("at least one model spec is required");
    if (trim(config.node_id).empty()) return fail("node_id must not be empty");
    if (config.max_output_tokens == 0) return fail("max_output_tokens must be greater than zero");
    if (config.max_sessions == 0) return fail("max_sessions must be greater than zero");
    if (config.max_queue_depth == 0) return fail("max_queue_depth must be greater than zero");
    if (config.max_loaded_models && *config.max_loaded_models == 0)
        return fail("max_loaded_models must be greater than zero when set");
    auto registry = registry_factory(specs, config, runtime);
    if (!registry) return std::unexpected(registry.error());
    AppState state;
    state.sessions = std::make_shared<http::SessionRegistry>(static_cast<std::size_t>(config.max_sessions));
    state.config = std::move(config);
    state.registry = std::move(*registry);
    return state;
}

Result<std::unique_ptr<http::HttpServer>> start_server(const ServeArgs& args, const RegistryFactory& registry_factory,
                                                      http::Runtime& runtime) {
    http::ServerConfig config;
    config.node_id = args.node_id ? *args.node_id : default_node_id();
    config.max_loaded_models = args.max_loaded_models;
    config.kv_cache_dtype = args.kv_cache_dtype;
    config.max_output_tokens = args.max_output_tokens;
    config.max_sessions = args.max_sessions;
    config.max_queue_depth = args.max_queue_depth;
    config.enable_debug_endpoints = args.enable_debug_endpoints;
    config.enable_admin_endpoints = args.enable_admin_endpoints;
    config.allow_private_image_urls = args.allow_private_image_urls;

    auto specs = model_list(args);
    if (!specs) return std::unexpected(specs.error());
    auto state = build_app_state(*specs, std::move(config), registry_factory, runtime);
    if (!state) return std::unexpected(state.error());

    logging::logger("corvane_server::cli")
        ->info("starting corvane server addr={} model={}", args.addr, http::default_model_label(state->http_state()));

    auto server = http::HttpServer::bind(runtime, args.addr);
    if (!server) return std::unexpected(server.error());
    (*server)->serve(build_app_router(*state));
    return server;
}

Result<void> run_server(const ServeArgs& args, const RegistryFactory& registry_factory) {
    // The interpreter's handlers cannot run while its lock is released: let the signals end the
    // process as they normally would, from before the first model load on (a signal that arrives
    // once the start line is out must not be left pending in the interpreter).
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    http::Runtime runtime;
    auto server = start_server(args, registry_factory, runtime);
    if (!server) return std::unexpected(server.error());
    runtime.run_on_this_thread();
    return {};
}

RegistryFactory model_registry_factory() {
    return [](const std::vector<ModelSpec>& specs, const http::ServerConfig& config,
              http::Runtime& runtime) -> Result<std::shared_ptr<ModelRegistry>> {
        LoadSettings settings{default_engine_config(config.kv_cache_dtype),
                              static_cast<std::size_t>(config.max_queue_depth)};
        return ModelRegistry::create(
            specs, config.max_loaded_models,
            [settings = std::move(settings)](const ModelSpec& spec) { return LoadedModel::load(spec, settings); },
            runtime);
    };
}

Result<void> serve_command(const ServeArgs& args) { return run_server(args, model_registry_factory()); }

}  // namespace corvane::server
