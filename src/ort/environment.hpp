#pragma once
// ONNX Runtime environments and the process-wide registry of plug-in execution-provider libraries.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ort/c_api.hpp"
#include "ort/error.hpp"

namespace corvane::ort {

// One ONNX Runtime environment. The process counts live handles; when the count returns to zero
// every plug-in registration is forgotten, so the next environment registers its libraries afresh.
class OrtEnvironment {
  public:
    static OrtResult<OrtEnvironment> create(std::string_view name);

    OrtEnvironment(OrtEnvironment&& other) noexcept;
    OrtEnvironment& operator=(OrtEnvironment&&) = delete;
    OrtEnvironment(const OrtEnvironment&) = delete;
    ~OrtEnvironment();

    const std::string& name() const { return name_; }
    capi::OrtEnv* handle() const { return env_; }

  private:
    OrtEnvironment(std::string name, capi::OrtEnv* env) : name_(std::move(name)), env_(env) {}
    std::string name_;
    capi::OrtEnv* env_ = nullptr;
};

// Live OrtEnvironment handles in the process.
std::uint64_t live_environment_count();

// Registers `library_path` under `registration_name` unless that name is registered already:
// true when this call registered it, false when it was registered from the same path.
OrtResult<bool> register_plugin_library(const OrtEnvironment& env, const std::string& registration_name,
                                        const std::string& library_path);
OrtResult<void> set_plugin_provider_name(const std::string& registration_name, const std::string& provider_name);
std::optional<std::string> plugin_provider_name(const std::string& registration_name);

// Held while provider devices are compared before and after a registration. resolve_plugin_devices
// takes it itself: do not call that while holding this guard.
OrtResult<std::unique_lock<std::mutex>> lock_ep_discovery();

// The environment's execution-provider devices, null entries left out, in ONNX Runtime's order.
OrtResult<std::vector<const capi::OrtEpDevice*>> list_ep_devices(const OrtEnvironment& env);

struct PluginDevices {
    std::string provider_name;
    std::vector<const capi::OrtEpDevice*> devices;
};
// Registers a plug-in library (once) and finds the provider name and devices it contributed.
OrtResult<PluginDevices> resolve_plugin_devices(const OrtEnvironment& env, const std::string& registration_name,
                                                const std::string& library_path);

}  // namespace corvane::ort
