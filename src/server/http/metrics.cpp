/*
 * Keeps the server's process-wide request metrics in one static Metrics record and renders it as
 * Prometheus text. Request handlers feed it through record_http_response, the RequestTimer
 * functions and metrics_record_request_done, which bump atomic counters and latency histograms.
 * metrics_snapshot and render_metrics read the same record back. Histograms are cumulative: an
 * observation is added to every bucket whose bound is at or above it, so a bucket's count already
 * includes the smaller ones. Each atomic is loaded on its own, so a rendered page or snapshot is
 * not taken at a single instant across counters.
 */
#include "server/http/metrics.hpp"

#include <cstring>
#include <limits>

#include "server/http/json_writer.hpp"

namespace corvane::http {
namespace {

// Upper bucket bounds in nanoseconds, ascending, with index i paired with Histogram::buckets[i].
// They are printed in seconds in the le label, so 5'000'000 becomes 0.005.
constexpr std::array<std::uint64_t, kHistogramBuckets> kBoundsNs = {
    5'000'000,   10'000'000,  25'000'000,  50'000'000,  75'000'000,    100'000'000,   150'000'000,
    200'000'000, 300'000'000, 500'000'000, 750'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000};

// Endpoint label per slot. Each label's position must match the index endpoint_slot returns for
// that path, with "unknown" last for every unmatched path.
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

// Any request path with this prefix that is not one of the exact routes is counted under the
// "/v1/sessions/{id}" slot.
constexpr std::string_view kSessionsPrefix = "/v1/sessions/";

// Clamps a negative difference to zero, so the unsigned conversion cannot turn it into a huge
// latency.
std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Appends up to three pieces and a newline; the unused pieces default to empty.
void line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).push_back('\n');
}

// Writes the two comment lines that open each metric family in the exposition.
void help_type(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    out.append("# HELP ").append(name).append(" ").append(help).push_back('\n');
    out.append("# TYPE ").append(name).append(" ").append(type).push_back('\n');
}

void value_line(std::string& out, std::string_view name, std::uint64_t value) {
    out.append(name).push_back(' ');
    json::write_u64(out, value);
    out.push_back('\n');
}

void scalar_block(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                  std::uint64_t value) {
    help_type(out, name, help, type);
    value_line(out, name, value);
}

// Emits one _bucket line per bound, then the +Inf bucket, _sum in seconds and _count. count is
// loaded once and used for both the +Inf and _count lines, so those two always agree. The bucket
// loads are separate reads.
void histogram_block(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
    help_type(out, name, help, "histogram");
    for (std::size_t i = 0; i < kHistogramBuckets; ++i) {
        out.append(name).append("_bucket{le=\"");
        json::write_plain_f64(out, static_cast<double>(kBoundsNs[i]) / 1e9);
        out.append("\"} ");
        json::write_u64(out, h.buckets[i].load());
        out.push_back('\n');
    }
    auto count = h.count.load();
    out.append(name).append("_bucket{le=\"+Inf\"} ");
    json::write_u64(out, count);
    out.push_back('\n');
    out.append(name).append("_sum ");
    json::write_plain_f64(out, static_cast<double>(h.sum_ns.load()) / 1e9);
    out.push_back('\n');
    out.append(name).append("_count ");
    json::write_u64(out, count);
    out.push_back('\n');
}

}  // namespace

// Function-local static: built on first use, with initialisation the language makes thread-safe,
// and shared by every caller for the life of the process.
Metrics& metrics() {
    static Metrics record;
    return record;
}

// Negative durations count as zero. count and sum_ns grow on every call, and the loop adds one to
// each bucket whose bound is at or above the value. For example, 60 ms (60'000'000 ns) lands in
// the 75 ms bucket and all larger ones. A value above 5 s reaches no bucket and shows only in
// count and the +Inf line.
void Histogram::observe(std::chrono::nanoseconds elapsed) {
    auto raw = elapsed.count();
    std::uint64_t ns = raw < 0 ? 0 : static_cast<std::uint64_t>(raw);
    count.fetch_add(1);
    sum_ns.fetch_add(ns);
    for (std::size_t i = 0; i < kHistogramBuckets; ++i)
        if (kBoundsNs[i] >= ns) buckets[i].fetch_add(1);
}

