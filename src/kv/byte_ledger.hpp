#pragma once
// KvByteLedger: the KV byte budget shared by the resource governor (which sets its capacity) and
// the admission queue (which reserves and returns bytes). Guarded by its own mutex.
#include <cstdint>
#include <expected>
#include <mutex>

namespace corvane::kv {

struct ReservationShortfall {
    std::uint64_t need = 0;
    std::uint64_t used = 0;
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
    std::uint64_t shortfall = 0;
    bool operator==(const ReservationShortfall&) const = default;
};

struct LedgerState {
    std::uint64_t capacity = 0;
    std::uint64_t used = 0;
    bool operator==(const LedgerState&) const = default;
};

class KvByteLedger {
  public:
    explicit KvByteLedger(std::uint64_t capacity) : state_{capacity, 0} {}

    // Reserves n bytes when the free bytes (capacity - used, floored at 0) cover them.
    std::expected<void, ReservationShortfall> try_reserve(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        const std::uint64_t free = state_.capacity > state_.used ? state_.capacity - state_.used : 0;
        if (free < n) return std::unexpected(ReservationShortfall{n, state_.used, state_.capacity, free, n - free});
        state_.used += n;
        return {};
    }
    // Returns bytes; used never drops below 0.
    void give_back(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        state_.used = state_.used > n ? state_.used - n : 0;
    }
    // Sets the capacity and returns the state before the change.
    LedgerState set_capacity(std::uint64_t capacity) {
        std::lock_guard lock(mutex_);
        const LedgerState before = state_;
        state_.capacity = capacity;
        return before;
    }
    LedgerState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

  private:
    mutable std::mutex mutex_;
    LedgerState state_;
};

}  // namespace corvane::kv
