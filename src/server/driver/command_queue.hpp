#pragma once
// Bounded multi-producer queue from coroutines to one thread. Senders wait (as coroutines) for
// room; the consuming thread takes items without waiting or blocks until one arrives. Dropping
// every sender ends the queue after its items; dropping or closing the receiver makes every
// send fail, and the items still queued are handed back by `close` (or destroyed).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "server/core/async.hpp"

namespace corvane::server {

namespace detail {

template <typename T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::condition_variable item_ready;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::vector<http::Wake> send_waiters;

    // Runs outside the lock.
    static void wake_all(std::vector<http::Wake>& waiters) {
        for (auto& w : waiters) w();
    }
};

}  // namespace detail

template <typename T>
class CommandReceiver;

template <typename T>
class CommandSender {
  public:
    CommandSender(const CommandSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    CommandSender(CommandSender&& other) noexcept = default;
    CommandSender& operator=(CommandSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~CommandSender() { release(); }

    // Waits for room and moves `item` in; false, with `item` untouched, once the receiver is gone.
    http::Async<bool> send(T& item) const {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive) co_return false;
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(item));
                    state->item_ready.notify_one();
                    co_return true;
                }
            }
            http::Arm arm = [state](http::Wake w) {
                std::unique_lock lock(state->mutex);
                if (!state->receiver_alive || state->items.size() < state->capacity) {
                    lock.unlock();
                    w();
                    return;
                }
                state->send_waiters.push_back(std::move(w));
            };
            co_await http::suspend(arm);
        }
    }

  private:
    template <typename U>
    friend std::pair<CommandSender<U>, CommandReceiver<U>> command_queue(std::size_t capacity);
    explicit CommandSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->item_ready.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class CommandReceiver {
  public:
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    CommandReceiver(const CommandReceiver&) = delete;
    ~CommandReceiver() { close(); }

    // The oldest item, or nothing when the queue is empty right now or has ended.
    std::optional<T> try_receive() {
        std::unique_lock lock(state_->mutex);
        return pop(lock);
    }

    // Blocks until an item arrives; nothing once every sender is gone and the queue is empty.
    std::optional<T> receive_blocking() {
        std::unique_lock lock(state_->mutex);
        state_->item_ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // Refuses every later send and hands back what is still queued. Idempotent.
    std::deque<T> close() {
        std::deque<T> left;
        if (!state_) return left;
        std::vector<http::Wake> wake;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            left.swap(state_->items);
            wake.swap(state_->send_waiters);
        }
        detail::QueueState<T>::wake_all(wake);
        state_.reset();
        return left;
    }

  private:
    template <typename U>
    friend std::pair<CommandSender<U>, CommandReceiver<U>> command_queue(std::size_t capacity);
    explicit CommandReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        std::vector<http::Wake> wake;
        wake.swap(state_->send_waiters);
        lock.unlock();
        detail::QueueState<T>::wake_all(wake);
        return item;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<CommandSender<T>, CommandReceiver<T>> command_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {CommandSender<T>(state), CommandReceiver<T>(state)};
}

}  // namespace corvane::server
