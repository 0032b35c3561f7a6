#pragma once
// AdmissionQueue: generations on the one-at-a-time path wait in arrival order; at most
// `max_running` run at once, and with per-token accounting each admitted request reserves
// bytes_per_token * (prompt + max new tokens) in the shared KV byte ledger until it finishes.
// Used by one thread (the engine's driver).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "kv/byte_ledger.hpp"

namespace corvane::kv {

struct AdmissionConfig {
    std::optional<std::uint64_t> bytes_per_token;  // present: per-token accounting
    std::uint64_t max_running = 32;
};

struct WaitingEntry {
    std::uint64_t id = 0;
    std::uint64_t request_key = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t max_new_tokens = 0;
    std::uint64_t sequence = 0;
    std::uint8_t priority = 0;  // carried, never reorders the queue
};

struct RunningEntry {
    std::uint64_t request_key = 0;
    std::uint64_t id = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t generated_tokens = 0;
    std::uint64_t max_new_tokens = 0;
    std::uint64_t sequence = 0;
    std::uint64_t reserved_bytes = 0;
    std::uint8_t priority = 0;
};

struct Admission {
    std::uint64_t id = 0;
    std::uint64_t request_key = 0;
    bool operator==(const Admission&) const = default;
};

class AdmissionQueue {
  public:
    AdmissionQueue(AdmissionConfig config, std::shared_ptr<KvByteLedger> ledger);

    // Appends a waiting entry; returns its id (0, 1, 2, ...).
    std::uint64_t enqueue(std::uint64_t request_key, std::uint64_t prompt_tokens, std::uint64_t max_new_tokens,
                          std::uint8_t priority);
    // Admits the first waiting entry when fewer than max_running run and its bytes can be reserved;
    // a refused entry stays first in line.
    std::optional<Admission> admit_next();
    // Enqueues and admits in one step, for callers that run one request at a time: when the new
    // entry is not the one admitted, it is withdrawn again so that it cannot block later requests.
    // Returns the admission of this entry, or nothing.
    std::optional<Admission> enqueue_and_admit(std::uint64_t request_key, std::uint64_t prompt_tokens,
                                               std::uint64_t max_new_tokens, std::uint8_t priority);
    // Counts one generated token for the first running entry with that key.
    void record_token(std::uint64_t request_key);
    // Removes the first running entry with that key and returns its reserved bytes to the ledger.
    // Returns the bytes given back (0 when no entry runs under the key).
    std::uint64_t finish(std::uint64_t request_key);
    // Removes the entry with this id, waiting or running (returning a running entry's bytes).
    // Returns whether an entry was removed.
    bool withdraw(std::uint64_t id);

    const std::deque<WaitingEntry>& waiting() const { return waiting_; }
    const std::vector<RunningEntry>& running() const { return running_; }
    const AdmissionConfig& config() const { return config_; }

  private:
    std::uint64_t reservation(const WaitingEntry& entry) const;

    AdmissionConfig config_;
    std::shared_ptr<KvByteLedger> ledger_;
    std::uint64_t next_id_ = 0;
    std::uint64_t sequence_ = 0;
    std::deque<WaitingEntry> waiting_;
    std::vector<RunningEntry> running_;
};

}  // namespace corvane::kv
