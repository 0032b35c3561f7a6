#pragma once
// Bounded multi-producer, single-consumer channel between threads and coroutines: a driver's
// command queue, a generation's events, a streamed response body. Senders offer without waiting
// (`try_send`) or wait for room as coroutines (`send`). The receiver takes what is queued
// (`try_receive`), waits as a coroutine (`receive`) or blocks its thread (`receive_blocking`).
// Dropping every sender ends the channel after the queued items; closing or dropping the receiver
// makes every send fail.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "server/core/async.hpp"

namespace corvane::core {

enum class TrySend { sent, full, closed };

// The state the handles share. Every operation takes the lock once; coroutine waiters are woken
// after it is released, the blocking receiver through the condition variable.
template <typename T>
class Channel {
  public:
    explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Queues `item`, moving from it only then; a full channel leaves it untouched.
    TrySend offer(T& item) {
        std::vector<Wake> wake;
        {
            std::lock_guard lock(mutex_);
            if (!receiver_alive_) return TrySend::closed;
            if (skipped_ && skipped_(item)) return TrySend::sent;
            if (queue_.size() >= capacity_) return TrySend::full;
            queue_.push_back(std::move(item));
            wake.swap(receive_waiters_);
            if (blocked_receiver_) item_ready_.notify_one();
        }
        wake_all(wake);
        return TrySend::sent;
    }

    // Calls `wake` once there is room or the receiver is gone (at once when either holds).
    void wait_for_room(Wake wake) {
        std::unique_lock lock(mutex_);
        if (!receiver_alive_ || queue_.size() < capacity_) {
            lock.unlock();
            wake();
            return;
        }
        send_waiters_.push_back(std::move(wake));
    }

    // Calls `wake` once an item is queued, the last sender is gone or receiving is interrupted.
    void wait_for_item(Wake wake) {
        std::unique_lock lock(mutex_);
        if (!queue_.empty() || senders_ == 0 || interrupted_) {
            lock.unlock();
            wake();
            return;
        }
        receive_waiters_.push_back(std::move(wake));
    }

    // The oldest item, interrupted or not.
    std::optional<T> take() {
        std::unique_lock lock(mutex_);
        return pop(lock);
    }

    // What a waiting receive sees now: the oldest item, else whether it has nothing left to wait for.
    struct Poll {
        std::optional<T> item;
        bool done = false;
    };
    Poll poll() {
        std::unique_lock lock(mutex_);
        return poll(lock);
    }

    // poll(), blocking the calling thread until it has an item or is done.
    Poll poll_blocking() {
        std::unique_lock lock(mutex_);
        blocked_receiver_ = true;
        item_ready_.wait(lock, [this] { return !queue_.empty() || senders_ == 0 || interrupted_; });
        blocked_receiver_ = false;
        return poll(lock);
    }

