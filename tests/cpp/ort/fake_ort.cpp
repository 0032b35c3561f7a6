/*
 * Backs the test seam. real_api loads the real ONNX Runtime table once. Each FakeOrt makes itself
 * current through g_current and installs provide, which serves its base and table. Only one
 * instance can be current; its destructor clears the provider and g_current. LogCapture routes log
 * lines to a capture sink while it lives, and TempFile writes a one-byte file named with the
 * process id.
 */
#include "fake_ort.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace corvane::ort::testing {
namespace {
FakeOrt* g_current = nullptr;
}

const capi::OrtApi& real_api() {
    static const capi::OrtApi* api = [] {
        // The provider is reset before ort_api is called, so the table cached here does not come
        // from a fake; a failure throws.
        set_api_base_provider(nullptr);
        auto result = ort_api();
        if (!result) throw std::runtime_error("ONNX Runtime unavailable: " + result.error().to_string());
        return *result;
    }();
    return *api;
}

capi::OrtStatus* make_status(capi::OrtErrorCode code, const char* message) {
    return real_api().CreateStatus(code, message);
}

FakeOrt::FakeOrt(Start start) {
    if (start == Start::Real)
        table_ = real_api();
    else
        real_api();  // statuses still come from the real library
    base_.GetApi = &FakeOrt::get_api;
    g_current = this;
    set_api_base_provider(&FakeOrt::provide);
}

FakeOrt::~FakeOrt() {
    set_api_base_provider(nullptr);
    g_current = nullptr;
}

// null_base lets a test make the base lookup return null.
const capi::OrtApiBase* FakeOrt::provide() { return g_current->null_base ? nullptr : &g_current->base_; }

const capi::OrtApi* FakeOrt::get_api(std::uint32_t version) {
    // The table is served only for exactly kOrtApiVersion, and only while offer_version is true.
    return version == capi::kOrtApiVersion && g_current->offer_version ? &g_current->table_ : nullptr;
}

LogCapture::LogCapture() : sink_(std::make_shared<logging::CaptureSink>()) { logging::set_capture(sink_); }
LogCapture::~LogCapture() { logging::set_capture(nullptr); }

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

std::size_t LogCapture::count(const std::string& text) const {
    std::size_t n = 0;
    // Counts the lines containing text as a substring; each bool adds 0 or 1.
    for (const auto& line : sink_->lines()) n += line.find(text) != std::string::npos;
    return n;
}

std::string fixture(const std::string& name) {
    const char* dir = std::getenv("CORVANE_FIXTURES_DIR");
    return std::string(dir ? dir : CORVANE_FIXTURES_DIR) + "/basic/" + name;
}

TempFile::TempFile(const std::string& name)
    : path_((std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + name)).string()) {
    std::ofstream(path_) << "x";
}

TempFile::~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

}  // namespace corvane::ort::testing
