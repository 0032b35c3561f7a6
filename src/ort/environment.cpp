// The ONNX Runtime environment and the execution-provider plug-ins registered with it.
// ONNX Runtime keeps one OrtEnv per process and reference-counts it across CreateEnv calls, so the
// plug-in registrations made through any of our environments live in that one shared env: they are
// recorded process-wide here and forgotten when the last environment is released (the env, and
// ONNX Runtime's registrations with it, go at that moment).
#include "ort/environment.hpp"

#include <utility>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "ort/api.hpp"

namespace corvane::ort {
namespace {

struct Registration {
    std::string library;
    std::optional<std::string> provider_name;
};

// Process-wide state; lock order: discovery, registration call, registration. Environment
// destruction takes lifecycle, then registration. std::mutex is never poisoned, so the
// "... lock was poisoned" failures of the error texts cannot arise here.
struct Registry {
    std::mutex lifecycle;
    std::uint64_t environments = 0;
    std::mutex registration;
    std::map<std::string, Registration> plugins;
    std::mutex registration_call;
    std::mutex discovery;
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives static destructors that may drop environments
    return *r;
}

// Path components with repeated separators, inner "." and a trailing separator ignored.
std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> parts;
    if (path.starts_with('/')) parts.emplace_back("/");
    bool first = true;
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (!part.empty() && !(part == "." && !(first && parts.empty()))) parts.emplace_back(part);
        if (!part.empty()) first = false;
        start = end + 1;
    }
    return parts;
}

std::map<std::string, std::size_t> count_by_provider(const std::vector<const capi::OrtEpDevice*>& devices,
                                                     std::vector<std::string>* names) {
    std::map<std::string, std::size_t> counts;
    auto ep_name = optional_api_fn(&capi::OrtApi::EpDevice_EpName);
    for (auto* device : devices) {
        const char* raw = ep_name ? ep_name(device) : nullptr;
        if (names) names->push_back(raw ? utf8_lossy(raw) : std::string());
        if (raw) ++counts[utf8_lossy(raw)];
    }
    return counts;
}

}  // namespace

OrtResult<OrtEnvironment> OrtEnvironment::create(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.lifecycle);
    if (r.environments == std::numeric_limits<std::uint64_t>::max())
        return invalid_argument("ORT environment reference count overflowed");
    auto c_name = CORVANE_TRY(c_string(name, "environment name contains NUL"));
    auto create_env = CORVANE_TRY(CORVANE_ORT_FN(CreateEnv));
    capi::OrtEnv* env = nullptr;
    CORVANE_TRY(check_ort_status(create_env(capi::ORT_LOGGING_LEVEL_WARNING, c_name.c_str(), &env)));
    if (!env) return ort_fail(OrtError::null_pointer());
    ++r.environments;
    logging::logger("corvane_ort::env")->info("Creating ORT environment: {}", c_name);
    return OrtEnvironment(std::move(c_name), env);
}

OrtEnvironment::OrtEnvironment(OrtEnvironment&& other) noexcept
    : name_(std::move(other.name_)), env_(std::exchange(other.env_, nullptr)) {}

OrtEnvironment::~OrtEnvironment() {
    if (!env_) return;
    auto& r = registry();
    std::lock_guard lock(r.lifecycle);
    auto release = optional_api_fn(&capi::OrtApi::ReleaseEnv);
    if (!release) return;
    release(env_);
    if (r.environments > 0 && --r.environments == 0) {
        std::lock_guard reg(r.registration);
        r.plugins.clear();
    }
}

std::uint64_t live_environment_count() {
    auto& r = registry();
    std::lock_guard lock(r.lifecycle);
    return r.environments;
}

OrtResult<bool> register_plugin_library(const OrtEnvironment& env, const std::string& registration_name,
                                        const std::string& library_path) {
    auto& r = registry();
    std::lock_guard call(r.registration_call);
    {
        std::lock_guard reg(r.registration);
        if (auto it = r.plugins.find(registration_name); it != r.plugins.end()) {
            if (path_components(it->second.library) == path_components(library_path)) return false;
            return invalid_argument(fmt::format("execution provider {} is already registered from {}",
                                                registration_name, it->second.library));
        }
    }
    auto c_name = CORVANE_TRY(c_string(registration_name, "execution provider registration name contains NUL"));
    auto register_fn = CORVANE_TRY(CORVANE_ORT_FN(RegisterExecutionProviderLibrary));
    auto c_path = CORVANE_TRY(c_string(utf8_lossy(library_path), "execution provider library path contains NUL"));
    CORVANE_TRY(check_ort_status(register_fn(env.handle(), c_name.c_str(), c_path.c_str())));
    std::lock_guard reg(r.registration);
    r.plugins[registration_name] = Registration{library_path, std::nullopt};
    return true;
}

