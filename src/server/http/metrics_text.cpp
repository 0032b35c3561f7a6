#include "server/http/metrics_text.hpp"

#include <limits>

#include "server/http/json_writer.hpp"

namespace corvane::http {
namespace {

void line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).push_back('\n');
}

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

void histogram_block(std::string& out, std::string_view name, std::string_view help, const core::Histogram& h) {
    help_type(out, name, help, "histogram");
    for (std::size_t i = 0; i < core::kHistogramBuckets; ++i) {
        out.append(name).append("_bucket{le=\"");
        json::write_plain_f64(out, static_cast<double>(core::kHistogramBoundsNs[i]) / 1e9);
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

std::string render_metrics() {
    auto& m = core::metrics();
    std::string out;
    out.reserve(4096);
    line(out, "# HELP corvane_requests_total Total HTTP requests.");
    line(out, "# TYPE corvane_requests_total counter");
    for (std::size_t slot = 0; slot < core::kEndpointSlots; ++slot) {
        for (std::size_t status = 0; status < core::kStatusCodes; ++status) {
            auto n = m.http_requests[slot][status].load();
            if (n == 0) continue;
            out.append("corvane_requests_total{endpoint=\"").append(core::endpoint_label(slot)).append("\",status=\"");
            json::write_u64(out, status);
            out.append("\"} ");
            json::write_u64(out, n);
            out.push_back('\n');
        }
    }
    auto prompt = m.prompt_tokens_total.load();
    auto completion = m.completion_tokens_total.load();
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
    help_type(out, "corvane_prefix_cache_hit_rate", "Prefix-cache hit ratio.", "gauge");
    out.append("corvane_prefix_cache_hit_rate ");
    json::write_plain_f64(out, lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups));
    out.push_back('\n');
    scalar_block(out, "corvane_rejections_total", "HTTP requests rejected for overload.", "counter",
                 m.rejections_total.load());
    scalar_block(out, "corvane_generations_abandoned_total", "Generations stopped early because their client had gone.",
                 "counter", m.generations_abandoned_total.load());
    scalar_block(out, "corvane_generations_abandoned_unstarted_total",
                 "Generations whose client had gone before they started, never run.", "counter",
                 m.generations_abandoned_unstarted_total.load());
    scalar_block(out, "corvane_abandoned_tokens_total",
                 "Tokens generated for abandoned generations before they stopped.", "counter",
                 m.abandoned_tokens_total.load());
    return out;
}

std::string render_resource_gauges(const core::ResourceSnapshot& s) {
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
