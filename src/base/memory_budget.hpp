#pragma once
// Bytes that many holders share: the request bodies in flight, the decoded images in flight. Each
// holder reserves what it holds, growing the reservation as it learns more, and gives it all back
// when it is done. A reservation that does not fit takes nothing more, and says why: the room is
// taken by others for now (the caller answers "retry later"), or the holder alone would pass the
// limit, which no retry can mend (the caller refuses the work for good).
#include <atomic>
#include <cstddef>
#include <utility>

namespace corvane {

class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t limit() const { return limit_; }
    std::size_t held() const { return held_.load(); }

    // Adds `more` to what is held; false, taking nothing, when that would pass the limit.
    bool take(std::size_t more) {
        auto current = held_.load();
        do {
            if (current > limit_ || more > limit_ - current) return false;
        } while (!held_.compare_exchange_weak(current, current + more));
        return true;
    }
    void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }

  private:
    std::atomic<std::size_t> held_{0};
    std::size_t limit_;
};

enum class Reserved { ok, busy, too_large };

// One holder's share of a budget, given back when it is destroyed or released. Without a budget
// every reservation succeeds. The budget must outlive the reservation.
class MemoryReservation {
  public:
    MemoryReservation() = default;
    explicit MemoryReservation(MemoryBudget* budget) : budget_(budget) {}
    ~MemoryReservation() { release(); }
    MemoryReservation(MemoryReservation&& other) noexcept
        : budget_(other.budget_), reserved_(std::exchange(other.reserved_, 0)) {}
    MemoryReservation& operator=(MemoryReservation&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = other.budget_;
            reserved_ = std::exchange(other.reserved_, 0);
        }
        return *this;
    }

    // Holds `bytes` in all. `too_large` when `bytes` alone pass the limit, `busy` when the others'
    // reservations leave no room; either way what was held stays held.
    Reserved grow_to(std::size_t bytes) {
        if (!budget_ || bytes <= reserved_) return Reserved::ok;
        if (bytes > budget_->limit()) return Reserved::too_large;
        if (!budget_->take(bytes - reserved_)) return Reserved::busy;
        reserved_ = bytes;
        return Reserved::ok;
    }
    Reserved grow_by(std::size_t bytes) {
        const std::size_t total = reserved_ + bytes;
        return grow_to(total < reserved_ ? static_cast<std::size_t>(-1) : total);
    }
    void release() {
        if (budget_ && reserved_ > 0) budget_->give_back(reserved_);
        reserved_ = 0;
    }
    std::size_t reserved() const { return reserved_; }
    const MemoryBudget* budget() const { return budget_; }

  private:
    MemoryBudget* budget_ = nullptr;
    std::size_t reserved_ = 0;
};

}  // namespace corvane
