// Environments and plug-in provider registration, through a fake function table.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fake_ort.hpp"
#include "ort/environment.hpp"
#include "ort/session_options.hpp"

namespace corvane::ort {
namespace {

using testing::FakeOrt;
using testing::TempFile;

// One fake serves as both the OrtEpDevice and its OrtHardwareDevice. fake_device returns the same
// pointer, so as_fake can cast either handle back to this struct to read the name or the type.
struct FakeDevice {
    std::string name;  // empty: EpDevice_EpName gives null
    capi::OrtHardwareDeviceType type;
};

// The fake library's state, guarded by g_fake_mutex where two threads register at once.
std::mutex g_fake_mutex;
// A deque keeps element addresses stable across emplace_back, so the pointers pushed into
// g_devices stay valid while fake_register appends. Clearing it invalidates every such pointer, so
// the fixture clears g_devices at the same time.
std::deque<FakeDevice> g_storage;  // stable addresses
// The list that fake_get_devices reports, in insertion order: devices added by existing() first,
// then each registration's additions.
std::vector<const FakeDevice*> g_devices;
// Devices appended on every registration call, whatever name is registered.
std::vector<FakeDevice> g_added_on_register;
// Read through operator[], so a name with no entry inserts an empty list and adds nothing.
std::map<std::string, std::vector<FakeDevice>> g_added_by_name;  // by registration name
// Called once after the next listing made on a thread that sets g_pause_after_listing.
std::function<void()> g_after_listing;
// Being thread_local, it is only seen by the thread that set it. In
// ConcurrentResolutionsKeepTheirOwnDevices the second resolver's listings therefore never run the
// hook.
thread_local bool g_pause_after_listing = false;
// Incremented under g_fake_mutex. Tests use it to check that a library already registered is not
// registered again.
int g_register_calls = 0;
int g_create_env_calls = 0;
int g_release_env_calls = 0;
// What the last fake_append_v2 call received: the device count and the option keys, but not the
// values.
std::size_t g_v2_devices = 0;
std::vector<std::string> g_v2_keys;

const FakeDevice* as_fake(const void* p) { return static_cast<const FakeDevice*>(p); }

// Hands out the address of one static int as the environment handle, so every environment gets the
// same handle. The fake only counts creations and never reads through it.
capi::OrtStatus* fake_create_env(capi::OrtLoggingLevel, const char*, capi::OrtEnv** out) {
    ++g_create_env_calls;
    static int dummy;
    *out = reinterpret_cast<capi::OrtEnv*>(&dummy);
    return nullptr;
}
void fake_release_env(capi::OrtEnv*) { ++g_release_env_calls; }

// Copies g_devices under the lock into a thread_local vector. The returned array therefore
// survives the unlock and cannot be overwritten by another thread's listing; it lasts until this
// thread's next listing.
capi::OrtStatus* fake_get_devices(const capi::OrtEnv*, const capi::OrtEpDevice* const** out, std::size_t* count) {
    thread_local std::vector<const FakeDevice*> listed;
    {
        std::lock_guard lock(g_fake_mutex);
        listed = g_devices;
    }
    *out = reinterpret_cast<const capi::OrtEpDevice* const*>(listed.data());
    *count = listed.size();
    // The hook runs after the copy and outside g_fake_mutex. Another thread can register while
    // this one waits, and whatever it adds is absent from this listing.
    if (std::exchange(g_pause_after_listing, false) && g_after_listing) g_after_listing();
    return nullptr;
}
// An empty name is reported as null. This lets a test give the code under test a device without a
// provider name, such as the third device in RegistersOnceAndResolvesRecordedName.
const char* fake_ep_name(const capi::OrtEpDevice* d) {
    return as_fake(d)->name.empty() ? nullptr : as_fake(d)->name.c_str();
}
const capi::OrtHardwareDevice* fake_device(const capi::OrtEpDevice* d) {
    return reinterpret_cast<const capi::OrtHardwareDevice*>(d);
}
capi::OrtHardwareDeviceType fake_hw_type(const capi::OrtHardwareDevice* d) { return as_fake(d)->type; }

// Copies into g_storage the devices every registration adds, then those listed for this name. The
// library path is ignored, so any existing file can be registered.
capi::OrtStatus* fake_register(capi::OrtEnv*, const char* name, const char*) {
    std::lock_guard lock(g_fake_mutex);
    ++g_register_calls;
    for (const auto& d : g_added_on_register) g_devices.push_back(&g_storage.emplace_back(d));
    for (const auto& d : g_added_by_name[name]) g_devices.push_back(&g_storage.emplace_back(d));
    return nullptr;
}
// Copies the n key pointers into strings; the device array and the values are not kept.
capi::OrtStatus* fake_append_v2(capi::OrtSessionOptions*, capi::OrtEnv*, const capi::OrtEpDevice* const*,
                                std::size_t num_devices, const char* const* keys, const char* const*, std::size_t n) {
    g_v2_devices = num_devices;
    g_v2_keys.assign(keys, keys + n);
    return nullptr;
}
// Reports no named providers, with a null array and a count of 0.
capi::OrtStatus* no_providers(char*** out, int* count) {
    *out = nullptr;
    *count = 0;
    return nullptr;
}
capi::OrtStatus* release_providers(char**, int) { return nullptr; }

// Each test starts from a zeroed table (Start::Empty) and fills only the slots the plugin code
// uses. The constructor resets every fake global, since those outlive a single test.
class PluginTest : public ::testing::Test {
  protected:
    PluginTest() : fake_(FakeOrt::Start::Empty) {
        auto& t = fake_.table();
        const auto& real = testing::real_api();
        // The status slots come from the real table; every slot not set here stays null.
        t.GetErrorCode = real.GetErrorCode;
        t.GetErrorMessage = real.GetErrorMessage;
        t.ReleaseStatus = real.ReleaseStatus;
        t.CreateEnv = &fake_create_env;
        t.ReleaseEnv = &fake_release_env;
        t.GetEpDevices = &fake_get_devices;
        t.EpDevice_EpName = &fake_ep_name;
        t.EpDevice_Device = &fake_device;
        t.HardwareDevice_Type = &fake_hw_type;
        t.RegisterExecutionProviderLibrary = &fake_register;
        t.SessionOptionsAppendExecutionProvider_V2 = &fake_append_v2;
        t.GetAvailableProviders = &no_providers;
        t.ReleaseAvailableProviders = &release_providers;
        g_storage.clear();
        g_devices.clear();
        g_added_on_register.clear();
        g_added_by_name.clear();
        g_after_listing = nullptr;
        g_register_calls = g_create_env_calls = g_release_env_calls = 0;
        g_v2_devices = 0;
        g_v2_keys.clear();
    }
    // Seeds a device that exists before any registration, so a resolve must not count it as new;
    // its type defaults to GPU.
    void existing(std::string name, capi::OrtHardwareDeviceType type = capi::OrtHardwareDeviceType_GPU) {
        g_devices.push_back(&g_storage.emplace_back(FakeDevice{std::move(name), type}));
    }
    OrtEnvironment env() { return std::move(OrtEnvironment::create("test").value()); }
    // Registrations outlive a test when other environments are alive: names are per test.
    static std::string unique(const std::string& name) {
        // For example, unique("vendor") inside RegistersOnceAndResolvesRecordedName gives
        // vendor_RegistersOnceAndResolvesRecordedName.
        return name + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    FakeOrt fake_;
    // A real one-byte file in the temp directory, named per test. fake_register never opens it,
    // but resolution rejects a path with no file behind it (MissingLibraryFile).
    TempFile library_{unique("libvendor_ep.so")};
};

// Counts are compared with the value taken before, not with zero, since environments from other
// tests may still be alive.
TEST_F(PluginTest, EnvironmentCountAndLog) {
    testing::LogCapture log;
    auto before = live_environment_count();
    {
        auto e = env();
        EXPECT_EQ(e.name(), "test");
        EXPECT_EQ(live_environment_count(), before + 1);
        EXPECT_TRUE(log.contains("info corvane_ort::env: Creating ORT environment: test"));
    }
    EXPECT_EQ(live_environment_count(), before);
    EXPECT_EQ(g_release_env_calls, 1);
}

TEST_F(PluginTest, NulNameFailsBeforeOrtAndKeepsCount) {
    auto before = live_environment_count();
    // The string is built with an explicit length of 3, so it keeps the embedded NUL. It is
    // rejected before CreateEnv is called, so neither counter moves.
    auto result = OrtEnvironment::create(std::string("a\0b", 3));
    EXPECT_EQ(result.error().to_string(), "Invalid argument: environment name contains NUL");
    EXPECT_EQ(g_create_env_calls, 0);
    EXPECT_EQ(live_environment_count(), before);
}

TEST_F(PluginTest, MissingReleaseEnvLeavesCount) {
    auto before = live_environment_count();
    {
        auto e = env();
        // With ReleaseEnv cleared before the environment leaves scope, the test expects the live
        // count to stay one higher. The count stays raised for the rest of the process.
        fake_.table().ReleaseEnv = nullptr;
    }
    EXPECT_EQ(live_environment_count(), before + 1);
}

TEST_F(PluginTest, RegistersOnceAndResolvesRecordedName) {
    // Only the devices added at registration are new; the CPU device is seen before and ignored.
    // Among the new ones, the unnamed device gives a null name and the dotless beta is chosen over
    // vendor.alpha, so one device is returned.
    existing("CPUExecutionProvider", capi::OrtHardwareDeviceType_CPU);
    g_added_on_register = {{"vendor.alpha", capi::OrtHardwareDeviceType_GPU},
                           {"beta", capi::OrtHardwareDeviceType_GPU},
                           {"", capi::OrtHardwareDeviceType_GPU}};
    auto e = env();
    auto first = resolve_plugin_devices(e, unique("vendor"), library_.path());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->provider_name, "beta");
    EXPECT_EQ(first->devices.size(), 1u);
    EXPECT_EQ(plugin_provider_name(unique("vendor")), "beta");

