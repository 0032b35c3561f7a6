#pragma once
// Process-wide request metrics: lock-free atomic counters (the HTTP side renders them as Prometheus text).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

inline constexpr std::size_t kEndpointSlots = 14;
inline constexpr std::size_t kStatusCodes = 600;
inline constexpr std::size_t kHistogramBuckets = 14;
// Upper bounds of the histogram buckets.
inline constexpr std::array<std::uint64_t, kHistogramBuckets> kHistogramBoundsNs = {
    5'000'000,   10'000'000,  25'000'000,  50'000'000,  75'000'000,    100'000'000,   150'000'000,
    200'000'000, 300'000'000, 500'000'000, 750'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000};

struct Histogram {
    std::array<std::atomic<std::uint64_t>, kHistogramBuckets> buckets{};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> sum_ns{0};

    void observe(std::chrono::nanoseconds elapsed);
};

struct Metrics {
    std::array<std::array<std::atomic<std::uint64_t>, kStatusCodes>, kEndpointSlots> http_requests{};
    // One bit per status an endpoint has answered with: the exposition visits those counters
    // only, not all of them on every scrape.
    static constexpr std::size_t kStatusWords = (kStatusCodes + 63) / 64;
    std::array<std::array<std::atomic<std::uint64_t>, kStatusWords>, kEndpointSlots> http_statuses_seen{};
    Histogram time_to_first_token;
    Histogram e2e_request_latency;
    std::atomic<std::uint64_t> prompt_tokens_total{0};
    std::atomic<std::uint64_t> completion_tokens_total{0};
    std::atomic<std::uint64_t> sessions_active{0};
    std::atomic<std::uint64_t> requests_waiting{0};
    std::atomic<std::uint64_t> batch_size_current{0};
    std::atomic<std::uint64_t> prefix_cache_hits_total{0};
    std::atomic<std::uint64_t> prefix_cache_lookups_total{0};
    std::atomic<std::uint64_t> rejections_total{0};
    // Generations stopped because their client had gone; of them, the ones stopped before they
    // started, and the tokens generated for them all before they stopped.
    std::atomic<std::uint64_t> generations_abandoned_total{0};
    std::atomic<std::uint64_t> generations_abandoned_unstarted_total{0};
    std::atomic<std::uint64_t> abandoned_tokens_total{0};
};

// The one metrics record of the process.
Metrics& metrics();

// Subtracts one unless the value is already zero.
void decrement_saturating(std::atomic<std::uint64_t>& value);

// One generation's clock, owned by the driver thread that runs it.
struct RequestTimer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool first_token_recorded = false;
};

struct MetricsSnapshot {
    std::uint64_t prompt_tokens_total = 0;
    std::uint64_t completion_tokens_total = 0;
    std::uint64_t sessions_active = 0;
    std::uint64_t requests_waiting = 0;
    std::uint64_t batch_size_current = 0;
    std::uint64_t prefix_cache_hits_total = 0;
    std::uint64_t prefix_cache_lookups_total = 0;
    std::uint64_t rejections_total = 0;
};

// Endpoint label slot of a request path (0..13; 13 is "unknown").
std::size_t endpoint_slot(std::string_view path);
std::string_view endpoint_label(std::size_t slot);

void record_http_response(std::string_view path, unsigned status);
void metrics_record_first_token(RequestTimer& timer);
void metrics_record_completion(RequestTimer& timer, std::uint64_t completion_tokens, std::uint64_t prefix_hit);
void metrics_record_request_done(std::chrono::steady_clock::time_point start);
// A generation stopped because its client had gone, after `tokens` generated tokens (none and
// `started` false: it never ran).
void metrics_record_abandoned(bool started, std::uint64_t tokens);
MetricsSnapshot metrics_snapshot();

// One resource's figures, in bytes.
struct ResourceUsage {
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    std::uint64_t headroom = 0;
    bool operator==(const ResourceUsage&) const = default;
};

// A configured resource limit: a byte count, a share of the provider's total, or automatic.
struct ResourceLimitSetting {
    enum class Kind : std::uint8_t { bytes = 0, fraction = 1, automatic = 2 };
    Kind kind = Kind::automatic;
    std::uint64_t bytes = 0;
    float fraction = 0.0f;
    bool operator==(const ResourceLimitSetting&) const = default;
};

// A model's resource figures as its driver reports them, for the metrics page and
// GET /v1/resources: the KV governor's snapshot in plain fields.
struct ResourceSnapshot {
    struct Configured {
        ResourceLimitSetting vram;
        ResourceLimitSetting host_ram;
        std::optional<ResourceLimitSetting> disk_spill;
        bool operator==(const Configured&) const = default;
    };
    struct Resolved {
        std::uint64_t vram_bytes = 0;
        std::uint64_t host_ram_bytes = 0;
        std::optional<std::uint64_t> disk_spill_bytes;
        bool operator==(const Resolved&) const = default;
    };
    struct KvBudget {
        std::uint64_t bytes = 0;  // the VRAM ceiling less fixed reservations
        std::uint64_t total_pages = 0;
        std::uint64_t max_total_tokens = 0;
        std::uint64_t reserved_bytes = 0;
        bool operator==(const KvBudget&) const = default;
    };
    Configured configured_limits;
    Resolved resolved_limits;
    ResourceUsage vram;
    ResourceUsage host_ram;
    std::optional<ResourceUsage> disk_spill;
    KvBudget derived_kv_budget;
    bool operator==(const ResourceSnapshot&) const = default;
};

// A model's resource figures as its driver thread last published them, for the metrics page:
// the driver thread writes (it alone changes them), any thread reads, and neither takes a lock
// or waits for the other (a sequence lock: a read that overlaps a write reads again).
class PublishedResources {
  public:
    // From one thread at a time.
    void publish(const ResourceSnapshot& snapshot);
    // None until the first publish.
    std::optional<ResourceSnapshot> read() const;

  private:
    static constexpr std::size_t kFields = 28;
    // Odd while a write is under way; 0: nothing published yet.
    std::atomic<std::uint64_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, kFields> fields_{};
};

}  // namespace corvane::core
