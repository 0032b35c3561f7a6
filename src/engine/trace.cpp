/*
 * Forwards the three trace queries unchanged to the decode profiler's functions of the same names.
 */
#include "engine/trace.hpp"

#include <nlohmann/json.hpp>

#include "decode/profile.hpp"

namespace corvane::engine {

bool trace_capture_enabled() { return decode::trace_capture_enabled(); }

std::size_t trace_event_count() { return decode::trace_event_count(); }

nlohmann::ordered_json export_chrome_trace() { return decode::export_chrome_trace(); }

}  // namespace corvane::engine
