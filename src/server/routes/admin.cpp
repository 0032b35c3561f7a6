/*
 * Serves the operator routes: a JSON list of the registry's entries, loading or unloading one
 * model by id, and changing the default model's VRAM limit. The list and load answers are written
 * by hand as JSON text through the member helpers. The VRAM route goes through json_route, which
 * reads a SetVramLimitRequest body and hands it to set_vram_limit. That function parses the limit,
 * takes the default model only if it is already loaded, turns the limit into bytes and maps the
 * driver's answer to a resources body, a 403 or 409 refusal, or a 500.
 */
#include "server/routes/admin.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "engine/engine_config.hpp"
#include "server/api/requests.hpp"
#include "server/http/responses.hpp"
#include "server/routes/common.hpp"
#include "server/routes/generation_support.hpp"
#include "server/routes/members.hpp"
#include "server/routes/resources.hpp"

namespace corvane::routes {
namespace {

// The driver applies a limit in bytes: fractions and "auto" resolve against the engine's
// fixed VRAM capacity, as the engine's own governor resolves them.
std::uint64_t vram_limit_bytes(const kv::ResourceLimit& limit) {
    // A byte limit is passed through unchanged; only the other kinds need resolving against the
    // fixed capacity.
    if (limit.kind == kv::ResourceLimit::Kind::Bytes) return limit.bytes;
    const kv::FixedCapacityProvider vram(engine::kEngineVramCapacity);
    auto bytes = kv::resolve_resource_limit(limit, vram, kv::kVramResource);
    // When resolution yields no value, the driver is given the whole fixed capacity.
    return bytes ? *bytes : engine::kEngineVramCapacity;
}

core::Async<server::RouteAnswer> set_vram_limit(const server::AppState& state, const std::vector<http::Header>&,
                                                api::SetVramLimitRequest& body) {
    auto limit = engine::parse_resource_limit(body.limit);
    if (!limit) co_return server::RouteAnswer(std::unexpected(api::ApiError::bad_request(limit.error().to_string())));
    // The limit is parsed before the model is looked up, so a malformed limit answers 400 even
    // when no model is loaded.
    CORVANE_CO_TRY(const auto model, loaded_default_model(state));

    auto answer = co_await model->driver.set_vram_limit(vram_limit_bytes(*limit));
    if (auto* snapshot = std::get_if<kv::ResourceSnapshot>(&answer))
        co_return server::RouteAnswer(
            http::json_response(ResourcesResponse::from_snapshot(std::move(*snapshot)).to_json()));
    if (auto* refused = std::get_if<engine::VramLimitError>(&answer)) {
        // 403 when the configuration does not allow overrides; 409 when the governor refuses the limit
        // (a lowered limit below what is already in use, say).
        const bool disabled = std::holds_alternative<engine::VramLimitError::OverrideDisabled>(refused->value);
        co_return server::RouteAnswer(std::unexpected(
            api::ApiError{refused->to_string(), static_cast<std::uint16_t>(disabled ? 403 : 409), std::nullopt}));
    }
    // Any answer that is neither a snapshot nor a refusal is read as an Error and answered 500
    // with its message.
    co_return server::RouteAnswer(
        std::unexpected(api::ApiError::internal("resource override failed: " + std::get<Error>(answer).message())));
}

}  // namespace

core::Async<http::Response> admin_models_handler(server::AppState state) {
    std::string out = "{\"object\":\"list\",\"data\":[";
    bool first = true;
    // Objects follow admin_entries order, and the first flag puts a comma only between objects;
    // last_request_at is written as null when the entry has none.
    for (const auto& entry : state.registry->admin_entries()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('{');
        member::text(out, "id", entry.id, true);
        member::boolean(out, "loaded", entry.loaded);
        member::boolean(out, "is_default", entry.is_default);
        member::u64_or_null(out, "last_request_at", entry.last_request_at);
        out.push_back('}');
    }
    out.append("]}");
    co_return http::json_response(std::move(out));
}

core::Async<http::Response> admin_load_model_handler(server::AppState state, http::Request& request) {
    const std::string id(request.param("id"));
    // Unknown ids are turned away with 404 here, so load_on_demand is only asked for configured
    // models and its failures become 500.
    if (!state.registry->contains(id))
        co_return server::error_response({fmt::format("model '{}' not found", id), 404, std::nullopt});
    auto loaded = co_await state.registry->load_on_demand(id);
    if (!loaded)
        co_return server::error_response(
            api::ApiError::internal(fmt::format("failed to load model '{}': {}", id, loaded.error().message())));
    std::string out = "{";
    member::text(out, "id", id, true);
    member::boolean(out, "loaded", true);
    out.push_back('}');
    co_return http::json_response(std::move(out));
}

core::Async<http::Response> admin_unload_model_handler(server::AppState state, http::Request& request) {
    const std::string id(request.param("id"));
    // A false result from unload answers 404, and a success answers 204 with no body.
    if (!state.registry->unload(id))
        co_return server::error_response({fmt::format("model '{}' is not loaded", id), 404, std::nullopt});
    co_return http::Response::empty(204);
}

core::Async<http::Response> admin_vram_limit_handler(server::AppState state, http::Request& request) {
    auto route = server::json_route(state, request, api::records::read_set_vram_limit_request, set_vram_limit);
    auto response = co_await std::move(route);
    co_return response;
}

}  // namespace corvane::routes
