#pragma once
// How a session is to be created: execution providers in order with their options, optimisation
// level, thread counts and provider switches; and appending them to ONNX Runtime's options object.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ort/c_api.hpp"
#include "ort/error.hpp"
#include "ort/runtime_config.hpp"

namespace corvane::ort {

class OrtEnvironment;

// The first three values are also ONNX Runtime's hardware device types CPU, GPU and NPU.
enum class DeviceClass { Cpu = 0, Gpu = 1, Npu = 2, Unknown = 3 };

// What may be assumed about a provider's device. Capabilities: "fixed_capacity_present_binding",
// "graph_capture", "device_kv", "device_sampling".
struct EpDeviceProfile {
    std::string name;
    std::optional<std::string> vendor;
    std::optional<std::uint32_t> device_id;
    std::set<std::string> capabilities;
    DeviceClass device_class = DeviceClass::Unknown;
    bool has(std::string_view capability) const { return capabilities.contains(std::string(capability)); }
    bool operator==(const EpDeviceProfile&) const = default;
};

struct CpuProvider {
    bool operator==(const CpuProvider&) const = default;
};
struct CudaProvider {
    bool operator==(const CudaProvider&) const = default;
};
struct PluginProvider {
    std::string library;
    std::string registration_name;
    OptionPairs plugin_options;
    std::optional<std::string> device;  // requested hardware class
    bool operator==(const PluginProvider&) const = default;
};
struct NamedProvider {
    std::string append_name;  // passed when appending
    std::string ort_name;     // looked up among the available providers
    bool operator==(const NamedProvider&) const = default;
};
using ExecutionProviderKind = std::variant<CpuProvider, CudaProvider, PluginProvider, NamedProvider>;

struct ExecutionProviderEntry {
    std::string name;
    std::map<std::string, std::string> provider_options;
    EpDeviceProfile profile;
    ExecutionProviderKind kind;
    bool graph_capture_requested = false;
    bool is_webgpu = false;
    bool operator==(const ExecutionProviderEntry&) const = default;
};

struct SessionOptions {
    std::vector<ExecutionProviderEntry> execution_providers;
    CudaAttentionMode cuda_attention = CudaAttentionMode::Auto;
    std::uint32_t graph_optimization_level = 99;
    std::int32_t intra_op_threads = 0;  // 0 or less: not set
    std::int32_t inter_op_threads = 0;
    bool graph_capture = false;
    bool disable_webgpu_validation = false;
    bool auto_selected = false;  // the MLX/Metal provider was chosen automatically

    // One CPU entry, level 99, no thread counts (warns about an invalid CORVANE_CUDA_ATTENTION).
    static SessionOptions defaults(const RuntimeConfig& config = runtime_config());
    static SessionOptions from_runtime_config(const RuntimeConfig& config = runtime_config());
};

ExecutionProviderEntry ep_compat_entry(std::string_view name, std::map<std::string, std::string> options,
                                       const RuntimeConfig& config = runtime_config());
std::optional<ExecutionProviderEntry> parse_ep_entry(const ExecutionProviderSpec& spec,
                                                     const RuntimeConfig& config = runtime_config());
std::string plugin_registration_name(std::string_view library_path);
std::int32_t cuda_device_from_settings(const RuntimeConfig& config = runtime_config());
std::optional<std::int32_t> intra_op_threads_from_settings(const RuntimeConfig& config = runtime_config());
bool vendor_is_nvidia(const EpDeviceProfile& profile);

// Names of the execution providers built into the loaded library.
OrtResult<std::vector<std::string>> available_providers();
OrtResult<void> append_execution_providers(const OrtEnvironment& env, capi::OrtSessionOptions* options,
                                           const std::vector<ExecutionProviderEntry>& entries);
OrtResult<void> apply_webgpu_session_config(capi::OrtSessionOptions* options, const SessionOptions& settings);
OrtResult<void> add_session_config_entry(capi::OrtSessionOptions* options, std::string_view key,
                                         std::string_view value);

}  // namespace corvane::ort
