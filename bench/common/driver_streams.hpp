#pragma once
// Requests submitted to a driver thread as the routes do (sessionless, on the asynchronous
// runtime), each stream read by its own task, which records the time of every token event.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include "server/driver/engine_driver.hpp"
#include "server/http/runtime.hpp"

#include "bench_requests.hpp"

namespace corvane::bench {

// The token times of one stream.
struct Stream {
    std::mutex mutex;
    std::vector<Clock::time_point> tokens;
    bool done = false;
};

struct StreamRun {
    explicit StreamRun(std::size_t streams) : finished(static_cast<std::ptrdiff_t>(streams)) {}
    Clock::time_point start = Clock::now();
    std::vector<std::shared_ptr<Stream>> streams;
    std::latch finished;  // counted down as each stream ends

    // Read after `finished.wait()`.
    std::size_t token_count() const {
        std::size_t n = 0;
        for (const auto& s : streams) n += s->tokens.size();
        return n;
    }
    std::size_t done_count() const {
        return static_cast<std::size_t>(std::ranges::count_if(streams, [](const auto& s) { return s->done; }));
    }
    // The first token event of any stream; the start when there was none.
    Clock::time_point first_token() const {
        Clock::time_point first = Clock::time_point::max();
        for (const auto& s : streams)
            if (!s->tokens.empty()) first = std::min(first, s->tokens.front());
        return first == Clock::time_point::max() ? start : first;
    }
};

inline core::Async<void> read_stream(core::EventReceiver events, std::shared_ptr<Stream> stream,
                                     std::shared_ptr<StreamRun> run) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) break;
        if (std::holds_alternative<core::TokenPiece>(*event)) {
            std::lock_guard lock(stream->mutex);
            stream->tokens.push_back(Clock::now());
        } else if (std::holds_alternative<core::GenerationOutput>(*event)) {
            stream->done = true;
        } else {
            std::fprintf(stderr, "generation failed: %s\n", std::get<core::GenerationError>(*event).message.c_str());
        }
    }
    run->finished.count_down();
}

inline core::Async<void> submit_all(const server::EngineDriver& driver,
                                    std::vector<engine::GenerationRequest>& requests, std::shared_ptr<StreamRun> run) {
    for (auto& r : requests) {
        auto rx = co_await driver.submit_generate(std::nullopt, r);
        if (!rx) {
            std::fprintf(stderr, "submit refused\n");
            std::exit(1);
        }
        auto stream = std::make_shared<Stream>();
        run->streams.push_back(stream);
        auto reader = read_stream(std::move(*rx), stream, run);
        co_await core::spawn_detached(reader);
    }
}

// Submits every request and returns once all are submitted; wait on `finished` for their ends.
inline std::shared_ptr<StreamRun> start_streams(http::Runtime& runtime, const server::EngineDriver& driver,
                                                std::vector<engine::GenerationRequest> requests) {
    auto run = std::make_shared<StreamRun>(requests.size());
    runtime.block_on(submit_all(driver, requests, run));
    return run;
}

}  // namespace corvane::bench
