/*
 * Tests ModelRegistry and AsyncMutex. ScriptedLoader stands in for model loading with per-id
 * scripted success, failure, throwing and an optional gate. Fixture wires it into a registry on a
 * runtime and runs resolve and load coroutines that report through promises, so the test thread
 * can block on results. Tests cover eager load order and errors, concurrent requests sharing one
 * load, retries after failures and crashes, argument lifetime, name resolution, timestamping, LRU
 * eviction, unload and reload, HTTP answers with the default model unloaded, and admin listing
 * order. The last tests check FIFO lock hand-off and that real models release their driver thread
 * after eviction.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/logging.hpp"
#include "server/hosting/app_state.hpp"
#include "server/hosting/async_mutex.hpp"

using namespace corvane;
using namespace corvane::server;

namespace {

using Resolved = std::expected<std::shared_ptr<LoadedModel>, api::ApiError>;

// Builds a record with a null engine driver and no optional parts. The registry tests only need
// distinct shared pointers that carry an id.
std::shared_ptr<LoadedModel> fake_model(const std::string& id) {
    return std::make_shared<LoadedModel>(id, EngineDriver(nullptr), nullptr, nullptr, std::nullopt, std::nullopt,
                                         false);
}

// A loader whose answers are scripted per id: by default every load succeeds; `failures[id]`
// loads fail before the first success; `gate` (when set) holds every load until opened, and
// `started` tells when the first gated load began.
struct ScriptedLoader {
    std::mutex mutex;
    // Every call is counted under the mutex, including calls that fail or throw.
    std::map<std::string, int> calls;
    std::map<std::string, int> failures;
    std::map<std::string, bool> throws;
    std::promise<void> started;
    // Guards started so its promise is set once; a second set_value would throw.
    bool started_set = false;
    std::shared_future<void> gate;

    // The lambda captures this, so the ScriptedLoader must outlive every registry that calls it.
    // In Fixture, state is declared after script and so is destroyed first.
    ModelRegistry::Loader loader() {
        return [this](const ModelSpec& spec) -> Result<std::shared_ptr<LoadedModel>> {
            bool fails = false;
            bool crash = false;
            {
                std::lock_guard guard(mutex);
                ++calls[spec.id];
                // Failures count down per call, so failures["b"] = 1 fails only the first load of
                // b and the next one succeeds.
                if (failures[spec.id] > 0) {
                    --failures[spec.id];
                    fails = true;
                }
                crash = throws[spec.id];
                // Checked under the lock so only the first gated call signals started.
                if (gate.valid() && !started_set) {
                    started_set = true;
                    started.set_value();
                }
            }
            // Waiting outside the lock lets other loads record their calls while this one is held.
            if (gate.valid()) gate.wait();
            // The throw comes after counting and after the gate, so crashed loads still show in
            // count().
            if (crash) throw std::runtime_error("loader crashed");
            if (fails) return fail("no decoder in {}", spec.path.string());
            return fake_model(spec.id);
        };
    }
    int count(const std::string& id) {
        std::lock_guard guard(mutex);
        return calls[id];
    }
};

// Each path is "/m/<id>", which the loader's failure message and the registry's log lines echo.
ModelSpec spec(const std::string& id, bool eager) { return {id, "/m/" + id, eager}; }

struct Fixture {
    http::Runtime runtime{2, 2};
    ScriptedLoader script;
    AppState state;

    // Puts the same limit in state.config that the registry gets. On failure, state.registry is
    // left unset.
    Result<void> create(std::vector<ModelSpec> specs, std::optional<std::uint64_t> max = std::nullopt) {
        state.config.max_loaded_models = max;
        auto registry = ModelRegistry::create(std::move(specs), max, script.loader(), runtime);
        if (!registry) return std::unexpected(registry.error());
        state.registry = *registry;
        return {};
    }
    ModelRegistry& registry() { return *state.registry; }

    // Returns a future instead of blocking, so several requests can be started before any is
    // awaited. The promise is shared with the coroutine, so it outlives this call.
    std::future<Resolved> resolve_later(const std::string& name) {
        auto promise = std::make_shared<std::promise<Resolved>>();
        auto future = promise->get_future();
        runtime.spawn(resolve_into(state, name, promise));
        return future;
    }
    Resolved resolve(const std::string& name) { return resolve_later(name).get(); }

    // Two requests for `name`, the second arriving while the first one's load is held open.
    std::pair<Resolved, Resolved> overlapping_requests(const std::string& name) {
        std::promise<void> open;
        // The gate is installed before the first request, so its load blocks inside the loader.
        // Because started yields one future, this helper can run only once per Fixture.
        script.gate = open.get_future().share();
        auto first = resolve_later(name);
        // Waiting for started ensures the first load is inside the loader before the second
        // request is spawned.
        script.started.get_future().wait();
        auto second = resolve_later(name);
        // Let the second request reach the load lock before the load finishes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Releases the held load. If the second request also reached the loader, it passes the
        // now-ready gate at once.
        open.set_value();
        auto one = first.get();
        return {std::move(one), second.get()};
    }

    // Calls load_on_demand directly, bypassing name resolution, so errors come back as the
    // registry's Result rather than an ApiError.
    Result<std::shared_ptr<LoadedModel>> load(const std::string& id) {
        auto promise = std::make_shared<std::promise<Result<std::shared_ptr<LoadedModel>>>>();
        auto future = promise->get_future();
        runtime.spawn(load_into(state.registry, id, promise));
        return future.get();
    }

    // The body a handler of the HTTP side answers with.
    std::string answer(http::Response (*handler)(const http::AppState&)) {
        return handler(state.http_state()).whole_body();
    }

    Fixture() { runtime.start(); }
    // shutdown runs in the destructor body, before state and script are destroyed.
    ~Fixture() { runtime.shutdown(); }

  private:
    // The state and name are taken by value so the coroutine frame owns copies; reference
    // parameters would dangle once the spawning call returns.
    static core::Async<void> resolve_into(AppState state, std::string name,
                                          std::shared_ptr<std::promise<Resolved>> out) {
        auto task = resolve_request_model(state, name);
        out->set_value(co_await std::move(task));
    }
    static core::Async<void> load_into(std::shared_ptr<ModelRegistry> registry, std::string id,
                                       std::shared_ptr<std::promise<Result<std::shared_ptr<LoadedModel>>>> out) {
        auto task = registry->load_on_demand(id);
        out->set_value(co_await std::move(task));
    }
};

// Matches by substring, so a line containing the text several times counts once.
int count_lines(logging::CaptureSink& capture, const std::string& text) {
    int n = 0;
    for (const auto& line : capture.lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

struct Capture {
    std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
    // Only lines logged while the Capture lives are counted. This is why tests construct it after
    // setup they do not want counted.
    Capture() { logging::set_capture(sink); }
    ~Capture() { logging::set_capture(nullptr); }
    int count(const std::string& text) { return count_lines(*sink, text); }
};

using Ids = std::vector<std::string>;

// Live threads of this process named like a model's driver thread.
int driver_threads() {
    int n = 0;
    // Reads each thread's comm file under /proc, so this works only on Linux.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "corvane-batch-d") ++n;
    }
    return n;
}

// Polls for up to five seconds.
bool eventually(const std::function<bool()>& condition) {
    // 500 polls 10 ms apart.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace

TEST(ModelRegistry, CreateLoadsEagerModelsInOrderAndRefusesAnEmptyList) {
    Fixture f;
    auto empty = f.create({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "at least one model spec is required");

    Capture capture;
    ASSERT_TRUE(f.create({spec("zeta", true), spec("lazy", false), spec("alpha", true)}));
    // The default is the first spec, and model_ids lists only loaded models in spec order.
    EXPECT_EQ(f.registry().default_model_id(), "zeta");
    EXPECT_EQ(f.registry().model_ids(), (Ids{"zeta", "alpha"}));
    EXPECT_EQ(f.script.count("lazy"), 0);
    EXPECT_EQ(capture.count("corvane_server::registry: loading model id=zeta path=/m/zeta"), 1);
    EXPECT_TRUE(f.registry().contains("lazy"));
    EXPECT_FALSE(f.registry().contains("other"));
    EXPECT_EQ(f.registry().spec_for("lazy"), spec("lazy", false));
    EXPECT_FALSE(f.registry().spec_for("other"));
}

TEST(ModelRegistry, FailedEagerLoadEndsCreationWithTheModelNamed) {
    Fixture f;
    f.script.failures["b"] = 1;
    auto created = f.create({spec("a", true), spec("b", true), spec("c", true)});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), "failed to load model 'b' from '/m/b': no decoder in /m/b");
    // Creation stops at the first failing eager model, so c is never tried.
    EXPECT_EQ(f.script.count("c"), 0);
}

TEST(ModelRegistry, ConcurrentRequestsShareOneLoad) {
    Fixture f;
    ASSERT_TRUE(f.create({spec("a", true), spec("b", false)}));
    Capture capture;
    auto [one, two] = f.overlapping_requests("b");
    ASSERT_TRUE(one && two);
    // Both requests get the same record from a single loader call and a single lazy-loading log
    // line.
    EXPECT_EQ(*one, *two);
    EXPECT_EQ(f.script.count("b"), 1);
    EXPECT_EQ(capture.count("lazy-loading model id=b path=/m/b"), 1);
    EXPECT_EQ(f.registry().model_ids(), (Ids{"a", "b"}));
}

// The first request gets the failure as a 500. The waiting second request then makes its own
// attempt, which succeeds because only one failure was scripted, giving two calls.
TEST(ModelRegistry, WaiterRetriesALoadThatFailedBeforeIt) {
    Fixture f;
    ASSERT_TRUE(f.create({spec("a", true), spec("b", false)}));
    f.script.failures["b"] = 1;
    auto [failed, retried] = f.overlapping_requests("b");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().message, "failed to load model 'b': failed to load model 'b' from '/m/b'");
    ASSERT_TRUE(retried);
    EXPECT_EQ((*retried)->id, "b");
    EXPECT_EQ(f.script.count("b"), 2);
}

TEST(ModelRegistry, FailedLazyLoadIsTriedAgainByTheNextRequest) {
    Fixture f;
    ASSERT_TRUE(f.create({spec("a", true), spec("b", false)}));
    f.script.failures["b"] = 1;
    auto failed = f.resolve("b");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              api::ApiError::internal("failed to load model 'b': failed to load model 'b' from '/m/b'"));
    // A failed load leaves nothing registered, and the next request tries again.
    EXPECT_EQ(f.registry().model_ids(), (Ids{"a"}));
    auto loaded = f.resolve("b");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(f.script.count("b"), 2);
}

TEST(ModelRegistry, CrashedLoadTaskIsReportedAndTheServerGoesOn) {
    Fixture f;
    ASSERT_TRUE(f.create({spec("a", true), spec("b", false)}));
    f.script.throws["b"] = true;
    auto direct = f.load("b");
    ASSERT_FALSE(direct);
    // A direct load shows the exception's message; the request path reports the crash without that
    // text.
    EXPECT_EQ(direct.error().to_string(), "model load task panicked: loader crashed");
    auto resolved = f.resolve("b");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, "failed to load model 'b': model load task panicked");
    f.script.throws["b"] = false;
    EXPECT_TRUE(f.resolve("b"));
}

// The tasks are created from temporaries that die before the tasks first run; the model
// names are longer than a short-string buffer, so a task reading a dead argument reads freed
// memory (AddressSanitizer reports it).
TEST(ModelRegistry, TasksOwnTheirArgumentsAndMayOutliveThem) {
    const std::string lazy = "a-lazily-loaded-model-with-a-long-name";
    Fixture f;
    ASSERT_TRUE(f.create({spec("a", true), spec(lazy, false)}));
    std::promise<Resolved> resolved;
    std::promise<Result<std::shared_ptr<LoadedModel>>> loaded;
    auto requests = [&]() -> core::Async<void> {
        auto resolve = resolve_request_model(AppState{f.state}, std::string(lazy));
        auto load = f.state.registry->load_on_demand(std::string(lazy));
        resolved.set_value(co_await std::move(resolve));
        loaded.set_value(co_await std::move(load));
    };
    f.runtime.block_on(requests());
    auto model = resolved.get_future().get();
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_EQ((*model)->id, lazy);
    auto again = loaded.get_future().get();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *model);
    // The resolve and the direct load end with the same record from one loader call.
    EXPECT_EQ(f.script.count(lazy), 1);
}

TEST(ModelRegistry, ResolvesNamesAsGiven) {
    Fixture f;
    ASSERT_TRUE(f.create({spec("a", true), spec("b", true)}));
    auto a = f.registry().loaded_model("a");
    // Empty and whitespace-only names resolve to the default model.
    for (const char* blank : {"", "   ", "\t\n"}) {
        auto got = f.resolve(blank);
        ASSERT_TRUE(got) << blank;
        EXPECT_EQ(*got, a);
    }
    auto b = f.resolve("b");
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->id, "b");
    // Names are not trimmed: leading or trailing spaces around a known id give 404.
    for (const char* unknown : {"  a", "a ", "nope"}) {
        auto got = f.resolve(unknown);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, 404);
        EXPECT_EQ(got.error().message, fmt::format("model '{}' not found", unknown));
    }
    auto unknown = f.load("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "unknown model id 'nope'");
}

TEST(ModelRegistry, LookupsStampOnlyThroughGetLoaded) {
    Fixture f;
    ASSERT_TRUE(f.create({spec("a", true), spec("b", false)}));
    auto a = f.registry().loaded_model("a");
    // loaded_model is only a lookup; the timestamp set here must survive it unchanged.
    a->last_request_ms = 5;
    ASSERT_TRUE(f.registry().loaded_model("a"));
    EXPECT_EQ(a->last_request_ms.load(), 5u);
    auto before = unix_millis_now();
    // get_loaded stamps the current time, resolves the blank name to the default, and never starts
    // a lazy load.
    ASSERT_TRUE(f.registry().get_loaded(" "));
    EXPECT_GE(a->last_request_ms.load(), before);
    EXPECT_FALSE(f.registry().get_loaded("b"));
    EXPECT_FALSE(f.registry().get_loaded("  a"));
}

TEST(ModelRegistry, EvictionSparesTheNewModelAndThenTheDefault) {
    struct Case {
        const char* name;
        std::vector<ModelSpec> specs;
        std::uint64_t max;
        std::map<std::string, std::uint64_t> last_request;
        std::string lazy;
        Ids after;
    };
    const Case cases[] = {
        {"limit 1: the default goes", {spec("a", true), spec("b", false)}, 1, {}, "b", {"b"}},
        {"limit 2: the default stays, however old",
         {spec("a", true), spec("b", true), spec("c", false)},
         2,
         {{"a", 1}, {"b", 9'000}},
         "c",
         {"a", "c"}},
        {"limit 3: the older of b and c goes",
         {spec("a", true), spec("b", true), spec("c", true), spec("d", false)},
         3,
         {{"a", 1}, {"b", 200}, {"c", 100}},
         "d",
         {"a", "b", "d"}},
        {"limit 3: the other one",
         {spec("a", true), spec("b", true), spec("c", true), spec("d", false)},
         3,
         {{"a", 1}, {"b", 100}, {"c", 200}},
         "d",
         {"a", "c", "d"}},
        {"eager models beyond the limit are trimmed by the first lazy load",
         {spec("a", true), spec("b", true), spec("c", true), spec("d", false)},
         2,
         {},
         "d",
         {"a", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.create(c.specs, c.max));
        Ids eager;
        for (const auto& s : c.specs)
            if (s.eager) eager.push_back(s.id);
        EXPECT_EQ(f.registry().model_ids(), eager);
        // Timestamps are set after creation so eviction picks by them; cases with none leave
        // whatever creation set.
        for (const auto& [id, at] : c.last_request) f.registry().loaded_model(id)->last_request_ms = at;
        Capture capture;
        ASSERT_TRUE(f.load(c.lazy));
        EXPECT_EQ(f.registry().model_ids(), c.after);
        // Evictions equal eager count plus the new model minus what remains. In the last case 3 +
        // 1 - 2 = 2: with limit 2, a (the default) and d (new) stay, and b and c go.
        EXPECT_EQ(capture.count("evicting model (LRU)"), static_cast<int>(eager.size() + 1 - c.after.size()));
    }
}

TEST(ModelRegistry, HeldRecordOutlivesEviction) {
    Fixture f;
    // With a limit of 1, loading b must evict the default a.
    ASSERT_TRUE(f.create({spec("a", true), spec("b", false)}, 1));
    auto a = f.resolve("");
    ASSERT_TRUE(a);
    ASSERT_TRUE(f.load("b"));
    EXPECT_FALSE(f.registry().loaded_model("a"));
    EXPECT_EQ((*a)->id, "a");
    // A use_count of 1 shows the registry has dropped its reference while the caller's copy stays
    // usable.
    EXPECT_EQ(a->use_count(), 1);
}

TEST(ModelRegistry, UnloadAndReloadTheDefault) {
    Fixture f;
    ASSERT_TRUE(f.create({spec("a", true), spec("b", false)}));
    // Unloading a model that is known but not loaded is an error.
    auto absent = f.registry().unload("b");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().to_string(), "model 'b' is not loaded");

    Capture capture;
    ASSERT_TRUE(f.registry().unload("a"));
    EXPECT_EQ(capture.count("unloaded model id=a"), 1);
    EXPECT_TRUE(f.registry().model_ids().empty());
    // Unloading keeps the spec and default id, so resolving the blank name lazy-loads a again, the
    // loader's second call.
    EXPECT_TRUE(f.registry().contains("a"));
    EXPECT_EQ(f.registry().default_model_id(), "a");
    EXPECT_FALSE(f.registry().get_loaded(""));

    auto again = f.resolve("");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->id, "a");
    EXPECT_EQ(f.script.count("a"), 2);
    EXPECT_EQ(capture.count("lazy-loading model id=a"), 1);
}

TEST(ModelRegistry, DefaultModelNotYetLoaded) {
    Fixture f;
    ASSERT_TRUE(f.create({spec("a", false), spec("b", true)}));
    // Health names the default even while it is not loaded. Metrics omit the VRAM gauge, and
    // neither answer triggers a load.
    EXPECT_EQ(f.answer(http::health_handler), R"({"status":"ok","model":"a"})");
    auto metrics = f.answer(http::metrics_handler);
    EXPECT_NE(metrics.find("corvane_requests_total"), std::string::npos);
    EXPECT_EQ(metrics.find("corvane_vram_used_bytes"), std::string::npos);
    EXPECT_EQ(f.registry().model_ids(), (Ids{"b"}));
    EXPECT_EQ(f.script.count("a"), 0);
}

TEST(ModelRegistry, ListsLoadedInLoadOrderAndAdminEntriesById) {
    Fixture f;
    ASSERT_TRUE(f.create({spec("zeta", true), spec("mid", false), spec("alpha", true), spec("beta", false)}));
    ASSERT_TRUE(f.load("beta"));
    // model_ids follows load order: eager models in spec order, then beta when it was loaded.
    EXPECT_EQ(f.registry().model_ids(), (Ids{"zeta", "alpha", "beta"}));
    f.registry().loaded_model("alpha")->last_request_ms = 42;
    auto entries = f.registry().admin_entries();
    ASSERT_EQ(entries.size(), 4u);
    Ids ids;
    for (const auto& e : entries) ids.push_back(e.id);
    // admin_entries includes unloaded specs and is sorted by id.
    EXPECT_EQ(ids, (Ids{"alpha", "beta", "mid", "zeta"}));
    EXPECT_TRUE(entries[0].loaded);
    EXPECT_EQ(entries[0].last_request_at, 42u);
    EXPECT_FALSE(entries[0].is_default);
    EXPECT_FALSE(entries[2].loaded);
    EXPECT_FALSE(entries[2].last_request_at);
    EXPECT_TRUE(entries[3].is_default);
    // The default zeta carries a timestamp even though no request in this test named it.
    EXPECT_TRUE(entries[3].last_request_at);
}

TEST(AsyncMutex, HandsTheLockToWaitersInArrivalOrder) {
    http::Runtime runtime(2, 1);
    runtime.start();
    AsyncMutex mutex;
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::promise<void>> done(3);
    auto holder = [&](int n) -> core::Async<void> {
        co_await mutex.lock();
        {
            std::lock_guard guard(order_mutex);
            order.push_back(n);
        }
        mutex.unlock();
        done[static_cast<std::size_t>(n)].set_value();
    };
    std::promise<void> first_holds;
    std::promise<void> release;
    auto first = [&]() -> core::Async<void> {
        co_await mutex.lock();
        first_holds.set_value();
        release.get_future().wait();
        mutex.unlock();
    };
    runtime.spawn(first());
    first_holds.get_future().wait();
    // Each holder is spawned only after the previous one is queued, fixing the arrival order as 0,
    // 1, 2 before the lock is released.
    for (int n = 0; n < 3; ++n) {
        runtime.spawn(holder(n));
        // Queued before the next one is spawned.
        EXPECT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(n + 1); })) << n;
    }
    release.set_value();
    for (auto& d : done) d.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    runtime.shutdown();
}

TEST(ModelRegistry, RealModelsLoadOnDemandAndReleaseTheirDriverAfterEviction) {
    const auto dirs = std::filesystem::path(CORVANE_FIXTURES_DIR) / "model_dirs";
    // Waits for driver threads left over from earlier tests to end, so the counts below start at
    // zero.
    ASSERT_TRUE(eventually([] { return driver_threads() == 0; }));
    http::Runtime runtime(2, 2);
    runtime.start();
    LoadSettings settings;
    auto created = ModelRegistry::create(
        {{"plain", dirs / "plain", true}, {"meta", dirs / "with_metadata", false}}, 1,
        [&settings](const ModelSpec& s) { return LoadedModel::load(s, settings); }, runtime);
    ASSERT_TRUE(created) << created.error().to_string();
    AppState state{{}, *created, nullptr};
    // Each driver thread names itself once it runs.
    EXPECT_TRUE(eventually([] { return driver_threads() == 1; }));

    // Holding plain's record keeps its driver alive after the limit of 1 evicts it.
    auto held = state.registry->get_loaded("");
    ASSERT_TRUE(held);
    std::promise<Resolved> promise;
    auto resolve = [&]() -> core::Async<void> {
        auto task = resolve_request_model(state, "meta");
        promise.set_value(co_await std::move(task));
    };
    runtime.block_on(resolve());
    auto meta = promise.get_future().get();
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ((*meta)->model_max_context, std::optional<std::uint64_t>(256));
    EXPECT_EQ(state.registry->model_ids(), (Ids{"meta"}));
    // Two driver threads: meta's new one and evicted plain's, still held.
    EXPECT_TRUE(eventually([] { return driver_threads() == 2; }));

    // The evicted model's driver lives while a request still holds its record.
    held.reset();
    // Dropping the last holder of the evicted record lets its driver thread end.
    EXPECT_TRUE(eventually([] { return driver_threads() == 1; }));
    runtime.shutdown();
}
