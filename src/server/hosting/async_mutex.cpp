/*
 * Lock suspends the coroutine: a free lock is taken and woken at once, while a held lock queues
 * the wake. Unlock passes ownership to the oldest queued wake or frees the lock.
 */
#include "server/hosting/async_mutex.hpp"

namespace corvane::server {

core::Async<void> AsyncMutex::lock() {
    core::Arm arm = [this](core::Wake wake) {
        std::unique_lock guard(mutex_);
        if (locked_) {
            waiters_.push_back(std::move(wake));
            return;
        }
        locked_ = true;
        // Releasing mutex_ before waking means the resumed coroutine never runs while holding it.
        guard.unlock();
        wake();
    };
    co_await core::suspend(arm);
}

void AsyncMutex::unlock() {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // The lock stays taken: it passes to the oldest waiter.
    core::Wake next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    next();
}

std::size_t AsyncMutex::waiting() {
    std::lock_guard guard(mutex_);
    return waiters_.size();
}

}  // namespace corvane::server
