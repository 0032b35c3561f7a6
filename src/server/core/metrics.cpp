/*
 * Implements the single process-wide metrics record and the functions that update it. Requests,
 * routes and driver threads call the recording functions, which bump atomic counters and
 * histograms with plain fetch_add, so each update is atomic but several counters are never read at
 * one instant. Request paths map to a fixed set of endpoint label slots that index the HTTP
 * counters. Resource figures are flattened into 28 integers so that a driver thread can publish
 * them through a sequence lock and any thread can read them back without locking.
 */
#include "server/core/metrics.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <thread>

namespace corvane::core {
namespace {

// Indexed by the slot that endpoint_slot returns, so the order must match the numbers there:
// "/v1/chat/completions" is 5, and the last entry, "unknown", is slot 13.
constexpr std::array<std::string_view, kEndpointSlots> kLabels = {"/health",
                                                                  "/v1/models",
                                                                  "/v1/sessions",
                                                                  "/v1/sessions/{id}",
                                                                  "/v1/completions",
                                                                  "/v1/chat/completions",
                                                                  "/v1/status",
                                                                  "/metrics",
                                                                  "/v1/debug/config",
                                                                  "/v1/debug/sessions",
                                                                  "/v1/debug/kv",
                                                                  "/v1/debug/trace",
                                                                  "/v1/debug/trace/perfetto",
                                                                  "unknown"};

constexpr std::string_view kSessionsPrefix = "/v1/sessions/";

// Clamped at zero so that the conversion to unsigned cannot wrap.
std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

// A function-local static is built on the first call, and C++ makes that initialisation
// thread-safe; every caller shares this one record.
Metrics& metrics() {
    static Metrics record;
    return record;
}

// Buckets are cumulative: each counts the observations at or below its bound. For example, 30 ms
// raises buckets 3 to 13 but not the 5, 10 and 25 ms buckets. An observation above 5 s raises no
// bucket but still adds to count and sum, and a negative duration counts as 0.
void Histogram::observe(std::chrono::nanoseconds elapsed) {
    auto raw = elapsed.count();
    std::uint64_t ns = raw < 0 ? 0 : static_cast<std::uint64_t>(raw);
    count.fetch_add(1);
    sum_ns.fetch_add(ns);
    for (std::size_t i = 0; i < kHistogramBuckets; ++i)
        if (kHistogramBoundsNs[i] >= ns) buckets[i].fetch_add(1);
}

// On failure, compare_exchange_weak reloads `current`, so the loop retries with the fresh value
// and stops once it reads zero. If two threads both see 1, one stores 0 and the other reloads 0
// and exits, so the value never wraps.
void decrement_saturating(std::atomic<std::uint64_t>& value) {
    auto current = value.load();
    while (current > 0 && !value.compare_exchange_weak(current, current - 1)) {}
}

// Switching on the length first means each path is compared with at most two literals; the
// returned numbers must agree with the order of kLabels.
std::size_t endpoint_slot(std::string_view path) {
    switch (path.size()) {
        case 7:
            if (path == "/health") return 0;
            break;
        case 8:
            if (path == "/metrics") return 7;
            break;
        case 10:
            if (path == "/v1/models") return 1;
            if (path == "/v1/status") return 6;
            break;
        case 12:
            if (path == "/v1/sessions") return 2;
            if (path == "/v1/debug/kv") return 10;
            break;
        case 15:
            if (path == "/v1/completions") return 4;
            if (path == "/v1/debug/trace") return 11;
            break;
        case 16:
            if (path == "/v1/debug/config") return 8;
            break;
        case 18:
            if (path == "/v1/debug/sessions") return 9;
            break;
        case 20:
            if (path == "/v1/chat/completions") return 5;
            break;
        case 24:
            if (path == "/v1/debug/trace/perfetto") return 12;
            break;
        default: break;
    }
    // Any path starting with the 13-character sessions prefix shares slot 3, so session ids never
    // become labels of their own; everything else is slot 13.
    if (path.size() > 12 && path.starts_with(kSessionsPrefix)) return 3;
    return 13;
}

// at() throws std::out_of_range for a slot of 14 or more.
std::string_view endpoint_label(std::size_t slot) { return kLabels.at(slot); }

void record_http_response(std::string_view path, unsigned status) {
    // Statuses of 600 or more are dropped; they would index past the counter rows.
    if (status >= kStatusCodes) return;
    auto& m = metrics();
    const auto slot = endpoint_slot(path);
    m.http_requests[slot][status].fetch_add(1);
    // Word status/64, bit status%64: 429 sets bit 45 of word 6. The relaxed load skips the
    // read-modify-write once the bit is set, which is the usual case after an endpoint's first
    // such answer.
    auto& seen = m.http_statuses_seen[slot][status / 64];
    const std::uint64_t bit = std::uint64_t{1} << (status % 64);
    if ((seen.load(std::memory_order_relaxed) & bit) == 0) seen.fetch_or(bit);
    // Every 429 answer also counts as a rejection.
    if (status == 429) m.rejections_total.fetch_add(1);
}

// Records at most once per timer. The flag is a plain bool because the timer belongs to one driver
// thread.
void metrics_record_first_token(RequestTimer& timer) {
    if (timer.first_token_recorded) return;
    metrics().time_to_first_token.observe(std::chrono::nanoseconds(elapsed_ns(timer.start)));
    timer.first_token_recorded = true;
}

void metrics_record_completion(RequestTimer& timer, std::uint64_t completion_tokens, std::uint64_t prefix_hit) {
    auto& m = metrics();
    // A completion with tokens but no recorded first token gets its time to completion as its time
    // to first token.
    if (completion_tokens > 0 && !timer.first_token_recorded) {
        m.time_to_first_token.observe(std::chrono::nanoseconds(elapsed_ns(timer.start)));
        timer.first_token_recorded = true;
    }
    m.completion_tokens_total.fetch_add(completion_tokens);
    // Each completion counts as one prefix-cache lookup, and as a hit whenever prefix_hit is
    // nonzero.
    m.prefix_cache_lookups_total.fetch_add(1);
    if (prefix_hit != 0) m.prefix_cache_hits_total.fetch_add(1);
}

void metrics_record_request_done(std::chrono::steady_clock::time_point start) {
    auto& m = metrics();
    m.e2e_request_latency.observe(std::chrono::nanoseconds(elapsed_ns(start)));
    // Saturating, so a decrement without a matching increment cannot wrap the gauge.
    decrement_saturating(m.batch_size_current);
}

void metrics_record_abandoned(bool started, std::uint64_t tokens) {
    auto& m = metrics();
    m.generations_abandoned_total.fetch_add(1);
    if (!started) m.generations_abandoned_unstarted_total.fetch_add(1);
    m.abandoned_tokens_total.fetch_add(tokens);
}

MetricsSnapshot metrics_snapshot() {
    auto& m = metrics();
    // Each field is loaded separately, so the snapshot may mix values from different moments.
    return {m.prompt_tokens_total.load(),        m.completion_tokens_total.load(), m.sessions_active.load(),
            m.requests_waiting.load(),           m.batch_size_current.load(),      m.prefix_cache_hits_total.load(),
            m.prefix_cache_lookups_total.load(), m.rejections_total.load()};
}

namespace {

// A snapshot as the published cell's fields, in this order, and back.
constexpr std::size_t kSnapshotFields = 28;

// A setting takes three fields: the kind, the bytes, and the float's bit pattern widened to 64
// bits; get_setting reverses each step exactly.
void put_setting(std::uint64_t* out, const ResourceLimitSetting& limit) {
    out[0] = static_cast<std::uint64_t>(limit.kind);
    out[1] = limit.bytes;
    out[2] = std::bit_cast<std::uint32_t>(limit.fraction);
}

ResourceLimitSetting get_setting(const std::uint64_t* in) {
    return {static_cast<ResourceLimitSetting::Kind>(in[0]), in[1],
            std::bit_cast<float>(static_cast<std::uint32_t>(in[2]))};
}

// Layout: 0–2 VRAM usage, 3–5 host RAM, 6 the disk-presence flag, 7–9 disk usage (zeros when
// absent), 10–13 the KV budget, 14–15 resolved limits, 16–17 the resolved disk flag and value, 18
// the configured disk flag, then three settings at 19, 22 and 25. snapshot_of must read the same
// indexes.
std::array<std::uint64_t, kSnapshotFields> snapshot_fields(const ResourceSnapshot& s) {
    const auto disk = s.disk_spill.value_or(ResourceUsage{});
    const auto& c = s.configured_limits;
    const auto& r = s.resolved_limits;
    const auto& b = s.derived_kv_budget;
    std::array<std::uint64_t, kSnapshotFields> v = {s.vram.used,
                                                    s.vram.limit,
                                                    s.vram.headroom,
                                                    s.host_ram.used,
                                                    s.host_ram.limit,
                                                    s.host_ram.headroom,
                                                    s.disk_spill.has_value(),
                                                    disk.used,
                                                    disk.limit,
                                                    disk.headroom,
                                                    b.bytes,
                                                    b.total_pages,
                                                    b.max_total_tokens,
                                                    b.reserved_bytes,
                                                    r.vram_bytes,
                                                    r.host_ram_bytes,
                                                    r.disk_spill_bytes.has_value(),
                                                    r.disk_spill_bytes.value_or(0),
                                                    c.disk_spill.has_value()};
    put_setting(&v[19], c.vram);
    put_setting(&v[22], c.host_ram);
    put_setting(&v[25], c.disk_spill.value_or(ResourceLimitSetting{}));
    return v;
}

ResourceSnapshot snapshot_of(const std::array<std::uint64_t, kSnapshotFields>& v) {
    ResourceSnapshot s;
    s.vram = {v[0], v[1], v[2]};
    s.host_ram = {v[3], v[4], v[5]};
    // The flags in fields 6, 16 and 18 restore which optionals were absent; the value fields under
    // a zero flag are ignored.
    if (v[6] != 0) s.disk_spill = ResourceUsage{v[7], v[8], v[9]};
    s.derived_kv_budget = {v[10], v[11], v[12], v[13]};
    s.resolved_limits.vram_bytes = v[14];
    s.resolved_limits.host_ram_bytes = v[15];
    if (v[16] != 0) s.resolved_limits.disk_spill_bytes = v[17];
    s.configured_limits.vram = get_setting(&v[19]);
    s.configured_limits.host_ram = get_setting(&v[22]);
    if (v[18] != 0) s.configured_limits.disk_spill = get_setting(&v[25]);
    return s;
}

}  // namespace

void PublishedResources::publish(const ResourceSnapshot& s) {
    // Ties the header's field count to the layout defined here.
    static_assert(kFields == kSnapshotFields);
    const auto values = snapshot_fields(s);
    // There is a single writer, so a plain load and store do the job of an increment: for example,
    // 4 becomes 5 while the fields change, then 6.
    const auto sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    // The odd sequence is visible before any field changes.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kFields; ++i) fields_[i].store(values[i], std::memory_order_relaxed);
    // The release store publishes the fields together with the even sequence.
    sequence_.store(sequence + 2, std::memory_order_release);
}

std::optional<ResourceSnapshot> PublishedResources::read() const {
    std::array<std::uint64_t, kFields> v{};
    for (unsigned attempt = 0;; ++attempt) {
        const auto before = sequence_.load(std::memory_order_acquire);
        // 0 means nothing has been published yet; an odd value means a write is under way, so the
        // loop retries.
        if (before == 0) return std::nullopt;
        if (before % 2 == 0) {
            for (std::size_t i = 0; i < kFields; ++i) v[i] = fields_[i].load(std::memory_order_relaxed);
            // The fields are read before the sequence is read again.
            std::atomic_thread_fence(std::memory_order_acquire);
            // An unchanged sequence proves that no write overlapped the copy, so the copied fields
            // form one consistent snapshot.
            if (sequence_.load(std::memory_order_relaxed) == before) break;
        }
        // A writer preempted mid-write gets the core back.
        if (attempt >= 64) std::this_thread::yield();
    }
    return snapshot_of(v);
}

}  // namespace corvane::core
