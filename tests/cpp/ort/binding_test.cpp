// I/O bindings and bound runs over the KV-concat fixture; memory descriptions and allocators.
#include <gtest/gtest.h>

#include <numeric>

#include "fake_ort.hpp"
#include "ort/environment.hpp"
#include "ort/io_binding.hpp"
#include "ort/memory.hpp"
#include "ort/session.hpp"

namespace corvane::ort {
namespace {

using testing::FakeOrt;
using testing::fixture;

// Turns a result into "<ok>" or its error text, so errors can be compared as strings.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().to_string(); }

// Returns n consecutive floats starting at start; for example, iota(3, 100) gives 100, 101, 102.
std::vector<float> iota(std::size_t n, float start) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// present = Concat(past, new) on axis 2 of [1, 2, len, 4].
std::vector<float> concat(const std::vector<float>& past, std::size_t past_len, const std::vector<float>& fresh,
                          std::size_t new_len) {
    // Builds the expected present tensor on the host: for each of the 2 heads, the head's past_len
    // rows of 4 floats, then its new_len rows. For example, past_len 1 and new_len 2 give 4 + 8
    // floats per head, 24 in all, which is shape [1, 2, 3, 4].
    std::vector<float> out;
    for (std::size_t head = 0; head < 2; ++head) {
        out.insert(out.end(), past.begin() + head * past_len * 4, past.begin() + (head + 1) * past_len * 4);
        out.insert(out.end(), fresh.begin() + head * new_len * 4, fresh.begin() + (head + 1) * new_len * 4);
    }
    return out;
}

class BindingTest : public ::testing::Test {
  protected:
    // Declared before session_, so the environment is built first and destroyed after the session
    // that is created from it.
    OrtEnvironment env_ = std::move(OrtEnvironment::create("corvane-engine").value());
    OrtSession session_ =
        std::move(OrtSession::from_model_file(env_, fixture("kv_concat.onnx"),
                                              SessionOptions::defaults(RuntimeConfig{}), RuntimeConfig{})
                      .value());
};

TEST_F(BindingTest, RunsWithOutputsOnTheCpuDevice) {
    auto binding = IoBinding::create(session_).value();
    // With an empty handle list and nothing bound, the result is empty rather than an error.
    EXPECT_TRUE(binding.bound_output_values({}).value().empty());  // nothing bound yet
    auto past = iota(8, 0), fresh = iota(16, 100);
    {
        // The binding keeps these alive after the caller lets go of them.
        ASSERT_TRUE(binding.bind_input("past", OrtTensor::from_f32(past, {1, 2, 1, 4}).value()));
        // past has length 1 and new has length 2 on axis 2, so present comes out with length 3.
        ASSERT_TRUE(binding.bind_input("new", OrtTensor::from_f32(fresh, {1, 2, 2, 4}).value()));
    }
    // The output is bound to a device, not to a buffer, so the output is read back with
    // output_tensors after the run.
    ASSERT_TRUE(binding.bind_output_to_device("present", MemoryInfo::cpu().value()));
    ASSERT_TRUE(session_.run_with_binding(binding));
    auto outputs = binding.output_tensors().value();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].shape(), (OrtTensor::Shape{1, 2, 3, 4}));
    // Compares against the host-side concat: 2 heads × 3 rows × 4 floats = 24 values.
    EXPECT_EQ(outputs[0].f32_data().value(), concat(past, 1, fresh, 2));
}

TEST_F(BindingTest, OwnOutputBufferStaysBoundAcrossInputClears) {
    auto binding = IoBinding::create(session_).value();
    // The caller keeps a shared handle to the output tensor so it can read each run's result in
    // place.
    auto present = std::make_shared<OrtTensor>(OrtTensor::from_f32(std::vector<float>(16, 0), {1, 2, 2, 4}).value());
    ASSERT_TRUE(binding.bind_output("present", present));
    for (float step : {0.0f, 50.0f}) {
        // clear_inputs drops only the inputs. The output bound before the loop must still receive
        // each run's result.
        ASSERT_TRUE(binding.clear_inputs());
        auto past = iota(8, step), fresh = iota(8, step + 200);
        ASSERT_TRUE(binding.bind_input("past", OrtTensor::from_f32(past, {1, 2, 1, 4}).value()));
        ASSERT_TRUE(binding.bind_input("new", OrtTensor::from_f32(fresh, {1, 2, 1, 4}).value()));
        ASSERT_TRUE(session_.run_with_binding(binding)) << step;
        // The second step checks the same buffer again, so it must hold the values from that
        // step's run.
        EXPECT_EQ(present->f32_data().value(), concat(past, 1, fresh, 1)) << step;
    }
    // Clearing everything leaves nothing bound.
    ASSERT_TRUE(binding.clear());
    EXPECT_TRUE(binding.bound_output_values({}).value().empty());
}

