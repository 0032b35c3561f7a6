#pragma once
// The signal that a request's client has gone (closed or reset its connection). The connection
// fires it; what the request started for that client (a generation's event channel, a streamed
// body) subscribes a stop function, so work nobody waits for ends early.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::core {

class ClientGone {
  public:
    // Runs `watch` on the first subscription, outside the lock: a request that subscribes nothing
    // (most requests start no work) costs the connection no watch. `watch` may fire at once.
    void watch_on_first_subscription(std::function<void()> watch) {
        std::lock_guard lock(mutex_);
        watch_ = std::move(watch);
    }

    // Runs `stop` once the client has gone: at once, on the calling thread, if it already has.
    void on_gone(std::function<void()> stop) {
        std::function<void()> watch;
        {
            std::lock_guard lock(mutex_);
            if (!gone_) {
                stops_.push_back(std::move(stop));
                watch = std::exchange(watch_, nullptr);
                if (!watch) return;
            }
        }
        if (watch)
            watch();
        else
            stop();
    }

    // Runs every subscribed stop function once; later calls do nothing.
    void fire() {
        std::vector<std::function<void()>> stops;
        {
            std::lock_guard lock(mutex_);
            if (gone_) return;
            gone_ = true;
            watch_ = nullptr;
            stops.swap(stops_);
        }
        for (auto& stop : stops) stop();
    }

    bool gone() const {
        std::lock_guard lock(mutex_);
        return gone_;
    }

  private:
    mutable std::mutex mutex_;
    bool gone_ = false;
    std::function<void()> watch_;
    std::vector<std::function<void()>> stops_;
};

}  // namespace corvane::core
