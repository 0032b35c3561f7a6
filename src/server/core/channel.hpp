#pragma once
// Bounded multi-producer, single-consumer channel between threads and coroutines.
// Senders either offer (`try_send`, never waits: the driver side) or wait for room
// (`send`, a coroutine); the receiver waits for the next item. Dropping every sender ends
// the channel after the queued items; dropping the receiver makes every send fail.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "server/core/async.hpp"

namespace corvane::http {

enum class TrySend { sent, full, closed };

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool interrupted = false;  // receive() yields nothing from now on
    // Items the receiver has no use for; a sender's offer of one succeeds without queuing it.
    bool (*skipped)(const T&) = nullptr;
    std::vector<Wake> receive_waiters;
    std::vector<Wake> send_waiters;

    static void wake_all(std::vector<Wake>& waiters) {
        for (auto& w : waiters) w();
    }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Offers an item without waiting.
    TrySend try_send(T item) {
        std::vector<Wake> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return TrySend::closed;
            if (state_->skipped && state_->skipped(item)) return TrySend::sent;
            if (state_->queue.size() >= state_->capacity) return TrySend::full;
            state_->queue.push_back(std::move(item));
            wake.swap(state_->receive_waiters);
        }
        detail::ChannelState<T>::wake_all(wake);
        return TrySend::sent;
    }

    // Waits for room; false when the receiver is gone. The item is taken by reference and
    // moved in only once there is room.
    Async<bool> send(T&& item) {
        auto state = state_;
        for (;;) {
            std::vector<Wake> wake;
            bool queued = false;
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive) co_return false;
                if (state->skipped && state->skipped(item)) co_return true;
                if (state->queue.size() < state->capacity) {
                    state->queue.push_back(std::move(item));
                    wake.swap(state->receive_waiters);
                    queued = true;
                }
            }
            if (queued) {
                detail::ChannelState<T>::wake_all(wake);
                co_return true;
            }
            Arm arm = [state](Wake w) {
                std::unique_lock lock(state->mutex);
                if (!state->receiver_alive || state->queue.size() < state->capacity) {
                    lock.unlock();
                    w();
                    return;
                }
                state->send_waiters.push_back(std::move(w));
            };
            co_await suspend(arm);
        }
    }

    // Whether the receiver has gone.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::vector<Wake> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) wake.swap(state_->receive_waiters);
        }
        detail::ChannelState<T>::wake_all(wake);
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { release(); }

    // An item, or nothing when the channel is empty right now or has ended.
    std::optional<T> try_receive() {
        std::vector<Wake> wake;
        std::optional<T> item;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) return std::nullopt;
            item.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
            wake.swap(state_->send_waiters);
        }
        detail::ChannelState<T>::wake_all(wake);
        return item;
    }

    // From now on items for which `skipped` holds are dropped, queued ones included, so
    // they never take room from the items the receiver waits for.
    void skip(bool (*skipped)(const T&)) {
        std::vector<Wake> wake;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->skipped = skipped;
            for (auto& item : state_->queue)
                if (!skipped(item)) dropped.push_back(std::move(item));
            dropped.swap(state_->queue);
            wake.swap(state_->send_waiters);
        }
        detail::ChannelState<T>::wake_all(wake);
    }

    // The next item; nothing once every sender is gone and the queue is empty, or once the
    // receive is interrupted (queued items stay for try_receive).
    Async<std::optional<T>> receive() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->interrupted) co_return std::nullopt;
            }
            if (auto item = try_receive()) co_return item;
            {
                std::lock_guard lock(state->mutex);
                if (state->queue.empty() && state->senders == 0) co_return std::nullopt;
            }
            Arm arm = [state](Wake w) {
                std::unique_lock lock(state->mutex);
                if (!state->queue.empty() || state->senders == 0 || state->interrupted) {
                    lock.unlock();
                    w();
                    return;
                }
                state->receive_waiters.push_back(std::move(w));
            };
            co_await suspend(arm);
        }
    }

    // A function, callable from any thread and after the receiver is gone, that ends the
    // pending and every later receive() at once.
    std::function<void()> interrupter() const {
        std::weak_ptr<detail::ChannelState<T>> weak = state_;
        return [weak] {
            auto state = weak.lock();
            if (!state) return;
            std::vector<Wake> wake;
            {
                std::lock_guard lock(state->mutex);
                state->interrupted = true;
                wake.swap(state->receive_waiters);
            }
            detail::ChannelState<T>::wake_all(wake);
        };
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::vector<Wake> wake;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
            wake.swap(state_->send_waiters);
        }
        detail::ChannelState<T>::wake_all(wake);
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvane::http
