// The calling protocol, status conversion and the error's texts.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

#include "fake_ort.hpp"
#include "ort/api.hpp"
#include "ort/environment.hpp"
#include "ort/memory.hpp"
#include "ort/session_options.hpp"
#include "ort/tensor.hpp"

namespace corvane::ort {
namespace {

using testing::FakeOrt;
using testing::make_status;

// Each error has two texts. to_string gives the display form, and debug_string gives a structured
// form that escapes quotes and newlines in messages.
TEST(OrtErrorText, DisplayAndDebug) {
    struct Case {
        OrtError error;
        const char* display;
        const char* debug;
    };
    // The Io cases cover both IO forms: a custom message tagged with an errc kind, and an OS error
    // code shown with its number (13 here), its kind and its system message.
    const Case cases[] = {
        {OrtError::runtime(2, "bad \"input\""), "ORT error: bad \"input\" (code: 2)",
         "Runtime { code: 2, message: \"bad \\\"input\\\"\" }"},
        {OrtError::null_pointer(), "Null pointer returned from ORT API", "NullPointer"},
        {OrtError::api_unavailable("GetApi"), "ORT API function unavailable: GetApi", "ApiUnavailable(\"GetApi\")"},
        {OrtError::invalid_argument("x\ny"), "Invalid argument: x\ny", "InvalidArgument(\"x\\ny\")"},
        {OrtError::session_creation("no"), "Session creation failed: no", "SessionCreation(\"no\")"},
        {OrtError::tokenizer("t"), "Tokenizer error: t", "Tokenizer(\"t\")"},
        {OrtError::io_custom(std::errc::no_such_file_or_directory, "Model file not found: m.onnx"),
         "IO error: Model file not found: m.onnx",
         "Io(Custom { kind: NotFound, error: \"Model file not found: m.onnx\" })"},
        {OrtError::io(std::make_error_code(std::errc::permission_denied)), "IO error: Permission denied",
         "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })"},
        // A wrapped cause reads on after the step's own text, as the text built by hand did.
        {OrtError::invalid_argument("bind past 'k' shape [1, 2]", OrtError::runtime(2, "bad")),
         "Invalid argument: bind past 'k' shape [1, 2]: ORT error: bad (code: 2)",
         "InvalidArgument(\"bind past 'k' shape [1, 2]: ORT error: bad (code: 2)\")"},
        {OrtError::invalid_argument("run", OrtError::invalid_argument("bind", OrtError::null_pointer())),
         "Invalid argument: run: Invalid argument: bind: Null pointer returned from ORT API",
         "InvalidArgument(\"run: Invalid argument: bind: Null pointer returned from ORT API\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
}

TEST(OrtErrorText, AWrapKeepsItsCauseAndItsKind) {
    const OrtError lower = OrtError::runtime(6, "out of memory");
    const OrtError error = OrtError::invalid_argument("extract batched outputs", lower);
    // The wrapper keeps its own kind and message. The wrapped error is reached only through
    // cause().
    ASSERT_TRUE(error.is<OrtError::InvalidArgument>());
    EXPECT_EQ(error.as<OrtError::InvalidArgument>()->message, "extract batched outputs");
    ASSERT_NE(error.cause(), nullptr);
    ASSERT_TRUE(error.cause()->is<OrtError::Runtime>());
    EXPECT_EQ(error.cause()->as<OrtError::Runtime>()->code, 6);
    // Copies share the cause.
    const OrtError copy = error;
    EXPECT_EQ(copy.to_string(), error.to_string());
    // An error built without a cause returns null from cause(), which is where the chained display
    // text ends.
    EXPECT_EQ(OrtError::invalid_argument("x").cause(), nullptr);
}

// Valid UTF-8 passes through unchanged. Each invalid byte or broken sequence is replaced by the
// replacement sequence.
TEST(Utf8Lossy, ReplacesInvalidSequences) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are invalid byte by byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // The input is streamed on failure so the offending bytes show in the report.
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

// The Python package preloads the library with global symbols; the table is found without
// CORVANE_ORT_DYLIB. (Run alone, as ctest does, this is the first lookup of the process.)
TEST(CallProtocol, FindsAPreloadedLibrary) {
    // The variable is removed for the lookup so that ort_api must succeed from the globally loaded
    // symbols alone. It is restored before any assertion, so a failure still leaves the
    // environment as it was.
    const char* path = std::getenv("CORVANE_ORT_DYLIB");
    if (!path) GTEST_SKIP() << "CORVANE_ORT_DYLIB not set";
    std::string library = path;
    ::unsetenv("CORVANE_ORT_DYLIB");
    // RTLD_GLOBAL makes the library's symbols visible to later lookups in the process, as a
    // preloading package would.
    ASSERT_NE(dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr);
    auto api = ort_api();
    ::setenv("CORVANE_ORT_DYLIB", library.c_str(), 1);
    ASSERT_TRUE(api) << api.error().to_string();
    EXPECT_NE((*api)->CreateEnv, nullptr);
}

TEST(CallProtocol, TableUnavailable) {
    FakeOrt fake;
    fake.null_base = true;
    // Two failure forms are checked: a null base gives NullPointer, and a base without GetApi
    // gives ApiUnavailable naming the slot.
    EXPECT_TRUE(ort_api().error().is<OrtError::NullPointer>());
    fake.null_base = false;
    fake.base().GetApi = nullptr;
    EXPECT_EQ(ort_api().error().to_string(), "ORT API function unavailable: GetApi");
}

TEST(CallProtocol, VersionNotOfferedFailsEveryWrapper) {
    FakeOrt fake;
    // With the API version not offered, the table lookup yields null, and each wrapper below is
    // expected to report that same NullPointer text.
    fake.offer_version = false;
    const std::string expected = "Null pointer returned from ORT API";
    EXPECT_EQ(ort_api().error().to_string(), expected);
    EXPECT_EQ(MemoryInfo::cpu().error().to_string(), expected);
    EXPECT_EQ(OrtEnvironment::create("x").error().to_string(), expected);
    EXPECT_EQ(OrtTensor::from_f32({1.0f}, {1}).error().to_string(), expected);
    EXPECT_EQ(available_providers().error().to_string(), expected);
    EXPECT_EQ(ort_default_allocator().error().to_string(), expected);
}

int g_released = 0;
// Counts releases, then passes the status to the real release so it is still freed.
void counting_release(capi::OrtStatus* status) {
    ++g_released;
    testing::real_api().ReleaseStatus(status);
}
// Stands in for a GetErrorMessage that returns no text.
const char* null_message(const capi::OrtStatus*) { return nullptr; }

TEST(CheckStatus, ConvertsAndReleases) {
    FakeOrt fake;
    fake.table().ReleaseStatus = &counting_release;
    g_released = 0;
    // A null status means success.
    EXPECT_TRUE(check_ort_status(nullptr).has_value());
    auto error = check_ort_status(make_status(capi::ORT_INVALID_ARGUMENT, "bad \xFF thing")).error();
    ASSERT_TRUE(error.is<OrtError::Runtime>());
    EXPECT_EQ(error.as<OrtError::Runtime>()->code, 2);
    // The message passes through utf8_lossy, so the invalid byte becomes the replacement sequence.
    // The code is ORT_INVALID_ARGUMENT's value, 2.
    EXPECT_EQ(error.as<OrtError::Runtime>()->message, "bad \xEF\xBF\xBD thing");
    // The status is released exactly once after conversion.
    EXPECT_EQ(g_released, 1);

    fake.table().GetErrorMessage = &null_message;
    error = check_ort_status(make_status(capi::ORT_FAIL, "ignored")).error();
    // A null message is replaced by a fixed placeholder instead of being read.
    EXPECT_EQ(error.to_string(), "ORT error: <no ORT error message> (code: 1)");
}

TEST(CheckStatus, MissingSlots) {
    FakeOrt fake;
    fake.table().ReleaseStatus = &counting_release;
    g_released = 0;
    auto status = make_status(capi::ORT_FAIL, "x");
    // With GetErrorCode or GetErrorMessage missing, the error names the slot and the status is not
    // released, which is why the same status can be reused below.
    fake.table().GetErrorCode = nullptr;
    EXPECT_EQ(check_ort_status(status).error().to_string(), "ORT API function unavailable: GetErrorCode");
    fake.table().GetErrorCode = testing::real_api().GetErrorCode;
    fake.table().GetErrorMessage = nullptr;
    EXPECT_EQ(check_ort_status(status).error().to_string(), "ORT API function unavailable: GetErrorMessage");
    EXPECT_EQ(g_released, 0);  // not released on these failures
    fake.table().GetErrorMessage = testing::real_api().GetErrorMessage;
    fake.table().ReleaseStatus = nullptr;  // left unreleased, silently
    EXPECT_EQ(check_ort_status(status).error().to_string(), "ORT error: x (code: 1)");
    // Released by hand, since the last check ran with no release slot.
    testing::real_api().ReleaseStatus(status);
}

int g_config_calls = 0;
// Counts the calls that actually reach the library slot.
capi::OrtStatus* record_config(capi::OrtSessionOptions*, const char*, const char*) {
    ++g_config_calls;
    return nullptr;
}

TEST(CallProtocol, SlotCheckedBeforeNulCheck) {
    FakeOrt fake;
    g_config_calls = 0;
    // A key with an embedded NUL cannot be passed as a C string without being cut short, so the
    // wrapper has to reject it.
    const std::string nul_key("a\0b", 3);
    fake.table().AddSessionConfigEntry = nullptr;
    // The slot is checked first: with it null, even the NUL key reports the missing slot.
    EXPECT_EQ(add_session_config_entry(nullptr, nul_key, "v").error().to_string(),
              "ORT API function unavailable: AddSessionConfigEntry");
    fake.table().AddSessionConfigEntry = &record_config;
    EXPECT_EQ(add_session_config_entry(nullptr, nul_key, "v").error().to_string(),
              "Invalid argument: session config key contains NUL");
    EXPECT_EQ(add_session_config_entry(nullptr, "k", nul_key).error().to_string(),
              "Invalid argument: session config value contains NUL");
    // Neither NUL case reached the slot.
    EXPECT_EQ(g_config_calls, 0);
    EXPECT_TRUE(add_session_config_entry(nullptr, "k", "v").has_value());
    EXPECT_EQ(g_config_calls, 1);
}

}  // namespace
}  // namespace corvane::ort