// Decrements without going below zero. On a failed compare_exchange_weak, current is reloaded with
// the value another thread stored and the loop retries. Once it reads zero, it stops and leaves
// zero in place.
void decrement_saturating(std::atomic<std::uint64_t>& value) {
    auto current = value.load();
    while (current > 0 && !value.compare_exchange_weak(current, current - 1)) {}
}

// Dispatches on length first, so each path is compared with at most two literals. For example,
// "/v1/models" (10 chars) gives 1 and "/v1/status" gives 6. Paths matching no literal fall through
// to the sessions-prefix test, so "/v1/sessions/abc" gives 3. Anything else gives 13, the
// "unknown" slot.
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
    if (path.size() > 12 && path.starts_with(kSessionsPrefix)) return 3;
    return 13;
}

// at() throws std::out_of_range for a slot past the table instead of reading beyond it.
std::string_view endpoint_label(std::size_t slot) { return kLabels.at(slot); }

// Status codes at or above kStatusCodes are dropped entirely, since they would index past the
// per-endpoint array. A 429 is also counted as an overload rejection.
void record_http_response(std::string_view path, unsigned status) {
    if (status >= kStatusCodes) return;
    auto& m = metrics();
    m.http_requests[endpoint_slot(path)][status].fetch_add(1);
    if (status == 429) m.rejections_total.fetch_add(1);
}

// first_token_recorded makes this run once per timer, so it can be called on every token and only
// the first observation counts.
void metrics_record_first_token(RequestTimer& timer) {
    if (timer.first_token_recorded) return;
    metrics().time_to_first_token.observe(std::chrono::nanoseconds(elapsed_ns(timer.start)));
    timer.first_token_recorded = true;
}

// If tokens were produced but no first token was timed, the time to first token is taken now, at
// completion. Every call counts one prefix-cache lookup and any nonzero prefix_hit counts one hit,
// so the hit rate is per request, not per token.
void metrics_record_completion(RequestTimer& timer, std::uint64_t completion_tokens, std::uint64_t prefix_hit) {
    auto& m = metrics();
    if (completion_tokens > 0 && !timer.first_token_recorded) {
        m.time_to_first_token.observe(std::chrono::nanoseconds(elapsed_ns(timer.start)));
        timer.first_token_recorded = true;
    }
    m.completion_tokens_total.fetch_add(completion_tokens);
    m.prefix_cache_lookups_total.fetch_add(1);
    if (prefix_hit != 0) m.prefix_cache_hits_total.fetch_add(1);
}

// The decrement saturates, so surplus calls leave batch_size_current at zero rather than wrapping
// to a huge gauge.
void metrics_record_request_done(std::chrono::steady_clock::time_point start) {
    auto& m = metrics();
    m.e2e_request_latency.observe(std::chrono::nanoseconds(elapsed_ns(start)));
    decrement_saturating(m.batch_size_current);
}

// Values are listed by position, so their order must match the order in which MetricsSnapshot is
// initialised from a braced list.
MetricsSnapshot metrics_snapshot() {
    auto& m = metrics();
    return {m.prompt_tokens_total.load(),        m.completion_tokens_total.load(), m.sessions_active.load(),
            m.requests_waiting.load(),           m.batch_size_current.load(),      m.prefix_cache_hits_total.load(),
            m.prefix_cache_lookups_total.load(), m.rejections_total.load()};
}

