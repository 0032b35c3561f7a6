#pragma once
// Process-wide runtime settings, read once from CORVANE_ environment variables.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::ort {

using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// One item of CORVANE_EP.
struct NamedProviderSpec {
    std::string name;  // trimmed, lower-cased
    std::map<std::string, std::string> options;
    bool operator==(const NamedProviderSpec&) const = default;
};
struct PluginProviderSpec {
    std::string library;  // raw path bytes, may be empty
    OptionPairs options;
    std::optional<std::string> name;    // registration name
    std::optional<std::string> device;  // hardware class
    bool operator==(const PluginProviderSpec&) const = default;
};
using ExecutionProviderSpec = std::variant<NamedProviderSpec, PluginProviderSpec>;

enum class CudaAttentionMode { Auto, Fused, Unfused };

// A parsed value, or the raw text of a value that did not parse (reported by its consumer).
template <typename T>
using SettingValue = std::expected<T, std::string>;

struct RuntimeConfig {
    std::vector<ExecutionProviderSpec> ep;
    OptionPairs ep_options;
    SettingValue<std::int32_t> cuda_device = 0;
    SettingValue<CudaAttentionMode> cuda_attention = CudaAttentionMode::Auto;
    std::optional<SettingValue<std::int32_t>> intra_op_threads;
    bool webgpu_validation = false;
    bool webgpu_graph_capture = false;
    bool cuda_graph = false;
    bool require_cuda = false;
    bool cuda_graph_set = false;
    bool device_kv = false;
    bool shared_kv_present_binding = false;
    std::optional<std::string> metal_ep_library;  // raw path bytes
    std::optional<std::string> ep_library;        // raw path bytes
    std::optional<std::string> ep_name;
    std::optional<std::string> ep_device;
    bool profile = false;
    std::optional<std::string> trace;
    std::optional<std::string> fim_model_dir;
    std::optional<std::string> spec_target;
    std::optional<std::string> spec_draft;
    std::string spec_prompt = "Once upon a time, there was a small robot who";
    std::uint64_t spec_max_new_tokens = 32;
    std::uint64_t spec_k = 4;
    bool spec_allow_slow = false;
    std::optional<std::string> mb_full;
    std::optional<std::string> mb_target;
    std::string mb_prompt = "<bos>The capital of France is";
    std::uint64_t mb_max = 64;
};

// Looks up one environment variable's raw bytes; nullopt when absent.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// Builds the settings from an environment; never fails (invalid values fall back or are kept as text).
RuntimeConfig runtime_config_from_env(const EnvLookup& env = process_env);

// The process's settings, built on first access and read-only afterwards.
const RuntimeConfig& runtime_config();

}  // namespace corvane::ort
