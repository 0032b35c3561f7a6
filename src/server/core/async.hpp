#pragma once
// Coroutine type of the server side (HTTP handlers and the driver replies). Only the light awaitable
// header is included here; the runtime, sockets and Beast stay inside the few implementation files
// that need them.
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace corvane::core {

// g++ 12 may destroy an argument object of a coroutine call twice when that call is the
// operand of co_await (`co_await f(Record{})`, `co_await f(std::move(record))` with `f`
// taking `Record` by value). Coroutines here take class-type arguments by reference, or the
// caller creates the awaitable in a statement of its own and then awaits it:
//     auto task = stream_chat_completion(std::move(inputs));
//     auto result = co_await std::move(task);
// It also miscompiles co_await inside a condition (`if (!co_await f()) co_return x;`):
// await into a named local first.
//
// A coroutine starts suspended, so a reference parameter is read after the caller's statement
// ended: a temporary bound to it is gone by then. A coroutine whose callers may pass temporaries
// is a plain function taking references or views that returns a coroutine taking copies by
// value; the plain function is the only caller, never inside a co_await:
//     Async<R> lookup(const State& state, std::string_view name) {
//         return lookup_in(state.table, std::string(name));
//     }
template <typename T>
using Async = boost::asio::awaitable<T>;

// A one-shot resumption of a suspended coroutine; safe to call from any thread.
using Wake = std::move_only_function<void()>;

// Suspends the calling coroutine. `arm` runs once, at once, with the wake function: it either
// calls it right away (the awaited condition already holds) or stores it for whoever
// satisfies the condition later. The coroutine resumes on its own executor.
// (Taken by reference: g++ 12 may destroy a temporary argument of a co_await expression twice,
// so callers keep their arm function in a named local.)
using Arm = std::move_only_function<void(Wake)>;
Async<void> suspend(Arm& arm);

// Starts `task` on the calling coroutine's executor without waiting for it; an exception
// that leaves the task ends only that task. `task` is moved from.
Async<void> spawn_detached(Async<void>& task);

}  // namespace corvane::core