TEST_F(BindingTest, NulNameFailsBeforeTheLibrary) {
    auto binding = IoBinding::create(session_).value();
    // Unlike session config entries, binding names are checked for NUL before the slot. A NUL name
    // fails as an invalid argument even with BindInput missing, while a clean name then reports
    // the missing slot.
    FakeOrt fake;
    fake.table().BindInput = nullptr;
    auto t = std::make_shared<OrtTensor>(OrtTensor::from_f32({1}, {1}).value());
    EXPECT_EQ(error_of(binding.bind_input(std::string("pa\0st", 5), t)),
              "Invalid argument: name contains NUL: " + std::string("pa\0st", 5));
    EXPECT_EQ(error_of(binding.bind_input("past", t)), "ORT API function unavailable: BindInput");
    EXPECT_EQ(error_of(binding.bind_output_to_device(std::string("x\0", 2), MemoryInfo::cpu().value())),
              "Invalid argument: name contains NUL: " + std::string("x\0", 2));
}

// A fake binding that reports two output values: one the caller owns, one new.
capi::OrtValue* g_owned_value = nullptr;
// Handle returned as the second bound value, created by the test itself.
capi::OrtValue* g_new_value = nullptr;
// Mimics GetBoundOutputValues. The array comes from the allocator passed in, with the caller's own
// handle first and the new value second.
capi::OrtStatus* fake_bound_values(const capi::OrtIoBinding*, capi::OrtAllocator* allocator, capi::OrtValue*** out,
                                   std::size_t* count) {
    void* memory = nullptr;
    testing::real_api().AllocatorAlloc(allocator, 2 * sizeof(capi::OrtValue*), &memory);
    auto** values = static_cast<capi::OrtValue**>(memory);
    values[0] = g_owned_value;
    values[1] = g_new_value;
    *out = values;
    *count = 2;
    return nullptr;
}

TEST_F(BindingTest, BoundOutputValuesSkipsOwnedHandles) {
    auto binding = IoBinding::create(session_).value();
    auto owned = OrtTensor::from_f32({1, 2}, {2}).value();
    // A raw value as ONNX Runtime would hand it out; the result takes it over.
    const auto& real = testing::real_api();
    capi::OrtAllocator* allocator = nullptr;
    real.GetAllocatorWithDefaultOptions(&allocator);
    const std::int64_t shape[] = {3};
    real.CreateTensorAsOrtValue(allocator, shape, 1, capi::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &g_new_value);
    // owned keeps its handle. Listing that handle in handles marks it as already held by the
    // caller.
    g_owned_value = owned.value();
    capi::OrtValue* handles[] = {g_owned_value};
    FakeOrt fake;
    fake.table().GetBoundOutputValues = &fake_bound_values;
    // The caller's own handle comes back as an empty slot, so the result does not take over a
    // value the caller already holds. Only the new value is wrapped.
    auto values = binding.bound_output_values(handles).value();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_FALSE(values[0].has_value());
    ASSERT_TRUE(values[1].has_value());
    // The new value keeps the shape [3] and the int64 type it was created with.
    EXPECT_EQ(values[1]->shape(), (OrtTensor::Shape{3}));
    EXPECT_EQ(values[1]->element_type(), TensorElementType::Int64);
}

