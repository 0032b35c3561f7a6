#pragma once
// A mutex that coroutines await instead of blocking their worker. Waiters are served in
// arrival order: unlock hands the lock straight to the oldest waiter.
#include <cstddef>
#include <deque>
#include <mutex>

#include "server/core/async.hpp"

namespace corvane::server {

class AsyncMutex {
  public:
    // Resumes holding the lock; pair every lock with one unlock (see AsyncMutex::Guard).
    core::Async<void> lock();
    // Safe from any thread.
    void unlock();
    // Coroutines queued for the lock.
    std::size_t waiting();

    // Unlocks on destruction.
    class Guard {
      public:
        explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { mutex_->unlock(); }

      private:
        AsyncMutex* mutex_;
    };

  private:
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<core::Wake> waiters_;
};

}  // namespace corvane::server