    // Same name, same path written differently: found registered, not registered again.
    auto file = std::filesystem::path(library_.path());
    // A doubled slash and a ./ component name the same file. The test expects the library to be
    // found already registered, with fake_register still called only once.
    auto again =
        resolve_plugin_devices(e, unique("vendor"), file.parent_path().string() + "//./" + file.filename().string());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->provider_name, "beta");
    EXPECT_EQ(g_register_calls, 1);
    // Registering again from the same library returns false rather than an error, even with extra
    // leading and trailing slashes in the path.
    EXPECT_FALSE(register_plugin_library(e, unique("vendor"), library_.path()).value());
    EXPECT_FALSE(register_plugin_library(e, unique("vendor"), "/" + library_.path() + "/").value());

    TempFile other("other_ep.so");
    // The same registration name from a different file fails, and the message names the library
    // that was recorded first.
    EXPECT_EQ(
        register_plugin_library(e, unique("vendor"), other.path()).error().to_string(),
        "Invalid argument: execution provider " + unique("vendor") + " is already registered from " + library_.path());
}

// Two loads resolving their libraries at once. The first pauses after its first listing until the
// second has resolved (or a bounded wait has passed): were the discovery lock let go before the
// registration, the second would register inside that pause and the first would see both new
// providers and take the second's ("ep_a" sorts first) for its own.
TEST_F(PluginTest, ConcurrentResolutionsKeepTheirOwnDevices) {
    const auto one = unique("one"), two = unique("two");
    // Each registration name adds its own device, so the device a resolve returns shows whose
    // registration it came from.
    g_added_by_name[one] = {{"ep_b", capi::OrtHardwareDeviceType_GPU}};
    g_added_by_name[two] = {{"ep_a", capi::OrtHardwareDeviceType_GPU}};
    TempFile other(unique("libother_ep.so"));
    auto e = env();

    std::mutex m;
    std::condition_variable cv;
    bool first_listed = false, second_done = false;
    // Runs inside thread a's first listing. It wakes the main thread, then waits up to 300 ms for
    // b to finish; the bound keeps the test from hanging when b is blocked behind a.
    g_after_listing = [&] {
        std::unique_lock lock(m);
        first_listed = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_done; });
    };
    // Both results start as errors, so a thread that never assigns leaves a failing value.
    OrtResult<PluginDevices> first = invalid_argument("not run"), second = invalid_argument("not run");
    std::thread a([&] {
        // Set inside thread a because the flag is thread_local.
        g_pause_after_listing = true;
        first = resolve_plugin_devices(e, one, library_.path());
    });
    {
        std::unique_lock lock(m);
        // Thread b is started only after a has listed once, so b's whole resolution falls inside
        // a's pause.
        cv.wait(lock, [&] { return first_listed; });
    }
    std::thread b([&] {
        second = resolve_plugin_devices(e, two, other.path());
        std::lock_guard lock(m);
        second_done = true;
        cv.notify_all();
    });
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(first->provider_name, "ep_b");
    EXPECT_EQ(second->provider_name, "ep_a");
    ASSERT_EQ(first->devices.size(), 1u);
    ASSERT_EQ(second->devices.size(), 1u);
    // as_fake reads the name stored in the returned device, so each result must hold the device
    // its own registration added.
    EXPECT_EQ(as_fake(first->devices[0])->name, "ep_b");
    EXPECT_EQ(as_fake(second->devices[0])->name, "ep_a");
    EXPECT_EQ(plugin_provider_name(one), "ep_b");
    EXPECT_EQ(plugin_provider_name(two), "ep_a");
}

