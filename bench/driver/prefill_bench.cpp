// Prompts through the continuous batch, against the per-request engine and a bare ONNX Runtime loop
// on the same graph, in one run:
// - time to the first token of a short prompt: bare loop, Engine::generate, and the batch driver;
// - time to the first token against prompt length, batch driver against Engine::generate;
// - the gaps between the tokens of 3 running streams while a long prompt is admitted, against their
//   normal inter-token time plus one prefill chunk;
// - aggregate throughput of 4 streams against one.
//
//   prefill_bench MODEL_DIR [long_prompt] [threads]
//   (MODEL_DIR: a shared-buffer or static-cache model; without a metadata document's maximum
//   length a shared-buffer model does not batch)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/kv_names.hpp"
#include "decode/profile.hpp"
#include "engine/entry/engine.hpp"

#include "../common/bench_requests.hpp"
#include "../common/driver_streams.hpp"
#include "../common/exit_on_error.hpp"
#include "../decode/bare_loop.hpp"

namespace {

using namespace corvane;
using bench::Clock;
using bench::request_of;
using bench::seconds_since;
using bench::StreamRun;
using bench::value_or_exit;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double first_token_ms(const StreamRun& run, std::size_t i) { return ms(run.streams[i]->tokens.front() - run.start); }

// Median over `rounds` of the time Engine::generate takes to its first token (its first piece).
double generate_ttft_ms(engine::Engine& e, std::size_t prompt, int rounds, std::uint64_t first_seed = 100) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto request = request_of(prompt, first_seed + static_cast<std::uint64_t>(i), 1);
        const auto t0 = Clock::now();
        std::optional<Clock::time_point> first;
        engine::TokenSink sink = [&](const engine::TokenPiece&) -> engine::EngineResult<void> {
            if (!first) first = Clock::now();
            return {};
        };
        (void)value_or_exit(e.generate_streaming(request, &sink));
        times.push_back(ms(*first - t0));
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

double driver_ttft_ms(http::Runtime& runtime, const server::EngineDriver& driver, std::size_t prompt, int rounds,
                      std::uint64_t first_seed = 200) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        std::vector<engine::GenerationRequest> one;
        one.push_back(request_of(prompt, first_seed + static_cast<std::uint64_t>(i), 1));
        auto run = bench::start_streams(runtime, driver, std::move(one));
        run->finished.wait();
        times.push_back(first_token_ms(*run, 0));
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// The bare loop's prefill of a prompt and its arg-max, with a KV buffer of the capacity the engine's
// per-request session would take for it.
double bare_ttft_ms(const engine::Engine& e, std::size_t prompt, int rounds) {
    const auto& session = e.decoder();
    auto pairs = value_or_exit(decode::discover_kv_pairs(session));
    const bool shared = session.past_present_share_buffer();
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto request = request_of(prompt, 300 + static_cast<std::uint64_t>(i), 1);
        const auto& ids = std::get<std::vector<engine::TokenId>>(request.prompt.value);
        std::vector<std::int64_t> wide(ids.begin(), ids.end());
        const auto t0 = Clock::now();
        bench::BareLoop loop(session, pairs, shared,
                             static_cast<std::int64_t>(decode::kv_capacity_bucket(prompt + 1, 1 << 20)));
        (void)loop.step(wide, 0);
        times.push_back(ms(Clock::now() - t0));
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: prefill_bench MODEL_DIR [long_prompt] [threads]\n");
        return 2;
    }
    const std::size_t long_prompt = argc > 2 ? std::stoull(argv[2]) : 2048;
    auto options = ort::SessionOptions::defaults();
    if (argc > 3) options.intra_op_threads = std::stoi(argv[3]);
    auto engine = value_or_exit(engine::Engine::build(argv[1], {}, options));
    auto& generate_engine = *value_or_exit(engine::Engine::build(argv[1], {}, options)).release();
    const std::uint64_t chunk = engine->prefill_chunk_tokens();
    const auto declared = engine->metadata().model ? engine->metadata().model->max_sequence_length : std::nullopt;
    std::printf("model %s, declared max_sequence_length %s, prefill chunk %llu tokens\n", argv[1],
                declared ? std::to_string(*declared).c_str() : "(none)", static_cast<unsigned long long>(chunk));
    // The runtime outlives the driver thread, as the server's does.
    auto& runtime = *new http::Runtime(2);
    runtime.start();
    const auto driver = server::EngineDriver::spawn_batch_driver(std::move(engine), 4, 64);

    (void)generate_ttft_ms(generate_engine, 8, 2);  // warm-up
    (void)driver_ttft_ms(runtime, driver, 8, 2);
    if (!std::holds_alternative<decode::StaticCachePlan>(generate_engine.kv_plan()))
        (void)bare_ttft_ms(generate_engine, 8, 2);

