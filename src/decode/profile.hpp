#pragma once
// Timed phases of the decode paths. With CORVANE_TRACE set, every finished span becomes one complete
// event of a process-wide Chrome trace buffer; without it a span costs one clock read.
#include <chrono>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::decode {

class ProfileSpan {
  public:
    // `name` must be static text ("ort.session_run"); the part before the first dot is its category.
    static ProfileSpan start(const char* name);
    explicit ProfileSpan(const char* name);
    ProfileSpan(const ProfileSpan&) = delete;
    ProfileSpan& operator=(const ProfileSpan&) = delete;
    ~ProfileSpan() { finish(); }

    // Records the event when capture is on; later calls do nothing.
    void finish();

  private:
    std::chrono::steady_clock::time_point start_;
    const char* name_;
    bool trace_;
    bool finished_ = false;
};

inline constexpr std::size_t kMaxTraceEvents = 1'000'000;

// Whether CORVANE_TRACE is set (read once per process).
bool trace_capture_enabled();
std::size_t trace_event_count();
// {"traceEvents": [...], "displayTimeUnit": "ms"}
nlohmann::ordered_json export_chrome_trace();

namespace detail {
// Test seam: records one finished span as if capture were on.
void record_trace_event(const char* name, std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point end);
// Test seam: overrides the process setting.
void set_trace_capture_override(int enabled);  // -1 restores, 0 off, 1 on
}  // namespace detail

}  // namespace corvane::decode