TEST_F(PluginTest, ProviderNamePrefersNamesWithoutDots) {
    // Both names contain a dot, so ordering decides: a.y sorts before b.x.
    g_added_on_register = {{"b.x", capi::OrtHardwareDeviceType_GPU}, {"a.y", capi::OrtHardwareDeviceType_GPU}};
    auto e = env();
    EXPECT_EQ(resolve_plugin_devices(e, unique("dotted"), library_.path())->provider_name, "a.y");
}

TEST_F(PluginTest, NoNewDevicesThenUnknownUntilLastEnvironmentGoes) {
    if (live_environment_count() != 0) GTEST_SKIP() << "needs a process without other live environments";
    // The only device exists before registration, and registration adds none, so nothing is new.
    existing("vendor");
    g_added_on_register.clear();
    {
        auto e = env();
        auto first = resolve_plugin_devices(e, "stale", library_.path());
        EXPECT_EQ(first.error().to_string(), "Invalid argument: execution provider plugin 'stale' registered from " +
                                                 library_.path() +
                                                 " but contributed no new execution-provider devices");
        // The registration is recorded without a provider name, so the second call fails with a
        // different message and does not register again.
        auto second = resolve_plugin_devices(e, "stale", library_.path());
        EXPECT_EQ(second.error().to_string(), "Invalid argument: execution provider plugin 'stale' (from " +
                                                  library_.path() +
                                                  ") was already registered but its provider name is unknown");
        EXPECT_EQ(g_register_calls, 1);
    }
    // The registry was emptied with the last environment: the next one registers afresh.
    g_added_on_register = {{"fresh", capi::OrtHardwareDeviceType_GPU}};
    // With every environment gone, the same name registers afresh (a second fake_register call)
    // and resolves to the added device.
    auto e = env();
    auto third = resolve_plugin_devices(e, "stale", library_.path());
    ASSERT_TRUE(third) << third.error().to_string();
    EXPECT_EQ(third->provider_name, "fresh");
    EXPECT_EQ(g_register_calls, 2);
}

