/*
 * Keeps the server's model table: configured specs, loaded models and the order they were loaded
 * in, behind one shared_mutex held only for short lookups and edits. create loads the eager specs
 * synchronously. Afterwards, resolve_request_model first takes a loaded model, stamping its use
 * time, and otherwise falls back to load_on_demand. That path serialises loads per id with an
 * AsyncMutex, runs the loader on the runtime's blocking pool, inserts the result, then evicts
 * least recently used models beyond the limit. Removed models are kept in local shared_ptrs until
 * the registry lock is released, so their teardown happens outside it.
 */
#include "server/hosting/model_registry.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/logging.hpp"
#include "server/http/runtime.hpp"
#include "server/hosting/app_state.hpp"
#include "server/hosting/async_mutex.hpp"

namespace corvane::server {
namespace {

auto registry_log() { return logging::logger("corvane_server::registry"); }

// An empty string is blank too, because all_of over an empty range is true; an empty model name
// therefore resolves to the default model.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

std::string load_context(const ModelSpec& spec) {
    return fmt::format("failed to load model '{}' from '{}'", spec.id, spec.path.string());
}

}  // namespace

struct ModelRegistry::State {
    // Never held while a model loads or while a coroutine waits.
    mutable std::shared_mutex mutex;
    // Ids in the order they became loaded; a model unloaded and loaded again moves to the end.
    std::vector<std::string> load_order;
    // Set by create to the first spec's id.
    std::optional<std::string> default_model_id;
    std::unordered_map<std::string, std::shared_ptr<LoadedModel>> loaded;
    // Keyed by id; with duplicate ids the later spec's fields win through insert_or_assign.
    std::unordered_map<std::string, ModelSpec> specs;

    // nullopt means no limit: eviction does nothing.
    std::optional<std::uint64_t> max_loaded_models;
    Loader loader;
    // Set by create from a reference that must outlive the registry.
    http::Runtime* runtime = nullptr;

    // One load lock per id, created on first use and kept; the map's own lock is held only
    // to find or create an entry.
    std::mutex load_locks_mutex;
    std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> load_locks;

    // operator[] creates an empty entry for a new id, which is filled on the spot, so every caller
    // for one id gets the same mutex.
    std::shared_ptr<AsyncMutex> load_lock(const std::string& id) {
        std::lock_guard guard(load_locks_mutex);
        auto& lock = load_locks[id];
        if (!lock) lock = std::make_shared<AsyncMutex>();
        return lock;
    }

    // Under the write lock.
    void insert_loaded(std::shared_ptr<LoadedModel> model) {
        // The id is appended only when it is new, so replacing a loaded entry keeps its place in
        // load_order.
        if (!loaded.contains(model->id)) load_order.push_back(model->id);
        loaded[model->id] = std::move(model);
    }

    void remove_from_load_order(const std::string& id) { std::erase(load_order, id); }

    // Unlike get_loaded, there is no blank-id fallback and no stamp. The shared_ptr is copied
    // under the read lock, so the caller keeps the model alive even if it is unloaded right after.
    std::shared_ptr<LoadedModel> find_loaded(std::string_view id) const {
        std::shared_lock guard(mutex);
        auto it = loaded.find(std::string(id));
        return it == loaded.end() ? nullptr : it->second;
    }

    std::optional<ModelSpec> find_spec(std::string_view id) const {
        std::shared_lock guard(mutex);
        auto it = specs.find(std::string(id));
        if (it == specs.end()) return std::nullopt;
        return it->second;
    }

