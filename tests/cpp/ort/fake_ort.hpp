#pragma once
// Test seam: installs a function table for one test, either a copy of the real library's table
// or an empty one, whose slots the test replaces with its own functions.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "ort/api.hpp"
#include "ort/c_api.hpp"

namespace corvane::ort::testing {

// The real library's table (loaded through CORVANE_ORT_DYLIB).
const capi::OrtApi& real_api();

// A status made by the real library.
capi::OrtStatus* make_status(capi::OrtErrorCode code, const char* message);

class FakeOrt {
  public:
    enum class Start { Real, Empty };
    explicit FakeOrt(Start start = Start::Real);
    ~FakeOrt();
    FakeOrt(const FakeOrt&) = delete;

    capi::OrtApi& table() { return table_; }
    capi::OrtApiBase& base() { return base_; }
    bool null_base = false;     // OrtGetApiBase returns null
    bool offer_version = true;  // GetApi(27) returns the table

  private:
    static const capi::OrtApiBase* provide();
    static const capi::OrtApi* get_api(std::uint32_t version);
    capi::OrtApi table_{};
    capi::OrtApiBase base_{};
};

// Captures log lines for the lifetime of the object.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const { return sink_->lines(); }
    bool contains(const std::string& text) const;
    std::size_t count(const std::string& text) const;

  private:
    std::shared_ptr<logging::CaptureSink> sink_;
};

// A fixture model path: $CORVANE_FIXTURES_DIR/basic/<name>.
std::string fixture(const std::string& name);

// A temporary regular file, removed at destruction.
class TempFile {
  public:
    explicit TempFile(const std::string& name);
    ~TempFile();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace corvane::ort::testing
