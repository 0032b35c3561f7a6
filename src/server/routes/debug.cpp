/*
 * Serves the debug routes as hand-built JSON: the default model's configuration, prefix-cache and
 * admission figures, the session list, trace status, and a downloadable Chrome trace. The
 * configuration and KV routes need a loaded default model and return a RouteAnswer, which
 * answer_response turns into a response or a 500. The session and trace routes read the
 * process-wide metrics, session registry and trace state directly and need no model.
 */
#include "server/routes/debug.hpp"

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "engine/trace.hpp"
#include "base/json_writer.hpp"
#include "server/core/metrics.hpp"
#include "server/http/responses.hpp"
#include "server/http/router.hpp"
#include "server/routes/common.hpp"
#include "server/routes/generation_support.hpp"
#include "server/routes/members.hpp"

namespace corvane::routes {
namespace {

constexpr std::string_view kKvIntrospection = "unavailable: engine does not yet expose KV page statistics";
constexpr std::string_view kOtlpExport =
    "deferred: OTLP span export is not implemented (Perfetto export is available at /v1/debug/trace/perfetto)";
constexpr std::string_view kPerfettoNote =
    "GET the endpoint for a Chrome Trace Event Format document (open in https://ui.perfetto.dev). "
    "Run with CORVANE_TRACE set to collect decode spans.";

server::RouteAnswer debug_config(const server::AppState& state) {
    // CORVANE_TRY returns the 500 "no model loaded" answer early when the default model is not
    // loaded.
    const auto model = CORVANE_TRY(loaded_default_model(state));
    const auto& m = *model;
    std::string out = "{";
    member::text(out, "model_id", m.id, true);
    member::boolean(out, "pipeline", m.is_pipeline);
    member::u64(out, "max_output_tokens", state.config.max_output_tokens);
    member::u64(out, "max_sessions", state.config.max_sessions);
    member::u64(out, "max_queue_depth", state.config.max_queue_depth);
    // A model without a known context length writes null here.
    member::u64_or_null(out, "model_max_context", m.model_max_context);
    out.push_back('}');
    return http::json_response(std::move(out));
}

server::RouteAnswer debug_kv(const server::AppState& state) {
    const auto model = CORVANE_TRY(loaded_default_model(state));
    auto& m = core::metrics();
    // Each counter is loaded on its own, so hits and lookups can come from slightly different
    // moments.
    const auto hits = m.prefix_cache_hits_total.load();
    const auto lookups = m.prefix_cache_lookups_total.load();
    // Thirty hits out of 120 lookups gives 0.25; with no lookups yet the rate is 0.0 instead of a
    // division by zero.
    const double rate = lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups);
    const auto batch = m.batch_size_current.load();
    const auto waiting = m.requests_waiting.load();
    // Admission slots come from the model's driver, whereas every other figure here comes from the
    // global metrics.
    const auto slots = model->driver.available_permits();
    const auto rejected = m.rejections_total.load();

    std::string out = "{";
    member::u64(out, "prefix_cache_hits", hits, true);
    member::u64(out, "prefix_cache_lookups", lookups);
    json::write_key(out, "prefix_cache_hit_rate");
    json::write_plain_f64(out, rate);
    member::u64(out, "active_batch_size", batch);
    member::u64(out, "pending_queue_depth", waiting);
    member::u64(out, "available_admission_slots", slots);
    member::u64(out, "rejected_requests", rejected);
    member::text(out, "engine_kv_introspection", kKvIntrospection);
    out.push_back('}');
    return http::json_response(std::move(out));
}

}  // namespace

core::Async<http::Response> debug_config_handler(server::AppState state) {
    co_return server::answer_response(debug_config(state));
}

core::Async<http::Response> debug_sessions_handler(server::AppState state) {
    const auto active = core::metrics().sessions_active.load();
    std::vector<std::string> sessions;
    // Without a session registry the list stays empty, yet the active count and limit are still
    // reported from metrics and configuration.
    if (state.sessions) {
        auto listed = state.sessions->list_redacted();
        // A registry failure answers 500 with its message rather than returning a partial list.
        if (!listed)
            co_return server::error_response(
                api::ApiError::internal("session registry failed: " + listed.error().message()));
        sessions = std::move(*listed);
    }
    std::string out = "{";
    member::u64(out, "active_sessions", active, true);
    member::u64(out, "max_sessions", state.config.max_sessions);
    json::write_key(out, "sessions");
    out.push_back('[');
    // A comma goes before every session but the first.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (i) out.push_back(',');
        json::write_string(out, sessions[i]);
    }
    out.append("]}");
    co_return http::json_response(std::move(out));
}

core::Async<http::Response> debug_kv_handler(server::AppState state) {
    co_return server::answer_response(debug_kv(state));
}

core::Async<http::Response> debug_trace_handler() {
    std::string out = "{";
    member::text(out, "tracing_span", "http.request", true);
    member::text(out, "latest_trace_id", http::latest_trace_id_hex());
    // The nested perfetto_export object is opened by hand, so its first member passes true like
    // the outer object's first member, and it is closed at the brace after the note.
    out.append(",\"perfetto_export\":{");
    member::text(out, "endpoint", kPerfettoEndpoint, true);
    member::u64(out, "recorded_events", engine::trace_event_count());
    member::boolean(out, "collecting", engine::trace_capture_enabled());
    member::text(out, "note", kPerfettoNote);
    out.push_back('}');
    member::text(out, "otlp_export", kOtlpExport);
    out.push_back('}');
    co_return http::json_response(std::move(out));
}

core::Async<http::Response> debug_trace_perfetto_handler() {
    std::string text;
    std::string failure;
    // Only JSON exceptions thrown while building or dumping the trace are caught; the message is
    // carried out of the handler and answered 500 after it.
    try {
        text = engine::export_chrome_trace().dump();
    } catch (const nlohmann::json::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        co_return server::error_response(api::ApiError::internal("failed to serialize Perfetto trace: " + failure));
    auto response = http::Response::with_body(200, "application/json", std::move(text));
    // The attachment header makes a browser save the trace as a file named corvane-trace.json
    // instead of showing it.
    response.with_header("Content-Disposition", "attachment; filename=\"corvane-trace.json\"");
    co_return response;
}

}  // namespace corvane::routes