std::vector<std::pair<std::string, std::string>> g_run_entries;
int g_bound_runs = 0;
int g_graph_releases = 0;
int g_released_graph = 0;
// Records each run config entry so the test can check that the graph id is passed as text.
capi::OrtStatus* record_run_entry(capi::OrtRunOptions*, const char* key, const char* value) {
    g_run_entries.emplace_back(key, value);
    return nullptr;
}
capi::OrtStatus* fake_bound_run(capi::OrtSession*, const capi::OrtRunOptions*, const capi::OrtIoBinding*) {
    ++g_bound_runs;
    return nullptr;
}
capi::OrtStatus* refuse_run_entry(capi::OrtRunOptions*, const char*, const char*) {
    return testing::make_status(capi::ORT_INVALID_ARGUMENT, "bad entry");
}
capi::OrtStatus* failing_bound_run(capi::OrtSession*, const capi::OrtRunOptions*, const capi::OrtIoBinding*) {
    return testing::make_status(capi::ORT_FAIL, "run failed");
}
// Negative ids fail, so one fake covers both the release call and its error path.
capi::OrtStatus* fake_release_graph(capi::OrtSession*, int id) {
    ++g_graph_releases;
    g_released_graph = id;
    return id < 0 ? testing::make_status(capi::ORT_INVALID_ARGUMENT, "no such graph") : nullptr;
}

TEST_F(BindingTest, GraphIdRunAndCapturedGraphRelease) {
    auto binding = IoBinding::create(session_).value();
    FakeOrt fake;
    fake.table().AddRunConfigEntry = &record_run_entry;
    fake.table().RunWithBinding = &fake_bound_run;
    g_run_entries.clear();
    g_bound_runs = 0;
    // Each run adds one gpu_graph_id entry, with -1 passed as the text "-1" and 12 as "12".
    ASSERT_TRUE(session_.run_with_binding_graph_id(binding, -1));
    ASSERT_TRUE(session_.run_with_binding_graph_id(binding, 12));
    EXPECT_EQ(g_run_entries,
              (std::vector<std::pair<std::string, std::string>>{{"gpu_graph_id", "-1"}, {"gpu_graph_id", "12"}}));
    EXPECT_EQ(g_bound_runs, 2);
    // Preparing the run options and the run itself fail apart.
    using Stage = GraphRunError::Stage;
    // Each case breaks one slot. The error's stage shows whether preparing the run options or the
    // run itself failed.
    const struct {
        void (*edit)(capi::OrtApi&);
        Stage stage;
        std::string error;
    } cases[] = {
        {[](capi::OrtApi& t) { t.AddRunConfigEntry = &refuse_run_entry; }, Stage::RunOptions,
         "ORT error: bad entry (code: 2)"},
        {[](capi::OrtApi& t) { t.CreateRunOptions = nullptr; }, Stage::RunOptions,
         "ORT API function unavailable: CreateRunOptions"},
        {[](capi::OrtApi& t) { t.ReleaseRunOptions = nullptr; }, Stage::RunOptions,
         "ORT API function unavailable: ReleaseRunOptions"},
        {[](capi::OrtApi& t) { t.RunWithBinding = &failing_bound_run; }, Stage::Run, "ORT error: run failed (code: 1)"},
        {[](capi::OrtApi& t) { t.RunWithBinding = nullptr; }, Stage::Run,
         "ORT API function unavailable: RunWithBinding"},
    };
    for (const auto& c : cases) {
        // The table is restored after every case, so each case breaks only its own slot.
        const capi::OrtApi saved = fake.table();
        c.edit(fake.table());
        auto r = session_.run_with_binding_graph_id(binding, 1);
        fake.table() = saved;
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().stage, c.stage) << c.error;
        EXPECT_EQ(error_of(r), c.error);
    }

    g_graph_releases = 0;
    // With no release slot, discarding a captured graph succeeds without any call.
    fake.table().SessionReleaseCapturedGraph = nullptr;
    EXPECT_TRUE(session_.discard_captured_graph(3));
    EXPECT_EQ(g_graph_releases, 0);
    fake.table().SessionReleaseCapturedGraph = &fake_release_graph;
    EXPECT_TRUE(session_.discard_captured_graph(3));
    EXPECT_EQ(g_released_graph, 3);
    // A library error from the release call is passed back as the result.
    EXPECT_EQ(error_of(session_.discard_captured_graph(-5)), "ORT error: no such graph (code: 2)");
}

int g_allocator_releases = 0;
int g_memory_info_releases = 0;
// Counts allocator releases and forwards each one to the real release.
void count_allocator_release(capi::OrtAllocator* a) {
    ++g_allocator_releases;
    testing::real_api().ReleaseAllocator(a);
}
void count_memory_info_release(capi::OrtMemoryInfo* m) {
    ++g_memory_info_releases;
    testing::real_api().ReleaseMemoryInfo(m);
}

