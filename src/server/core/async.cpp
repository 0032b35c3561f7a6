/*
 * Adapts the callback-style Arm and Wake pair to Asio awaitables, and starts a task on the calling
 * coroutine's executor without awaiting it.
 */
#include "server/core/async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace corvane::core {

Async<void> suspend(Arm& arm) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&arm](auto handler) {
            // Posting the handler instead of calling it resumes the coroutine on its own executor,
            // not on whichever thread calls wake.
            Wake wake = [h = std::move(handler)]() mutable {
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            };
            arm(std::move(wake));
        },
        asio::use_awaitable);
}

Async<void> spawn_detached(Async<void>& task) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, std::move(task), asio::detached);
}

}  // namespace corvane::core
