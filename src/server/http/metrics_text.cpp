#include "server/http/metrics_text.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <limits>

#include "base/json_writer.hpp"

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

// The exposition's fixed text (help, type, names and bucket labels) is built once; a scrape
// appends it with the values between.
class ScalarText {
  public:
    ScalarText(std::string_view name, std::string_view help, std::string_view type) {
        help_type(head_, name, help, type);
        head_.append(name).push_back(' ');
    }
    void render(std::string& out, std::uint64_t value) const {
        out.append(head_);
        json::write_u64(out, value);
        out.push_back('\n');
    }
    void render_plain(std::string& out, double value) const {
        out.append(head_);
        json::write_plain_f64(out, value);
        out.push_back('\n');
    }

  private:
    std::string head_;
};

class HistogramText {
  public:
    HistogramText(std::string_view name, std::string_view help) {
        help_type(head_, name, help, "histogram");
        for (std::size_t i = 0; i < core::kHistogramBuckets; ++i) {
            auto& label = buckets_[i];
            label.append(name).append("_bucket{le=\"");
            json::write_plain_f64(label, static_cast<double>(core::kHistogramBoundsNs[i]) / 1e9);
            label.append("\"} ");
        }
        infinite_.append(name).append("_bucket{le=\"+Inf\"} ");
        sum_.append(name).append("_sum ");
        count_.append(name).append("_count ");
    }
    void render(std::string& out, const core::Histogram& h) const {
        out.append(head_);
        for (std::size_t i = 0; i < core::kHistogramBuckets; ++i) {
            out.append(buckets_[i]);
            json::write_u64(out, h.buckets[i].load());
            out.push_back('\n');
        }
        auto count = h.count.load();
        out.append(infinite_);
        json::write_u64(out, count);
        out.push_back('\n');
        out.append(sum_);
        json::write_plain_f64(out, static_cast<double>(h.sum_ns.load()) / 1e9);
        out.push_back('\n');
        out.append(count_);
        json::write_u64(out, count);
        out.push_back('\n');
    }

  private:
    std::string head_;
    std::array<std::string, core::kHistogramBuckets> buckets_;
    std::string infinite_;
    std::string sum_;
    std::string count_;
};

struct MetricsText {
    ScalarText prompt{"corvane_prompt_tokens_total", "Prompt tokens processed.", "counter"};
    ScalarText completion{"corvane_completion_tokens_total", "Completion tokens generated.", "counter"};
    ScalarText generated{"corvane_tokens_generated_total", "Total prompt and completion tokens processed.", "counter"};
    HistogramText first_token{"corvane_time_to_first_token_seconds", "Time to first generated token."};
    HistogramText e2e{"corvane_e2e_request_latency_seconds", "End-to-end generation latency."};
    ScalarText sessions{"corvane_sessions_active", "Currently active persistent sessions.", "gauge"};
    ScalarText waiting{"corvane_requests_waiting", "Generation requests waiting for driver execution.", "gauge"};
    ScalarText batch{"corvane_batch_size_current", "Current generation batch size.", "gauge"};
    ScalarText hits{"corvane_prefix_cache_hits_total", "Generation requests with a prefix-cache hit.", "counter"};
    ScalarText lookups{"corvane_prefix_cache_lookups_total", "Generation requests checked for prefix-cache reuse.",
                       "counter"};
    ScalarText hit_rate{"corvane_prefix_cache_hit_rate", "Prefix-cache hit ratio.", "gauge"};
    ScalarText rejections{"corvane_rejections_total", "HTTP requests rejected for overload.", "counter"};
    ScalarText abandoned{"corvane_generations_abandoned_total",
                         "Generations stopped early because their client had gone.", "counter"};
    ScalarText abandoned_unstarted{"corvane_generations_abandoned_unstarted_total",
                                   "Generations whose client had gone before they started, never run.", "counter"};
    ScalarText abandoned_tokens{"corvane_abandoned_tokens_total",
                                "Tokens generated for abandoned generations before they stopped.", "counter"};
};

}  // namespace

std::string render_metrics() {
    static const MetricsText text;
    // The text grows with the statuses seen, never shrinks: the last size is a good first guess.
    static std::atomic<std::size_t> last_size{4096};
    auto& m = core::metrics();
    std::string out;
    out.reserve(last_size.load(std::memory_order_relaxed) + 256);
    line(out, "# HELP corvane_requests_total Total HTTP requests.");
    line(out, "# TYPE corvane_requests_total counter");
    for (std::size_t slot = 0; slot < core::kEndpointSlots; ++slot) {
        for (std::size_t word = 0; word < core::Metrics::kStatusWords; ++word) {
            for (auto bits = m.http_statuses_seen[slot][word].load(); bits != 0; bits &= bits - 1) {
                const std::size_t status = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                auto n = m.http_requests[slot][status].load();
                if (n == 0) continue;
                out.append("corvane_requests_total{endpoint=\"")
                    .append(core::endpoint_label(slot))
                    .append("\",status=\"");
                json::write_u64(out, status);
                out.append("\"} ");
                json::write_u64(out, n);
                out.push_back('\n');
            }
        }
    }
    auto prompt = m.prompt_tokens_total.load();
    auto completion = m.completion_tokens_total.load();
    auto total = prompt + completion < prompt ? std::numeric_limits<std::uint64_t>::max() : prompt + completion;
    text.prompt.render(out, prompt);
    text.completion.render(out, completion);
    text.generated.render(out, total);
    text.first_token.render(out, m.time_to_first_token);
    text.e2e.render(out, m.e2e_request_latency);
    text.sessions.render(out, m.sessions_active.load());
    text.waiting.render(out, m.requests_waiting.load());
    text.batch.render(out, m.batch_size_current.load());
    auto hits = m.prefix_cache_hits_total.load();
    auto lookups = m.prefix_cache_lookups_total.load();
    text.hits.render(out, hits);
    text.lookups.render(out, lookups);
    text.hit_rate.render_plain(out, lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups));
    text.rejections.render(out, m.rejections_total.load());
    text.abandoned.render(out, m.generations_abandoned_total.load());
    text.abandoned_unstarted.render(out, m.generations_abandoned_unstarted_total.load());
    text.abandoned_tokens.render(out, m.abandoned_tokens_total.load());
    last_size.store(out.size(), std::memory_order_relaxed);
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