    // poll_blocking() that gives up at `deadline`: then it answers what poll() would.
    Poll poll_blocking_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        blocked_receiver_ = true;
        item_ready_.wait_until(lock, deadline, [this] { return !queue_.empty() || senders_ == 0 || interrupted_; });
        blocked_receiver_ = false;
        return poll(lock);
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::vector<Wake> wake;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0) {
                wake.swap(receive_waiters_);
                item_ready_.notify_all();
            }
        }
        wake_all(wake);
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return !receiver_alive_;
    }

    // Refuses every later send and hands back what is still queued.
    std::deque<T> close() {
        std::vector<Wake> wake;
        std::deque<T> left;
        {
            std::lock_guard lock(mutex_);
            receiver_alive_ = false;
            left.swap(queue_);
            wake.swap(send_waiters_);
        }
        wake_all(wake);
        return left;
    }

    // Drops the queued items for which `skipped` holds, and refuses later ones by accepting them unqueued.
    void skip(bool (*skipped)(const T&)) {
        std::vector<Wake> wake;
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            skipped_ = skipped;
            for (auto& item : queue_)
                if (!skipped(item)) dropped.push_back(std::move(item));
            dropped.swap(queue_);
            wake.swap(send_waiters_);
        }
        wake_all(wake);
    }

    // Ends the pending and every later waiting receive; queued items stay for take().
    void interrupt() {
        std::vector<Wake> wake;
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
            wake.swap(receive_waiters_);
            item_ready_.notify_all();
        }
        wake_all(wake);
    }

  private:
    static void wake_all(std::vector<Wake>& waiters) {
        for (auto& w : waiters) w();
    }

    // Unlocks `lock` before waking the senders the freed room lets in.
    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> item(std::move(queue_.front()));
        queue_.pop_front();
        std::vector<Wake> wake;
        wake.swap(send_waiters_);
        lock.unlock();
        wake_all(wake);
        return item;
    }

    Poll poll(std::unique_lock<std::mutex>& lock) {
        if (interrupted_) return {std::nullopt, true};
        if (queue_.empty()) return {std::nullopt, senders_ == 0};
        return {pop(lock), false};
    }

    std::mutex mutex_;
    std::condition_variable item_ready_;
    std::deque<T> queue_;
    std::size_t capacity_;
    std::size_t senders_ = 1;
    bool receiver_alive_ = true;
    bool interrupted_ = false;
    bool blocked_receiver_ = false;
    // Items the receiver has no use for; an offer of one succeeds without queuing it.
    bool (*skipped_)(const T&) = nullptr;
    std::vector<Wake> receive_waiters_;
    std::vector<Wake> send_waiters_;
};

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : channel_(other.channel_) {
        if (channel_) channel_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(channel_, other.channel_);
        return *this;
    }
    ~Sender() {
        if (channel_) channel_->drop_sender();
    }

    // Offers an item without waiting.
    TrySend try_send(T item) const { return channel_->offer(item); }

    // Waits for room and moves `item` in; false, with `item` untouched, once the receiver is gone.
    // The item is taken by reference: it must live until the send completes.
    Async<bool> send(T& item) const {
        auto channel = channel_;
        for (;;) {
            const TrySend result = channel->offer(item);
            if (result != TrySend::full) co_return result == TrySend::sent;
            Arm arm = [channel](Wake w) { channel->wait_for_room(std::move(w)); };
            co_await suspend(arm);
        }
    }
    Async<bool> send(T&& item) const { return send(item); }

    // Whether the receiver has gone.
    bool is_closed() const { return channel_->closed(); }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

    std::shared_ptr<Channel<T>> channel_;
};

template <typename T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(channel_, other.channel_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // An item, or nothing when the channel is empty right now or has ended.
    std::optional<T> try_receive() { return channel_->take(); }

    // The next item; nothing once every sender is gone and the queue is empty, or once the
    // receive is interrupted (queued items stay for try_receive).
    Async<std::optional<T>> receive() {
        auto channel = channel_;
        for (;;) {
            auto polled = channel->poll();
            if (polled.item || polled.done) co_return std::move(polled.item);
            Arm arm = [channel](Wake w) { channel->wait_for_item(std::move(w)); };
            co_await suspend(arm);
        }
    }

    // receive() for a thread of its own: blocks it until an item arrives or the channel ends.
    std::optional<T> receive_blocking() { return channel_->poll_blocking().item; }
    // receive_blocking() that gives up at `deadline`: nothing when no item came by then.
    std::optional<T> receive_blocking_until(std::chrono::steady_clock::time_point deadline) {
        return channel_->poll_blocking_until(deadline).item;
    }
    // receive_blocking_until() that also tells an ended channel (nothing will come) from a
    // deadline that passed.
    struct Received {
        std::optional<T> item;
        bool ended = false;
    };
    Received receive_or_end_blocking_until(std::chrono::steady_clock::time_point deadline) {
        auto polled = channel_->poll_blocking_until(deadline);
        return {std::move(polled.item), polled.done};
    }

    // From now on items for which `skipped` holds are dropped, queued ones included, so
    // they never take room from the items the receiver waits for.
    void skip(bool (*skipped)(const T&)) { channel_->skip(skipped); }

    // A function, callable from any thread and after the receiver is gone, that ends the
    // pending and every later receive at once.
    std::function<void()> interrupter() const {
        std::weak_ptr<Channel<T>> weak = channel_;
        return [weak] {
            if (auto channel = weak.lock()) channel->interrupt();
        };
    }

    // A function, callable from any thread and after the receiver is gone, that closes the
    // channel for the receiver's owner: every later send fails, what is queued is dropped and the
    // pending and every later receive end at once. The owner's receiver stays valid.
    std::function<void()> closer() const {
        std::weak_ptr<Channel<T>> weak = channel_;
        return [weak] {
            if (auto channel = weak.lock()) {
                auto dropped = channel->close();
                channel->interrupt();
            }
        };
    }

    // Refuses every later send and hands back what is still queued. Idempotent.
    std::deque<T> close() {
        if (!channel_) return {};
        auto left = channel_->close();
        channel_.reset();
        return left;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

    std::shared_ptr<Channel<T>> channel_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto shared = std::make_shared<Channel<T>>(capacity);
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace corvane::core
