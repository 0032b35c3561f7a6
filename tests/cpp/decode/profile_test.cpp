// Profiling spans and the Chrome trace buffer (process-wide state: one test covers the sequence).
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/decode_session.hpp"
#include "decode/profile.hpp"
#include "test_support.hpp"

namespace corvane::decode {
namespace {

using namespace std::chrono;

TEST(Profiler, CapturesCompleteEventsIntoTheTrace) {
    // Capture is forced off first, so the span below leaves no event and the export is the empty
    // document.
    detail::set_trace_capture_override(0);
    { ProfileSpan span("loop.step"); }
    EXPECT_FALSE(trace_capture_enabled());
    EXPECT_EQ(trace_event_count(), 0u);
    EXPECT_EQ(export_chrome_trace().dump(), R"({"traceEvents":[],"displayTimeUnit":"ms"})");

    detail::set_trace_capture_override(1);
    auto begin = steady_clock::now() - milliseconds(5);
    // The first event is exported with ts 0 and dur 1500, the 1.5 ms between its two ends.
    detail::record_trace_event("ort.session_run", begin, begin + microseconds(1500));
    { ProfileSpan span("nodot"); }
    // The main thread is exported as tid 0 and this second thread as tid 1.
    auto other = std::thread([] { ProfileSpan span("engine.logits_to_vec"); });
    other.join();
    auto t = steady_clock::now();
    // 999 ns is under one microsecond, so this event is exported with dur 0.
    detail::record_trace_event("loop.step", t, t + nanoseconds(999));
    // A span that began while capture was off is not recorded.
    detail::set_trace_capture_override(0);
    // This span starts while capture is off, so finishing it after capture is back on adds nothing
    // and the count stays 4.
    ProfileSpan late("loop.sampling");
    detail::set_trace_capture_override(1);
    late.finish();

    EXPECT_EQ(trace_event_count(), 4u);
    auto trace = export_chrome_trace();
    const auto& events = trace["traceEvents"];
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].dump(), R"({"name":"ort.session_run","cat":"ort","ph":"X","ts":0,"dur":1500,"pid":1,"tid":0})");
    EXPECT_EQ(events[1]["cat"], "nodot");
    EXPECT_EQ(events[1]["tid"], 0);
    EXPECT_EQ(events[2]["name"], "engine.logits_to_vec");
    EXPECT_EQ(events[2]["tid"], 1);
    EXPECT_EQ(events[3]["dur"], 0);
    EXPECT_EQ(trace["displayTimeUnit"], "ms");

    // A decode step times its phases.
    auto session = testing::open_session(testing::decoder("counter.onnx"));
    auto s = DecodeSession::create(session, {}).value();
    std::vector<std::int64_t> ids{3, 4}, mask{1, 1}, positions{0, 1};
    ASSERT_EQ(s.step_greedy(ids, mask, positions).value(), 5u);
    std::vector<std::string> names;
    auto after = export_chrome_trace();
    for (const auto& e : after["traceEvents"]) names.push_back(e["name"]);
    // The four phase events of the decode step come after the four events recorded earlier.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
              (std::vector<std::string>{"ort.bind_inputs", "ort.session_run", "ort.extract_outputs", "ort.sampling"}));

    // Records three events past kMaxTraceEvents; the count stays at the cap.
    for (std::size_t i = trace_event_count(); i < kMaxTraceEvents + 3; ++i)
        detail::record_trace_event("loop.step", t, t);
    EXPECT_EQ(trace_event_count(), kMaxTraceEvents);
    // Sets the override back to -1 so this process-wide state does not carry into later tests.
    detail::set_trace_capture_override(-1);
}

}  // namespace
}  // namespace corvane::decode
