#include "server/routes/status.hpp"

#include <algorithm>
#include <limits>

#include "base/try.hpp"
#include "server/api/responses.hpp"
#include "server/core/metrics.hpp"
#include "server/http/responses.hpp"
#include "server/routes/common.hpp"
#include "server/routes/generation_support.hpp"
#include "server/routes/members.hpp"
#include "server/routes/resources.hpp"

namespace corvane::routes {
namespace {

std::uint64_t clamp_u32(std::uint64_t value) {
    return std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max());
}

core::Async<server::RouteAnswer> resources(const server::AppState& state) {
    CORVANE_CO_TRY(const auto model, loaded_default_model(state));
    // The figures the driver last published answer without waiting for it (behind a generation,
    // say): it publishes them after every operation that may move them, before that operation's
    // answer. A driver that publishes none (a pipeline's) is asked, and answers why it has none.
    if (auto published = model->driver.published_resources())
        co_return server::RouteAnswer(http::json_response(ResourcesResponse::from_published(*published).to_json()));
    auto stats = co_await model->driver.resource_stats();
    if (!stats)
        co_return server::RouteAnswer(
            std::unexpected(api::ApiError::internal("resource snapshot failed: " + stats.error().message())));
    co_return server::RouteAnswer(http::json_response(ResourcesResponse::from_snapshot(std::move(*stats)).to_json()));
}

}  // namespace

http::Response list_models_handler(const server::AppState& state) {
    std::vector<std::string> ids;
    if (state.registry) ids = state.registry->model_ids();
    return http::json_response(api::model_list_json(ids));
}

core::Async<http::Response> status_handler(server::AppState state) {
    const bool healthy = state.registry && state.registry->default_model_id().has_value();
    auto& m = core::metrics();
    const auto queue_depth = clamp_u32(m.requests_waiting.load());
    const auto active_sessions = clamp_u32(m.sessions_active.load());
    // Ids are bearer tokens: only their redacted forms are listed; a poisoned registry lists none.
    std::vector<std::string> sessions;
    if (state.sessions)
        if (auto listed = state.sessions->list_redacted()) sessions = std::move(*listed);

    std::string out;
    out.reserve(256 + sessions.size() * 64);
    out.push_back('{');
    member::text(out, "node_id", state.config.node_id, true);
    member::boolean(out, "healthy", healthy);
    // The KV figures are fixed at zero until the engine reports page statistics (/v1/debug/kv says
    // so); the members stay so that the answer's shape does not change when it does.
    out.append(",\"kv_usage\":0.0,\"kv_pages_used\":0,\"kv_pages_total\":0,\"kv_pages_shared\":0");
    member::u64(out, "queue_depth", queue_depth);
    member::u64(out, "active_sessions", active_sessions);
    out.append(",\"paused_sessions\":0,\"tokens_per_second\":0.0,\"batch_utilization\":0.0");
    json::write_key(out, "sessions");
    api::write_status_sessions(out, sessions);
    out.append(",\"prefix_hashes\":[]}");
    co_return http::json_response(std::move(out));
}

core::Async<http::Response> resources_handler(server::AppState state) {
    auto answer = resources(state);
    auto response = co_await server::render_answer(answer);
    co_return response;
}

}  // namespace corvane::routes
