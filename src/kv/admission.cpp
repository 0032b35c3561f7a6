/*
 * Admits queued generation requests in arrival order, against a limit on how many run at once and
 * an optional shared byte ledger. enqueue appends to waiting_. admit_next moves only the front
 * entry to running_, after reserving its worst-case bytes. finish (by request key) or withdraw (by
 * id) later removes the entry and gives its reserved bytes back to the ledger.
 */
#include "kv/admission.hpp"

#include <algorithm>
#include <limits>

namespace corvane::kv {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps to the largest value instead of wrapping: 2^64-1 plus 1 gives 2^64-1, not 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

}  // namespace

AdmissionQueue::AdmissionQueue(AdmissionConfig config, std::shared_ptr<KvByteLedger> ledger)
    : config_(config), ledger_(std::move(ledger)) {}

std::uint64_t AdmissionQueue::enqueue(std::uint64_t request_key, std::uint64_t prompt_tokens,
                                      std::uint64_t max_new_tokens, std::uint8_t priority) {
    // Ids start at 0 from next_id_, while sequence_ is incremented first, so the first entry gets
    // sequence 1.
    const std::uint64_t id = next_id_++;
    waiting_.push_back(WaitingEntry{id, request_key, prompt_tokens, max_new_tokens, ++sequence_, priority});
    return id;
}

// The worst case a request can hold: every prompt token and every token it may generate. An
// overflowing product saturates, so the ledger refuses it instead of reserving a wrapped small number.
std::uint64_t AdmissionQueue::reservation(const WaitingEntry& entry) const {
    // Without per-token accounting the reservation is 0, which try_reserve always grants, so only
    // max_running limits admission.
    if (!config_.bytes_per_token) return 0;
    // With 1024 bytes per token, 100 prompt tokens and 50 new tokens, the reservation is 1024 *
    // 150 = 153,600 bytes.
    return saturating_mul(*config_.bytes_per_token, saturating_add(entry.prompt_tokens, entry.max_new_tokens));
}

std::optional<Admission> AdmissionQueue::admit_next() {
    if (running_.size() >= config_.max_running || waiting_.empty()) return std::nullopt;
    // Copied, because pop_front below destroys the front element.
    const WaitingEntry entry = waiting_.front();
    const std::uint64_t bytes = reservation(entry);
    // A null ledger skips the byte check entirely.
    if (ledger_ && !ledger_->try_reserve(bytes)) return std::nullopt;  // stays first in line
    waiting_.pop_front();
    running_.push_back(RunningEntry{entry.request_key, entry.id, entry.prompt_tokens, 0, entry.max_new_tokens,
                                    entry.sequence, bytes, entry.priority});
    return Admission{entry.id, entry.request_key};
}

std::optional<Admission> AdmissionQueue::enqueue_and_admit(std::uint64_t request_key, std::uint64_t prompt_tokens,
                                                           std::uint64_t max_new_tokens, std::uint8_t priority) {
    const std::uint64_t id = enqueue(request_key, prompt_tokens, max_new_tokens, priority);
    // An older entry still waiting goes first; if it is admitted instead, it keeps its place running.
    const auto admitted = admit_next();
    // If an older entry is still waiting, admit_next tries that one instead; the new entry is then
    // withdrawn whether or not the older one got in.
    if (admitted && admitted->id == id) return admitted;
    withdraw(id);
    return std::nullopt;
}

void AdmissionQueue::record_token(std::uint64_t request_key) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [&](const RunningEntry& e) { return e.request_key == request_key; });
    // A key with no running entry is ignored.
    if (it != running_.end()) ++it->generated_tokens;
}

std::uint64_t AdmissionQueue::finish(std::uint64_t request_key) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [&](const RunningEntry& e) { return e.request_key == request_key; });
    // An unknown key gives back nothing and leaves the ledger untouched.
    if (it == running_.end()) return 0;
    const std::uint64_t bytes = it->reserved_bytes;
    running_.erase(it);
    if (ledger_) ledger_->give_back(bytes);
    return bytes;
}

bool AdmissionQueue::withdraw(std::uint64_t id) {
    // Waiting entries are searched first; they hold no reservation, so erasing them is enough.
    const auto waiting =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingEntry& e) { return e.id == id; });
    if (waiting != waiting_.end()) {
        waiting_.erase(waiting);
        return true;
    }
    const auto running =
        std::find_if(running_.begin(), running_.end(), [&](const RunningEntry& e) { return e.id == id; });
    if (running == running_.end()) return false;
    const std::uint64_t bytes = running->reserved_bytes;
    running_.erase(running);
    // Gives back exactly what admit_next reserved for this entry; the ledger floors its used count
    // at zero.
    if (ledger_) ledger_->give_back(bytes);
    return true;
}

}  // namespace corvane::kv
