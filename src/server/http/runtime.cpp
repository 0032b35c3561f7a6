/*
 * Runs a Boost.Asio io_context on worker threads, with two thread pools beside it for blocking
 * jobs and fetch jobs. start launches the workers once. shutdown stops the context, joins the
 * workers and both pools, and the destructor calls it. run_on bridges a pool job back to a
 * coroutine: it posts the job, suspends, and rethrows whatever the job threw once woken.
 */
#include "server/http/runtime.hpp"

#include <future>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/runtime_impl.hpp"

namespace asio = boost::asio;

namespace corvane::http {

Runtime::Runtime(unsigned workers, unsigned blocking_threads, unsigned fetch_threads) {
    // hardware_concurrency may report 0, so at least one worker is used.
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    if (blocking_threads == 0) blocking_threads = 32;
    if (fetch_threads == 0) fetch_threads = kDefaultFetchThreads;
    impl_ = std::make_unique<Impl>(workers, blocking_threads, fetch_threads);
}

Runtime::~Runtime() { shutdown(); }

unsigned Runtime::workers() const { return impl_->worker_count; }

void Runtime::start() {
    // Does nothing once workers exist or after shutdown, so repeated calls are harmless and a
    // stopped runtime never restarts.
    if (!impl_->threads.empty() || impl_->stopped) return;
    for (unsigned i = 0; i < impl_->worker_count; ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

void Runtime::run_on_this_thread() {
    start();
    // The work guard keeps run() from returning while the context is idle, until shutdown resets
    // it and stops the context.
    impl_->io.run();
}

void Runtime::shutdown() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    impl_->pool.join();
    impl_->fetch_pool.join();
}

void Runtime::on_signals(std::initializer_list<int> signals, std::function<void(int)> handler) {
    auto set = std::make_shared<asio::signal_set>(impl_->io);
    for (int number : signals) set->add(number);
    set->async_wait([set, handler = std::move(handler)](const boost::system::error_code& ec, int number) {
        if (ec) return;
        // Removing the last registration puts the default action back.
        boost::system::error_code ignored;
        // The lambda's capture keeps the signal set alive until this callback runs.
        set->clear(ignored);
        handler(number);
    });
}

void Runtime::spawn(core::Async<void> task) { asio::co_spawn(impl_->io, std::move(task), asio::detached); }

void Runtime::block_on(core::Async<void> task) {
    start();
    auto done = asio::co_spawn(impl_->io, std::move(task), asio::use_future);
    done.get();
}

namespace {

core::Async<void> run_on(asio::thread_pool* pool, std::move_only_function<void()>& fn) {
    std::exception_ptr failure;
    // `fn` and `failure` outlive the job: the pool writes `failure` before calling wake, and this
    // coroutine reads it only after resuming.
    core::Arm arm = [pool, &fn, &failure](core::Wake wake) {
        asio::post(*pool, [&fn, &failure, wake = std::move(wake)]() mutable {
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
            wake();
        });
    };
    co_await core::suspend(arm);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

core::Async<void> Runtime::run_blocking(std::move_only_function<void()>& fn) { return run_on(&impl_->pool, fn); }

core::Async<void> Runtime::run_fetch(std::move_only_function<void()>& fn) { return run_on(&impl_->fetch_pool, fn); }

}  // namespace corvane::http
