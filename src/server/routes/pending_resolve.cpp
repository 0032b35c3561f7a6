/*
 * Finds the loaded model that a request names, loading it on demand when the registry knows it but
 * has not loaded it. A name that is empty or only whitespace means the registry's default model.
 */
#include "server/routes/pending_resolve.hpp"

namespace corvane::server {

http::Async<std::expected<std::shared_ptr<LoadedModel>, api::ApiError>> resolve_request_model(const AppState& state,
                                                                                            const std::string& name) {
    using Answer = std::expected<std::shared_ptr<LoadedModel>, api::ApiError>;
    auto& registry = *state.registry;
    // An already loaded model is returned under the name as given, before the whitespace check, so
    // it never triggers a load.
    if (auto hit = registry.get_loaded(name)) co_return Answer(std::move(hit));
    std::string target = name;
    // For example, "" and " \t" both pick the default model, and if that model is not registered
    // the 404 message still quotes the name as sent.
    if (target.find_first_not_of(" \t\r\n") == std::string::npos) {
        auto id = registry.default_model_id();
        if (!id) co_return Answer(std::unexpected(api::ApiError::internal("no model loaded")));
        target = *id;
    }
    if (!registry.contains(target))
        co_return Answer(std::unexpected(api::ApiError{"model '" + name + "' not found", 404, std::nullopt}));
    auto loaded = co_await registry.load_on_demand(target);
    if (!loaded)
        co_return Answer(std::unexpected(
            api::ApiError::internal("failed to load model '" + target + "': " + loaded.error().message())));
    co_return Answer(std::move(*loaded));
}

}  // namespace corvane::server
