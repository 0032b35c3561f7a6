/*
 * Tests the process-wide metrics counters, their text rendering and the session registry that
 * drives the active-sessions gauge. Request paths fold into fixed endpoint slots, and latencies go
 * into cumulative histogram buckets. render_metrics turns the shared metrics() state into the
 * scrape page, which is checked against a golden text. metrics_page splits that page into the
 * request-counter lines and a shared remainder that is reused while none of its values moves. The
 * SessionRegistry tests cover least-recently-used eviction, the owning model kept with each entry,
 * id redaction and the poisoned-mutex error path.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "server/core/metrics.hpp"
#include "server/http/metrics_text.hpp"
#include "server/http/sessions.hpp"

using namespace corvane::http;
using namespace corvane::core;
using namespace std::chrono_literals;

// Each test runs in its own process (one ctest entry per test), so the counters start at zero.

TEST(Metrics, EndpointSlots) {
    // Exact paths get their own slot. Anything under "/v1/sessions/", including a bare trailing
    // slash and deeper segments, shares slot 3. Matching is case-sensitive ("/Health"), and slot
    // 13 takes every path not listed, including real-looking ones such as "/v1/embeddings".
    const std::pair<const char*, std::size_t> cases[] = {
        {"/health", 0},         {"/v1/models", 1},           {"/v1/sessions", 2},
        {"/v1/sessions/x", 3},  {"/v1/sessions/", 3},        {"/v1/sessions/a/b", 3},
        {"/v1/completions", 4}, {"/v1/chat/completions", 5}, {"/v1/status", 6},
        {"/metrics", 7},        {"/v1/debug/config", 8},     {"/v1/debug/sessions", 9},
        {"/v1/debug/kv", 10},   {"/v1/debug/trace", 11},     {"/v1/debug/trace/perfetto", 12},
        {"/v1/resources", 13},  {"/v1/embeddings", 13},      {"/Health", 13},
        {"/nowhere", 13},
    };
    // The path is streamed on failure so a mismatch names the case that broke.
    for (auto [path, slot] : cases) EXPECT_EQ(endpoint_slot(path), slot) << path;
}

// Buckets are cumulative with inclusive upper bounds. The rendered bounds run 0.005, 0.01, … 5
// seconds, so a 10 ms observation skips bucket 0 (5 ms) but raises every bucket from 0.01 s
// upward.
TEST(Metrics, HistogramBucketsAreInclusive) {
    Histogram h;
    h.observe(10ms);
    EXPECT_EQ(h.buckets[0].load(), 0u);
    for (std::size_t i = 1; i < kHistogramBuckets; ++i) EXPECT_EQ(h.buckets[i].load(), 1u);
    // 6 s is above the largest finite bound of 5 s, so bucket 13 stays at 1 from the earlier call
    // and only count and sum take the new value: 10 ms + 6 s = 6,010,000,000 ns.
    h.observe(6s);
    EXPECT_EQ(h.buckets[13].load(), 1u);
    EXPECT_EQ(h.count.load(), 2u);
    EXPECT_EQ(h.sum_ns.load(), 6'010'000'000u);
    // An observation exactly on a bound (5 ms) counts in that bucket, which shows the bound is
    // inclusive.
    Histogram exact;
    exact.observe(5ms);
    EXPECT_EQ(exact.buckets[0].load(), 1u);
}

// The decrement never wraps below zero: from 0 it stays 0 instead of becoming 2^64−1, and from 2
// it goes to 1.
TEST(Metrics, SaturatingDecrement) {
    std::atomic<std::uint64_t> v{0};
    decrement_saturating(v);
    EXPECT_EQ(v.load(), 0u);
    v = 2;
    decrement_saturating(v);
    EXPECT_EQ(v.load(), 1u);
    // Finishing a request while batch_size_current is already 0 must leave the gauge at 0 rather
    // than underflow it.
    metrics_record_request_done(std::chrono::steady_clock::now());
    EXPECT_EQ(metrics().batch_size_current.load(), 0u);
}

// Builds a known state and compares the whole rendered page against the expected text, so block
// order, HELP/TYPE lines and number formatting are all fixed here.
TEST(Metrics, RenderGolden) {
    record_http_response("/health", 200);
    // An unlisted path lands in slot 13 and renders with the label "unknown", after the named
    // endpoints, because lines follow slot order.
    record_http_response("/nowhere", 404);
    // A concrete session id is reported under the templated label "/v1/sessions/{id}", so ids
    // never become label values.
    record_http_response("/v1/sessions/sess-abc", 404);
    // The expected page shows one rejection, matching this single 429.
    record_http_response("/v1/chat/completions", 429);
    // Status 600 is out of range and yields no request line: the expected page has four request
    // lines for five calls.
    record_http_response("/health", 600);
    // tokens_generated_total is the sum of prompt and completion tokens: 5 prompt + 3 completion =
    // 8.
    metrics().prompt_tokens_total += 5;
    RequestTimer timer;
    // Moving the start back 2 ms gives the first-token measurement a nonzero duration.
    timer.start -= 2ms;
    // Both calls count a prefix-cache lookup (2 lookups), only the first counts a hit (1), so the
    // rate is 1/2 = 0.5. Only the call with tokens adds a first-token observation, giving that
    // histogram a count of 1.
    metrics_record_completion(timer, 3, 1);
    metrics_record_completion(timer, 0, 0);
    // 1.5 ms + 2 ms = 3.5 ms renders as sum 0.0035, and both values are ≤ 5 ms, so every finite
    // e2e bucket reads 2.
    metrics().e2e_request_latency.observe(1500us);
    metrics().e2e_request_latency.observe(2ms);
    metrics().sessions_active = 2;
    // Two abandonments with 7 tokens in all; the expected page counts one of them as unstarted.
    metrics_record_abandoned(true, 7);
    metrics_record_abandoned(false, 0);

    auto text = render_metrics();
    auto ttft_sum_pos = text.find("corvane_time_to_first_token_seconds_sum ");
    ASSERT_NE(ttft_sum_pos, std::string::npos);
    // The first-token time is measured, so it is masked here.
    auto eol = text.find('\n', ttft_sum_pos);
    // The replacement stops before the newline, so the masked line keeps its own line break and
    // lines up with the expected text.
    text.replace(ttft_sum_pos, eol - ttft_sum_pos, "corvane_time_to_first_token_seconds_sum X");
    // Every finite first-token bucket reads 1, so the test relies on the measured time staying
    // within the 0.005 s bound.
    std::string ttft_buckets;
    for (auto le :
         {"0.005", "0.01", "0.025", "0.05", "0.075", "0.1", "0.15", "0.2", "0.3", "0.5", "0.75", "1", "2.5", "5"})
        ttft_buckets += std::string("corvane_time_to_first_token_seconds_bucket{le=\"") + le + "\"} 1\n";
    std::string e2e_buckets;
    for (auto le :
         {"0.005", "0.01", "0.025", "0.05", "0.075", "0.1", "0.15", "0.2", "0.3", "0.5", "0.75", "1", "2.5", "5"})
        e2e_buckets += std::string("corvane_e2e_request_latency_seconds_bucket{le=\"") + le + "\"} 2\n";
    // requests_waiting and batch_size_current are never set here, so both gauges render 0.
    std::string expected =
        "# HELP corvane_requests_total Total HTTP requests.\n"
        "# TYPE corvane_requests_total counter\n"
        "corvane_requests_total{endpoint=\"/health\",status=\"200\"} 1\n"
        "corvane_requests_total{endpoint=\"/v1/sessions/{id}\",status=\"404\"} 1\n"
        "corvane_requests_total{endpoint=\"/v1/chat/completions\",status=\"429\"} 1\n"
        "corvane_requests_total{endpoint=\"unknown\",status=\"404\"} 1\n"
        "# HELP corvane_prompt_tokens_total Prompt tokens processed.\n"
        "# TYPE corvane_prompt_tokens_total counter\n"
        "corvane_prompt_tokens_total 5\n"
        "# HELP corvane_completion_tokens_total Completion tokens generated.\n"
        "# TYPE corvane_completion_tokens_total counter\n"
        "corvane_completion_tokens_total 3\n"
        "# HELP corvane_tokens_generated_total Total prompt and completion tokens processed.\n"
        "# TYPE corvane_tokens_generated_total counter\n"
        "corvane_tokens_generated_total 8\n"
        "# HELP corvane_time_to_first_token_seconds Time to first generated token.\n"
        "# TYPE corvane_time_to_first_token_seconds histogram\n" +
        ttft_buckets +
        "corvane_time_to_first_token_seconds_bucket{le=\"+Inf\"} 1\n"
        "corvane_time_to_first_token_seconds_sum X\n"
        "corvane_time_to_first_token_seconds_count 1\n"
        "# HELP corvane_e2e_request_latency_seconds End-to-end generation latency.\n"
        "# TYPE corvane_e2e_request_latency_seconds histogram\n" +
        e2e_buckets +
        "corvane_e2e_request_latency_seconds_bucket{le=\"+Inf\"} 2\n"
        "corvane_e2e_request_latency_seconds_sum 0.0035\n"
        "corvane_e2e_request_latency_seconds_count 2\n"
        "# HELP corvane_sessions_active Currently active persistent sessions.\n"
        "# TYPE corvane_sessions_active gauge\n"
        "corvane_sessions_active 2\n"
        "# HELP corvane_requests_waiting Generation requests waiting for driver execution.\n"
        "# TYPE corvane_requests_waiting gauge\n"
        "corvane_requests_waiting 0\n"
        "# HELP corvane_batch_size_current Current generation batch size.\n"
        "# TYPE corvane_batch_size_current gauge\n"
        "corvane_batch_size_current 0\n"
        "# HELP corvane_prefix_cache_hits_total Generation requests with a prefix-cache hit.\n"
        "# TYPE corvane_prefix_cache_hits_total counter\n"
        "corvane_prefix_cache_hits_total 1\n"
        "# HELP corvane_prefix_cache_lookups_total Generation requests checked for prefix-cache reuse.\n"
        "# TYPE corvane_prefix_cache_lookups_total counter\n"
        "corvane_prefix_cache_lookups_total 2\n"
        "# HELP corvane_prefix_cache_hit_rate Prefix-cache hit ratio.\n"
        "# TYPE corvane_prefix_cache_hit_rate gauge\n"
        "corvane_prefix_cache_hit_rate 0.5\n"
        "# HELP corvane_rejections_total HTTP requests rejected for overload.\n"
        "# TYPE corvane_rejections_total counter\n"
        "corvane_rejections_total 1\n"
        "# HELP corvane_generations_abandoned_total Generations stopped early because their client had gone.\n"
        "# TYPE corvane_generations_abandoned_total counter\n"
        "corvane_generations_abandoned_total 2\n"
        "# HELP corvane_generations_abandoned_unstarted_total Generations whose client had gone before they "
        "started, never run.\n"
        "# TYPE corvane_generations_abandoned_unstarted_total counter\n"
        "corvane_generations_abandoned_unstarted_total 1\n"
        "# HELP corvane_abandoned_tokens_total Tokens generated for abandoned generations before they stopped.\n"
        "# TYPE corvane_abandoned_tokens_total counter\n"
        "corvane_abandoned_tokens_total 7\n";
    EXPECT_EQ(text, expected);
}

// Run against untouched counters, this test checks the divide-by-zero case and the empty counter
// block.
TEST(Metrics, HitRateZeroWithoutLookupsAndResourceGauges) {
    auto text = render_metrics();
    // With no lookups the hit rate renders as 0 instead of dividing by zero.
    EXPECT_NE(text.find("\ncorvane_prefix_cache_hit_rate 0\n"), std::string::npos);
    // With no recorded requests the requests_total block is only its HELP and TYPE lines, followed
    // directly by the next block.
    EXPECT_NE(text.find("# TYPE corvane_requests_total counter\n# HELP corvane_prompt_tokens_total"),
              std::string::npos);

    // In the three-value usages, vram's first value renders as used bytes, and the third value of
    // a disk_spill usage renders as headroom.
    ResourceSnapshot s;
    s.vram = {1, 2, 3};
    s.host_ram = {4, 5, 6};
    s.derived_kv_budget.bytes = 7;
    auto gauges = render_resource_gauges(s);
    // Without a disk_spill usage no disk_spill line is rendered at all.
    EXPECT_EQ(gauges.find("disk_spill"), std::string::npos);
    EXPECT_NE(gauges.find("# HELP corvane_vram_used_bytes VRAM currently used.\n"
                          "# TYPE corvane_vram_used_bytes gauge\ncorvane_vram_used_bytes 1\n"),
              std::string::npos);
    // The KV budget block is always the last of the resource gauges.
    EXPECT_TRUE(
        gauges.ends_with("# HELP corvane_kv_budget_bytes Derived VRAM budget available to KV cache.\n"
                         "# TYPE corvane_kv_budget_bytes gauge\ncorvane_kv_budget_bytes 7\n"));
    // Setting disk_spill adds its block, with the third value (10) shown as headroom.
    s.disk_spill = ResourceUsage{8, 9, 10};
    EXPECT_NE(render_resource_gauges(s).find("corvane_disk_spill_headroom_bytes 10\n"), std::string::npos);
}

// A thread renders again only the blocks whose values moved: every change shows in the next
// scrape, and the text is the one a thread that never scraped before renders.
TEST(Metrics, EachScrapeShowsEveryChangeSinceTheLast) {
    // Each change is paired with a line that must appear in the next scrape. Tokens go 4, then 4 +
    // 3 = 7. A 20 ms observation first reaches the 0.025 bucket. Four lookups with no hits give 0,
    // and one hit then gives 1/4 = 0.25.
    const std::pair<std::function<void()>, std::string> changes[] = {
        {[] { record_http_response("/v1/models", 200); },
         "corvane_requests_total{endpoint=\"/v1/models\",status=\"200\"} 1\n"},
        {[] { metrics().prompt_tokens_total += 4; }, "\ncorvane_tokens_generated_total 4\n"},
        {[] { metrics().completion_tokens_total += 3; }, "\ncorvane_tokens_generated_total 7\n"},
        {[] { metrics().time_to_first_token.observe(20ms); },
         "\ncorvane_time_to_first_token_seconds_bucket{le=\"0.025\"} 1\n"},
        {[] { metrics().e2e_request_latency.observe(3s); }, "\ncorvane_e2e_request_latency_seconds_sum 3\n"},
        {[] { metrics().requests_waiting = 3; }, "\ncorvane_requests_waiting 3\n"},
        {[] { metrics().prefix_cache_lookups_total += 4; }, "\ncorvane_prefix_cache_hit_rate 0\n"},
        {[] { metrics().prefix_cache_hits_total += 1; }, "\ncorvane_prefix_cache_hit_rate 0.25\n"},
        {[] { metrics_record_abandoned(false, 9); }, "\ncorvane_abandoned_tokens_total 9\n"},
    };
    (void)render_metrics();
    // After each change the scrape must show it and must match a render from a new thread, which
    // has no earlier blocks of its own.
    for (const auto& [change, line] : changes) {
        change();
        const auto text = render_metrics();
        EXPECT_NE(text.find(line), std::string::npos) << line;
        std::string fresh;
        // The lambda writes `fresh` by reference, and join() makes that write visible before the
        // comparison.
        std::thread([&fresh] { fresh = render_metrics(); }).join();
        EXPECT_EQ(text, fresh) << line;
    }

    ResourceSnapshot a;
    a.vram = {1, 2, 1};
    a.derived_kv_budget.bytes = 3;
    ResourceSnapshot b = a;
    b.vram.used = 2;
    b.disk_spill = ResourceUsage{4, 5, 1};
    const auto plain = render_metrics();
    // Switching between snapshots a, b and a again checks that a changed snapshot (more used VRAM,
    // an added disk spill block) renders anew and that going back renders a's gauges again.
    for (const auto* resources : {&a, &b, &a}) {
        EXPECT_EQ(render_metrics(resources), plain + render_resource_gauges(*resources));
    }
    // Rendering without resources returns exactly the plain page, with no gauges carried over.
    EXPECT_EQ(render_metrics(), plain);
}

// Scrapes share the text after the request counters while none of its values moves; a value that
// moves gives the next scrape a new text and leaves the one an earlier answer holds as it was.
TEST(Metrics, ScrapesShareTheTextThatDidNotMove) {
    // A page is the request-counter text plus a shared remainder; joined, they equal a full
    // render.
    auto first = metrics_page();
    EXPECT_EQ(first.requests + *first.rest, render_metrics());
    const std::string first_rest = *first.rest;
    // Only a request counter moves, so the remainder object is reused: the shared pointers compare
    // equal while the counter text differs.
    record_http_response("/metrics", 200);
    auto second = metrics_page();
    EXPECT_EQ(second.rest, first.rest);
    EXPECT_NE(second.requests, first.requests);

    // A token counter lives in the remainder, so the next page gets a new remainder object. The
    // string held by the first page stays as it was, so earlier answers still in flight see a
    // stable body.
    metrics().completion_tokens_total += 2;
    auto third = metrics_page();
    EXPECT_NE(third.rest, first.rest);
    EXPECT_EQ(*first.rest, first_rest);
    EXPECT_NE(third.rest->find("\ncorvane_completion_tokens_total 2\n"), std::string::npos);

    ResourceSnapshot resources;
    resources.vram = {1, 2, 1};
    // The resource gauges are appended at the end of the remainder. A repeat call with an
    // unchanged snapshot gets the same shared object, and dropping the resources gives back text
    // equal to the third page.
    auto with = metrics_page(&resources);
    EXPECT_TRUE(with.rest->ends_with(render_resource_gauges(resources)));
    EXPECT_EQ(metrics_page(&resources).rest, with.rest);
    EXPECT_EQ(*metrics_page().rest, *third.rest);
}

// The engine session id of a registry answer.
std::optional<std::uint64_t> engine_id(const corvane::Result<std::optional<SessionEntry>>& answer) {
    const auto& entry = answer.value();
    // A successful answer with no entry (nothing evicted, nothing found) maps to nullopt.
    if (!entry) return std::nullopt;
    return entry->engine_session_id;
}

// Builds an entry with the given engine id and a default-constructed owner.
SessionEntry entry(std::uint64_t engine_session_id) { return {engine_session_id, {}}; }

// insert returns the entry it evicted, touch returns the refreshed entry, and remove returns the
// removed one. Capacity 2 means the third insert evicts.
TEST(Sessions, LeastRecentlyUsedEviction) {
    SessionRegistry reg(2);
    EXPECT_EQ(engine_id(reg.insert("A", entry(1))), std::nullopt);
    EXPECT_EQ(engine_id(reg.insert("B", entry(2))), std::nullopt);
    // The registry keeps sessions_active equal to its entry count.
    EXPECT_EQ(metrics().sessions_active.load(), 2u);
    EXPECT_EQ(engine_id(reg.touch("A")), 1u);
    EXPECT_EQ(engine_id(reg.insert("C", entry(3))), 2u);  // B was least recently used
    // Eviction and insertion offset each other, so the gauge stays at 2.
    EXPECT_EQ(metrics().sessions_active.load(), 2u);
    EXPECT_EQ(engine_id(reg.touch("B")), std::nullopt);
    EXPECT_EQ(engine_id(reg.touch("A")), 1u);
    EXPECT_EQ(engine_id(reg.touch("C")), 3u);
    // Removing an absent id returns nothing and leaves the gauge unchanged.
    EXPECT_EQ(engine_id(reg.remove("nope")), std::nullopt);
    EXPECT_EQ(metrics().sessions_active.load(), 2u);
    EXPECT_EQ(engine_id(reg.remove("A")), 1u);
    EXPECT_EQ(metrics().sessions_active.load(), 1u);
}

// Covers two rules: touching an unknown id changes no recency, and destroying a registry lowers
// the gauge by its remaining entries.
TEST(Sessions, UntouchedIdsKeepTheirStampsAndDroppingTheRegistryLowersTheGauge) {
    {
        SessionRegistry reg(2);
        (void)reg.insert("A", entry(1));
        (void)reg.insert("B", entry(2));
        EXPECT_EQ(engine_id(reg.touch("never")), std::nullopt);  // must not refresh anything
        // Because the unknown touch refreshed nothing, A (inserted first) is evicted, not B.
        EXPECT_EQ(engine_id(reg.insert("C", entry(3))), 1u);     // A is still the oldest
        EXPECT_EQ(metrics().sessions_active.load(), 2u);
    }
    // Leaving the scope destroys the registry, and the gauge falls from 2 to 0.
    EXPECT_EQ(metrics().sessions_active.load(), 0u);
}

// Each entry carries its owner's model name and a weak reference to the model instance, which the
// registry does not keep alive.
TEST(Sessions, EntriesKeepTheirOwningModel) {
    auto model_a = std::make_shared<int>(1);
    SessionRegistry reg(1);
    (void)reg.insert("A", SessionEntry{7, {"model-a", model_a}});
    auto touched = reg.touch("A").value();
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->owner.model, "model-a");
    EXPECT_EQ(touched->owner.instance.lock(), model_a);
    // Capacity 1, so inserting B evicts A, and the returned entry still names model-a.
    auto evicted = reg.insert("B", SessionEntry{8, {"model-b", {}}}).value();
    ASSERT_TRUE(evicted);  // the evicted engine session is closed on its own model
    EXPECT_EQ(evicted->engine_session_id, 7u);
    EXPECT_EQ(evicted->owner.model, "model-a");
    model_a.reset();
    // B was inserted with an empty instance, so its weak reference reports expired.
    EXPECT_TRUE(reg.remove("B").value()->owner.instance.expired());
}

TEST(Sessions, RedactionAndListing) {
    // Ids starting with lowercase "sess-" keep at most 8 characters after the prefix, then an
    // ellipsis. "sess-0123456789abcdef" becomes "sess-01234567…". Any other id, including
    // "SESS-…", becomes "[redacted]".
    EXPECT_EQ(redact_session_id("sess-"), "sess-\u2026");
    EXPECT_EQ(redact_session_id("sess-abc"), "sess-abc\u2026");
    EXPECT_EQ(redact_session_id("sess-0123456789abcdef"), "sess-01234567\u2026");
    EXPECT_EQ(redact_session_id("my-session"), "[redacted]");
    EXPECT_EQ(redact_session_id("SESS-1234"), "[redacted]");
    SessionRegistry reg(4);
    (void)reg.insert("sess-bbbbbbbbbbbbbbbb", entry(1));
    (void)reg.insert("sess-aaaaaaaaaaaaaaaa", entry(2));
    (void)reg.insert("client-chosen-secret", entry(3));
    // The expected listing is ascending by redacted text, so "[redacted]" ('[' sorts before 's')
    // comes first and insertion order does not matter.
    auto listed = reg.list_redacted().value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], "[redacted]");
    EXPECT_EQ(listed[1], "sess-aaaaaaaa\u2026");
    EXPECT_EQ(listed[2], "sess-bbbbbbbb\u2026");
    // A client-chosen id must not leak into the listing in any form.
    for (const auto& entry : listed) EXPECT_EQ(entry.find("secret"), std::string::npos);
}

// Generated ids are "sess-" followed by 32 lowercase hex digits; two calls must differ.
TEST(Sessions, GeneratedIdsAndPoison) {
    auto a = generate_session_id().value();
    auto b = generate_session_id().value();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("sess-[0-9a-f]{32}")));
    SessionRegistry reg(1);
    // Once the mutex is marked poisoned, every operation returns an error instead of touching the
    // entries.
    reg.poison_for_test();
    EXPECT_EQ(reg.insert("x", entry(1)).error().to_string(), "session registry mutex poisoned");
    EXPECT_FALSE(reg.list_redacted());
}
