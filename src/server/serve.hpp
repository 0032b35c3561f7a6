#pragma once
// The `serve` command: configuration checks, server state, the start-up log line, the
// listening socket, then HTTP serving until the process ends.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/args.hpp"
#include "server/hosting/app_state.hpp"
#include "server/http/app.hpp"
#include "server/http/runtime.hpp"
#include "server/http/server.hpp"
#include "server/model_sources.hpp"

namespace corvane::server {

// Builds the model registry from the specs, loading the eager ones on the calling thread.
using RegistryFactory = std::function<Result<std::shared_ptr<ModelRegistry>>(
    const std::vector<ModelSpec>& specs, const core::ServerConfig& config, http::Runtime& runtime)>;

// HOSTNAME (else COMPUTERNAME) trimmed, else "node-" and 16 random hex digits, else "node".
std::string default_node_id();

// The configuration checks in order, then the registry and the session registry.
Result<AppState> build_app_state(const std::vector<ModelSpec>& specs, core::ServerConfig config,
                                 const RegistryFactory& registry_factory, http::Runtime& runtime);

// Start-up up to serving: node id, configuration, model list, state, log line, socket,
// router. The returned server is accepting on `runtime` (whose workers the caller runs).
// `before_start_line` runs once the models are loaded, just before the start-up log line.
Result<std::unique_ptr<http::HttpServer>> start_server(const ServeArgs& args, const RegistryFactory& registry_factory,
                                                       http::Runtime& runtime,
                                                       const std::function<void()>& before_start_line = {});

// The connection limits of the flags.
http::ServerLimits server_limits(const ServeArgs& args);
// Decoded images can be several times larger than the bodies that carry them: the largest image
// (4096 x 4096, 48 MiB of pixels) comes in at most 20 MiB of encoded bytes. So the decoded images
// in flight may hold four times the body memory (1 GiB by default: eight of the largest images,
// twice over), saturating.
inline constexpr std::uint64_t kImageMemoryPerBodyByte = 4;
std::uint64_t image_memory_for(std::uint64_t body_memory);
// The Host rule of a server without a key: its --addr and --allowed-hosts.
http::HostRule host_rule(const ServeArgs& args);

// Waits for in-flight requests to finish, at most `timeout`, then ends what remains (streams
// get an error event and "[DONE]") and waits briefly for those last writes. Returns the number
// of requests that had to be ended.
std::size_t drain_server(http::HttpServer& server, std::chrono::milliseconds timeout);

// start_server, then serve on the runtime's workers until the first SIGINT or SIGTERM, then
// drain (a second signal ends the process at once). On return the runtime is still running
// whatever the drain left behind: the caller ends the process.
Result<void> run_server(const ServeArgs& args, const RegistryFactory& registry_factory);

// The registry of the server: eager models loaded with LoadedModel::load on the calling thread,
// the others on demand, under the engine configuration of every command with the configured
// KV storage dtype and queue depth.
RegistryFactory model_registry_factory(const SpeculationArgs& speculation = {},
                                       kv::KvCacheDtype kv_cache_dtype = kv::KvCacheDtype::F32);

// The serve handler with the registry of this build.
Result<void> serve_command(const ServeArgs& args);

}  // namespace corvane::server
