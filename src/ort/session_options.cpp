// SessionOptions from the runtime settings, and the per-provider table (ep_compat).
#include "ort/session_options.hpp"

#include <algorithm>
#include <filesystem>

#include "base/file.hpp"
#include "base/logging.hpp"
#include "ort/api.hpp"
#include "ort/text_util.hpp"

namespace corvane::ort {
namespace {

auto session_log() { return logging::logger("corvane_ort::session"); }

// Vendor and device id start empty; only the cuda branch of ep_compat_entry sets them afterwards.
EpDeviceProfile profile(std::string name, DeviceClass device_class, std::set<std::string> capabilities) {
    return EpDeviceProfile{std::move(name), std::nullopt, std::nullopt, std::move(capabilities), device_class};
}

// The device text is matched case-insensitively, so "gpu" and "Gpu" both give Gpu. No device, or
// any other text, gives Unknown.
DeviceClass device_class_of(const std::optional<std::string>& device) {
    if (!device) return DeviceClass::Unknown;
    auto upper = detail::ascii_upper(*device);
    if (upper == "CPU") return DeviceClass::Cpu;
    if (upper == "GPU") return DeviceClass::Gpu;
    if (upper == "NPU") return DeviceClass::Npu;
    return DeviceClass::Unknown;
}

// Every plugin entry is named "plugin" and has an empty capability set, so whatever its device
// class, it never qualifies for graph capture, device KV or fixed-capacity present binding.
ExecutionProviderEntry plugin_entry(std::map<std::string, std::string> provider_options, PluginProvider plugin) {
    ExecutionProviderEntry entry;
    entry.name = "plugin";
    entry.provider_options = std::move(provider_options);
    entry.profile = profile("plugin", device_class_of(plugin.device), {});
    entry.kind = std::move(plugin);
    return entry;
}

}  // namespace

// Names are compared exactly, so "CUDA" takes the unrecognized branch. Alternate spellings with a
// hyphen or underscore are accepted only for webgpu and coreml.
ExecutionProviderEntry ep_compat_entry(std::string_view name, std::map<std::string, std::string> options,
                                       const RuntimeConfig& config) {
    ExecutionProviderEntry entry;
    entry.name = std::string(name);
    if (name == "cpu") {
        entry.profile = profile("cpu", DeviceClass::Cpu, {"fixed_capacity_present_binding"});
        entry.kind = CpuProvider{};
    } else if (name == "cuda") {
        entry.profile = profile("cuda", DeviceClass::Gpu,
                                {"fixed_capacity_present_binding", "graph_capture", "device_kv", "device_sampling"});
        entry.profile.vendor = "NVIDIA";
        // cuda_device_from_settings falls back to 0 on an invalid setting and otherwise yields a
        // non-negative value, so the cast is value-preserving.
        entry.profile.device_id = static_cast<std::uint32_t>(cuda_device_from_settings(config));
        entry.kind = CudaProvider{};
        // Only cuda and webgpu can request graph capture. from_runtime_config also requires the
        // "graph_capture" capability and a non-CPU primary entry.
        entry.graph_capture_requested = config.cuda_graph;
    } else if (name == "metal") {
        entry.profile = profile("metal", DeviceClass::Gpu, {"fixed_capacity_present_binding"});
        // The options are copied here, before the move below, so the metal entry carries them both
        // as plugin pairs and as provider_options.
        OptionPairs plugin_options(options.begin(), options.end());
        entry.kind = PluginProvider{config.metal_ep_library.value_or(""), "onnxruntime_mlx_ep",
                                    std::move(plugin_options), std::nullopt};
    } else if (name == "webgpu" || name == "web-gpu" || name == "web_gpu") {
        entry.profile =
            profile("webgpu", DeviceClass::Gpu, {"fixed_capacity_present_binding", "graph_capture", "device_kv"});
        entry.kind = NamedProvider{"WebGPU", "WebGpuExecutionProvider"};
        entry.graph_capture_requested = config.webgpu_graph_capture;
        entry.is_webgpu = true;
    } else if (name == "coreml" || name == "core-ml" || name == "core_ml") {
        entry.profile = profile("coreml", DeviceClass::Npu, {});
        entry.kind = NamedProvider{"CoreML", "CoreMLExecutionProvider"};
    } else {
        // For example, "tensorrt" becomes NamedProvider{"tensorrt", "tensorrtExecutionProvider"},
        // and the name's case is kept as given.
        logging::logger("corvane_ort::session::ep_compat")
            ->warn(
                "Unrecognized CORVANE_EP={}; attempting to append it to ONNX Runtime by name with conservative "
                "capabilities (no device-resident KV/sampling, no graph capture, no fixed-capacity present binding)",
                name);
        entry.profile = profile(std::string(name), DeviceClass::Unknown, {});
        entry.kind = NamedProvider{std::string(name), std::string(name) + "ExecutionProvider"};
    }
    entry.provider_options = std::move(options);
    return entry;
}

// Returns nullopt, and the entry is skipped, for a "plugin" entry when config.ep_library is unset
// and for an inline plugin with an empty library. A named plugin takes its library, name, options
// and device from the config, while the spec's own options become provider_options.
std::optional<ExecutionProviderEntry> parse_ep_entry(const ExecutionProviderSpec& spec, const RuntimeConfig& config) {
    if (const auto* named = std::get_if<NamedProviderSpec>(&spec)) {
        if (named->name != "plugin") return ep_compat_entry(named->name, named->options, config);
        if (!config.ep_library) return std::nullopt;
        return plugin_entry(
            named->options,
            PluginProvider{*config.ep_library, config.ep_name.value_or(plugin_registration_name(*config.ep_library)),
                           config.ep_options, config.ep_device});
    }
    const auto& plugin = std::get<PluginProviderSpec>(spec);
    if (plugin.library.empty()) {
        session_log()->warn("Ignoring inline plugin entry with an empty library path");
        return std::nullopt;
    }
    return plugin_entry({},
                        PluginProvider{plugin.library, plugin.name.value_or(plugin_registration_name(plugin.library)),
                                       plugin.options, plugin.device});
}

// For example, "/opt/lib/libfoo.so/" gives "libfoo". "a.b.c" gives "a.b". ".hidden" is kept whole
// because its only dot is at position 0. ".." or an empty path falls back to "corvane_ep_plugin".
std::string plugin_registration_name(std::string_view library_path) {
    // The last path component, ignoring a trailing separator and "." components.
    std::string_view file;
    for (auto part : detail::split(library_path, '/'))
        if (!part.empty() && part != ".") file = part;
    if (file == "..") file = {};
    std::string_view stem = file;
    if (auto dot = file.rfind('.'); dot != std::string_view::npos && dot > 0) stem = file.substr(0, dot);
    if (stem.empty()) return "corvane_ep_plugin";
    return utf8_lossy(stem);
}

// On an invalid setting, the error side holds the offending text, which is logged before falling
// back to device 0.
std::int32_t cuda_device_from_settings(const RuntimeConfig& config) {
    if (config.cuda_device) return *config.cuda_device;
    session_log()->warn("Ignoring invalid CORVANE_CUDA_DEVICE={}; expected a non-negative integer, using device 0",
                        config.cuda_device.error());
    return 0;
}

// Three outcomes: an unset setting gives nullopt silently, a valid one gives its value, and an
// invalid one logs a warning and gives nullopt.
std::optional<std::int32_t> intra_op_threads_from_settings(const RuntimeConfig& config) {
    if (!config.intra_op_threads) return std::nullopt;
    if (*config.intra_op_threads) return **config.intra_op_threads;
    session_log()->warn("Ignoring invalid CORVANE_INTRA_OP_THREADS={}; expected a positive integer",
                        config.intra_op_threads->error());
    return std::nullopt;
}

// Case-insensitive substring match, so "NVIDIA Corporation" counts; a profile with no vendor never
// does.
bool vendor_is_nvidia(const EpDeviceProfile& profile) {
    return profile.vendor && detail::ascii_lower(*profile.vendor).find("nvidia") != std::string::npos;
}

SessionOptions SessionOptions::defaults(const RuntimeConfig& config) {
    SessionOptions options;
    options.execution_providers.push_back(ep_compat_entry("cpu", {}, config));
    // An invalid attention setting leaves the default Auto in place.
    if (config.cuda_attention) {
        options.cuda_attention = *config.cuda_attention;
    } else {
        session_log()->warn("Ignoring invalid CORVANE_CUDA_ATTENTION={}; expected 'auto', 'fused', or 'unfused'",
                            config.cuda_attention.error());
    }
    return options;
}

SessionOptions SessionOptions::from_runtime_config(const RuntimeConfig& config) {
    auto options = defaults(config);
    std::vector<ExecutionProviderEntry> entries;
    for (const auto& spec : config.ep)
        if (auto entry = parse_ep_entry(spec, config)) entries.push_back(std::move(*entry));
    // If every configured entry was dropped, the CPU default stays, unless the Metal library path
    // names a regular file.
    if (!entries.empty()) {
        options.execution_providers = std::move(entries);
    } else if (config.metal_ep_library && is_regular_file_path(*config.metal_ep_library)) {
        session_log()->info("Auto-selecting the MLX/Metal execution provider (macOS default) from {}",
                            utf8_lossy(*config.metal_ep_library));
        options.execution_providers = {ep_compat_entry("metal", {}, config)};
        // Recorded so that opening the session can retry this automatic choice on CPU.
        options.auto_selected = true;
    }
    const auto& eps = options.execution_providers;
    // Set only when some entry is WebGPU; otherwise validation is left enabled.
    if (std::ranges::any_of(eps, &ExecutionProviderEntry::is_webgpu))
        options.disable_webgpu_validation = !config.webgpu_validation;
    // The primary is the first non-CPU entry, Unknown-class ones included. For example, [cpu, cuda
    // with cuda_graph] captures, while [coreml, cuda] does not, because coreml lacks the
    // capability.
    auto primary = std::ranges::find_if(eps, [](const auto& e) { return e.profile.device_class != DeviceClass::Cpu; });
    options.graph_capture =
        primary != eps.end() && primary->profile.has("graph_capture") && primary->graph_capture_requested;
    return options;
}

}  // namespace corvane::ort
