/*
 * Defines and checks the command-line options of the generate, run, show, list and serve
 * subcommands with CLI11, along with the text parsers they rely on. Each registration function
 * binds flags to fields of an args struct, often with an environment-variable fallback and a check
 * that refuses bad text during parsing. finish_serve_args runs after parsing: it applies the
 * boolean environment switches that no flag set, refuses zeros and out-of-range values, and
 * requires exactly one model source.
 */
#include "server/args.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <CLI/CLI.hpp>

namespace corvane::server {
namespace {

constexpr const char* kModelHelp = "Model directory, or a config file inside it (e.g. inference_metadata.yaml)";

// Adds an unsigned decimal option stored in `target` (optional or plain).
template <typename Target>
CLI::Option* add_u64(CLI::App& sub, const std::string& name, Target& target, const std::string& help,
                     const std::string& value_name) {
    // The callback dereferences the parse without testing it. CLI11 runs the check below on the
    // text before the callback, and that check refuses every text the parser rejects.
    auto* option = sub.add_option_function<std::string>(
        name, [&target](const std::string& text) { target = *parse_decimal_u64(text); }, help);
    option->option_text(value_name);
    option->check(CLI::Validator(
        [](std::string& text) -> std::string {
            // An empty string means the text passed; any other string is the error CLI11 reports.
            return parse_decimal_u64(text) ? std::string() : "invalid digit found in string: '" + text + "'";
        },
        "", ""));
    return option;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(const std::string& text) {
    std::string_view s = text;
    // One leading '+' is accepted: "+42" gives 42, while "+" and "" give nothing.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars accepts no sign or whitespace for an unsigned value and reports overflow, so "-1"
    // and "18446744073709551616" give nothing.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    // Trailing characters fail here: "12abc" stops the parse at 'a'.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_prompt_lookup(const std::string& text) {
    // Splits at the first colon: "3:10" gives (3, 10), "3:10:2" fails because "10:2" is not all
    // digits. Zero parses here and is refused by the check of --prompt-lookup.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto ngram = parse_decimal_u64(text.substr(0, colon));
    auto max_tokens = parse_decimal_u64(text.substr(colon + 1));
    if (!ngram || !max_tokens) return std::nullopt;
    return std::pair{*ngram, *max_tokens};
}

std::optional<bool> parse_bool_setting(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

std::expected<kv::KvCacheDtype, std::string> parse_kv_cache_dtype(const std::string& text) {
    std::string normalized;
    std::string_view view = text;
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back()))) view.remove_suffix(1);
    for (char c : view) normalized += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "f32" is the only alias; every other name must be one that KvCacheDtype::parse accepts in
    // lowercase.
    if (normalized == "f32") normalized = "float32";
    auto parsed = kv::KvCacheDtype::parse(normalized);
    if (!parsed)
        return std::unexpected("invalid KV cache dtype '" + text +
                               "'; accepted values: f32, int8, fp8_e4m3fn, fp8_e5m2");
    return *parsed;
}

bool is_socket_address(const std::string& text) {
    // The last colon separates the port, so "[::1]:8080" splits into host "[::1]" and port "8080".
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    // Five digits at most keep stoul within range before the 65535 comparison; port 0 is accepted.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    if (std::stoul(port) > 65535) return false;
    // Sixteen bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buffer[16];
    // A bracketed host is read as IPv6 without its brackets; anything else must be dotted IPv4.
    // Host names such as "localhost:8080" and an unbracketed "::1:80" are refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), buffer) == 1;
    }
    return inet_pton(AF_INET, host.c_str(), buffer) == 1;
}

