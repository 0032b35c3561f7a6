#pragma once
// The server's asynchronous runtime: a multi-threaded I/O context (one worker per
// processor) and a pool for blocking work such as model loads.
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <optional>

#include "server/core/async.hpp"

namespace corvane::http {

inline constexpr unsigned kDefaultFetchThreads = 8;

class Runtime {
  public:
    // `workers` 0: one per processor. `blocking_threads` 0: 32 (model loads, host-name lookups).
    // `fetch_threads` 0: kDefaultFetchThreads.
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0, unsigned fetch_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    unsigned workers() const;
    // Launches the worker threads (idempotent).
    void start();
    // Runs the I/O context on the calling thread as well; returns only after shutdown.
    void run_on_this_thread();
    // Stops the I/O context and joins the workers and the blocking pool.
    void shutdown();

    // Takes the delivery of `signals` and calls `handler` once, on a worker, for the first
    // of them to arrive; their default action is restored before the call.
    void on_signals(std::initializer_list<int> signals, std::function<void(int)> handler);

    // Starts `task` on a worker; it runs detached.
    void spawn(core::Async<void> task);
    // Runs `task` on the workers and blocks the calling thread until it completes;
    // rethrows its exception.
    void block_on(core::Async<void> task);

    // Runs `fn` on the blocking pool; the caller resumes on its own executor afterwards.
    // `fn` stays the caller's: it must live until the call completes.
    core::Async<void> run_blocking(std::move_only_function<void()>& fn);

    template <typename F>
    core::Async<std::invoke_result_t<F>> blocking(F fn) {
        return on_pool(false, std::move(fn));
    }

    // Runs `fn`, a wait on another host (an image URL fetch), on a pool of its own with
    // `fetch_threads` threads: at most that many run at once and the rest queue there, so a slow
    // host never holds the blocking pool that prompt preparation needs.
    core::Async<void> run_fetch(std::move_only_function<void()>& fn);

    template <typename F>
    core::Async<std::invoke_result_t<F>> fetching(F fn) {
        return on_pool(true, std::move(fn));
    }

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    template <typename F>
    core::Async<std::invoke_result_t<F>> on_pool(bool fetch, F fn) {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            std::move_only_function<void()> job = [&fn] { fn(); };
            auto task = fetch ? run_fetch(job) : run_blocking(job);
            co_await std::move(task);
        } else {
            std::optional<R> out;
            std::move_only_function<void()> job = [&out, &fn] { out.emplace(fn()); };
            auto task = fetch ? run_fetch(job) : run_blocking(job);
            co_await std::move(task);
            co_return std::move(*out);
        }
    }

    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::http