    // Under the write lock: unloads the least recently used models beyond `max`, sparing
    // `keep` always and the default model while another candidate remains. Returns the
    // released records, for the caller to drop once the lock is free.
    std::vector<std::shared_ptr<LoadedModel>> evict_lru(const std::string& keep) {
        // Example: max 2, loaded {a (default, 100), b (50), c (just loaded, 300)}, keep=c. Size 3
        // > 2; the first pass skips c and a and picks b; size 2 stops the loop. If only a and c
        // remained over the limit, the second pass would pick a. If only keep is left, the loop
        // breaks with the count still over max. Ties go to whichever id the map yields first,
        // since the comparison is strict.
        std::vector<std::shared_ptr<LoadedModel>> evicted;
        if (!max_loaded_models) return evicted;
        while (loaded.size() > *max_loaded_models) {
            auto oldest = [&](bool spare_default) {
                const std::string* victim = nullptr;
                std::uint64_t best = 0;
                for (const auto& [id, model] : loaded) {
                    if (id == keep || (spare_default && id == default_model_id)) continue;
                    auto at = model->last_request_ms.load(std::memory_order_relaxed);
                    if (!victim || at < best) {
                        victim = &id;
                        best = at;
                    }
                }
                return victim;
            };
            const std::string* victim = oldest(true);
            if (!victim) victim = oldest(false);
            if (!victim) break;
            std::string id = *victim;
            registry_log()->info("evicting model (LRU) id={}", id);
            auto it = loaded.find(id);
            evicted.push_back(std::move(it->second));
            loaded.erase(it);
            remove_from_load_order(id);
        }
        return evicted;
    }
};

ModelRegistry::ModelRegistry(std::shared_ptr<State> state) : state_(std::move(state)) {}
ModelRegistry::~ModelRegistry() = default;

Result<std::shared_ptr<ModelRegistry>> ModelRegistry::create(std::vector<ModelSpec> specs,
                                                             std::optional<std::uint64_t> max_loaded_models,
                                                             Loader loader, http::Runtime& runtime) {
    // An empty spec list is refused, so a default id always exists for a created registry.
    if (specs.empty()) return fail("at least one model spec is required");
    auto state = std::make_shared<State>();
    state->max_loaded_models = max_loaded_models;
    state->loader = std::move(loader);
    state->runtime = &runtime;
    state->default_model_id = specs.front().id;
    for (const auto& spec : specs) state->specs.insert_or_assign(spec.id, spec);
    // Every eager model loads, however many there are; eviction waits for an on-demand load.
    for (const auto& spec : specs) {
        if (!spec.eager) continue;
        registry_log()->info("loading model id={} path={}", spec.id, spec.path.string());
        auto model = state->loader(spec);
        // The first failing eager load aborts create; the models already loaded are discarded with
        // the state.
        if (!model) return std::unexpected(std::move(model.error()).context(load_context(spec)));
        state->insert_loaded(std::move(*model));
    }
    return std::shared_ptr<ModelRegistry>(new ModelRegistry(std::move(state)));
}

// The stamp is a relaxed atomic store, so it can be made under the shared lock; concurrent stamps
// race harmlessly, and the last store wins.
std::shared_ptr<LoadedModel> ModelRegistry::get_loaded(std::string_view id) const {
    std::shared_lock guard(state_->mutex);
    std::string key;
    if (!is_blank(id)) {
        key = id;
    } else if (state_->default_model_id) {
        key = *state_->default_model_id;
    } else {
        return nullptr;
    }
    auto it = state_->loaded.find(key);
    if (it == state_->loaded.end()) return nullptr;
    it->second->last_request_ms.store(unix_millis_now(), std::memory_order_relaxed);
    return it->second;
}

// No blank-id fallback and no stamp: a lookup here does not affect eviction order.
std::shared_ptr<LoadedModel> ModelRegistry::loaded_model(std::string_view id) const { return state_->find_loaded(id); }

std::optional<ModelSpec> ModelRegistry::spec_for(std::string_view id) const { return state_->find_spec(id); }

bool ModelRegistry::contains(std::string_view id) const {
    std::shared_lock guard(state_->mutex);
    return state_->specs.contains(std::string(id));
}

std::optional<std::string> ModelRegistry::default_model_id() const {
    std::shared_lock guard(state_->mutex);
    return state_->default_model_id;
}

std::vector<std::string> ModelRegistry::model_ids() const {
    std::shared_lock guard(state_->mutex);
    return state_->load_order;
}

// Built from the specs, so every configured model appears whether loaded or not; sorted by id
// because unordered_map iteration order is unspecified.
std::vector<AdminModelEntry> ModelRegistry::admin_entries() const {
    std::vector<AdminModelEntry> entries;
    {
        std::shared_lock guard(state_->mutex);
        for (const auto& [id, spec] : state_->specs) {
            AdminModelEntry entry{id, false, id == state_->default_model_id, std::nullopt};
            if (auto it = state_->loaded.find(id); it != state_->loaded.end()) {
                entry.loaded = true;
                entry.last_request_at = it->second->last_request_ms.load(std::memory_order_relaxed);
            }
            entries.push_back(std::move(entry));
        }
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return entries;
}

// Only the loaded entry is removed; the spec stays, so the model can be loaded on demand again.
Result<void> ModelRegistry::unload(std::string_view id) {
    std::shared_ptr<LoadedModel> released;  // dropped after the lock: its driver may wind down
    {
        std::unique_lock guard(state_->mutex);
        auto it = state_->loaded.find(std::string(id));
        if (it == state_->loaded.end()) return fail("model '{}' is not loaded", id);
        released = std::move(it->second);
        state_->loaded.erase(it);
        state_->remove_from_load_order(std::string(id));
    }
    registry_log()->info("unloaded model id={}", id);
    return {};
}

// The frame owns everything it reads after its first suspension: the state and the id are
// copies, and no `this` is used.
core::Async<Result<std::shared_ptr<LoadedModel>>> ModelRegistry::load_model(std::shared_ptr<State> state,
                                                                            std::string id) {
    // Fast path without the per-id lock; an unknown id fails before any lock entry is created for
    // it.
    if (auto model = state->find_loaded(id)) co_return model;
    auto spec = state->find_spec(id);
    if (!spec) co_return fail("unknown model id '{}'", id);

    auto lock = state->load_lock(id);
    // Waiters for the same id queue here, while loads of other ids proceed in parallel.
    co_await lock->lock();
    AsyncMutex::Guard unlock_at_exit(*lock);
    // Whoever held the lock before may have loaded it; a failed load left nothing behind, so
    // this waiter tries again.
    if (auto model = state->find_loaded(id)) co_return model;

    registry_log()->info("lazy-loading model id={} path={}", spec->id, spec->path.string());
    // Left empty only if the blocking task throws, which separates a crashed loader from one that
    // returned an error.
    std::optional<Result<std::shared_ptr<LoadedModel>>> loaded;
    std::string crash;
    try {
        // The lambda captures state and spec by reference; both live in this coroutine frame,
        // which is suspended on the task until it completes.
        auto task = state->runtime->blocking([&state, &spec] { return state->loader(*spec); });
        loaded.emplace(co_await std::move(task));
    } catch (const std::exception& e) {
        crash = e.what();
    } catch (...) {
        crash = "unknown exception";
    }
    if (!loaded) co_return std::unexpected(Error(std::move(crash)).context("model load task panicked"));
    // The loader's own error gets the same "failed to load model" context as the eager loads in
    // create.
    if (!*loaded) co_return std::unexpected(std::move(loaded->error()).context(load_context(*spec)));

    auto model = std::move(**loaded);
    std::vector<std::shared_ptr<LoadedModel>> evicted;
    {
        std::unique_lock guard(state->mutex);
        // Passing the new id as keep stops eviction from removing the model that was just loaded.
        // The evicted records are destroyed when the coroutine returns, after the lock is
        // released.
        state->insert_loaded(model);
        evicted = state->evict_lru(id);
    }
    co_return model;
}

core::Async<Result<std::shared_ptr<LoadedModel>>> ModelRegistry::load_on_demand(std::string_view id) {
    return load_model(state_, std::string(id));
}

// The pointer is copied under the lock and the driver is queried after release; no stamp is made,
// so this look does not count as a use.
std::optional<core::ResourceSnapshot> ModelRegistry::default_resources() const {
    std::shared_ptr<LoadedModel> model;
    {
        std::shared_lock guard(state_->mutex);
        if (!state_->default_model_id) return std::nullopt;
        auto it = state_->loaded.find(*state_->default_model_id);
        if (it == state_->loaded.end()) return std::nullopt;
        model = it->second;
    }
    return model->driver.published_resources();
}

namespace {

// Takes its arguments by value, and is only called from the plain function below (never as the
// operand of co_await): the frame owns copies of them, whatever the caller passed.
core::Async<std::expected<std::shared_ptr<LoadedModel>, api::ApiError>> resolve_model(
    std::shared_ptr<ModelRegistry> registry, std::string name) {
    // get_loaded already handles a blank name and stamps the hit; the rest runs only when nothing
    // matching is loaded.
    if (auto model = registry->get_loaded(name)) co_return model;
    std::string target = name;
    // For a blank name the default id is looked up again, because the default may be configured
    // but not loaded.
    if (is_blank(name)) {
        auto default_id = registry->default_model_id();
        if (!default_id) co_return std::unexpected(api::ApiError::internal("no model loaded"));
        target = *default_id;
    }
    // An id missing from the specs is a 404 that quotes the requested name.
    if (!registry->contains(target)) {
        co_return std::unexpected(api::ApiError{fmt::format("model '{}' not found", name), 404, std::nullopt});
    }
    auto task = registry->load_on_demand(target);
    auto loaded = co_await std::move(task);
    // A failed load becomes an internal ApiError that carries the target id and the load error's
    // message.
    if (!loaded) {
        co_return std::unexpected(
            api::ApiError::internal(fmt::format("failed to load model '{}': {}", target, loaded.error().message())));
    }
    co_return std::move(*loaded);
}

}  // namespace

// Converts the name to an owned string before the coroutine starts, since the string_view may not
// outlive the call.
core::Async<std::expected<std::shared_ptr<LoadedModel>, api::ApiError>> resolve_request_model(const AppState& state,
                                                                                              std::string_view name) {
    return resolve_model(state.registry, std::string(name));
}

http::Runtime& ModelRegistry::runtime() const { return *state_->runtime; }

}  // namespace corvane::server