void add_sampling_flags(CLI::App& sub, SamplingArgs& args) {
    add_u64(sub, "--max-new-tokens", args.max_new_tokens, "Maximum number of new tokens to generate", "MAX_NEW_TOKENS");
    sub.add_option("--temperature", args.temperature, "Temperature applied before token selection")
        ->option_text("TEMPERATURE");
    sub.add_option("--top-p", args.top_p, "Nucleus sampling probability. Values >= 1 disable top-p filtering")
        ->option_text("TOP_P");
    add_u64(sub, "--top-k", args.top_k,
            "Keep only the top-k logits before token selection. Zero disables top-k filtering", "TOP_K");
    // Each --stop takes one value, and repeated flags are all kept, in order.
    sub.add_option("--stop", args.stop, "Text stop sequence. May be provided multiple times")
        ->option_text("STOP")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_speculation_flags(CLI::App& sub, SpeculationArgs& args) {
    sub.add_option("--draft-model", args.draft_model,
                   "Draft model directory for speculative decoding of greedy requests on the per-request path. Falls "
                   "back to CORVANE_DRAFT_MODEL")
        ->option_text("DIR")
        ->envname("CORVANE_DRAFT_MODEL");
    auto* lookup = sub.add_option_function<std::string>(
        "--prompt-lookup", [&args](const std::string& text) { args.prompt_lookup = parse_prompt_lookup(text); },
        "Speculate greedy requests by prompt lookup: NGRAM:MAX_TOKENS (the suffix length searched for and the most "
        "tokens proposed per step). Takes precedence over --draft-model. Falls back to CORVANE_PROMPT_LOOKUP");
    lookup->option_text("NGRAM:MAX_TOKENS")->envname("CORVANE_PROMPT_LOOKUP");
    // Zero is refused here, with the other argument errors, rather than after the model has loaded.
    lookup->check(CLI::Validator(
        [](std::string& text) -> std::string {
            auto parsed = parse_prompt_lookup(text);
            if (!parsed) return "expected NGRAM:MAX_TOKENS, got '" + text + "'";
            // "0:4" and "3:0" parse but are refused here.
            if (parsed->first == 0 || parsed->second == 0)
                return "NGRAM and MAX_TOKENS must be greater than zero, got '" + text + "'";
            return {};
        },
        "", ""));
    add_u64(sub, "--num-speculative-tokens", args.num_speculative_tokens,
            "Draft tokens proposed per speculative step (default 4). Falls back to CORVANE_NUM_SPECULATIVE_TOKENS", "N")
        ->envname("CORVANE_NUM_SPECULATIVE_TOKENS");
}

void add_generate_flags(CLI::App& sub, GenerateArgs& args) {
    sub.add_option("--model", args.model, kModelHelp)->option_text("MODEL")->required();
    add_sampling_flags(sub, args.sampling);
    add_speculation_flags(sub, args.speculation);
    sub.add_flag("--stream", args.stream, "Print generated tokens as they arrive");
    sub.add_option("PROMPT", args.prompt, "Prompt text")->required();
}

void add_run_flags(CLI::App& sub, RunArgs& args) {
    sub.add_option("--model", args.model, kModelHelp)->option_text("MODEL")->required();
    add_sampling_flags(sub, args.sampling);
    add_speculation_flags(sub, args.speculation);
}

void add_show_flags(CLI::App& sub, ShowArgs& args) { sub.add_option("MODEL", args.model, kModelHelp)->required(); }

void add_list_flags(CLI::App& sub, ListArgs& args) {
    sub.add_option("--models-dir", args.models_dir,
                   "Parent directory whose immediate subdirectories are each treated as one model. Falls back to "
                   "CORVANE_MODELS_DIR")
        ->option_text("MODELS_DIR")
        ->envname("CORVANE_MODELS_DIR")
        ->required();
}

// What is served and where: the model sources, the node's name and the listening address.
static void add_served_model_flags(CLI::App& sub, ServeArgs& args) {
    // The three model sources are not made exclusive here; finish_serve_args counts them after
    // parsing.
    sub.add_option("--model", args.model,
                   "Single-model mode: path to a model directory containing the ONNX model and tokenizer. Mutually "
                   "exclusive with --models-dir and --models-config. Falls back to CORVANE_MODEL")
        ->option_text("MODEL")
        ->envname("CORVANE_MODEL");
    sub.add_option("--model-id", args.model_id,
                   "Model id reported by /v1/models (single-model mode only). Defaults to the model directory name. "
                   "Ignored when --models-dir or --models-config is used")
        ->option_text("MODEL_ID");
    sub.add_option("--models-dir", args.models_dir,
                   "Multi-model mode: parent directory whose immediate subdirectories are each treated as one model "
                   "(id = directory name, eager = true). Mutually exclusive with --model and --models-config. Falls "
                   "back to CORVANE_MODELS_DIR")
        ->option_text("MODELS_DIR")
        ->envname("CORVANE_MODELS_DIR");
    sub.add_option("--models-config", args.models_config,
                   "Multi-model mode: path to a TOML or JSON config file declaring the model list. Mutually exclusive "
                   "with --model and --models-dir. Falls back to CORVANE_MODELS_CONFIG")
        ->option_text("MODELS_CONFIG")
        ->envname("CORVANE_MODELS_CONFIG");
    sub.add_option("--node-id", args.node_id,
                   "Node-level identifier reported by GET /v1/status for the cluster router. Model-agnostic: "
                   "it names this server process, not any model. Falls back to CORVANE_NODE_ID, then to the hostname "
                   "or a generated id")
        ->option_text("NODE_ID")
        ->envname("CORVANE_NODE_ID");
    sub.add_option("--addr", args.addr, "Socket address to bind")
        ->option_text("ADDR")
        ->default_str("127.0.0.1:8080")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // Only the numeric forms of is_socket_address pass; a host name is refused during
                // parsing.
                return is_socket_address(text) ? std::string() : "invalid socket address syntax: '" + text + "'";
            },
            "", ""));
}

