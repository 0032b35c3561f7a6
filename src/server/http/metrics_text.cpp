/*
 * Renders the metrics record as Prometheus text while redoing as little work per scrape as it can.
 * The fixed text of each metric is prebuilt once in a static MetricsText, and each thread keeps
 * CachedBlock copies of every block's last values and text. metrics_page renders the request
 * counters fresh each time and updates every cached block. Only when some block moved does it join
 * them into a new shared, immutable string that pages hand out. render_metrics flattens a page
 * into one string, and render_resource_gauges renders resource figures without any cache.
 */
#include "server/http/metrics_text.hpp"

#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <span>

#include "base/json_writer.hpp"

namespace corvane::http {
namespace {

// Appends up to three pieces and a newline; the unused pieces default to empty.
void line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).push_back('\n');
}

// The HELP and TYPE comment lines that open each metric family.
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
    // Prebuilds the HELP/TYPE lines plus the sample name and its trailing space, so a render only
    // appends head_, the number and a newline.
    ScalarText(std::string_view name, std::string_view help, std::string_view type) {
        help_type(head_, name, help, type);
        head_.append(name).push_back(' ');
    }
    void render(std::string& out, std::uint64_t value) const {
        out.append(head_);
        json::write_u64(out, value);
        out.push_back('\n');
    }
    // For values that are not integers, such as the hit ratio.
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
    // Each bucket label carries its bound in seconds, so a bound of 25'000'000 ns would be written
    // as le="0.025". The labels and the +Inf, _sum and _count prefixes never change after
    // construction.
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
    // Both the +Inf bucket and _count print count, and sum_ns is converted from nanoseconds to
    // seconds.
    void render(std::string& out, std::span<const std::uint64_t, core::kHistogramBuckets> buckets, std::uint64_t count,
                std::uint64_t sum_ns) const {
        out.append(head_);
        for (std::size_t i = 0; i < core::kHistogramBuckets; ++i) {
            out.append(buckets_[i]);
            json::write_u64(out, buckets[i]);
            out.push_back('\n');
        }
        out.append(infinite_);
        json::write_u64(out, count);
        out.push_back('\n');
        out.append(sum_);
        json::write_plain_f64(out, static_cast<double>(sum_ns) / 1e9);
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

// Every fixed text of the page, one member per metric family. All of them are built when the
// static in metrics_text is first constructed.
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

// Function-local static const: built once on first call, with initialisation the language makes
// thread-safe, then only read.
const MetricsText& metrics_text() {
    static const MetricsText text;
    return text;
}

// A block of the exposition whose text follows from its values alone. Between two scrapes most
// values stay as they were: a thread keeps each block's last values and text, and renders the
// block again only when one of them has moved.
template <std::size_t N>
struct CachedBlock {
    // The values the cached text was last rendered from; they are the key compared on the next
    // update.
    std::array<std::uint64_t, N> values{};
    std::string text;
    // False until the first render, so the initial all-zero values still produce text.
    bool rendered = false;

    // Whether the text changed.
    template <typename Render>
    bool update(const std::array<std::uint64_t, N>& now, Render&& render) {
        // Unchanged values after a render return early and keep the text. Otherwise the text is
        // rebuilt from the new values, which then become the key.
        if (rendered && now == values) return false;
        text.clear();
        render(text, now);
        values = now;
        rendered = true;
        return true;
    }
};

constexpr std::size_t kHistogramValues = core::kHistogramBuckets + 2;  // the buckets, the count, the sum

// Each value is read once, so the text agrees with the values it is cached under.
std::array<std::uint64_t, kHistogramValues> histogram_values(const core::Histogram& h) {
    // Loads each atomic once into a plain array, which serves both as the CachedBlock key and as
    // the render input.
    std::array<std::uint64_t, kHistogramValues> v{};
    for (std::size_t i = 0; i < core::kHistogramBuckets; ++i) v[i] = h.buckets[i].load();
    v[core::kHistogramBuckets] = h.count.load();
    v[core::kHistogramBuckets + 1] = h.sum_ns.load();
    return v;
}

// Splits the flat array back into the bucket span, the count at index kHistogramBuckets and the
// sum just after it.
void render_histogram(std::string& out, const HistogramText& text,
                      const std::array<std::uint64_t, kHistogramValues>& v) {
    text.render(out, std::span<const std::uint64_t, core::kHistogramBuckets>(v.data(), core::kHistogramBuckets),
                v[core::kHistogramBuckets], v[core::kHistogramBuckets + 1]);
}

// Six RAM figures, a presence flag, three disk-spill figures and the KV budget; resource_values
// and render_resources must agree on these indices.
constexpr std::size_t kResourceValues = 11;

std::array<std::uint64_t, kResourceValues> resource_values(const core::ResourceSnapshot& s) {
    // Without disk spill, the three disk slots hold the figures of a default-constructed
    // ResourceUsage.
    const auto disk = s.disk_spill.value_or(core::ResourceUsage{});
    // has_value() is stored as 0 or 1 at index 6, so a snapshot gaining or losing disk spill
    // changes the key even when the disk figures are equal.
    return {s.vram.used,      s.vram.limit,        s.vram.headroom,          s.host_ram.used,
            s.host_ram.limit, s.host_ram.headroom, s.disk_spill.has_value(), disk.used,
            disk.limit,       disk.headroom,       s.derived_kv_budget.bytes};
}

void render_resources(std::string& out, const std::array<std::uint64_t, kResourceValues>& v) {
    auto gauge = [&out](std::string_view name, std::string_view help, std::uint64_t value) {
        scalar_block(out, name, help, "gauge", value);
    };
    gauge("corvane_vram_used_bytes", "VRAM currently used.", v[0]);
    gauge("corvane_vram_limit_bytes", "Configured VRAM ceiling.", v[1]);
    gauge("corvane_vram_headroom_bytes", "VRAM bytes below the configured ceiling.", v[2]);
    gauge("corvane_host_ram_used_bytes", "Host RAM currently used.", v[3]);
    gauge("corvane_host_ram_limit_bytes", "Configured host RAM ceiling.", v[4]);
    gauge("corvane_host_ram_headroom_bytes", "Host RAM bytes below the configured ceiling.", v[5]);
    // Index 6 is the presence flag; the disk-spill gauges are written only when it is nonzero.
    if (v[6] != 0) {
        gauge("corvane_disk_spill_used_bytes", "Disk spill currently used.", v[7]);
        gauge("corvane_disk_spill_limit_bytes", "Configured disk spill ceiling.", v[8]);
        gauge("corvane_disk_spill_headroom_bytes", "Disk spill bytes below the configured ceiling.", v[9]);
    }
    gauge("corvane_kv_budget_bytes", "Derived VRAM budget available to KV cache.", v[10]);
}

// The request counters: one line per endpoint and status seen, in slot and status order.
void render_requests(std::string& out) {
    // Reads the process-wide record directly; these lines are never cached.
    auto& m = core::metrics();
    line(out, "# HELP corvane_requests_total Total HTTP requests.");
    line(out, "# TYPE corvane_requests_total counter");
    for (std::size_t slot = 0; slot < core::kEndpointSlots; ++slot) {
        for (std::size_t word = 0; word < core::Metrics::kStatusWords; ++word) {
            // http_statuses_seen holds one bit per status, 64 per word. bits &= bits - 1 clears
            // the lowest set bit each round, so only seen statuses are visited, in ascending
            // order. For example, bit 8 set in word 3 gives status 3 * 64 + 8 = 200.
            for (auto bits = m.http_statuses_seen[slot][word].load(); bits != 0; bits &= bits - 1) {
                const std::size_t status = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                auto n = m.http_requests[slot][status].load();
                // A status marked as seen whose counter reads zero writes no line.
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
}

// One thread's blocks. The request counters change with every scrape (the scrape itself is
// counted), so they are rendered each time; the blocks after them are joined into one immutable
// text that the answers share, joined again only when one of them has moved.
struct ThreadBlocks {
    // Size of the last request text, used to size the next reservation.
    std::size_t requests_size = 0;
    CachedBlock<2> tokens;
    CachedBlock<kHistogramValues> first_token;
    CachedBlock<kHistogramValues> e2e;
    // The nine gauge and counter values, in the order metrics_page lists them.
    CachedBlock<9> gauges;
    CachedBlock<kResourceValues> resources;
    // Whether the last join included resources; a change forces a new join even if no block's
    // values moved.
    bool with_resources = false;
    // The joined text last handed out; null until this thread's first scrape.
    std::shared_ptr<const std::string> rest;
};

}  // namespace

// The thread_local blocks let each thread compare and render against its own cache without
// locking. Different threads may therefore hold separate rest strings for the same values.
MetricsPage metrics_page(const core::ResourceSnapshot* resources) {
    const auto& text = metrics_text();
    thread_local ThreadBlocks blocks;
    auto& m = core::metrics();

    MetricsPage page;
    // Reserves the previous scrape's request-text size plus 64 bytes of slack.
    page.requests.reserve(blocks.requests_size + 64);
    render_requests(page.requests);
    blocks.requests_size = page.requests.size();

    // Every block is updated: `|` does not stop at the first that moved.
    bool moved = blocks.tokens.update(
        {m.prompt_tokens_total.load(), m.completion_tokens_total.load()}, [&text](std::string& out, const auto& v) {
            // Saturating total: a wrapped sum is smaller than v[0], so it is pinned at the u64
            // maximum instead.
            const auto total = v[0] + v[1] < v[0] ? std::numeric_limits<std::uint64_t>::max() : v[0] + v[1];
            text.prompt.render(out, v[0]);
            text.completion.render(out, v[1]);
            text.generated.render(out, total);
        });
    moved |= blocks.first_token.update(
        histogram_values(m.time_to_first_token),
        [&text](std::string& out, const auto& v) { render_histogram(out, text.first_token, v); });
    moved |= blocks.e2e.update(histogram_values(m.e2e_request_latency),
                               [&text](std::string& out, const auto& v) { render_histogram(out, text.e2e, v); });
    moved |= blocks.gauges.update({m.sessions_active.load(), m.requests_waiting.load(), m.batch_size_current.load(),
                                   m.prefix_cache_hits_total.load(), m.prefix_cache_lookups_total.load(),
                                   m.rejections_total.load(), m.generations_abandoned_total.load(),
                                   m.generations_abandoned_unstarted_total.load(), m.abandoned_tokens_total.load()},
                                  [&text](std::string& out, const auto& v) {
                                      text.sessions.render(out, v[0]);
                                      text.waiting.render(out, v[1]);
                                      text.batch.render(out, v[2]);
                                      text.hits.render(out, v[3]);
                                      text.lookups.render(out, v[4]);
                                      // Hits over lookups, or 0 when there are no lookups; 3 and 4
                                      // give 0.75.
                                      text.hit_rate.render_plain(
                                          out, v[4] == 0 ? 0.0 : static_cast<double>(v[3]) / static_cast<double>(v[4]));
                                      text.rejections.render(out, v[5]);
                                      text.abandoned.render(out, v[6]);
                                      text.abandoned_unstarted.render(out, v[7]);
                                      text.abandoned_tokens.render(out, v[8]);
                                  });
    // Without a snapshot, the resources block is left untouched and keeps its last values and text
    // for a later scrape that passes one.
    if (resources) moved |= blocks.resources.update(resource_values(*resources), render_resources);
    // Adding or dropping resources changes the joined text even when no values moved. For example,
    // a snapshot may return with the same figures it had before.
    moved |= blocks.with_resources != (resources != nullptr);
    blocks.with_resources = resources != nullptr;

    // Joins tokens, the two histograms, the gauges and, when passed, the resources, always in that
    // order.
    if (moved || !blocks.rest) {
        // A new text: answers still being written keep the one they hold.
        auto rest = std::make_shared<std::string>();
        // Reserves the exact joined size so the appends do not reallocate.
        rest->reserve(blocks.tokens.text.size() + blocks.first_token.text.size() + blocks.e2e.text.size() +
                      blocks.gauges.text.size() + (resources ? blocks.resources.text.size() : 0));
        rest->append(blocks.tokens.text).append(blocks.first_token.text).append(blocks.e2e.text);
        rest->append(blocks.gauges.text);
        if (resources) rest->append(blocks.resources.text);
        blocks.rest = std::move(rest);
    }
    // The page shares ownership, so its text stays valid for as long as the page lives, even after
    // this thread joins a newer one.
    page.rest = blocks.rest;
    return page;
}

// Appends a copy of the shared rest after the fresh request lines, giving the whole page as one
// owned string.
std::string render_metrics(const core::ResourceSnapshot* resources) {
    auto page = metrics_page(resources);
    page.requests.append(*page.rest);
    return std::move(page.requests);
}

// Uncached: builds the resource gauges straight from the snapshot on each call, without touching
// this thread's blocks.
std::string render_resource_gauges(const core::ResourceSnapshot& s) {
    std::string out;
    render_resources(out, resource_values(s));
    return out;
}

}  // namespace corvane::http
