// Sessions over the real library and the fixture models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fake_ort.hpp"
#include "ort/environment.hpp"
#include "ort/session.hpp"

namespace corvane::ort {
namespace {

using testing::fixture;
using testing::LogCapture;

// Renders a result as "<ok>" on success or as its error text, so a failing assertion prints the
// reason and expected error messages can be compared as whole strings.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().to_string(); }

// Opens fixture models against a real environment; sessions made through open() all share the
// fixture's env_.
class SessionTest : public ::testing::Test {
  protected:
    // With no options or config given, the session uses the default options built from an empty
    // RuntimeConfig, which the CapabilityQuestions test shows is a single CPU provider.
    OrtResult<OrtSession> open(const std::string& path,
                               SessionOptions options = SessionOptions::defaults(RuntimeConfig{}),
                               const RuntimeConfig& config = RuntimeConfig{}) {
        return OrtSession::from_model_file(env_, path, std::move(options), config);
    }
    // value() is taken without a check, so a failure to create the environment stops the test at
    // fixture setup rather than in a test body.
    OrtEnvironment env_ = std::move(OrtEnvironment::create("corvane-engine").value());
};

TEST_F(SessionTest, OpensAndRunsByName) {
    // The capture is started before open() so that it records the model-loading line asserted
    // below.
    LogCapture log;
    auto session = open(fixture("add.onnx"));
    ASSERT_TRUE(session) << error_of(session);
    EXPECT_EQ(session->input_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(session->output_names(), std::vector<std::string>{"y"});
    // The leading -1 is a dynamic batch dimension, which is why the run below can feed 2×3
    // tensors.
    EXPECT_EQ(session->inputs()[0], (IoInfo{"a", TensorElementType::Float32, {-1, 3}}));
    EXPECT_EQ(session->model_path(), fixture("add.onnx"));
    // Default options request a single execution provider.
    EXPECT_EQ(session->execution_providers().size(), 1u);
    EXPECT_TRUE(log.contains("info corvane_ort::session: Loading model: " + fixture("add.onnx")));

    auto a = OrtTensor::from_f32({1, 2, 3, 4, 5, 6}, {2, 3}).value();
    auto b = OrtTensor::from_f32({10, 20, 30, 40, 50, 60}, {2, 3}).value();
    auto outputs = session->run({{"a", &a}, {"b", &b}});
    ASSERT_TRUE(outputs) << error_of(outputs);
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ((*outputs)[0].shape(), (OrtTensor::Shape{2, 3}));
    // The output is the elementwise sum of a and b: 1+10=11 through 6+60=66.
    EXPECT_EQ((*outputs)[0].f32_data().value(), (std::vector<float>{11, 22, 33, 44, 55, 66}));

    // The view keeps its length of 2, so the name carries an embedded NUL; the session refuses it
    // itself, and the message ends with the raw name, NUL included.
    EXPECT_EQ(error_of(session->run({{std::string_view("a\0", 2), &a}})),
              "Invalid argument: input name contains NUL: " + std::string("a\0", 2));
    // Leaving out input "b" is not caught by the session; it shows up as a Runtime error from the
    // library's run call.
    auto wrong = session->run({{"a", &a}});
    EXPECT_TRUE(!wrong && wrong.error().is<OrtError::Runtime>());
}

TEST_F(SessionTest, RunReturnsEveryOutput) {
    auto session = open(fixture("two_outputs.onnx")).value();
    auto a = OrtTensor::from_f32({2, 3}, {2}).value();
    auto b = OrtTensor::from_f32({4, 5}, {2}).value();
    auto outputs = session.run({{"a", &a}, {"b", &b}}).value();
    ASSERT_EQ(outputs.size(), 2u);
    // The first output holds the sums 2+4 and 3+5 and the second holds the products 2·4 and 3·5,
    // returned in that order.
    EXPECT_EQ(outputs[0].f32_data().value(), (std::vector<float>{6, 8}));
    EXPECT_EQ(outputs[1].f32_data().value(), (std::vector<float>{8, 15}));
}

TEST_F(SessionTest, HalfOutputsAreRead) {
    auto session = open(fixture("half_logits.onnx")).value();
    EXPECT_EQ(session.outputs()[0].element_type, TensorElementType::Float16);
    auto x = OrtTensor::from_f32({0.5f, -1, 4, 2}, {1, 4}).value();
    auto outputs = session.run({{"x", &x}}).value();
    // The Float16 output is widened back to f32, and every input value is exactly representable in
    // half precision, so it compares exactly.
    EXPECT_EQ(outputs[0].to_f32_vec().value(), (std::vector<float>{0.5f, -1, 4, 2}));
    // 4 is the largest value in the single row, at index 2.
    EXPECT_EQ(outputs[0].argmax_last_row().value(), 2u);
}

TEST_F(SessionTest, SharedBufferMetadata) {
    // Each fixture differs only in its past_present_share_buffer custom metadata; only the first
    // three should turn the flag on.
    const std::pair<const char*, bool> cases[] = {
        {"metadata_yes.onnx", true},  {"metadata_true.onnx", true},     {"metadata_dotted_yes.onnx", true},
        {"metadata_two.onnx", false}, {"metadata_enabled.onnx", false}, {"metadata_none.onnx", false},
    };
    for (auto [name, expected] : cases) {
        auto session = open(fixture(name));
        ASSERT_TRUE(session) << name << ": " << error_of(session);
        EXPECT_EQ(session->past_present_share_buffer(), expected) << name;
    }
    auto yes = open(fixture("metadata_yes.onnx")).value();
    EXPECT_EQ(yes.custom_metadata("past_present_share_buffer").value(), "YES");
    // A missing key is a success holding nullopt, not an error.
    EXPECT_EQ(yes.custom_metadata("absent").value(), std::nullopt);
    // Keys with an embedded NUL are refused before any lookup.
    EXPECT_EQ(error_of(yes.custom_metadata(std::string("k\0", 2))), "Invalid argument: metadata key contains NUL");
}

TEST_F(SessionTest, RejectedModels) {
    // Non-tensor inputs and unsupported element types are both refused at open time, not when the
    // session first runs.
    EXPECT_EQ(error_of(open(fixture("sequence_input.onnx"))), "Invalid argument: model input/output is not a tensor");
    EXPECT_EQ(error_of(open(fixture("double.onnx"))),
              "Invalid argument: unsupported ONNX tensor element data type: 11");
    // The text-format extension also checks that the file exists first, so both paths get the same
    // IO error and errno code.
    for (const char* path : {"/no/such/model.onnx", "/no/such/model.textproto"}) {
        auto missing = open(path);
        EXPECT_EQ(error_of(missing), std::string("IO error: Model file not found: ") + path);
        EXPECT_EQ(missing.error().as<OrtError::Io>()->code, std::errc::no_such_file_or_directory);
    }
    // The file system sees "/tmp" (the text stops at the NUL); the path is then refused.
    EXPECT_EQ(error_of(open(std::string("/tmp\0/x.onnx", 12))), "Invalid argument: model path contains NUL");
}

std::expected<std::vector<std::uint8_t>, std::string> binary_add_model(std::string_view text) {
    if (text.find("op_type: \"Add\"") == std::string_view::npos) return std::unexpected(std::string("no Add node"));
    std::ifstream in(fixture("add.onnx"), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// Always fails; its message should appear verbatim after the model path in the open() error.
std::expected<std::vector<std::uint8_t>, std::string> failing_converter(std::string_view) {
    return std::unexpected(std::string("line 1: unexpected token"));
}

TEST_F(SessionTest, TextFormatModels) {
    // The mixed-case extension shows the text-format path is picked without regard to letter case.
    const auto path = fixture("add.TextProto");
    // The converter is process-wide state, so each case sets it before opening.
    set_textproto_converter(nullptr);
    EXPECT_EQ(error_of(open(path)), "Invalid argument: failed to convert textproto model " + path +
                                        ": no text-format model converter is available in this build");
    set_textproto_converter(&failing_converter);
    EXPECT_EQ(error_of(open(path)),
              "Invalid argument: failed to convert textproto model " + path + ": line 1: unexpected token");
    set_textproto_converter(&binary_add_model);
    auto session = open(path);
    ASSERT_TRUE(session) << error_of(session);
    EXPECT_EQ(session->input_names(), (std::vector<std::string>{"a", "b"}));
    // Restored to none so later tests see the same state as the first case here.
    set_textproto_converter(nullptr);

    // Other extensions go to ONNX Runtime as files.
    for (const char* name : {"add.textproto.onnx", "add.txt"}) {
        // The process id in the name keeps concurrent test processes from sharing one temp file.
        auto copy = std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + name);
        std::filesystem::copy_file(fixture("add.onnx"), copy, std::filesystem::copy_options::overwrite_existing);
        EXPECT_TRUE(open(copy.string())) << name;
        std::filesystem::remove(copy);
    }
}

// Counts every CreateSession call routed through fail_first_create; the fixture constructor resets
// it for each test.
int g_create_calls = 0;
capi::OrtStatus* fail_first_create(const capi::OrtEnv* env, const char* path, const capi::OrtSessionOptions* options,
                                   capi::OrtSession** out) {
    // The first call returns an injected failure with ORT_FAIL; later calls go to the real
    // library's CreateSession.
    if (g_create_calls++ == 0) return testing::make_status(capi::ORT_FAIL, "injected");
    return testing::real_api().CreateSession(env, path, options, out);
}

// The first CreateSession call fails.
class FailingCreateTest : public SessionTest {
  protected:
    // fake_ is built after the base class has already created env_, so only session creation goes
    // through the replaced CreateSession.
    FailingCreateTest() {
        fake_.table().CreateSession = &fail_first_create;
        g_create_calls = 0;
    }
    testing::FakeOrt fake_;
};

TEST_F(FailingCreateTest, NamedGpuProviderFailureRetriesOnCpu) {
    RuntimeConfig config;
    config.ep = {NamedProviderSpec{"webgpu", {}}};
    config.webgpu_graph_capture = true;
    auto options = SessionOptions::from_runtime_config(config);
    ASSERT_TRUE(options.graph_capture);
    LogCapture log;
    auto session = open(fixture("add.onnx"), options, config);
    ASSERT_TRUE(session) << error_of(session);
    // Two calls: the WebGPU attempt fails on the injected status and the CPU retry succeeds.
    EXPECT_EQ(g_create_calls, 2);
    EXPECT_EQ(session->execution_providers(), SessionOptions::defaults(config).execution_providers);
    // The graph-capture setting from the requested options survives the fallback to CPU options.
    EXPECT_TRUE(session->graph_capture());
    EXPECT_TRUE(
        log.contains("ORT session creation failed with requested execution provider(s): ORT error: injected "
                     "(code: 1); retrying with CPU"));
    EXPECT_TRUE(log.contains("Requested ONNX Runtime execution provider WebGPU is unavailable in this build"));
}

TEST_F(FailingCreateTest, CudaFailsWithoutRetry) {
    RuntimeConfig config;
    config.ep = {NamedProviderSpec{"cuda", {}}};
    auto result = open(fixture("add.onnx"), SessionOptions::from_runtime_config(config), config);
    // An unsupported CUDA request fails before CreateSession is reached, so the counter stays 0.
    EXPECT_EQ(error_of(result), "Invalid argument: CUDA support not compiled in; rebuild with --features cuda");
    EXPECT_EQ(g_create_calls, 0);
    // A CPU-only request that fails is not retried either.
    auto cpu = open(fixture("add.onnx"));
    // The plain CPU open hits the injected failure and returns it as is; the count of 1 shows
    // there was no second attempt.
    EXPECT_EQ(error_of(cpu), "ORT error: injected (code: 1)");
    EXPECT_EQ(g_create_calls, 1);
}

TEST_F(FailingCreateTest, ExplicitPluginFailureIsNotRetried) {
    RuntimeConfig config;
    config.ep = {PluginProviderSpec{"/no/such/libep.so", {}, std::nullopt, std::nullopt}};
    auto result = open(fixture("add.onnx"), SessionOptions::from_runtime_config(config), config);
    // A missing plug-in library is reported before any session creation is attempted.
    EXPECT_EQ(error_of(result), "Invalid argument: execution provider plugin library not found at /no/such/libep.so");
    EXPECT_EQ(g_create_calls, 0);
}

// The MLX/Metal plug-in chosen automatically cannot load here (the file is no provider library):
// the session is created on CPU instead.
TEST_F(SessionTest, AutoSelectedMetalFallsBackToCpu) {
    // A file with a provider library's name but no provider inside, so that auto-selection picks
    // it and loading then fails.
    testing::TempFile library("libonnxruntime_mlx_ep.so");
    RuntimeConfig config;
    config.metal_ep_library = library.path();
    auto options = SessionOptions::from_runtime_config(config);
    // Setting only metal_ep_library, with no explicit ep list, marks the provider as automatically
    // selected, which is what allows the CPU retry.
    ASSERT_TRUE(options.auto_selected);
    LogCapture log;
    auto session = open(fixture("add.onnx"), options, config);
    ASSERT_TRUE(session) << error_of(session);
    EXPECT_EQ(session->execution_providers(), SessionOptions::defaults(config).execution_providers);
    EXPECT_TRUE(log.contains("ORT session creation failed with requested execution provider(s): "));
    EXPECT_TRUE(log.contains("; retrying with CPU"));
    // An explicit "metal" request is not retried.
    config.ep = {NamedProviderSpec{"metal", {}}};
    // Naming "metal" explicitly turns off the fallback, so the same broken library makes open()
    // fail.
    EXPECT_FALSE(open(fixture("add.onnx"), SessionOptions::from_runtime_config(config), config));
}

TEST_F(SessionTest, CapabilityQuestions) {
    auto cpu = open(fixture("add.onnx")).value();
    // A CPU-only session supports fixed-capacity present binding by default.
    EXPECT_TRUE(cpu.supports_fixed_capacity_present_binding());
    EXPECT_FALSE(cpu.has_nvidia_gpu_device());
    EXPECT_FALSE(cpu.device_kv_allocator().has_value());

    RuntimeConfig config;
    config.ep = {NamedProviderSpec{"cpu", {}}, NamedProviderSpec{"coreml", {}}};
    auto mixed = open(fixture("add.onnx"), SessionOptions::from_runtime_config(config), config).value();
    // Adding CoreML next to CPU turns that support off, and shared_kv_present_binding below forces
    // it back on.
    EXPECT_FALSE(mixed.supports_fixed_capacity_present_binding());
    config.shared_kv_present_binding = true;
    auto forced = open(fixture("add.onnx"), SessionOptions::from_runtime_config(config), config).value();
    EXPECT_TRUE(forced.supports_fixed_capacity_present_binding());

    // Only the CUDA entry counts as an NVIDIA GPU device; a WebGPU entry does not.
    EXPECT_TRUE(ep_devices_include_nvidia_gpu({ep_compat_entry("cuda", {}, config)}));
    EXPECT_FALSE(ep_devices_include_nvidia_gpu({ep_compat_entry("webgpu", {}, config)}));
}

TEST_F(SessionTest, DeviceKvAllocatorDegradesToNone) {
    RuntimeConfig config;
    config.ep = {NamedProviderSpec{"webgpu", {}}};
    auto session = open(fixture("add.onnx"), SessionOptions::from_runtime_config(config), config).value();
    // The capture starts after the first open, so only messages from device_kv_allocator() are
    // seen.
    LogCapture log;
    EXPECT_FALSE(session.device_kv_allocator().has_value());  // setting off: nothing logged
    EXPECT_TRUE(log.lines().empty());
    config.device_kv = true;
    auto with_kv = open(fixture("add.onnx"), SessionOptions::from_runtime_config(config), config).value();
    log.lines();
    EXPECT_FALSE(with_kv.device_kv_allocator().has_value());
    // Either message is accepted; both mean the session falls back to CPU KV buffers and no
    // allocator is returned.
    EXPECT_TRUE(log.contains("using CPU KV buffers") || log.contains("falling back to CPU KV buffers"));
}

}  // namespace
}  // namespace corvane::ort