// What a request may ask for and what the process holds: output and queue limits, the optional
// endpoints, private image URLs, loaded models and the KV cache's storage type.
static void add_capacity_flags(CLI::App& sub, ServeArgs& args) {
    add_u64(sub, "--max-output-tokens", args.max_output_tokens,
            "Maximum requested output tokens per chat completion. Falls back to CORVANE_MAX_OUTPUT_TOKENS",
            "MAX_OUTPUT_TOKENS")
        ->envname("CORVANE_MAX_OUTPUT_TOKENS")
        ->default_str("4096");
    add_u64(sub, "--max-sessions", args.max_sessions,
            "Maximum concurrent server sessions before least-recently-used eviction. Falls back to "
            "CORVANE_MAX_SESSIONS",
            "MAX_SESSIONS")
        ->envname("CORVANE_MAX_SESSIONS")
        ->default_str("256");
    add_u64(sub, "--max-queue-depth", args.max_queue_depth,
            "Maximum active plus queued generation requests. Falls back to CORVANE_MAX_QUEUE_DEPTH", "MAX_QUEUE_DEPTH")
        ->envname("CORVANE_MAX_QUEUE_DEPTH")
        ->default_str("256");
    // The upper bound of 1000000 is checked in finish_serve_args, not here.
    add_u64(sub, "--admission-window-us", args.admission_window_us,
            "How long an idle model's first request waits for requests sent with it, so that their prompts "
            "share one pass (ends early once the batch is full; 0: never wait; at most 1000000). Falls back to "
            "CORVANE_ADMISSION_WINDOW_US",
            "MICROSECONDS")
        ->envname("CORVANE_ADMISSION_WINDOW_US")
        ->default_str("3000");
    sub.add_flag("--enable-debug-endpoints", args.enable_debug_endpoints,
                 "Enable /v1/debug/* introspection endpoints. Off by default. Use only on loopback-bound servers or "
                 "behind an authenticated proxy. Falls back to CORVANE_DEBUG_ENDPOINTS=1");
    sub.add_flag("--enable-admin-endpoints", args.enable_admin_endpoints,
                 "Enable /v1/admin/models/* runtime model-management endpoints (load, unload, list). Off by default. "
                 "Use only on loopback-bound servers or behind an authenticated proxy. Falls back to "
                 "CORVANE_ADMIN_ENDPOINTS=1");
    sub.add_flag("--allow-private-image-urls", args.allow_private_image_urls,
                 "Let image_url fetches connect to addresses that are not globally reachable (loopback, private, "
                 "link-local, unique-local, documentation, reserved, multicast ...). Off by default: image URLs come "
                 "from clients. Use only for trusted "
                 "deployments");
    add_u64(sub, "--max-loaded-models", args.max_loaded_models,
            "Maximum number of models kept loaded in memory at once. When exceeded, loading another model evicts the "
            "least-recently-used one (never below one model). Omit for unlimited. Falls back to "
            "CORVANE_MAX_LOADED_MODELS",
            "MAX_LOADED_MODELS")
        ->envname("CORVANE_MAX_LOADED_MODELS");
    auto* dtype = sub.add_option_function<std::string>(
        "--kv-cache-dtype", [&args](const std::string& text) { args.kv_cache_dtype = *parse_kv_cache_dtype(text); },
        "Storage dtype for the host-side paged KV cache mirror. Accepted values: f32, int8, fp8_e4m3fn, "
        "fp8_e5m2. Falls back to CORVANE_KV_CACHE_DTYPE. Defaults to f32 (no quantisation)");
    dtype->option_text("KV_CACHE_DTYPE")
        ->envname("CORVANE_KV_CACHE_DTYPE")
        ->default_str("f32")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                auto parsed = parse_kv_cache_dtype(text);
                // The refusal is the parser's own message, which lists the accepted values.
                return parsed ? std::string() : parsed.error();
            },
            "", ""));
}