    std::printf("time to first token, 8-token prompt (median of 9)\n");
    // The bare loop binds past/present KV: not for static-cache graphs.
    const bool bare_applies = !std::holds_alternative<decode::StaticCachePlan>(generate_engine.kv_plan());
    const double bare = bare_applies ? bare_ttft_ms(generate_engine, 8, 9) : 0;
    const double single = generate_ttft_ms(generate_engine, 8, 9);
    const double batched = driver_ttft_ms(runtime, driver, 8, 9);
    std::printf(
        "  bare ORT loop %7.2f ms   generate %7.2f ms (x%.2f of bare)   batch driver %7.2f ms (x%.2f of bare)\n", bare,
        single, single / bare, batched, batched / bare);

    std::printf(
        "time to first token against prompt length (median of 7 up to 256 tokens, of 3 above; the two alternate):"
        " batch driver against generate\n");
    for (std::size_t len : {8, 64, 256, 1024, 2048}) {
        if (len > long_prompt) break;
        std::vector<double> g, d;
        for (int round = 0, rounds = len <= 256 ? 7 : 3; round < rounds; ++round) {
            // Fresh prompts every round, so that no cached prefix shortens a prefill.
            const auto seed = 1000 * len + 10 * static_cast<std::uint64_t>(round);
            g.push_back(generate_ttft_ms(generate_engine, len, 1, seed));
            d.push_back(driver_ttft_ms(runtime, driver, len, 1, seed + 1));
        }
        std::ranges::sort(g);
        std::ranges::sort(d);
        const double gm = g[g.size() / 2], dm = d[d.size() / 2];
        std::printf("  prompt %5zu: generate %8.1f ms   batch driver %8.1f ms   ratio x%.2f\n", len, gm, dm, dm / gm);
    }

    std::printf("3 running streams while a %zu-token prompt is admitted\n", long_prompt);
    // The prompt's chunks are timed by their profiling spans.
    decode::detail::set_trace_capture_override(1);
    const std::size_t events_before = decode::trace_event_count();
    {
        std::vector<engine::GenerationRequest> running;
        for (std::uint64_t i = 0; i < 3; ++i) running.push_back(request_of(16, 400 + i, 400));
        auto run = bench::start_streams(runtime, driver, std::move(running));
        // Let the streams settle, then admit the long prompt.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(run->streams[2]->mutex);
            if (run->streams[2]->tokens.size() >= 40) break;
        }
        std::vector<engine::GenerationRequest> long_one;
        long_one.push_back(request_of(long_prompt, 500, 4));
        const auto admitted = Clock::now();
        auto late = bench::start_streams(runtime, driver, std::move(long_one));
        late->finished.wait();
        run->finished.wait();
        const auto long_first = late->streams[0]->tokens.front();
        decode::detail::set_trace_capture_override(0);
        const auto trace = decode::export_chrome_trace();
        double chunk_ms = 0;
        std::size_t chunks = 0;
        for (std::size_t i = events_before; i < trace["traceEvents"].size(); ++i) {
            const auto& event = trace["traceEvents"][i];
            if (event["name"] != "loop.prefill") continue;
            chunk_ms = std::max(chunk_ms, event["dur"].get<double>() / 1000.0);
            ++chunks;
        }
        std::printf("  %zu prefill chunks, the longest %.1f ms\n", chunks, chunk_ms);
        double worst_ratio = 0;
        for (std::size_t s = 0; s < 3; ++s) {
            const auto& t = run->streams[s]->tokens;
            std::vector<double> normal;
            double worst = 0;
            for (std::size_t k = 1; k < t.size(); ++k) {
                const double gap = ms(t[k] - t[k - 1]);
                if (t[k] < admitted)
                    normal.push_back(gap);
                else if (t[k - 1] <= long_first)
                    worst = std::max(worst, gap);
            }
            std::ranges::sort(normal);
            const double typical = normal.empty() ? 0 : normal[normal.size() / 2];
            const double bound = 2 * typical + chunk_ms;
            worst_ratio = std::max(worst_ratio, worst / bound);
            std::printf(
                "  stream %zu (%zu tokens): normal gap %6.1f ms, longest gap while the prompt prefilled %7.1f ms"
                "  (x%.2f of 2 x normal + the longest chunk)\n",
                s, t.size(), typical, worst, worst / bound);
        }
        std::printf("  long prompt's first token %.1f ms after admission; worst ratio x%.2f (aim <= 1)\n",
                    ms(long_first - admitted), worst_ratio);
    }

    std::printf("aggregate throughput, 64 new tokens per request, prompt 16\n");
    double one = 0;
    for (std::size_t concurrent : {1, 4}) {
        std::vector<engine::GenerationRequest> requests;
        for (std::uint64_t i = 0; i < concurrent; ++i) requests.push_back(request_of(16, 600 + i, 64));
        auto run = bench::start_streams(runtime, driver, std::move(requests));
        run->finished.wait();
        const std::size_t tokens = run->token_count();
        const double rate = static_cast<double>(tokens) / seconds_since(run->start);
        if (concurrent == 1) one = rate;
        std::printf("  %zu streams: %8.1f tokens/s  (x%.2f of 1 stream)\n", concurrent, rate, rate / one);
    }
    return 0;
}