TEST_F(PluginTest, ProviderNameRecordedOnce) {
    // A name can only be set for a registration that exists. Once resolution records p, setting p
    // again succeeds and any other name fails.
    EXPECT_EQ(set_plugin_provider_name("nobody", "x").error().to_string(),
              "Invalid argument: execution provider nobody was not registered");
    g_added_on_register = {{"p", capi::OrtHardwareDeviceType_GPU}};
    auto e = env();
    ASSERT_TRUE(resolve_plugin_devices(e, unique("once"), library_.path()));
    EXPECT_TRUE(set_plugin_provider_name(unique("once"), "p"));
    EXPECT_EQ(set_plugin_provider_name(unique("once"), "q").error().to_string(),
              "Invalid argument: execution provider " + unique("once") + " was already resolved as p, not q");
}

TEST_F(PluginTest, MissingLibraryFile) {
    auto e = env();
    // The file is checked first. Once the file exists, the missing V2 append slot is reported by
    // its slot name.
    EXPECT_EQ(resolve_plugin_devices(e, "x", "/no/such/lib.so").error().to_string(),
              "Invalid argument: execution provider plugin library not found at /no/such/lib.so");
    fake_.table().SessionOptionsAppendExecutionProvider_V2 = nullptr;
    EXPECT_EQ(resolve_plugin_devices(e, "x", library_.path()).error().to_string(),
              "ORT API function unavailable: SessionOptionsAppendExecutionProvider_V2");
}