// The HTTP side: deadlines, connection and body-memory limits, accepted Host names, shutdown grace
// and the API key.
static void add_connection_flags(CLI::App& sub, ServeArgs& args) {
    add_u64(sub, "--header-timeout", args.header_timeout,
            "Seconds a client has, from the first byte of a request, to send its complete headers. Falls back to "
            "CORVANE_HEADER_TIMEOUT",
            "SECONDS")
        ->envname("CORVANE_HEADER_TIMEOUT")
        ->default_str("30");
    add_u64(sub, "--idle-timeout", args.idle_timeout,
            "Seconds an idle keep-alive connection stays open waiting for its next request. Falls back to "
            "CORVANE_IDLE_TIMEOUT",
            "SECONDS")
        ->envname("CORVANE_IDLE_TIMEOUT")
        ->default_str("60");
    add_u64(sub, "--body-timeout", args.body_timeout,
            "Seconds without progress after which reading a request body or writing a response gives up. Falls "
            "back to CORVANE_BODY_TIMEOUT",
            "SECONDS")
        ->envname("CORVANE_BODY_TIMEOUT")
        ->default_str("30");
    // No default is given here, so the field stays unset unless set by the flag or variable; an
    // explicit 0 is refused in finish_serve_args.
    add_u64(sub, "--max-connections", args.max_connections,
            "Maximum open client connections; further connections are answered 503. Defaults to half the "
            "open-file limit, at most 1024. Falls back to CORVANE_MAX_CONNECTIONS",
            "MAX_CONNECTIONS")
        ->envname("CORVANE_MAX_CONNECTIONS");
    add_u64(sub, "--request-timeout", args.request_timeout,
            "Seconds a request has, from its first byte, for its headers and body, plus one second per "
            "--body-min-rate bytes of the body; a body that misses it is answered 408. Falls back to "
            "CORVANE_REQUEST_TIMEOUT",
            "SECONDS")
        ->envname("CORVANE_REQUEST_TIMEOUT")
        ->default_str("60");
    add_u64(sub, "--body-min-rate", args.body_min_rate,
            "The slowest upload, in bytes per second, that the request deadline of --request-timeout allows for "
            "a body's length. Falls back to CORVANE_BODY_MIN_RATE",
            "BYTES")
        ->envname("CORVANE_BODY_MIN_RATE")
        ->default_str("32768");
    add_u64(sub, "--max-body-memory", args.max_body_memory,
            "Bytes that the request bodies being read and handled may hold together; a body the others leave "
            "no room for is answered 503 with Retry-After, one larger than it 413. The decoded pixels of the chat "
            "images in flight may hold four times it. Falls back to CORVANE_MAX_BODY_MEMORY",
            "BYTES")
        ->envname("CORVANE_MAX_BODY_MEMORY")
        ->default_str("268435456");
    // "a.example,b.example" becomes two entries.
    sub.add_option("--allowed-hosts", args.allowed_hosts,
                   "Without an API key, Host names (comma-separated) the server answers to besides its listening "
                   "address and localhost, for example the name a proxy forwards; * answers to any. Falls back to "
                   "CORVANE_ALLOWED_HOSTS")
        ->option_text("HOSTS")
        ->delimiter(',')
        ->envname("CORVANE_ALLOWED_HOSTS");
    add_u64(sub, "--shutdown-timeout", args.shutdown_timeout,
            "Seconds that in-flight requests get to finish after SIGINT or SIGTERM; streams still open then end "
            "with an error event and [DONE]. A second signal exits at once. Falls back to "
            "CORVANE_SHUTDOWN_TIMEOUT",
            "SECONDS")
        ->envname("CORVANE_SHUTDOWN_TIMEOUT")
        ->default_str("10");
    sub.add_option("--api-key", args.api_key,
                   "Require 'Authorization: Bearer <KEY>' on every route but /health. Prefer the environment "
                   "variable: command lines are visible to other users. Falls back to CORVANE_API_KEY")
        ->option_text("KEY")
        ->envname("CORVANE_API_KEY");
    sub.add_flag("--public-metrics", args.public_metrics,
                 "Leave GET /metrics open without the API key, for scrapers. Falls back to CORVANE_PUBLIC_METRICS=1");
}

