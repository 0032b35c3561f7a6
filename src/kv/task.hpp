#pragma once
// KvTask<T>: the lazily started, heap-allocated coroutine that every asynchronous KV connector
// operation returns. A task can be awaited by another task (symmetric transfer) or driven to
// completion by a ConnectorRuntime. An exception that escapes the body is rethrown to whoever
// takes the result.
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace corvane::kv {

template <typename T>
class [[nodiscard]] KvTask {
  public:
    struct promise_type {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> continuation = std::noop_coroutine();

        KvTask get_return_object() { return KvTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct Resume {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                    return h.promise().continuation;
                }
                void await_resume() noexcept {}
            };
            return Resume{};
        }
        template <typename U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        void unhandled_exception() { error = std::current_exception(); }
    };

    KvTask(KvTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    KvTask& operator=(KvTask&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    KvTask(const KvTask&) = delete;
    KvTask& operator=(const KvTask&) = delete;
    ~KvTask() {
        if (handle_) handle_.destroy();
    }

    // Awaiting from another task starts this one and resumes the awaiting task when it ends.
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() { return take(); }

    std::coroutine_handle<> handle() const { return handle_; }
    bool done() const { return handle_ && handle_.done(); }
    // The result of a finished task; rethrows what escaped its body.
    T take() {
        auto& p = handle_.promise();
        if (p.error) std::rethrow_exception(p.error);
        return std::move(*p.value);
    }

  private:
    explicit KvTask(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

}  // namespace corvane::kv
