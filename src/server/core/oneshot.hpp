#pragma once
// A one-shot reply from a thread to a waiting coroutine. A sender dropped without sending
// closes the reply, which the receiver sees as no value.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "server/core/async.hpp"

namespace corvane::core {

namespace detail {

template <typename T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_alive = true;
    Wake waiter;

    void finish(std::unique_lock<std::mutex>& lock) {
        sender_done = true;
        Wake w = std::move(waiter);
        waiter = nullptr;
        lock.unlock();
        if (w) w();
    }
};

}  // namespace detail

template <typename T>
class OneShotSender {
  public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~OneShotSender() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->finish(lock);
    }

    // Delivers the answer; false (and the value destroyed) when the receiver has gone.
    bool send(T value) {
        auto state = std::move(state_);
        if (!state) return false;
        std::unique_lock lock(state->mutex);
        if (!state->receiver_alive) return false;
        state->value.emplace(std::move(value));
        state->finish(lock);
        return true;
    }

  private:
    template <typename U>
    friend class OneShotReceiver;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
  public:
    OneShotReceiver() : state_(std::make_shared<detail::OneShotState<T>>()) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver(const OneShotReceiver&) = delete;
    ~OneShotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }

    // The sending side; call once.
    OneShotSender<T> sender() { return OneShotSender<T>(state_); }

    // Waits for the answer; nothing when the sender was dropped without one.
    Async<std::optional<T>> receive() {
        auto state = state_;
        Arm arm = [state](Wake w) {
            std::unique_lock lock(state->mutex);
            if (state->sender_done) {
                lock.unlock();
                w();
                return;
            }
            state->waiter = std::move(w);
        };
        co_await suspend(arm);
        std::lock_guard lock(state->mutex);
        co_return std::move(state->value);
    }

  private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

}  // namespace corvane::core
