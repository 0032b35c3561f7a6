// Reaching ONNX Runtime's C API. Every call goes through the function table that
// OrtGetApiBase()->GetApi(ORT_API_VERSION) returns; GetApi answers null when the loaded library is
// older than the headers this build was compiled against, so a null table means a version
// mismatch, reported as an error rather than a crash on the first missing slot.
#include "ort/api.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/try.hpp"

namespace corvane::ort {
namespace {

using GetApiBaseFn = const capi::OrtApiBase* (*)();

std::atomic<ApiBaseProvider> g_provider{nullptr};
std::atomic<GetApiBaseFn> g_symbol{nullptr};

// OrtGetApiBase from the process (the Python package preloads the library with global symbols);
// failing that, from the library named by CORVANE_ORT_DYLIB, loaded once.
GetApiBaseFn find_get_api_base() {
    if (auto fn = g_symbol.load(std::memory_order_acquire)) return fn;
    auto fn = reinterpret_cast<GetApiBaseFn>(dlsym(RTLD_DEFAULT, "OrtGetApiBase"));
    if (!fn) {
        static std::once_flag once;
        static void* handle = nullptr;
        std::call_once(once, [] {
            if (const char* path = std::getenv("CORVANE_ORT_DYLIB"); path && *path)
                handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
        });
        if (handle) fn = reinterpret_cast<GetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    }
    if (fn) g_symbol.store(fn, std::memory_order_release);
    return fn;
}

}  // namespace

void set_api_base_provider(ApiBaseProvider provider) { g_provider.store(provider, std::memory_order_release); }

OrtResult<const capi::OrtApi*> ort_api() {
    const capi::OrtApiBase* base = nullptr;
    if (auto provider = g_provider.load(std::memory_order_acquire)) {
        base = provider();
    } else {
        auto get_base = find_get_api_base();
        if (!get_base) return ort_fail(OrtError::api_unavailable("OrtGetApiBase"));
        base = get_base();
    }
    if (!base) return ort_fail(OrtError::null_pointer());
    if (!base->GetApi) return ort_fail(OrtError::api_unavailable("GetApi"));
    const capi::OrtApi* api = base->GetApi(capi::kOrtApiVersion);
    if (!api) return ort_fail(OrtError::null_pointer());
    return api;
}

// The C API's error contract: a null status is success; a non-null one is an error the caller
// owns and must hand back to ReleaseStatus once its code and message are read.
OrtResult<void> check_ort_status(capi::OrtStatus* status) {
    if (!status) return {};
    auto api = CORVANE_TRY(ort_api());
    auto get_code = api->GetErrorCode;
    if (!get_code) return ort_fail(OrtError::api_unavailable("GetErrorCode"));
    auto get_message = api->GetErrorMessage;
    if (!get_message) return ort_fail(OrtError::api_unavailable("GetErrorMessage"));
    auto code = static_cast<std::int32_t>(get_code(status));
    const char* raw = get_message(status);
    std::string message = raw ? utf8_lossy(raw) : std::string("<no ORT error message>");
    if (auto release = api->ReleaseStatus) release(status);
    return ort_fail(OrtError::runtime(code, std::move(message)));
}

// Names cross the C API as NUL-terminated strings: an embedded NUL would silently cut the name
// short, so it is refused instead.
OrtResult<std::string> c_string(std::string_view text, std::string_view error) {
    if (text.find('\0') != std::string_view::npos) return invalid_argument(std::string(error));
    return std::string(text);
}

}  // namespace corvane::ort