// The registration name equals unique("vendor") in the running PluginTest, so tests can seed
// devices under that name. Spec fields are library, options, name and device; the parse result is
// dereferenced without a check.
ExecutionProviderEntry plugin_entry(const std::string& library, std::optional<std::string> device,
                                    OptionPairs options = {}) {
    RuntimeConfig config;
    auto name = "vendor_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    return *parse_ep_entry(PluginProviderSpec{library, std::move(options), name, std::move(device)}, config);
}

TEST_F(PluginTest, AppendSelectsHardwareClass) {
    const auto vendor = unique("vendor");
    // Two GPU devices and one NPU device. No request appends all 3, gpu narrows to 1, and an
    // unrecognised tpu is logged and ignored, giving 3 again. cpu matches none and fails.
    g_added_on_register = {{vendor, capi::OrtHardwareDeviceType_GPU},
                           {vendor, capi::OrtHardwareDeviceType_GPU},
                           {vendor, capi::OrtHardwareDeviceType_NPU}};
    auto e = env();
    testing::LogCapture log;
    ASSERT_TRUE(append_execution_providers(e, nullptr, {plugin_entry(library_.path(), std::nullopt, {{"k", "v"}})}));
    EXPECT_EQ(g_v2_devices, 3u);
    EXPECT_EQ(g_v2_keys, std::vector<std::string>{"k"});
    EXPECT_TRUE(log.contains("Enabled ONNX Runtime execution provider plugin plugin=" + library_.path() +
                             " registration=" + vendor + " provider=" + vendor + " devices=3"));

    ASSERT_TRUE(append_execution_providers(e, nullptr, {plugin_entry(library_.path(), "gpu")}));
    EXPECT_EQ(g_v2_devices, 1u);
    ASSERT_TRUE(append_execution_providers(e, nullptr, {plugin_entry(library_.path(), "tpu")}));
    EXPECT_EQ(g_v2_devices, 3u);
    EXPECT_TRUE(
        log.contains("CORVANE_EP_DEVICE is not a recognized hardware class (expected CPU, GPU, or NPU); "
                     "ignoring requested=tpu"));
    EXPECT_EQ(append_execution_providers(e, nullptr, {plugin_entry(library_.path(), "cpu")}).error().to_string(),
              "Invalid argument: execution provider plugin '" + vendor +
                  "' exposes no cpu device; unset CORVANE_EP_DEVICE or "
                  "choose an available hardware class");
    // With HardwareDevice_Type cleared, the class cannot be read, so a class request fails and
    // names both slots it needs.
    fake_.table().HardwareDevice_Type = nullptr;
    EXPECT_EQ(append_execution_providers(e, nullptr, {plugin_entry(library_.path(), "npu")}).error().to_string(),
              "ORT API function unavailable: EpDevice_Device/HardwareDevice_Type (required for CORVANE_EP_DEVICE "
              "selection)");
}

TEST_F(PluginTest, AllGpuDevicesRejectNpuRequest) {
    // A single GPU device: a request for npu is an error rather than a fallback to all devices.
    g_added_on_register = {{unique("vendor"), capi::OrtHardwareDeviceType_GPU}};
    auto e = env();
    auto result = append_execution_providers(e, nullptr, {plugin_entry(library_.path(), "npu")});
    EXPECT_EQ(result.error().to_string(), "Invalid argument: execution provider plugin '" + unique("vendor") +
                                              "' exposes no npu device; unset CORVANE_EP_DEVICE or "
                                              "choose an available hardware class");
}

}  // namespace
}  // namespace corvane::ort
