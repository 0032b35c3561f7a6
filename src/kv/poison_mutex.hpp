#pragma once
// A mutex that remembers when a holder left by an exception: every later lock() then throws
// std::runtime_error with the given message, and try_lock() gives nothing.
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::kv {

class PoisonMutex {
  public:
    explicit PoisonMutex(std::string poisoned_message) : message_(std::move(poisoned_message)) {}

    class Guard {
      public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), depth_(other.depth_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > depth_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex& owner) : owner_(&owner), depth_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        int depth_;
    };

    Guard lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            throw std::runtime_error(message_);
        }
        return Guard(*this);
    }

    // Nothing when another holder has it or it is poisoned.
    std::optional<Guard> try_lock() {
        if (!mutex_.try_lock()) return std::nullopt;
        if (poisoned_) {
            mutex_.unlock();
            return std::nullopt;
        }
        return Guard(*this);
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

  private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::string message_;
};

}  // namespace corvane::kv
