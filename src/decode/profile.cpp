/*
 * Collects timed spans into one process-wide buffer and exports them as Chrome trace JSON. A
 * ProfileSpan notes its start time and whether capture was on when it was built. finish, or the
 * destructor, records it once, and only if capture is still on at the end. Each recorded event
 * gets a microsecond offset from an origin fixed by the first recording and a per-thread id. It is
 * appended under a mutex until kMaxTraceEvents is reached. A test override takes precedence over
 * the configuration, which is read once.
 */
#include "decode/profile.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "ort/runtime_config.hpp"

namespace corvane::decode {
namespace {

struct TraceEvent {
    // Only the pointer is kept, so the text must outlive the buffer.
    const char* name;
    std::uint64_t tid;
    std::uint64_t start_us;
    std::uint64_t duration_us;
};

struct TraceState {
    std::mutex mutex;
    std::vector<TraceEvent> events;
    std::once_flag origin_once;
    std::chrono::steady_clock::time_point origin;
    // Thread ids are handed out from 0 in the order in which each thread first records an event.
    std::atomic<std::uint64_t> next_tid{0};
};

TraceState& state() {
    static TraceState s;
    return s;
}

// -1 defers to the runtime configuration; 0 forces capture off and 1 forces it on.
std::atomic<int> g_override{-1};

std::uint64_t micros(std::chrono::nanoseconds d) {
    auto ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    // Negative durations become 0. For example, 1,500,002,999 ns gives 1,000,000 + 500,002 =
    // 1,500,002 µs.
    return (ns / 1'000'000'000) * 1'000'000 + (ns % 1'000'000'000) / 1000;
}

std::uint64_t thread_trace_id() {
    thread_local std::uint64_t id = state().next_tid.fetch_add(1);
    return id;
}

}  // namespace

bool trace_capture_enabled() {
    int o = g_override.load(std::memory_order_relaxed);
    if (o >= 0) return o == 1;
    // The override is checked before this cached value on every call, so it still applies after
    // the first read.
    static const bool enabled = ort::runtime_config().trace.has_value();
    return enabled;
}

ProfileSpan ProfileSpan::start(const char* name) { return ProfileSpan(name); }

ProfileSpan::ProfileSpan(const char* name)
    : start_(std::chrono::steady_clock::now()), name_(name), trace_(trace_capture_enabled()) {}

void ProfileSpan::finish() {
    if (finished_) return;
    finished_ = true;
    if (!trace_) return;
    auto end = std::chrono::steady_clock::now();
    // Checking again here drops a span when capture was switched off while it was running.
    if (!trace_capture_enabled()) return;
    detail::record_trace_event(name_, start_, end);
}

void detail::record_trace_event(const char* name, std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::time_point end) {
    auto& s = state();
    std::call_once(s.origin_once, [&] { s.origin = std::chrono::steady_clock::now(); });
    // The origin is the time of the first recording, after that span has ended. So the first span,
    // and any span that started before the origin, gets offset 0.
    std::uint64_t offset = start < s.origin ? 0 : micros(start - s.origin);
    std::uint64_t tid = thread_trace_id();
    std::lock_guard lock(s.mutex);
    // Events beyond the cap are dropped without any error.
    if (s.events.size() < kMaxTraceEvents) s.events.push_back({name, tid, offset, micros(end - start)});
}

void detail::set_trace_capture_override(int enabled) { g_override.store(enabled); }

std::size_t trace_event_count() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.events.size();
}

nlohmann::ordered_json export_chrome_trace() {
    auto& s = state();
    auto events = nlohmann::ordered_json::array();
    {
        std::lock_guard lock(s.mutex);
        for (const auto& e : s.events) {
            std::string_view name(e.name);
            // The category is the text before the first dot, e.g. "ort" for "ort.session_run". A
            // name with no dot uses the whole name.
            auto dot = name.find('.');
            events.push_back(nlohmann::ordered_json{{"name", name},
                                                    {"cat", name.substr(0, dot)},
                                                    {"ph", "X"},
                                                    {"ts", e.start_us},
                                                    {"dur", e.duration_us},
                                                    {"pid", 1},
                                                    {"tid", e.tid}});
        }
    }
    return nlohmann::ordered_json{{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
}

}  // namespace corvane::decode
