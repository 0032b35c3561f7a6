// The driver thread: the batching probe, the loop over the command queue with its deferred
// queue, and the batch episodes.
//
// Commands are served in arrival order, one at a time, except sessionless generations: the first
// one opens a batch episode (after the admission window, in which others sent with it arrive), and
// every sessionless generation already queued or arriving while it runs joins the same batcher. Everything else
// (session turns, embeddings, FIM, admin) waits in the deferred queue and is served, in order, between two steps of
// the episode: each gap serves the queue up to and including one command that runs the model, so the batch and the
// per-request work take turns and neither waits for the other to drain. An episode ends when the batcher is idle, or
// at the first failed step, which fails every request still in it. When the probe at start finds that the model cannot
// batch, every command takes the per-request road instead.
//
// The per-request road shares nothing mutable with the batcher: the batcher runs its own batched
// decode session and KV buffers over the decoder, while sessions, the paged KV store, the prefix
// cache, the admission queue and the governor belong to the per-request road alone.
#include "server/driver/driver_thread.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "server/driver/batch_delivery.hpp"
#include "server/core/metrics.hpp"

namespace corvane::server {
namespace {

auto log() { return logging::logger("corvane_server::driver"); }

// An idle driver republishes its figures each second: the machine's memory and disk usage in them
// move without any command, and the routes read them without asking the driver.
constexpr auto kIdleRepublish = std::chrono::seconds(1);

// The next command, blocking while there is none; nothing once the channel has ended.
std::optional<DriverCommand> receive_republishing(core::Receiver<DriverCommand>& commands, ResourcePublisher& publish) {
    for (;;) {
        auto received = commands.receive_or_end_blocking_until(std::chrono::steady_clock::now() + kIdleRepublish);
        if (received.item || received.ended) return std::move(received.item);
        publish();
    }
}

// The deferred queue; what is left in it when the loop unwinds is dropped unserved.
struct DeferredCommands {
    std::deque<DriverCommand> queue;
    DeferredCommands() = default;
    DeferredCommands(const DeferredCommands&) = delete;
    DeferredCommands& operator=(const DeferredCommands&) = delete;
    ~DeferredCommands() { drop_unserved(queue); }
};

void admit(DriverBatch& batch, InFlightMap& in_flight, InFlightMap& detached, DriverCommand::Generate& generate) {
    auto request = std::move(*generate.request);
    generate.request.reset();
    admit_to_batch(batch, in_flight, detached, std::move(request), std::move(generate.events),
                   std::move(generate.permit));
}

// Whether serving the command runs the model: a generation or an embedding. The other commands
// only read or change bookkeeping.
bool runs_model(const DriverCommand& command) {
    return std::holds_alternative<DriverCommand::Generate>(command.value) ||
           std::holds_alternative<DriverCommand::Fim>(command.value) ||
           std::holds_alternative<DriverCommand::Embeddings>(command.value);
}

// Per-request work between two batch steps: the deferred queue in order, up to and including the
// first command that runs the model. A command that arrives during step n is answered before step
// n + 1 unless k commands that run the model are ahead of it; then before step n + 1 + k. A long
// session turn holds the batch for its own length (bounded by its max tokens), once per gap.
void serve_between_steps(DriverBackend& backend, std::deque<DriverCommand>& deferred, ResourcePublisher& publish) {
    while (!deferred.empty()) {
        DriverCommand command = std::move(deferred.front());
        deferred.pop_front();
        if (drop_if_abandoned(command)) continue;
        const bool heavy = runs_model(command);
        handle_driver_command(backend, std::move(command), &publish);
        if (heavy) return;
    }
}

// A failed step (or cancellation) ends the episode: every request still in flight gets the error.
void fail_in_flight(InFlightMap& in_flight, const Error& error) {
    const auto message = fmt::format("continuous batch generation failed: {}", error.message());
    auto failed = std::move(in_flight);
    in_flight.clear();
    for (auto& [id, record] : failed) (void)record.offer(core::DriverEvent{core::GenerationError{message}});
}

// One batch episode, from its first sessionless generation until the batcher is idle or a step
// fails. Other commands that arrive meanwhile wait in `deferred` for the next gap between steps.
void run_batch_episode(DriverBackend& backend, core::Receiver<DriverCommand>& commands,
                       std::deque<DriverCommand>& deferred, DriverCommand::Generate first, std::uint64_t max_batch,
                       ResourcePublisher& publish) {
    auto created = backend.create_batcher(max_batch);
    if (!created) {
        core::decrement_saturating(core::metrics().requests_waiting);
        (void)first.events.try_send(core::DriverEvent{
            core::GenerationError{fmt::format("continuous batch setup failed: {}", created.error().message())}});
        return;
    }
    // Declared before the maps: records left at the end are destroyed before the batcher.
    std::unique_ptr<DriverBatch> batch = std::move(*created);
    InFlightMap in_flight;
    InFlightMap detached;
    admit(*batch, in_flight, detached, first);
    // Sessionless generations that were queued behind the first one (they arrived together while
    // the driver was busy) join now instead of waiting for this episode to end.
    for (auto it = deferred.begin(); it != deferred.end();) {
        if (!it->is_batchable()) {
            ++it;
            continue;
        }
        admit(*batch, in_flight, detached, std::get<DriverCommand::Generate>(it->value));
        it = deferred.erase(it);
    }
    for (;;) {
        while (auto command = commands.try_receive()) {
            if (command->is_batchable()) {
                admit(*batch, in_flight, detached, std::get<DriverCommand::Generate>(command->value));
            } else {
                deferred.push_back(std::move(*command));
            }
        }
        // Rows whose clients have gone are freed before the step, for the requests still waiting.
        auto stopped = stop_abandoned(*batch, in_flight, detached);
        if (!stopped) {
            fail_in_flight(in_flight, stopped.error());
            break;
        }
        if (*stopped > 0 && batch->is_idle()) break;
        serve_between_steps(backend, deferred, publish);
        auto stepped = batch->step();
        publish();
        if (!stepped) {
            fail_in_flight(in_flight, stepped.error());
            break;
        }
        dispatch_batch_outputs(batch->drain_outputs(), in_flight, detached);
        if (batch->is_idle()) break;
    }
    detached.clear();
    in_flight.clear();
}

// Requests sent together reach the driver a little apart (each has its template rendered and its
// prompt tokenised on its own). An idle driver that started on the first at once would prefill it
// alone, and the others would wait for that pass and a decode step before their own pass: their
// first tokens would take about twice as long. So the first generation of an episode waits up to
// `window` for others, which then share its prompt pass; the wait ends as soon as the batch is full.
void gather_arrivals(core::Receiver<DriverCommand>& commands, std::deque<DriverCommand>& deferred,
                     std::chrono::microseconds window, std::uint64_t max_batch) {
    if (window <= std::chrono::microseconds::zero()) return;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + window;
    auto batchable = static_cast<std::uint64_t>(
        1 + std::ranges::count_if(deferred, [](const DriverCommand& c) { return c.is_batchable(); }));
    const auto queued = batchable;
    auto last_arrival = start;
    while (batchable < max_batch) {
        auto command = commands.receive_blocking_until(deadline);
        if (!command) break;
        last_arrival = std::chrono::steady_clock::now();
        if (command->is_batchable()) ++batchable;
        deferred.push_back(std::move(*command));
    }
    // How far apart requests sent together arrive, for choosing the window.
    log()->debug(
        "admission window generations={} queued={} last_arrival_us={} waited_us={}", batchable, queued,
        std::chrono::duration_cast<std::chrono::microseconds>(last_arrival - start).count(),
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

void run_batching_loop(DriverBackend& backend, core::Receiver<DriverCommand>& commands, std::uint64_t max_batch,
                       std::chrono::microseconds window, ResourcePublisher& publish) {
    DeferredCommands deferred;
    for (;;) {
        while (auto command = commands.try_receive()) deferred.queue.push_back(std::move(*command));
        std::optional<DriverCommand> next;
        if (!deferred.queue.empty()) {
            next.emplace(std::move(deferred.queue.front()));
            deferred.queue.pop_front();
        } else {
            next = receive_republishing(commands, publish);
            if (!next) return;
        }
        if (drop_if_abandoned(*next)) continue;
        if (next->is_batchable()) {
            gather_arrivals(commands, deferred.queue, window, max_batch);
            run_batch_episode(backend, commands, deferred.queue,
                              std::get<DriverCommand::Generate>(std::move(next->value)), max_batch, publish);
            // What the episode's end released (cancelled rows, the batcher itself).
            publish();
        } else {
            handle_driver_command(backend, std::move(*next), &publish);
        }
    }
}

void driver_thread_main(std::unique_ptr<DriverBackend> backend, core::Receiver<DriverCommand> commands,
                        std::uint64_t max_batch, std::chrono::microseconds window,
                        std::shared_ptr<core::PublishedResources> resources, core::ResourceSnapshot published) {
    run_driver_thread("engine", std::move(backend), commands, [&](DriverBackend& b) {
        ResourcePublisher publish(b, std::move(resources), published);
        run_engine_driver(b, commands, max_batch, window, publish);
    });
}

}  // namespace

void run_engine_driver(DriverBackend& backend, core::Receiver<DriverCommand>& commands, std::uint64_t max_batch,
                       std::chrono::microseconds window, ResourcePublisher& publish) {
    const auto speculation = backend.default_speculation();
    // The probe's batcher, if any, is destroyed at once.
    const bool can_batch = backend.create_batcher(max_batch).has_value();
    publish();
    if (!can_batch) {
        if (speculation == "off")
            log()->info("continuous batch driver disabled; using per-request engine path");
        else
            log()->info("continuous batch driver disabled; using per-request engine path speculation={}", speculation);
        while (auto command = receive_republishing(commands, publish)) {
            if (!drop_if_abandoned(*command)) handle_driver_command(backend, std::move(*command), &publish);
        }
        return;
    }
    // Batched rows never speculate: only requests on the per-request path (those of a session) do.
    if (speculation == "off")
        log()->info("continuous batch driver enabled max_batch={}", max_batch);
    else
        log()->info(
            "continuous batch driver enabled max_batch={} speculation={} for X-Session-Id requests only; "
            "requests without a session are batched and decode without speculation",
            max_batch, speculation);
    run_batching_loop(backend, commands, max_batch, window, publish);
}

EngineDriver spawn_driver(std::unique_ptr<DriverBackend> backend, std::uint64_t max_batch, std::size_t capacity,
                          std::chrono::microseconds window) {
    auto [sender, receiver] = core::channel<DriverCommand>(capacity);
    auto admission = AdmissionSemaphore::create(capacity);
    // The first figures are in place before the handle is returned; the thread publishes the rest.
    auto resources = std::make_shared<core::PublishedResources>();
    const auto initial = backend->resource_gauges();
    resources->publish(initial);
    start_driver_thread(kBatchDriverThreadName, "engine",
                        [backend = std::move(backend), receiver = std::move(receiver), max_batch, window, resources,
                         initial]() mutable {
                            driver_thread_main(std::move(backend), std::move(receiver), max_batch, window,
                                               std::move(resources), initial);
                        });
    return EngineDriver(std::make_shared<DriverState>(DriverState{std::move(sender), std::move(admission), resources}));
}

std::string driver_spawn_error(std::string_view kind, std::string_view what) {
    return fmt::format("failed to spawn corvane {} driver: {}", kind, what);
}

void start_driver_thread(const char* thread_name, std::string_view kind, std::move_only_function<void()> body) {
    try {
        std::thread thread(std::move(body));
        // Named from here, so the name is in place once the handle is returned.
        pthread_setname_np(thread.native_handle(), thread_name);
        thread.detach();
    } catch (const std::system_error& e) {
        throw std::runtime_error(driver_spawn_error(kind, e.what()));
    }
}

void log_driver_exception(std::string_view kind, const char* what) {
    if (what)
        log()->error("{} driver ended by an exception: {}", kind, what);
    else
        log()->error("{} driver ended by an unknown exception", kind);
}

void end_driver_thread(core::Receiver<DriverCommand>& commands, std::unique_ptr<void, void (*)(void*)> backend) {
    auto left = commands.close();
    drop_unserved(left);
    backend.reset();
    // An engine's buffers were allocated on whichever threads loaded and ran it; glibc keeps the
    // freed pages in those threads' arenas, so a server that loads and evicts models in turn grows
    // by a model's worth per load unless they go back to the system here.
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace corvane::server
