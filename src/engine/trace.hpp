#pragma once
// The process-wide trace of the decode paths (collected with CORVANE_TRACE set), as the
// server's debug routes report and export it.
#include <cstddef>

#include <nlohmann/json_fwd.hpp>

namespace corvane::engine {

// Whether CORVANE_TRACE is set (read once per process).
bool trace_capture_enabled();
std::size_t trace_event_count();
// {"traceEvents": [...], "displayTimeUnit": "ms"}
nlohmann::ordered_json export_chrome_trace();

}  // namespace corvane::engine
