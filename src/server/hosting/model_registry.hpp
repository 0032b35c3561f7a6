#pragma once
// The server's table of models: every configured spec and every loaded model. Lazy models load
// on first use on the blocking pool, one load at a time per id; after such a load the least
// recently used models beyond the limit are unloaded (the default model last).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/hosting/loaded_model.hpp"
#include "server/hosting/model_spec.hpp"
#include "server/http/app.hpp"

namespace corvane::http {
class Runtime;
}  // namespace corvane::http

namespace corvane::server {

struct AdminModelEntry {
    std::string id;
    bool loaded = false;
    bool is_default = false;
    std::optional<std::uint64_t> last_request_at;
};

class ModelRegistry final : public http::ModelRegistry {
  public:
    // Loads one spec; LoadedModel::load in the server, a scripted loader in tests.
    using Loader = std::function<Result<std::shared_ptr<LoadedModel>>(const ModelSpec&)>;

    // Loads the eager specs on the calling thread, in order. `runtime` runs on-demand loads on
    // its blocking pool and must outlive the registry.
    static Result<std::shared_ptr<ModelRegistry>> create(std::vector<ModelSpec> specs,
                                                         std::optional<std::uint64_t> max_loaded_models, Loader loader,
                                                         http::Runtime& runtime);
    ~ModelRegistry() override;

    // The loaded model by id, or the default model for a blank id; stamps its last-request time.
    std::shared_ptr<LoadedModel> get_loaded(std::string_view id) const;
    // The loaded model by id, without stamping.
    std::shared_ptr<LoadedModel> loaded_model(std::string_view id) const;
    std::optional<ModelSpec> spec_for(std::string_view id) const;
    bool contains(std::string_view id) const;
    std::vector<AdminModelEntry> admin_entries() const;
    // Failure: "model '{}' is not loaded".
    Result<void> unload(std::string_view id);

    // The runtime whose blocking pool runs loads and other blocking request work.
    http::Runtime& runtime() const;

    // Loads a configured model unless loaded; concurrent callers for one id share one load.
    // The task keeps a copy of `id` and of the registry's state: it may outlive both the
    // argument and this object.
    core::Async<Result<std::shared_ptr<LoadedModel>>> load_on_demand(std::string_view id);

    // http::ModelRegistry: default id, loaded ids in load order, the default model's resources
    // (a look that does not count as a use of the model).
    std::optional<std::string> default_model_id() const override;
    std::vector<std::string> model_ids() const override;
    std::optional<core::ResourceSnapshot> default_resources() const override;

    struct State;

  private:
    explicit ModelRegistry(std::shared_ptr<State> state);
    static core::Async<Result<std::shared_ptr<LoadedModel>>> load_model(std::shared_ptr<State> state, std::string id);
    std::shared_ptr<State> state_;
};

}  // namespace corvane::server
