#pragma once
// Parsed command-line arguments of the subcommands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/storage.hpp"

namespace CLI {
class App;
}

namespace corvane::server {

struct SamplingArgs {
    std::optional<std::uint64_t> max_new_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint64_t> top_k;
    std::vector<std::string> stop;
};

// Speculative decoding of the per-request path: a draft model, prompt lookup, the proposal length.
struct SpeculationArgs {
    std::optional<std::string> draft_model;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> prompt_lookup;  // (ngram, max_tokens)
    std::optional<std::uint64_t> num_speculative_tokens;
};

struct GenerateArgs {
    std::string model;
    SamplingArgs sampling;
    SpeculationArgs speculation;
    bool stream = false;
    std::string prompt;
};

struct RunArgs {
    std::string model;
    SamplingArgs sampling;
    SpeculationArgs speculation;
};

struct ShowArgs {
    std::string model;
};

struct ListArgs {
    std::string models_dir;
};

// A second: the admission window is meant for a few milliseconds.
inline constexpr std::uint64_t kMaxAdmissionWindowUs = 1'000'000;

struct ServeArgs {
    std::optional<std::string> model;
    std::optional<std::string> model_id;
    std::optional<std::string> models_dir;
    std::optional<std::string> models_config;
    std::optional<std::string> node_id;
    std::string addr = "127.0.0.1:8080";
    std::uint64_t max_output_tokens = 4096;
    std::uint64_t max_sessions = 256;
    std::uint64_t max_queue_depth = 256;
    // How long an idle model's first batched request waits for others to share its first pass.
    std::uint64_t admission_window_us = 3000;
    bool enable_debug_endpoints = false;
    bool enable_admin_endpoints = false;
    bool allow_private_image_urls = false;
    std::optional<std::uint64_t> max_loaded_models;
    kv::KvCacheDtype kv_cache_dtype = kv::KvCacheDtype::F32;
    // Connection limits and shutdown, in whole seconds.
    std::uint64_t header_timeout = 30;
    std::uint64_t idle_timeout = 60;
    std::uint64_t body_timeout = 30;
    std::optional<std::uint64_t> max_connections;  // absent: from the descriptor limit
    // A request's headers and body, from its first byte: this many seconds plus its length at
    // body_min_rate bytes per second.
    std::uint64_t request_timeout = 60;
    std::uint64_t body_min_rate = 32768;
    // Bytes that the request bodies in flight may hold together.
    std::uint64_t max_body_memory = 268'435'456;
    // Without a key: Host names the server answers to besides its address and localhost.
    std::vector<std::string> allowed_hosts;
    std::uint64_t shutdown_timeout = 10;
    // With a key, every route but /health (and /metrics when public) needs it as a bearer token.
    std::optional<std::string> api_key;
    bool public_metrics = false;
    SpeculationArgs speculation;
};

// A boolean environment setting: 1/0, true/false, yes/no, on/off, any case, blanks around
// ignored; nothing for any other text.
std::optional<bool> parse_bool_setting(std::string_view text);

// Whether `text` is a literal socket address: a.b.c.d:port or [ipv6]:port.
bool is_socket_address(const std::string& text);
// The --kv-cache-dtype value parser; the error is the argument error text.
std::expected<kv::KvCacheDtype, std::string> parse_kv_cache_dtype(const std::string& text);
// "NGRAM:MAX_TOKENS", both unsigned decimal integers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_prompt_lookup(const std::string& text);
// Decimal unsigned integer with an optional leading '+'.
std::optional<std::uint64_t> parse_decimal_u64(const std::string& text);

// Registers each command's flags on `sub`. The serve registration returns a check to run
// after parsing (environment switches, the model-source group); it returns an argument error text or "".
void add_sampling_flags(CLI::App& sub, SamplingArgs& args);
void add_speculation_flags(CLI::App& sub, SpeculationArgs& args);
void add_generate_flags(CLI::App& sub, GenerateArgs& args);
void add_run_flags(CLI::App& sub, RunArgs& args);
void add_show_flags(CLI::App& sub, ShowArgs& args);
void add_list_flags(CLI::App& sub, ListArgs& args);
void add_serve_flags(CLI::App& sub, ServeArgs& args);
// Applies environment fallbacks that need stricter rules than the parser's, and the
// exactly-one-model-source rule. Returns an argument error message, or nothing.
std::optional<std::string> finish_serve_args(CLI::App& sub, ServeArgs& args);

}  // namespace corvane::server