OrtResult<void> set_plugin_provider_name(const std::string& registration_name, const std::string& provider_name) {
    auto& r = registry();
    std::lock_guard reg(r.registration);
    auto it = r.plugins.find(registration_name);
    if (it == r.plugins.end())
        return invalid_argument(fmt::format("execution provider {} was not registered", registration_name));
    auto& recorded = it->second.provider_name;
    if (recorded && *recorded != provider_name)
        return invalid_argument(fmt::format("execution provider {} was already resolved as {}, not {}",
                                            registration_name, *recorded, provider_name));
    recorded = provider_name;
    return {};
}

std::optional<std::string> plugin_provider_name(const std::string& registration_name) {
    auto& r = registry();
    std::lock_guard reg(r.registration);
    auto it = r.plugins.find(registration_name);
    if (it == r.plugins.end()) return std::nullopt;
    return it->second.provider_name;
}

OrtResult<std::unique_lock<std::mutex>> lock_ep_discovery() { return std::unique_lock(registry().discovery); }

OrtResult<std::vector<const capi::OrtEpDevice*>> list_ep_devices(const OrtEnvironment& env) {
    auto get = CORVANE_TRY(CORVANE_ORT_FN(GetEpDevices));
    const capi::OrtEpDevice* const* devices = nullptr;
    std::size_t count = 0;
    CORVANE_TRY(check_ort_status(get(env.handle(), &devices, &count)));
    std::vector<const capi::OrtEpDevice*> out;
    if (devices)
        for (std::size_t i = 0; i < count; ++i)
            if (devices[i]) out.push_back(devices[i]);
    return out;
}

// RegisterExecutionProviderLibrary does not say which provider names a library brings, so they are
// found by comparing the device list before and after registering it. The discovery lock is held
// from the first listing through the registration, the second listing and the choice of the name,
// so that two loads registering at once cannot claim each other's devices.
OrtResult<PluginDevices> resolve_plugin_devices(const OrtEnvironment& env, const std::string& registration_name,
                                                const std::string& library_path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(library_path, ec))
        return invalid_argument(fmt::format("execution provider plugin library not found at {}", library_path));
    // Look the functions up before registering: a runtime without them must fail before it is
    // changed, not halfway through.
    CORVANE_TRY(CORVANE_ORT_FN(GetEpDevices));
    CORVANE_TRY(CORVANE_ORT_FN(EpDevice_EpName));
    CORVANE_TRY(CORVANE_ORT_FN(SessionOptionsAppendExecutionProvider_V2));

    auto discovery = CORVANE_TRY(lock_ep_discovery());
    auto before = CORVANE_TRY(list_ep_devices(env));
    auto counts_before = count_by_provider(before, nullptr);
    const bool registered = CORVANE_TRY(register_plugin_library(env, registration_name, library_path));
    auto after = CORVANE_TRY(list_ep_devices(env));
    std::vector<std::string> after_names;
    auto counts_after = count_by_provider(after, &after_names);

    std::string provider;
    if (registered) {
        std::vector<std::string> fresh;  // in byte order (map order)
        for (const auto& [name, count] : counts_after)
            if (auto it = counts_before.find(name); count > (it == counts_before.end() ? 0 : it->second))
                fresh.push_back(name);
        if (fresh.empty())
            return invalid_argument(fmt::format(
                "execution provider plugin '{}' registered from {} but contributed no new execution-provider devices",
                registration_name, library_path));
        auto plain = std::ranges::find_if(fresh, [](const std::string& n) { return n.find('.') == std::string::npos; });
        provider = plain != fresh.end() ? *plain : fresh.front();
        CORVANE_TRY(set_plugin_provider_name(registration_name, provider));
    } else {
        auto recorded = plugin_provider_name(registration_name);
        if (!recorded)
            return invalid_argument(fmt::format(
                "execution provider plugin '{}' (from {}) was already registered but its provider name is unknown",
                registration_name, library_path));
        provider = *recorded;
    }
    discovery.unlock();  // the provider is known; what remains reads the lists taken above

    PluginDevices result{provider, {}};
    auto ep_name = optional_api_fn(&capi::OrtApi::EpDevice_EpName);
    for (std::size_t i = 0; i < after.size(); ++i)
        if (ep_name && ep_name(after[i]) && after_names[i] == provider) result.devices.push_back(after[i]);
    if (result.devices.empty())
        return invalid_argument(fmt::format(
            "execution provider plugin '{}' registered from {} but contributed no execution-provider devices",
            registration_name, library_path));
    return result;
}

}  // namespace corvane::ort
