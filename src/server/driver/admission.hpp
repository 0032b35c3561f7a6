#pragma once
// The admission semaphore of one model: a fixed number of permits, taken without waiting and
// returned when the move-only permit is destroyed.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace corvane::server {

class AdmissionSemaphore;

class AdmissionPermit {
  public:
    AdmissionPermit(AdmissionPermit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}
    AdmissionPermit& operator=(AdmissionPermit&& other) noexcept;
    AdmissionPermit(const AdmissionPermit&) = delete;
    AdmissionPermit& operator=(const AdmissionPermit&) = delete;
    ~AdmissionPermit() { release(); }

  private:
    friend class AdmissionSemaphore;
    explicit AdmissionPermit(std::shared_ptr<AdmissionSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
    void release();

    std::shared_ptr<AdmissionSemaphore> semaphore_;
};

class AdmissionSemaphore : public std::enable_shared_from_this<AdmissionSemaphore> {
  public:
    static std::shared_ptr<AdmissionSemaphore> create(std::size_t permits);

    // One permit, or nothing when none is free.
    std::optional<AdmissionPermit> try_acquire();
    std::size_t available() const { return available_.load(); }

  private:
    friend class AdmissionPermit;
    explicit AdmissionSemaphore(std::size_t permits) : available_(permits) {}

    std::atomic<std::size_t> available_;
};

}  // namespace corvane::server
