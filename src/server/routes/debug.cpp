#include "server/routes/debug.hpp"

#include <nlohmann/json.hpp>

#include "decode/profile.hpp"
#include "server/http/json_writer.hpp"
#include "server/http/metrics.hpp"
#include "server/http/responses.hpp"
#include "server/http/router.hpp"
#include "server/routes/common.hpp"

namespace corvane::routes {
namespace {

namespace json = http::json;

constexpr std::string_view kKvIntrospection = "unavailable: engine does not yet expose KV page statistics";
constexpr std::string_view kOtlpExport =
    "deferred: OTLP span export is not implemented (Perfetto export is available at /v1/debug/trace/perfetto)";
constexpr std::string_view kPerfettoNote =
    "GET the endpoint for a Chrome Trace Event Format document (open in https://ui.perfetto.dev). "
    "Run with CORVANE_TRACE set to collect decode spans.";

void write_u64_member(std::string& out, std::string_view key, std::uint64_t value) {
    json::write_key(out, key);
    json::write_u64(out, value);
}

}  // namespace

http::Async<http::Response> debug_config_handler(server::AppState state) {
    auto model = loaded_default_model(state);
    if (!model) co_return std::move(model.error()).into_response();
    const auto& m = **model;
    std::string out = "{\"model_id\":";
    json::write_string(out, m.id);
    out.append(m.is_pipeline ? ",\"pipeline\":true" : ",\"pipeline\":false");
    write_u64_member(out, "max_output_tokens", state.config.max_output_tokens);
    write_u64_member(out, "max_sessions", state.config.max_sessions);
    write_u64_member(out, "max_queue_depth", state.config.max_queue_depth);
    json::write_key(out, "model_max_context");
    if (m.model_max_context)
        json::write_u64(out, *m.model_max_context);
    else
        out.append("null");
    out.push_back('}');
    co_return http::json_response(std::move(out));
}

http::Async<http::Response> debug_sessions_handler(server::AppState state) {
    const auto active = http::metrics().sessions_active.load();
    std::vector<std::string> sessions;
    if (state.sessions) {
        auto listed = state.sessions->list_redacted();
        if (!listed)
            co_return api::ApiError::internal("session registry failed: " + listed.error().message()).into_response();
        sessions = std::move(*listed);
    }
    std::string out = "{\"active_sessions\":";
    json::write_u64(out, active);
    write_u64_member(out, "max_sessions", state.config.max_sessions);
    json::write_key(out, "sessions");
    out.push_back('[');
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (i) out.push_back(',');
        json::write_string(out, sessions[i]);
    }
    out.append("]}");
    co_return http::json_response(std::move(out));
}

http::Async<http::Response> debug_kv_handler(server::AppState state) {
    auto model = loaded_default_model(state);
    if (!model) co_return std::move(model.error()).into_response();
    auto& m = http::metrics();
    const auto hits = m.prefix_cache_hits_total.load();
    const auto lookups = m.prefix_cache_lookups_total.load();
    const double rate = lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups);
    const auto batch = m.batch_size_current.load();
    const auto waiting = m.requests_waiting.load();
    const auto slots = (*model)->driver.available_permits();
    const auto rejected = m.rejections_total.load();

    std::string out = "{\"prefix_cache_hits\":";
    json::write_u64(out, hits);
    write_u64_member(out, "prefix_cache_lookups", lookups);
    json::write_key(out, "prefix_cache_hit_rate");
    json::write_plain_f64(out, rate);
    write_u64_member(out, "active_batch_size", batch);
    write_u64_member(out, "pending_queue_depth", waiting);
    write_u64_member(out, "available_admission_slots", slots);
    write_u64_member(out, "rejected_requests", rejected);
    json::write_key(out, "engine_kv_introspection");
    json::write_string(out, kKvIntrospection);
    out.push_back('}');
    co_return http::json_response(std::move(out));
}

http::Async<http::Response> debug_trace_handler() {
    std::string out = "{\"tracing_span\":\"http.request\",\"latest_trace_id\":";
    json::write_string(out, http::latest_trace_id_hex());
    out.append(",\"perfetto_export\":{\"endpoint\":");
    json::write_string(out, kPerfettoEndpoint);
    write_u64_member(out, "recorded_events", decode::trace_event_count());
    out.append(decode::trace_capture_enabled() ? ",\"collecting\":true" : ",\"collecting\":false");
    json::write_key(out, "note");
    json::write_string(out, kPerfettoNote);
    out.append("},\"otlp_export\":");
    json::write_string(out, kOtlpExport);
    out.push_back('}');
    co_return http::json_response(std::move(out));
}

http::Async<http::Response> debug_trace_perfetto_handler() {
    std::string text;
    std::string failure;
    try {
        text = decode::export_chrome_trace().dump();
    } catch (const nlohmann::json::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        co_return api::ApiError::internal("failed to serialize Perfetto trace: " + failure).into_response();
    auto response = http::Response::with_body(200, "application/json", std::move(text));
    response.with_header("Content-Disposition", "attachment; filename=\"corvane-trace.json\"");
    co_return response;
}

}  // namespace corvane::routes
