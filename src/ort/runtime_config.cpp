// Every CORVANE_* environment setting is read here, once, into RuntimeConfig. Reading never fails:
// a value that does not parse keeps its raw text (the error side of SettingValue), so the code that
// uses the setting can warn with exactly what the user wrote and fall back to its default.
#include "base/utf8.hpp"
#include "ort/runtime_config.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "ort/text_util.hpp"

namespace corvane::ort {
namespace {

using detail::ascii_lower;
using detail::trim;

// Text settings: a value that is not UTF-8 counts as unset.
std::optional<std::string> text_var(const EnvLookup& env, const char* name) {
    // A variable that is set but not valid UTF-8 is treated exactly like an unset one.
    auto value = env(name);
    if (value && !corvane::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// Only trimmed, case-insensitive "1", "on", "yes" or "true" count as on. Any other value, and an
// unset variable, give false.
bool flag_var(const EnvLookup& env, const char* name) {
    auto value = text_var(env, name);
    if (!value) return false;
    auto v = ascii_lower(trim(*value));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Optional "+" then digits fitting u64, untrimmed; anything else gives the default.
std::uint64_t unsigned_var(const EnvLookup& env, const char* name, std::uint64_t fallback) {
    // The raw value is used without a UTF-8 check or trimming, so " 5" falls back. "+12" gives 12,
    // while "+", "-3", "12x" and values that overflow 64 bits all return fallback.
    auto value = env(name);
    if (!value) return fallback;
    std::string_view v = *value;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return fallback;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) return fallback;
    return out;
}

// Trimmed optional sign then digits fitting i32.
std::optional<std::int32_t> parse_signed(std::string_view text) {
    // The magnitude is capped at INT32_MAX + 1 so that "-2147483648" is accepted while the int64
    // accumulator cannot overflow. "+2147483648" passes the loop but is rejected by the range
    // check below.
    auto v = trim(text);
    bool negative = false;
    if (v.starts_with('+') || v.starts_with('-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    // An empty text, or a sign with nothing after it, does not parse.
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
    std::int64_t magnitude = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// A signed setting with a lower bound; a value that fails is kept as its raw text.
std::optional<SettingValue<std::int32_t>> bounded_var(const EnvLookup& env, const char* name, std::int32_t min) {
    // Unset gives nullopt. A value that does not parse, or lies below min, keeps its raw untrimmed
    // text as the error; for example, "0" with min 1 gives unexpected("0").
    auto value = text_var(env, name);
    if (!value) return std::nullopt;
    auto parsed = parse_signed(*value);
    if (!parsed || *parsed < min) return std::unexpected(*value);
    return *parsed;
}

// A path taken as raw bytes; empty counts as unset.
std::optional<std::string> path_var(const EnvLookup& env, const char* name) {
    // No UTF-8 check is made, so any bytes a path can hold pass through unchanged.
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Parses "library|key=value|...": the first segment is the library, and later segments without '='
// or with unknown keys are ignored. Keys are case-insensitive, a later device= or name= replaces
// an earlier one, and opt. entries are appended in order. For example, "lib.so | device=GPU |
// opt.MaxBatch = 4" gives library "lib.so", device "GPU" and option ("MaxBatch", "4").
PluginProviderSpec parse_plugin_item(std::string_view rest) {
    PluginProviderSpec spec;
    auto segments = detail::split(rest, '|');
    spec.library = std::string(trim(segments.front()));
    for (std::size_t i = 1; i < segments.size(); ++i) {
        auto segment = trim(segments[i]);
        auto eq = segment.find('=');
        if (segment.empty() || eq == std::string_view::npos) continue;
        auto key = ascii_lower(trim(segment.substr(0, eq)));
        auto value = std::string(trim(segment.substr(eq + 1)));
        if (key == "device") {
            if (!value.empty()) spec.device = value;
        } else if (key == "name") {
            if (!value.empty()) spec.name = value;
        } else if (key.starts_with("opt.")) {
            // The option key keeps its case: take it from the untouched segment.
            auto option_key = trim(trim(segment.substr(0, eq)).substr(4));
            if (!option_key.empty()) spec.options.emplace_back(std::string(option_key), value);
        }
    }
    return spec;
}

// Comma-separated items. An item whose text before the first colon is "plugin" in any case becomes
// a plug-in spec, and anything else becomes a lower-cased named spec. "CUDA, plugin:x.so" gives
// named "cuda" and a plug-in with library "x.so".
std::vector<ExecutionProviderSpec> parse_ep_list(std::string_view text) {
    std::vector<ExecutionProviderSpec> items;
    for (auto piece : detail::split(text, ',')) {
        piece = trim(piece);
        if (piece.empty()) continue;
        auto colon = piece.find(':');
        if (colon != std::string_view::npos && ascii_lower(trim(piece.substr(0, colon))) == "plugin") {
            items.emplace_back(parse_plugin_item(piece.substr(colon + 1)));
        } else {
            items.emplace_back(NamedProviderSpec{ascii_lower(piece), {}});
        }
    }
    // A value made only of commas or blanks selects CPU. When the variable is unset, this function
    // is not called and ep stays empty.
    if (items.empty()) items.emplace_back(NamedProviderSpec{"cpu", {}});
    return items;
}

// Pieces without '=' or with an empty key are dropped. Duplicate keys are kept here in order, and
// later folded into each named spec's map, where the last one wins.
OptionPairs parse_ep_options(std::string_view text) {
    OptionPairs pairs;
    for (auto piece : detail::split(text, ',')) {
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = trim(piece.substr(0, eq));
        if (key.empty()) continue;
        pairs.emplace_back(std::string(key), std::string(trim(piece.substr(eq + 1))));
    }
    return pairs;
}

// Matching ignores case and surrounding blanks, and an empty value means Auto. An unknown value
// keeps the untrimmed raw text, so the warning shows exactly what was written.
SettingValue<CudaAttentionMode> parse_cuda_attention(const std::string& raw) {
    auto v = ascii_lower(trim(raw));
    if (v.empty() || v == "auto" || v == "default" || v == "optimized") return CudaAttentionMode::Auto;
    if (v == "fused") return CudaAttentionMode::Fused;
    if (v == "unfused") return CudaAttentionMode::Unfused;
    return std::unexpected(raw);
}

}  // namespace

// A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

RuntimeConfig runtime_config_from_env(const EnvLookup& env) {
    RuntimeConfig c;
    // Settings that are absent keep the defaults declared in RuntimeConfig; only present values
    // replace them.
    if (auto v = text_var(env, "CORVANE_EP")) c.ep = parse_ep_list(*v);
    if (auto v = text_var(env, "CORVANE_EP_OPTIONS")) c.ep_options = parse_ep_options(*v);
    // A present value that does not parse or is negative replaces the default with its raw text.
    if (auto v = bounded_var(env, "CORVANE_CUDA_DEVICE", 0)) c.cuda_device = *v;
    if (auto v = text_var(env, "CORVANE_CUDA_ATTENTION")) c.cuda_attention = parse_cuda_attention(*v);
    // This stays nullopt when unset, so callers can tell "not given" apart from "given but
    // invalid".
    c.intra_op_threads = bounded_var(env, "CORVANE_INTRA_OP_THREADS", 1);
    c.webgpu_validation = flag_var(env, "CORVANE_WEBGPU_VALIDATION");
    c.webgpu_graph_capture = flag_var(env, "CORVANE_WEBGPU_GRAPH_CAPTURE");
    c.cuda_graph = flag_var(env, "CORVANE_CUDA_GRAPH");
    c.require_cuda = flag_var(env, "CORVANE_REQUIRE_CUDA");
    // This records presence only, whatever the value and even when it is not UTF-8, so callers can
    // tell an explicit "0" from an absent variable.
    c.cuda_graph_set = env("CORVANE_CUDA_GRAPH").has_value();
    c.device_kv = flag_var(env, "CORVANE_DEVICE_KV");
    c.shared_kv_present_binding = flag_var(env, "CORVANE_SHARED_KV_PRESENT_BINDING");
    c.metal_ep_library = path_var(env, "CORVANE_METAL_EP_LIB");
    // CORVANE_MLX_EP_LIBRARY is consulted only when CORVANE_METAL_EP_LIB is unset or empty.
    if (!c.metal_ep_library) c.metal_ep_library = path_var(env, "CORVANE_MLX_EP_LIBRARY");
    c.ep_library = path_var(env, "CORVANE_EP_LIBRARY");
    // Values are trimmed, and a value that is blank after trimming leaves the field unset.
    for (auto [field, name] :
         {std::pair{&c.ep_name, "CORVANE_EP_NAME"}, std::pair{&c.ep_device, "CORVANE_EP_DEVICE"}}) {
        if (auto v = text_var(env, name)) {
            auto t = trim(*v);
            if (!t.empty()) *field = std::string(t);
        }
    }
    // Unlike flag_var, this compares the exact untrimmed text and does not accept "on". Any other
    // present value sets false.
    if (auto v = text_var(env, "CORVANE_PROFILE")) c.profile = *v == "1" || *v == "yes" || *v == "true";
    // An empty value leaves trace unset.
    if (auto v = text_var(env, "CORVANE_TRACE"); v && !v->empty()) c.trace = *v;
    c.fim_model_dir = text_var(env, "CORVANE_FIM_MODEL_DIR");
    // The speculative-decoding model paths are taken as raw bytes with no UTF-8 check, and an
    // empty value still counts as set.
    c.spec_target = env("CORVANE_SPEC_TARGET");
    c.spec_draft = env("CORVANE_SPEC_DRAFT");
    if (auto v = text_var(env, "CORVANE_SPEC_PROMPT")) c.spec_prompt = *v;
    c.spec_max_new_tokens = unsigned_var(env, "CORVANE_SPEC_MAX_NEW_TOKENS", 32);
    // A parsed 0 is raised to 1, so spec_k is always at least 1.
    c.spec_k = std::max<std::uint64_t>(1, unsigned_var(env, "CORVANE_SPEC_K", 4));
    // Presence alone enables this, even when the value is "0".
    c.spec_allow_slow = env("CORVANE_SPEC_ALLOW_SLOW").has_value();
    c.mb_full = text_var(env, "CORVANE_MB_FULL");
    c.mb_target = text_var(env, "CORVANE_MB_TARGET");
    if (auto v = text_var(env, "CORVANE_MB_PROMPT")) c.mb_prompt = *v;
    c.mb_max = unsigned_var(env, "CORVANE_MB_MAX", 64);

    // Named providers receive the shared options; a later equal key replaces an earlier one.
    for (auto& item : c.ep)
        if (auto* named = std::get_if<NamedProviderSpec>(&item))
            for (const auto& [key, value] : c.ep_options) named->options[key] = value;
    return c;
}

// The function-local static is initialized once, with thread-safe initialization under C++11 and
// later. Changes made to the environment after the first call are not seen.
const RuntimeConfig& runtime_config() {
    static const RuntimeConfig config = runtime_config_from_env(process_env);
    return config;
}

}  // namespace corvane::ort
