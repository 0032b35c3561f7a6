/*
 * Looks up the registry's default model, asked for with the empty id, among loaded models only; a
 * missing registry or an unloaded model gives 500.
 */
#include "server/routes/common.hpp"

namespace corvane::routes {

std::expected<std::shared_ptr<server::LoadedModel>, api::ApiError> loaded_default_model(const server::AppState& state) {
    auto model = state.registry ? state.registry->get_loaded("") : nullptr;
    if (!model) return std::unexpected(api::ApiError::internal(std::string(kNoModelLoaded)));
    return model;
}

}  // namespace corvane::routes