// In this order, the order of `corvane serve --help`.
void add_serve_flags(CLI::App& sub, ServeArgs& args) {
    // Registration order sets the help order; the speculation flags follow the serve flags.
    add_served_model_flags(sub, args);
    add_capacity_flags(sub, args);
    add_connection_flags(sub, args);
    add_speculation_flags(sub, args.speculation);
}

std::optional<std::string> finish_serve_args(CLI::App& sub, ServeArgs& args) {
    struct Switch {
        const char* flag;
        const char* env;
        // A reference to the args field, so the loop below assigns through each copy of the
        // Switch.
        bool& value;
    };
    for (Switch s : {Switch{"--enable-debug-endpoints", "CORVANE_DEBUG_ENDPOINTS", args.enable_debug_endpoints},
                     Switch{"--enable-admin-endpoints", "CORVANE_ADMIN_ENDPOINTS", args.enable_admin_endpoints},
                     Switch{"--public-metrics", "CORVANE_PUBLIC_METRICS", args.public_metrics}}) {
        // A flag given on the command line wins; the variable is read only when the flag is
        // absent.
        if (sub.get_option(s.flag)->count() > 0) continue;
        const char* text = std::getenv(s.env);
        if (!text) continue;
        // A variable such as CORVANE_PUBLIC_METRICS=maybe refuses the arguments, naming both the
        // flag and the variable.
        auto value = parse_bool_setting(text);
        if (!value) {
            return "invalid value '" + std::string(text) + "' for '" + s.flag + "' (from " + s.env +
                   "): expected 1, 0, true, false, yes, no, on or off";
        }
        s.value = *value;
    }
    // Each pair copies the field's current value; a zero in any of the six refuses the arguments.
    for (auto [flag, value] : {std::pair<const char*, std::uint64_t>{"--header-timeout", args.header_timeout},
                               {"--idle-timeout", args.idle_timeout},
                               {"--body-timeout", args.body_timeout},
                               {"--request-timeout", args.request_timeout},
                               {"--body-min-rate", args.body_min_rate},
                               {"--max-body-memory", args.max_body_memory}}) {
        if (value == 0) return std::string("invalid value '0' for '") + flag + "': must be greater than zero";
    }
    // The window may be 0; only values above kMaxAdmissionWindowUs are refused.
    if (args.admission_window_us > kMaxAdmissionWindowUs)
        return "invalid value '" + std::to_string(args.admission_window_us) +
               "' for '--admission-window-us': must be at most 1000000";
    // An unset limit keeps the default computed elsewhere; only an explicit 0 is refused.
    if (args.max_connections && *args.max_connections == 0)
        return "invalid value '0' for '--max-connections': must be greater than zero";
    // An empty key, for example CORVANE_API_KEY set to "", is refused rather than taken as no key.
    if (args.api_key && args.api_key->empty()) return "invalid value '' for '--api-key': the key must not be empty";
    // Options filled from their environment variables count as given: --model with
    // CORVANE_MODELS_DIR set gives 2 and a refusal.
    int sources = static_cast<int>(args.model.has_value()) + static_cast<int>(args.models_dir.has_value()) +
                  static_cast<int>(args.models_config.has_value());
    if (sources == 0)
        return "the following required arguments were not provided: <--model <MODEL>|--models-dir "
               "<MODELS_DIR>|--models-config <MODELS_CONFIG>>";
    if (sources > 1) {
        return "the arguments --model, --models-dir and --models-config cannot be used together (exactly one model "
               "source is required)";
    }
    // No message means the serve arguments are complete and consistent.
    return std::nullopt;
}

}  // namespace corvane::server