// Builds the page from scratch on every call; reserve(4096) only avoids regrowth while appending.
std::string render_metrics() {
    auto& m = metrics();
    std::string out;
    out.reserve(4096);
    line(out, "# HELP corvane_requests_total Total HTTP requests.");
    line(out, "# TYPE corvane_requests_total counter");
    // Walks every endpoint/status cell but writes only the nonzero ones, in slot then status
    // order, so unused combinations add no lines.
    for (std::size_t slot = 0; slot < kEndpointSlots; ++slot) {
        for (std::size_t status = 0; status < kStatusCodes; ++status) {
            auto n = m.http_requests[slot][status].load();
            if (n == 0) continue;
            out.append("corvane_requests_total{endpoint=\"").append(kLabels[slot]).append("\",status=\"");
            json::write_u64(out, status);
            out.append("\"} ");
            json::write_u64(out, n);
            out.push_back('\n');
        }
    }
    auto prompt = m.prompt_tokens_total.load();
    auto completion = m.completion_tokens_total.load();
    // Saturating sum: if prompt + completion wraps, the wrapped result is smaller than prompt, and
    // the total is pinned at the u64 maximum instead.
    auto total = prompt + completion < prompt ? std::numeric_limits<std::uint64_t>::max() : prompt + completion;
    scalar_block(out, "corvane_prompt_tokens_total", "Prompt tokens processed.", "counter", prompt);
    scalar_block(out, "corvane_completion_tokens_total", "Completion tokens generated.", "counter", completion);
    scalar_block(out, "corvane_tokens_generated_total", "Total prompt and completion tokens processed.", "counter",
                 total);
    histogram_block(out, "corvane_time_to_first_token_seconds", "Time to first generated token.",
                    m.time_to_first_token);
    histogram_block(out, "corvane_e2e_request_latency_seconds", "End-to-end generation latency.",
                    m.e2e_request_latency);
    scalar_block(out, "corvane_sessions_active", "Currently active persistent sessions.", "gauge",
                 m.sessions_active.load());
    scalar_block(out, "corvane_requests_waiting", "Generation requests waiting for driver execution.", "gauge",
                 m.requests_waiting.load());
    scalar_block(out, "corvane_batch_size_current", "Current generation batch size.", "gauge",
                 m.batch_size_current.load());
    auto hits = m.prefix_cache_hits_total.load();
    auto lookups = m.prefix_cache_lookups_total.load();
    scalar_block(out, "corvane_prefix_cache_hits_total", "Generation requests with a prefix-cache hit.", "counter",
                 hits);
    scalar_block(out, "corvane_prefix_cache_lookups_total", "Generation requests checked for prefix-cache reuse.",
                 "counter", lookups);
    // Written by hand because the ratio is a double, which scalar_block cannot print.
    help_type(out, "corvane_prefix_cache_hit_rate", "Prefix-cache hit ratio.", "gauge");
    out.append("corvane_prefix_cache_hit_rate ");
    // With no lookups yet the ratio is 0 rather than a division by zero; 3 hits over 4 lookups
    // gives 0.75.
    json::write_plain_f64(out, lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups));
    out.push_back('\n');
    scalar_block(out, "corvane_rejections_total", "HTTP requests rejected for overload.", "counter",
                 m.rejections_total.load());
    return out;
}

// Renders gauges from the snapshot passed in, not from the metrics record. The three disk-spill
// gauges appear only when the snapshot holds a disk_spill value.
std::string render_resource_gauges(const ResourceSnapshot& s) {
    std::string out;
    out.reserve(2048);
    auto gauge = [&out](std::string_view name, std::string_view help, std::uint64_t value) {
        scalar_block(out, name, help, "gauge", value);
    };
    gauge("corvane_vram_used_bytes", "VRAM currently used.", s.vram.used);
    gauge("corvane_vram_limit_bytes", "Configured VRAM ceiling.", s.vram.limit);
    gauge("corvane_vram_headroom_bytes", "VRAM bytes below the configured ceiling.", s.vram.headroom);
    gauge("corvane_host_ram_used_bytes", "Host RAM currently used.", s.host_ram.used);
    gauge("corvane_host_ram_limit_bytes", "Configured host RAM ceiling.", s.host_ram.limit);
    gauge("corvane_host_ram_headroom_bytes", "Host RAM bytes below the configured ceiling.", s.host_ram.headroom);
    if (s.disk_spill) {
        gauge("corvane_disk_spill_used_bytes", "Disk spill currently used.", s.disk_spill->used);
        gauge("corvane_disk_spill_limit_bytes", "Configured disk spill ceiling.", s.disk_spill->limit);
        gauge("corvane_disk_spill_headroom_bytes", "Disk spill bytes below the configured ceiling.",
              s.disk_spill->headroom);
    }
    gauge("corvane_kv_budget_bytes", "Derived VRAM budget available to KV cache.", s.derived_kv_budget.bytes);
    return out;
}

}  // namespace corvane::http
