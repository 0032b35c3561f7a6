// Appending execution providers to an ONNX Runtime session-options object.
#include <algorithm>
#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "ort/api.hpp"
#include "ort/environment.hpp"
#include "ort/session_options.hpp"
#include "ort/text_util.hpp"

namespace corvane::ort {
namespace {

// Log lines go to the "corvane_ort::session" logger, the same channel session.cpp uses, so
// provider messages appear alongside session creation messages.
auto session_log() { return logging::logger("corvane_ort::session"); }

// True only when with_suffix ends in "ExecutionProvider" and the text before it equals other,
// ignoring ASCII case; for example "CUDAExecutionProvider" loses its last 17 characters, leaving
// "CUDA", which matches "cuda".
bool strip_suffix_iequals(std::string_view with_suffix, std::string_view other) {
    constexpr std::string_view suffix = "ExecutionProvider";
    return with_suffix.ends_with(suffix) &&
           detail::iequals_ascii(with_suffix.substr(0, with_suffix.size() - suffix.size()), other);
}

// GetAvailableProviders lists names such as "CUDAExecutionProvider" while appending takes "CUDA":
// either side may carry the suffix.
bool provider_available(const std::vector<std::string>& available, std::string_view ort_name) {
    // Each listed name is tried three ways: a direct case-insensitive match, the listed name
    // carrying the suffix, or the requested name carrying it. An empty list matches nothing, so
    // every named provider is then skipped.
    for (const auto& p : available)
        if (detail::iequals_ascii(p, ort_name) || strip_suffix_iequals(p, ort_name) ||
            strip_suffix_iequals(ort_name, p))
            return true;
    return false;
}

// NUL-terminated copies of keys and values with their pointer arrays.
struct CStringPairs {
    // key_ptrs and value_ptrs point into the strings held in keys and values, and the pointer
    // arrays line up by index.
    std::vector<std::string> keys, values;
    std::vector<const char*> key_ptrs, value_ptrs;
    std::size_t size() const { return keys.size(); }
};

// Pairs is any range of two-element bindings, such as OptionPairs or a std::map; the pairs keep
// their iteration order.
template <typename Pairs>
OrtResult<CStringPairs> c_string_pairs(const Pairs& pairs, std::string_view key_error, std::string_view value_error) {
    // Keys are all converted before any value, so when both a key and a value contain NUL, the key
    // error is the one returned.
    CStringPairs out;
    for (const auto& [key, value] : pairs) {
        auto k = CORVANE_TRY(c_string(key, key_error));
        out.keys.push_back(std::move(k));
    }
    for (const auto& [key, value] : pairs) {
        auto v = CORVANE_TRY(c_string(value, value_error));
        out.values.push_back(std::move(v));
    }
    // The pointers are taken only after both string vectors are complete, because a push_back that
    // reallocates could move the strings and leave earlier c_str() pointers dangling.
    for (std::size_t i = 0; i < out.keys.size(); ++i) {
        out.key_ptrs.push_back(out.keys[i].c_str());
        out.value_ptrs.push_back(out.values[i].c_str());
    }
    return out;
}

// A provider missing from this build, or one that refuses its options, only warns: ONNX Runtime
// always keeps CPU as the last provider, so the session still runs, on CPU.
OrtResult<void> append_named(capi::OrtSessionOptions* options, const ExecutionProviderEntry& entry,
                             const NamedProvider& named, const std::vector<std::string>& available) {
    // Returning success here means an unavailable provider never stops the remaining entries from
    // being appended.
    if (!provider_available(available, named.ort_name)) {
        std::vector<std::string> quoted;
        for (const auto& p : available) quoted.push_back(fmt::format("\"{}\"", p));
        session_log()->warn(
            "Requested ONNX Runtime execution provider {} is unavailable in this build; falling back to CPU. "
            "Available providers: [{}]",
            named.append_name, fmt::join(quoted, ", "));
        return {};
    }
    // Unlike the two soft failures in this function, a missing API entry or a NUL in a name or
    // option is returned as an error.
    auto append = CORVANE_TRY(CORVANE_ORT_FN(SessionOptionsAppendExecutionProvider));
    auto name = CORVANE_TRY(c_string(named.append_name, "execution provider name contains NUL"));
    auto pairs = CORVANE_TRY(c_string_pairs(entry.provider_options, "provider option key contains NUL",
                                            "provider option value contains NUL"));
    // The key and value arrays are parallel, and pairs.size() gives both of their lengths.
    auto status =
        check_ort_status(append(options, name.c_str(), pairs.key_ptrs.data(), pairs.value_ptrs.data(), pairs.size()));
    // A failed status is only logged, and the function returns success either way.
    if (status) {
        session_log()->info("Enabled ONNX Runtime execution provider {}", named.ort_name);
    } else {
        session_log()->warn("Failed to enable ONNX Runtime execution provider {}: {}; falling back to CPU",
                            named.ort_name, status.error().to_string());
    }
    return {};
}

// Resolves the devices a plug-in library exposes and optionally narrows them to one hardware
// class. Errors here are returned, not just logged.
OrtResult<void> append_plugin(const OrtEnvironment& env, capi::OrtSessionOptions* options,
                              const PluginProvider& plugin) {
    auto resolved = CORVANE_TRY(resolve_plugin_devices(env, plugin.registration_name, plugin.library));
    auto devices = resolved.devices;
    if (plugin.device) {
        // Trimming and upper-casing let values such as " gpu " select the GPU class.
        auto wanted = detail::ascii_upper(detail::trim(*plugin.device));
        std::optional<capi::OrtHardwareDeviceType> type;
        if (wanted == "CPU")
            type = capi::OrtHardwareDeviceType_CPU;
        else if (wanted == "GPU")
            type = capi::OrtHardwareDeviceType_GPU;
        else if (wanted == "NPU")
            type = capi::OrtHardwareDeviceType_NPU;
        // An unrecognized class is only warned about, and every resolved device is kept.
        if (!type) {
            session_log()->warn(
                "CORVANE_EP_DEVICE is not a recognized hardware class (expected CPU, GPU, or NPU); ignoring "
                "requested={}",
                *plugin.device);
        } else {
            auto api = CORVANE_TRY(ort_api());
            auto device_of = api->EpDevice_Device;
            auto type_of = api->HardwareDevice_Type;
            if (!device_of || !type_of)
                return ort_fail(OrtError::api_unavailable(
                    "EpDevice_Device/HardwareDevice_Type (required for CORVANE_EP_DEVICE selection)"));
            std::vector<const capi::OrtEpDevice*> matching;
            // A device whose hardware device is null is left out of the match.
            for (auto* d : devices)
                if (auto* hw = device_of(d); hw && type_of(hw) == *type) matching.push_back(d);
            // A recognized class with no matching device is an error rather than a fallback, since
            // the user named the class explicitly.
            if (matching.empty())
                return invalid_argument(fmt::format(
                    "execution provider plugin '{}' exposes no {} device; unset CORVANE_EP_DEVICE or choose an "
                    "available hardware class",
                    plugin.registration_name, *plugin.device));
            // When several devices match, only the first one in resolution order is appended.
            devices = {matching.front()};
        }
    }
    auto pairs = CORVANE_TRY(
        c_string_pairs(plugin.plugin_options, "EP option key contains NUL", "EP option value contains NUL"));
    // The V2 call takes the devices a plug-in exposes rather than a provider name; null option arrays
    // when there are no options.
    auto append = CORVANE_TRY(CORVANE_ORT_FN(SessionOptionsAppendExecutionProvider_V2));
    // With no options, null arrays are passed together with a count of zero.
    bool none = pairs.size() == 0;
    auto status = check_ort_status(append(options, env.handle(), devices.data(), devices.size(),
                                          none ? nullptr : pairs.key_ptrs.data(),
                                          none ? nullptr : pairs.value_ptrs.data(), pairs.size()));
    // A failed append is returned to the caller here, unlike named providers, which only warn.
    if (!status) return status;
    session_log()->info(
        "Enabled ONNX Runtime execution provider plugin plugin={} registration={} provider={} devices={}",
        utf8_lossy(plugin.library), plugin.registration_name, resolved.provider_name, devices.size());
    return {};
}

}  // namespace

// Copies each non-null provider name. When ONNX Runtime hands back a null array, the empty list is
// returned without calling the release function.
OrtResult<std::vector<std::string>> available_providers() {
    auto get = CORVANE_TRY(CORVANE_ORT_FN(GetAvailableProviders));
    auto release = CORVANE_TRY(CORVANE_ORT_FN(ReleaseAvailableProviders));
    char** names = nullptr;
    int count = 0;
    CORVANE_TRY(check_ort_status(get(&names, &count)));
    std::vector<std::string> out;
    if (!names) return out;
    for (int i = 0; i < count; ++i)
        if (names[i]) out.push_back(utf8_lossy(names[i]));
    // A failed release discards the names already copied and returns the error.
    CORVANE_TRY(check_ort_status(release(names, count)));
    return out;
}

// Appends entries in the order given, and the first entry that fails stops the loop.
OrtResult<void> append_execution_providers(const OrtEnvironment& env, capi::OrtSessionOptions* options,
                                           const std::vector<ExecutionProviderEntry>& entries) {
    auto available = available_providers();
    // A failed query is turned into an empty list, so every named provider is then reported as
    // unavailable and skipped, while plug-in entries are still attempted.
    if (!available) {
        session_log()->warn("Could not query available ORT execution providers: {}", available.error().to_string());
        available = std::vector<std::string>{};
    }
    for (const auto& entry : entries) {
        OrtResult<void> step;
        // A CUDA entry rejects the whole call at once, even when earlier entries were already
        // appended to options.
        if (std::holds_alternative<CudaProvider>(entry.kind))
            return invalid_argument("CUDA support not compiled in; rebuild with --features cuda");
        if (const auto* named = std::get_if<NamedProvider>(&entry.kind))
            step = append_named(options, entry, *named, *available);
        if (const auto* plugin = std::get_if<PluginProvider>(&entry.kind)) step = append_plugin(env, options, *plugin);
        // step starts as success, so an entry of any other kind is passed over.
        if (!step) return step;
    }
    return {};
}

// Does nothing unless some entry is a WebGPU provider. The validation and graph-capture settings
// are applied independently, and the first failure is returned.
OrtResult<void> apply_webgpu_session_config(capi::OrtSessionOptions* options, const SessionOptions& settings) {
    auto& eps = settings.execution_providers;
    if (std::ranges::none_of(eps, &ExecutionProviderEntry::is_webgpu)) return {};
    if (settings.disable_webgpu_validation)
        if (auto s = add_session_config_entry(options, "ep.webgpuexecutionprovider.validationMode", "disabled"); !s)
            return s;
    if (settings.graph_capture) {
        if (auto s = add_session_config_entry(options, "ep.webgpuexecutionprovider.enableGraphCapture", "1"); !s)
            return s;
        session_log()->info("Enabled ONNX Runtime WebGPU graph capture");
    }
    return {};
}

// Key and value are copied into NUL-terminated strings first; a NUL inside either one fails before
// ONNX Runtime is called.
OrtResult<void> add_session_config_entry(capi::OrtSessionOptions* options, std::string_view key,
                                         std::string_view value) {
    auto add = CORVANE_TRY(CORVANE_ORT_FN(AddSessionConfigEntry));
    auto k = CORVANE_TRY(c_string(key, "session config key contains NUL"));
    auto v = CORVANE_TRY(c_string(value, "session config value contains NUL"));
    return check_ort_status(add(options, k.c_str(), v.c_str()));
}

}  // namespace corvane::ort