TEST_F(BindingTest, AllocatorHandlesReleaseWhatTheyOwn) {
    FakeOrt fake;
    fake.table().ReleaseAllocator = &count_allocator_release;
    fake.table().ReleaseMemoryInfo = &count_memory_info_release;
    g_allocator_releases = g_memory_info_releases = 0;
    { auto handle = ort_default_allocator().value(); }
    EXPECT_EQ(g_allocator_releases, 0);
    EXPECT_EQ(g_memory_info_releases, 1);
    {
        auto owned = ort_create_allocator(session_.handle(), MemoryInfo::cpu().value()).value();
        // An allocator created for the session is owned, and it is released when its handle is
        // destroyed.
        EXPECT_TRUE(owned.owned());
        auto t = OrtTensor::allocate({2}, TensorElementType::Float32, owned).value();
        EXPECT_EQ(t.element_count(), 2u);
    }
    // t is destroyed before owned, so the tensor never outlives its allocator, and exactly one
    // release is counted.
    EXPECT_EQ(g_allocator_releases, 1);
    // Without ReleaseAllocator the owned allocator is left unreleased, silently.
    capi::OrtAllocator* raw = nullptr;
    {
        auto unreleased = ort_create_allocator(session_.handle(), MemoryInfo::cpu().value()).value();
        raw = unreleased.get();
        // The slot is cleared before the handle is destroyed, so its destructor finds no release
        // function.
        fake.table().ReleaseAllocator = nullptr;
    }
    EXPECT_EQ(g_allocator_releases, 1);
    // Freed by hand so the allocator is not leaked.
    testing::real_api().ReleaseAllocator(raw);
}

// Fails creation and leaves the out pointer null.
capi::OrtStatus* refuse_allocator(const capi::OrtSession*, const capi::OrtMemoryInfo*, capi::OrtAllocator** out) {
    *out = nullptr;
    return testing::make_status(capi::ORT_FAIL, "no allocator here");
}

TEST_F(BindingTest, FailedAllocatorCreationReleasesItsDescription) {
    FakeOrt fake;
    fake.table().ReleaseMemoryInfo = &count_memory_info_release;
    fake.table().CreateAllocator = &refuse_allocator;
    g_memory_info_releases = 0;
    auto handle = ort_create_allocator(session_.handle(), MemoryInfo::cpu().value());
    EXPECT_EQ(error_of(handle), "ORT error: no allocator here (code: 1)");
    // The memory description made for the attempt is still released when creation fails, and again
    // when the slot is missing.
    EXPECT_EQ(g_memory_info_releases, 1);
    fake.table().CreateAllocator = nullptr;
    EXPECT_EQ(error_of(ort_create_allocator(session_.handle(), MemoryInfo::cpu().value())),
              "ORT API function unavailable: CreateAllocator");
    EXPECT_EQ(g_memory_info_releases, 2);
}

TEST(MemoryInfo, Descriptions) {
    EXPECT_EQ(MemoryInfo::cpu().value().name(), "Cpu");
    auto webgpu = MemoryInfo::webgpu_buffer();
    // The WebGPU description may not be available; in that case the error must be a Runtime error.
    if (webgpu)
        EXPECT_EQ(webgpu->name(), "WebGPU_Buffer");
    else
        EXPECT_TRUE(webgpu.error().is<OrtError::Runtime>()) << webgpu.error().to_string();
    FakeOrt fake;
    fake.table().CreateMemoryInfo_V2 = nullptr;
    EXPECT_EQ(error_of(MemoryInfo::webgpu_buffer()), "ORT API function unavailable: CreateMemoryInfo_V2");
    const capi::OrtMemoryInfo* raw = nullptr;
    {
        auto unreleased = MemoryInfo::cpu().value();  // destroyed without a release slot: skipped silently
        raw = unreleased.handle();
        fake.table().ReleaseMemoryInfo = nullptr;
    }
    // Released by hand, casting away const because handle() returns a const pointer.
    testing::real_api().ReleaseMemoryInfo(const_cast<capi::OrtMemoryInfo*>(raw));
}

}  // namespace
}  // namespace corvane::ort
