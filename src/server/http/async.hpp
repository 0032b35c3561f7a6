#pragma once
// Coroutine type of the HTTP side. Only the light awaitable header is included here; the
// runtime, sockets and Beast stay inside the few implementation files that need them.
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace corvane::http {

template <typename T>
using Async = boost::asio::awaitable<T>;

// A one-shot resumption of a suspended coroutine; safe to call from any thread.
using Wake = std::move_only_function<void()>;

// Suspends the calling coroutine. `arm` runs once, at once, with the wake function: it either
// calls it right away (the awaited condition already holds) or stores it for whoever
// satisfies the condition later. The coroutine resumes on its own executor.
Async<void> suspend(std::move_only_function<void(Wake)> arm);

// Starts `task` on the calling coroutine's executor without waiting for it; an exception
// that leaves the task ends only that task.
Async<void> spawn_detached(Async<void> task);

}  // namespace corvane::http
