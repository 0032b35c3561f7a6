/*
 * Counts permits with an atomic: try_acquire takes one by compare-and-swap and refuses at zero,
 * and a permit adds one back once, on destruction or move-assignment; a moved-from permit returns
 * nothing.
 */
#include "server/driver/admission.hpp"

namespace corvane::server {

AdmissionPermit& AdmissionPermit::operator=(AdmissionPermit&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = std::move(other.semaphore_);
    }
    return *this;
}

void AdmissionPermit::release() {
    if (!semaphore_) return;
    semaphore_->available_.fetch_add(1);
    semaphore_.reset();
}

std::shared_ptr<AdmissionSemaphore> AdmissionSemaphore::create(std::size_t permits) {
    return std::shared_ptr<AdmissionSemaphore>(new AdmissionSemaphore(permits));
}

std::optional<AdmissionPermit> AdmissionSemaphore::try_acquire() {
    auto current = available_.load();
    do {
        // A failed exchange reloads `current`, so each retry checks for zero again.
        if (current == 0) return std::nullopt;
    } while (!available_.compare_exchange_weak(current, current - 1));
    return AdmissionPermit(shared_from_this());
}

}  // namespace corvane::server
