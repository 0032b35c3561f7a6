// Session options from the runtime settings and the appending of named providers.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_ort.hpp"
#include "ort/environment.hpp"
#include "ort/session_options.hpp"

namespace corvane::ort {
namespace {

using testing::FakeOrt;
using testing::LogCapture;
using testing::TempFile;

// A default config with only the provider list replaced.
RuntimeConfig with_ep(std::vector<ExecutionProviderSpec> ep) {
    RuntimeConfig config;
    config.ep = std::move(ep);
    return config;
}

TEST(SessionOptions, DefaultsToCpu) {
    // No items in the config give a single cpu entry with one capability and no WebGPU or
    // auto-selection flags.
    auto options = SessionOptions::from_runtime_config(RuntimeConfig{});
    ASSERT_EQ(options.execution_providers.size(), 1u);
    const auto& cpu = options.execution_providers[0];
    EXPECT_EQ(cpu.name, "cpu");
    EXPECT_TRUE(std::holds_alternative<CpuProvider>(cpu.kind));
    EXPECT_EQ(cpu.profile.device_class, DeviceClass::Cpu);
    EXPECT_EQ(cpu.profile.capabilities, std::set<std::string>{"fixed_capacity_present_binding"});
    EXPECT_EQ(options.graph_optimization_level, 99u);
    EXPECT_FALSE(options.graph_capture || options.disable_webgpu_validation || options.auto_selected);
}

TEST(SessionOptions, MetalAutoSelection) {
    // Only the existence of the library file matters here. With it present and no ep items, the
    // metal plugin entry is chosen automatically; a missing file gives cpu instead.
    TempFile library("libmlx_ep.dylib");
    RuntimeConfig config;
    config.metal_ep_library = library.path();
    LogCapture log;
    auto options = SessionOptions::from_runtime_config(config);
    ASSERT_EQ(options.execution_providers.size(), 1u);
    const auto& metal = options.execution_providers[0];
    EXPECT_EQ(metal.name, "metal");
    EXPECT_EQ(std::get<PluginProvider>(metal.kind).registration_name, "onnxruntime_mlx_ep");
    EXPECT_EQ(std::get<PluginProvider>(metal.kind).library, library.path());
    EXPECT_TRUE(options.auto_selected);
    EXPECT_TRUE(log.contains("Auto-selecting the MLX/Metal execution provider (macOS default) from " + library.path()));

    config.metal_ep_library = "/no/such/mlx.dylib";
    EXPECT_EQ(SessionOptions::from_runtime_config(config).execution_providers[0].name, "cpu");
    // Every item dropped: the auto-selection still applies.
    config.metal_ep_library = library.path();
    // A bare plugin item with no ep_library yields no entry, so the list ends up empty and
    // auto-selection applies.
    config.ep = {NamedProviderSpec{"plugin", {}}};
    EXPECT_TRUE(SessionOptions::from_runtime_config(config).auto_selected);
}

TEST(SessionOptions, WebGpuFlags) {
    auto config = with_ep({NamedProviderSpec{"cpu", {}}, NamedProviderSpec{"webgpu", {}}});
    config.webgpu_graph_capture = true;
    // cpu is listed first, yet the test expects WebGPU's graph capture to take effect.
    auto options = SessionOptions::from_runtime_config(config);
    EXPECT_TRUE(options.graph_capture);  // the primary entry is the WebGPU one
    // Validation is disabled unless webgpu_validation is set.
    EXPECT_TRUE(options.disable_webgpu_validation);
    config.webgpu_validation = true;
    EXPECT_FALSE(SessionOptions::from_runtime_config(config).disable_webgpu_validation);
    // CoreML is primary and has no graph capture.
    config.ep = {NamedProviderSpec{"coreml", {}}, NamedProviderSpec{"webgpu", {}}};
    EXPECT_FALSE(SessionOptions::from_runtime_config(config).graph_capture);
}

TEST(EpCompat, Table) {
    RuntimeConfig config;
    config.cuda_device = 3;
    config.cuda_graph = true;
    struct Case {
        const char* name;
        const char* profile;
        DeviceClass device_class;
        std::size_t capabilities;
        const char* append_name;  // for Named entries
    };
    // Each case gives the name as written, the profile name it normalises to (web-gpu to webgpu,
    // core_ml to coreml), the device class, the capability count and, for named providers, the
    // append name. qnn is unrecognised and kept as given.
    const Case cases[] = {
        {"cuda", "cuda", DeviceClass::Gpu, 4, nullptr},       {"web-gpu", "webgpu", DeviceClass::Gpu, 3, "WebGPU"},
        {"core_ml", "coreml", DeviceClass::Npu, 0, "CoreML"}, {"metal", "metal", DeviceClass::Gpu, 1, nullptr},
        {"qnn", "qnn", DeviceClass::Unknown, 0, "qnn"},
    };
    for (const auto& c : cases) {
        auto entry = ep_compat_entry(c.name, {{"k", "v"}}, config);
        EXPECT_EQ(entry.name, c.name);
        EXPECT_EQ(entry.profile.name, c.profile);
        EXPECT_EQ(entry.profile.device_class, c.device_class);
        EXPECT_EQ(entry.profile.capabilities.size(), c.capabilities) << c.name;
        EXPECT_EQ(entry.provider_options.at("k"), "v");
        if (c.append_name) {
            EXPECT_EQ(std::get<NamedProvider>(entry.kind).append_name, c.append_name);
        }
    }
    // The CUDA entry takes the NVIDIA vendor, its device id from cuda_device (3) and graph capture
    // from cuda_graph.
    auto cuda = ep_compat_entry("cuda", {}, config);
    EXPECT_EQ(cuda.profile.vendor, "NVIDIA");
    EXPECT_EQ(cuda.profile.device_id, 3u);
    EXPECT_TRUE(cuda.graph_capture_requested);
    EXPECT_TRUE(vendor_is_nvidia(cuda.profile));
    EXPECT_EQ(std::get<NamedProvider>(ep_compat_entry("qnn", {}, config).kind).ort_name, "qnnExecutionProvider");
    // Plugin options come out sorted by key, even though b was given first.
    auto metal = ep_compat_entry("metal", {{"b", "2"}, {"a", "1"}}, config);
    EXPECT_EQ(std::get<PluginProvider>(metal.kind).plugin_options, (OptionPairs{{"a", "1"}, {"b", "2"}}));
}

TEST(EpCompat, InvalidCudaDeviceWarnsEachTime) {
    RuntimeConfig config;
    // Holds invalid text instead of a device number.
    config.cuda_device = std::unexpected(std::string("x"));
    LogCapture log;
    ep_compat_entry("cuda", {}, config);
    // The warning is logged on each call, not once per process.
    ep_compat_entry("cuda", {}, config);
    EXPECT_EQ(log.count("Ignoring invalid CORVANE_CUDA_DEVICE=x; expected a non-negative integer, using device 0"), 2u);
}

TEST(EpCompat, SettingWarnings) {
    RuntimeConfig config;
    config.cuda_attention = std::unexpected(std::string("flash"));
    config.intra_op_threads = std::unexpected(std::string("0"));
    LogCapture log;
    // Invalid settings are logged as warnings and replaced: Auto for attention and no thread
    // count.
    EXPECT_EQ(SessionOptions::defaults(config).cuda_attention, CudaAttentionMode::Auto);
    EXPECT_FALSE(intra_op_threads_from_settings(config).has_value());
    EXPECT_TRUE(log.contains("Ignoring invalid CORVANE_CUDA_ATTENTION=flash; expected 'auto', 'fused', or 'unfused'"));
    EXPECT_TRUE(log.contains("Ignoring invalid CORVANE_INTRA_OP_THREADS=0; expected a positive integer"));
    EXPECT_TRUE(log.contains("warning corvane_ort::session:"));
}

TEST(ParseEpEntry, PluginItems) {
    RuntimeConfig config;
    LogCapture log;
    // Neither a bare plugin without ep_library nor an inline spec with an empty path gives an
    // entry; only the inline one logs this message.
    EXPECT_FALSE(parse_ep_entry(NamedProviderSpec{"plugin", {}}, config).has_value());
    EXPECT_FALSE(parse_ep_entry(PluginProviderSpec{"", {}, std::nullopt, std::nullopt}, config).has_value());
    EXPECT_EQ(log.count("Ignoring inline plugin entry with an empty library path"), 1u);

    config.ep_library = "/opt/libmy_ep.dylib";
    config.ep_options = {{"x", "1"}, {"x", "2"}};
    config.ep_device = "npu";
    // With ep_library set, a bare plugin item takes that library. Its registration name comes from
    // the file name, its plugin options from the global ep_options, its provider options from the
    // item's own options, and its class from ep_device.
    auto entry = parse_ep_entry(NamedProviderSpec{"plugin", {{"o", "v"}}}, config);
    ASSERT_TRUE(entry);
    const auto& plugin = std::get<PluginProvider>(entry->kind);
    EXPECT_EQ(plugin.registration_name, "libmy_ep");
    EXPECT_EQ(plugin.plugin_options, config.ep_options);
    EXPECT_EQ(entry->provider_options.at("o"), "v");
    EXPECT_EQ(entry->profile.device_class, DeviceClass::Npu);
    EXPECT_TRUE(entry->profile.capabilities.empty());

    // An inline spec uses its own name and device, with Gpu matched ignoring case; its options do
    // not reach provider_options.
    auto inline_entry = parse_ep_entry(PluginProviderSpec{"/l/x.so", {{"k", "v"}}, "named", "Gpu"}, config);
    EXPECT_EQ(std::get<PluginProvider>(inline_entry->kind).registration_name, "named");
    EXPECT_EQ(inline_entry->profile.device_class, DeviceClass::Gpu);
    EXPECT_TRUE(inline_entry->provider_options.empty());
}

TEST(ParseEpEntry, RegistrationNames) {
    // Only the last extension is dropped (libx.so.1 gives libx.so). A trailing slash is ignored
    // and a name starting with a dot is kept whole. A fixed fallback is used when no file name
    // remains, as for /, empty or x/..
    const std::pair<const char*, const char*> cases[] = {
        {"libmy_ep.dylib", "libmy_ep"}, {"/a/b/libx.so.1", "libx.so"}, {"/a/.hidden", ".hidden"},     {"/a/b/", "b"},
        {"/", "corvane_ep_plugin"},     {"", "corvane_ep_plugin"},     {"x/..", "corvane_ep_plugin"},
    };
    for (auto [path, name] : cases) EXPECT_EQ(plugin_registration_name(path), name) << path;
}

// Named providers against a fake list of available providers.
std::vector<std::string> g_available;
// Each fake_append call as one string: the name, then " key=value" for each option in the order
// passed.
std::vector<std::string> g_appended;
std::vector<std::pair<std::string, std::string>> g_config_entries;
bool g_append_fails = false;

// Points into g_available's own strings through a static array that is refilled on each call; it
// stays valid until the next call, and the release does nothing.
capi::OrtStatus* fake_available(char*** out, int* count) {
    static std::vector<char*> names;
    names.clear();
    for (auto& n : g_available) names.push_back(n.data());
    *out = names.data();
    *count = static_cast<int>(names.size());
    return nullptr;
}
capi::OrtStatus* fake_release_available(char**, int) { return nullptr; }
capi::OrtStatus* fake_append(capi::OrtSessionOptions*, const char* name, const char* const* keys,
                             const char* const* values, std::size_t n) {
    std::string text = name;
    for (std::size_t i = 0; i < n; ++i) text += std::string(" ") + keys[i] + "=" + values[i];
    g_appended.push_back(text);
    // Returns a real status with code ORT_FAIL and message nope, which FailedAppendFallsBack
    // expects to see logged.
    return g_append_fails ? testing::make_status(capi::ORT_FAIL, "nope") : nullptr;
}
capi::OrtStatus* fake_config_entry(capi::OrtSessionOptions*, const char* key, const char* value) {
    g_config_entries.emplace_back(key, value);
    return nullptr;
}

// Starts from a copy of the real table and replaces only provider listing, named append and
// session config entries. fake_ is declared before env_, so it is installed before env_ is created
// and outlives it.
class AppendTest : public ::testing::Test {
  protected:
    AppendTest() {
        fake_.table().GetAvailableProviders = &fake_available;
        fake_.table().ReleaseAvailableProviders = &fake_release_available;
        fake_.table().SessionOptionsAppendExecutionProvider = &fake_append;
        fake_.table().AddSessionConfigEntry = &fake_config_entry;
        g_available = {"CPUExecutionProvider"};
        g_appended.clear();
        g_config_entries.clear();
        g_append_fails = false;
    }
    OrtResult<void> append(const std::vector<ExecutionProviderEntry>& entries) {
        return append_execution_providers(env_, nullptr, entries);
    }
    FakeOrt fake_;
    OrtEnvironment env_ = std::move(OrtEnvironment::create("append-test").value());
    LogCapture log_;
};

TEST_F(AppendTest, CpuAppendsNothing) {
    ASSERT_TRUE(append(SessionOptions::defaults(RuntimeConfig{}).execution_providers));
    EXPECT_TRUE(g_appended.empty());
}

TEST_F(AppendTest, UnavailableProviderWarnsAndContinues) {
    // CoreML is not in g_available, so nothing is appended and the warning lists what is
    // available.
    ASSERT_TRUE(append({ep_compat_entry("coreml", {})}));
    EXPECT_TRUE(g_appended.empty());
    EXPECT_TRUE(
        log_.contains("Requested ONNX Runtime execution provider CoreML is unavailable in this build; falling "
                      "back to CPU. Available providers: [\"CPUExecutionProvider\"]"));
}

TEST_F(AppendTest, UnrecognisedNameMatchesIgnoringCase) {
    g_available = {"CPUExecutionProvider", "QNNExecutionProvider"};
    // qnn matches QNNExecutionProvider ignoring case. The options reach the append sorted by key,
    // giving "qnn a=1 b=2".
    auto entry = ep_compat_entry("qnn", {{"b", "2"}, {"a", "1"}});
    EXPECT_TRUE(
        log_.contains("warning corvane_ort::session::ep_compat: Unrecognized CORVANE_EP=qnn; attempting to "
                      "append it to ONNX Runtime by name"));
    ASSERT_TRUE(append({entry}));
    EXPECT_EQ(g_appended, std::vector<std::string>{"qnn a=1 b=2"});
    EXPECT_TRUE(log_.contains("Enabled ONNX Runtime execution provider qnnExecutionProvider"));
    // Matching the other way round: the available name without its suffix.
    g_available = {"QNN"};
    ASSERT_TRUE(append({ep_compat_entry("qnn", {})}));
    EXPECT_EQ(g_appended.size(), 2u);
}

TEST_F(AppendTest, FailedAppendFallsBack) {
    g_available = {"WebGpuExecutionProvider"};
    // The append returns a failing status, yet the call still succeeds; the failure is logged with
    // its message and code.
    g_append_fails = true;
    ASSERT_TRUE(append({ep_compat_entry("webgpu", {})}));
    EXPECT_TRUE(
        log_.contains("Failed to enable ONNX Runtime execution provider WebGpuExecutionProvider: ORT error: "
                      "nope (code: 1); falling back to CPU"));
}

TEST_F(AppendTest, CudaIsNotCompiledIn) {
    // A cuda entry fails the whole call, even after a cpu entry.
    auto result = append({ep_compat_entry("cpu", {}), ep_compat_entry("cuda", {})});
    EXPECT_EQ(result.error().to_string(),
              "Invalid argument: CUDA support not compiled in; rebuild with --features cuda");
}

TEST_F(AppendTest, NulInNameOrOptions) {
    g_available = {"XExecutionProvider"};
    // Built with length 2, so the key keeps a trailing NUL. Both cases fail before any append is
    // made.
    auto entry = ep_compat_entry("x", {{std::string("k\0", 2), "v"}});
    EXPECT_EQ(append({entry}).error().to_string(), "Invalid argument: provider option key contains NUL");
    entry = ep_compat_entry("x", {{"k", std::string("v\0", 2)}});
    EXPECT_EQ(append({entry}).error().to_string(), "Invalid argument: provider option value contains NUL");
    EXPECT_TRUE(g_appended.empty());
}

TEST_F(AppendTest, ProviderQueryFailureContinuesWithEmptyList) {
    // With the listing slot cleared, the failure is logged and the list treated as empty, so
    // webgpu falls back instead of failing.
    fake_.table().GetAvailableProviders = nullptr;
    ASSERT_TRUE(append({ep_compat_entry("webgpu", {})}));
    EXPECT_TRUE(log_.contains(
        "Could not query available ORT execution providers: ORT API function unavailable: GetAvailableProviders"));
    EXPECT_TRUE(log_.contains("Available providers: []"));
}

TEST_F(AppendTest, WebGpuSessionConfig) {
    auto config = with_ep({NamedProviderSpec{"webgpu", {}}});
    config.webgpu_graph_capture = true;
    auto options = SessionOptions::from_runtime_config(config);
    // The default options disable validation, and graph capture was requested, so both entries are
    // written in that order. The cpu defaults below write none.
    ASSERT_TRUE(apply_webgpu_session_config(nullptr, options));
    EXPECT_EQ(g_config_entries, (std::vector<std::pair<std::string, std::string>>{
                                    {"ep.webgpuexecutionprovider.validationMode", "disabled"},
                                    {"ep.webgpuexecutionprovider.enableGraphCapture", "1"}}));
    EXPECT_TRUE(log_.contains("Enabled ONNX Runtime WebGPU graph capture"));
    g_config_entries.clear();
    ASSERT_TRUE(apply_webgpu_session_config(nullptr, SessionOptions::defaults(RuntimeConfig{})));
    EXPECT_TRUE(g_config_entries.empty());
}

TEST(AvailableProviders, RealLibraryListsCpu) {
    // No FakeOrt is alive in this test, so the list comes from whatever table ort_api loads.
    auto providers = available_providers();
    ASSERT_TRUE(providers) << providers.error().to_string();
    EXPECT_NE(std::ranges::find(*providers, "CPUExecutionProvider"), providers->end());
}

}  // namespace
}  // namespace corvane::ort
