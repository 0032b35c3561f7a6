/*
 * Provides a scripted DriverBackend and DriverBatch for driver tests, plus helpers that run
 * coroutines on a runtime and flatten event streams. A Script shared between the test and the
 * driver thread carries failure points, hooks and the probe gate, and collects every noted call in
 * a mutex-guarded log that the test reads through entries(). The first create_batcher blocks on
 * the probe gate, then hands out a FakeBatch that advances each active row by one numbered piece
 * per step and queues outputs until drain_outputs. The backend's destructor marks the script
 * ended, so a test can wait until the driver has dropped it.
 */
#pragma once
// A scripted driver backend: every call is logged; generations yield numbered pieces ("t0",
// "t1", …, one per token of max_new_tokens); the batcher produces one piece per active row per
// step. Gates and hooks let a test hold the driver thread at the probe, inside a per-request
// generation or at a batch step.
#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "server/driver/driver_backend.hpp"
#include "server/core/async.hpp"
#include "server/core/generation.hpp"
#include "server/http/runtime.hpp"

namespace corvane::server::testing {

// A one-shot latch: once opened it stays open, so waiters that arrive before or after open() all
// pass.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both spurious wakeups and an open() that happened before wait() was
        // called.
        cv_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// What the test and the driver thread share.
struct Script {
    // When false, create_batcher fails after the probe, which pushes the driver onto the
    // per-request path.
    bool can_batch = true;
    // Only later batchers fail: the first create_batcher still succeeds, because the counter is
    // bumped only while this flag is set and fails once it passes one.
    bool fail_episode_setup = false;
    std::optional<int> fail_step_at;              // the 1-based step that fails
    std::optional<Error> step_error;              // its error; "row exploded" unless set
    std::map<std::string, int> row_fails_at;      // by prompt: the 1-based step that ends that row with an error
    bool throw_on_resource_snapshot = false;      // a broken invariant inside the engine
    // Atomic because the test writes it while the driver thread reads it in resource_gauges.
    std::atomic<std::uint64_t> host_ram_used{0};  // the machine's figure, moved by the test
    Gate probe;                                   // the probe waits here unless opened
    std::function<void(int)> on_step;             // called with the step number, on the driver thread
    std::function<void()> on_generate;            // called as a per-request generation starts

    // Both the test and the driver thread append, so every access to log goes through the mutex.
    void note(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    // Returns a copy, so the caller can inspect it without holding the lock while the driver keeps
    // appending.
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex);
        return log;
    }
    void mark_ended() {
        std::lock_guard lock(mutex);
        ended = true;
        ended_cv.notify_all();
    }
    // Blocks until the FakeBackend destructor has run, that is, until the driver released its
    // backend.
    void wait_ended() {
        std::unique_lock lock(mutex);
        ended_cv.wait(lock, [&] { return ended; });
    }

    std::mutex mutex;
    std::condition_variable ended_cv;
    std::vector<std::string> log;
    std::vector<std::string> generation_results;  // "ok" or the error of each per-request generation
    bool ended = false;
};

// Non-text prompts come back as an empty string, which FakeBatch::submit rejects.
inline std::string prompt_text(const engine::GenerationRequest& request) {
    const auto* text = std::get_if<std::string>(&request.prompt.value);
    return text ? *text : std::string();
}

// For example, output_of(3, r) gives token ids 0, 1, 2 and the text "t0t1t2".
inline engine::GenerationOutput output_of(std::uint64_t tokens, engine::FinishReason reason) {
    engine::GenerationOutput out;
    out.finish_reason = reason;
    for (std::uint64_t i = 0; i < tokens; ++i) {
        out.token_ids.push_back(static_cast<engine::TokenId>(i));
        out.text += fmt::format("t{}", i);
    }
    return out;
}

class FakeBatch final : public DriverBatch {
  public:
    explicit FakeBatch(Script& script) : script_(script) {}

    // Ids start at 1 and are drawn only after the empty-prompt check, so a rejected submit uses no
    // id. A zero-token request finishes at once with a context_limit output and never gets a row.
    engine::EngineResult<std::uint64_t> submit(engine::GenerationRequest request) override {
        const auto prompt = prompt_text(request);
        if (prompt.empty()) return fail("prompt is empty");
        const auto id = next_id_++;
        script_.note("batch submit " + prompt);
        if (request.options.max_new_tokens == 0) {
            outputs_.push_back({id, output_of(0, engine::FinishReason::context_limit())});
        } else {
            rows_.push_back({id, request.options.max_new_tokens, 0, prompt});
        }
        return id;
    }

    // The counter rises before the hook and the failure check, so on_step sees 1-based numbers. A
    // failing step returns before any row is touched, so all rows and queued outputs stay as they
    // were.
    engine::EngineResult<void> step() override {
        ++steps_;
        script_.note(fmt::format("step {}", steps_));
        if (script_.on_step) script_.on_step(steps_);
        if (script_.fail_step_at == steps_) {
            if (script_.step_error) return std::unexpected(*script_.step_error);
            return fail("row exploded");
        }
        for (auto it = rows_.begin(); it != rows_.end();) {
            // A row scripted to fail at this step gets a BatchFailure instead of a piece and
            // leaves the batch.
            if (auto fails = script_.row_fails_at.find(it->prompt);
                fails != script_.row_fails_at.end() && fails->second == steps_) {
                outputs_.push_back({it->id, engine::BatchFailure{Error("row " + it->prompt + " failed")}});
                script_.note("batch failed " + it->prompt);
                it = rows_.erase(it);
                continue;
            }
            // Worked case with tokens = 2: step 1 queues piece "t0" with no reason; step 2 queues
            // "t1" with length, then the output "t0t1", and drops the row. The final piece always
            // comes before its GenerationOutput.
            const bool last = it->produced + 1 == it->tokens;
            std::optional<engine::FinishReason> reason;
            if (last) reason = engine::FinishReason::length();
            outputs_.push_back({it->id, engine::OwnedTokenPiece{reason, fmt::format("t{}", it->produced),
                                                                static_cast<engine::TokenId>(it->produced)}});
            if (++it->produced == it->tokens) {
                outputs_.push_back({it->id, output_of(it->tokens, engine::FinishReason::length())});
                script_.note("batch finished " + it->prompt);
                it = rows_.erase(it);
            } else {
                ++it;
            }
        }
        return {};
    }

    // std::exchange leaves the queue empty, so each output is handed out exactly once.
    std::vector<engine::BatchOutput> drain_outputs() override { return std::exchange(outputs_, {}); }
    // A batch with no rows but with undrained outputs still counts as busy.
    bool is_idle() const override { return rows_.empty() && outputs_.empty(); }
    engine::EngineResult<std::optional<engine::CancelledRequest>> cancel(std::uint64_t id) override {
        // An id that already finished, failed or was never issued yields nullopt rather than an
        // error.
        auto row = std::ranges::find(rows_, id, &Row::id);
        if (row == rows_.end()) return std::nullopt;
        script_.note("batch cancelled " + row->prompt);
        // The cancelled record reports how many tokens the row had produced so far.
        engine::CancelledRequest cancelled{true, row->produced};
        rows_.erase(row);
        return cancelled;
    }

  private:
    struct Row {
        std::uint64_t id;
        std::uint64_t tokens;
        std::uint64_t produced;
        std::string prompt;
    };
    Script& script_;
    std::vector<Row> rows_;
    std::vector<engine::BatchOutput> outputs_;
    std::uint64_t next_id_ = 1;
    int steps_ = 0;
};

class FakeBackend final : public DriverBackend {
  public:
    explicit FakeBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~FakeBackend() override { script_->mark_ended(); }

    // Only the first call waits on the probe; later batch episodes go straight on. The can_batch
    // check comes after the wait, so a held probe holds even a backend that cannot batch.
    engine::EngineResult<std::unique_ptr<DriverBatch>> create_batcher(std::uint64_t max_batch) override {
        if (!probed_) {
            probed_ = true;
            script_->probe.wait();
        }
        if (!script_->can_batch) return fail("decoder cannot batch");
        if (script_->fail_episode_setup && ++batchers_ > 1) return fail("no rows today");
        // Every create_batcher that reaches this point expects a maximum batch of 4.
        EXPECT_EQ(max_batch, 4U);
        return std::make_unique<FakeBatch>(*script_);
    }

    engine::EngineResult<engine::GenerationOutput> generate(const engine::GenerationRequest& request) override {
        script_->note("generate " + prompt_text(request));
        auto out = output_of(request.options.max_new_tokens, engine::FinishReason::length());
        // The text is the prompt itself, unlike the streaming paths that return "t0t1…", so a test
        // can tell which path ran.
        out.text = prompt_text(request);
        return out;
    }
    engine::EngineResult<engine::GenerationOutput> generate_streaming(const engine::GenerationRequest& request,
                                                                      const engine::TokenSink* sink) override {
        script_->note("generate_streaming " + prompt_text(request));
        return stream(request, sink);
    }
    engine::EngineResult<engine::GenerationOutput> generate_in_session(std::uint64_t session,
                                                                       const engine::GenerationRequest& request,
                                                                       const engine::TokenSink* sink) override {
        script_->note(fmt::format("generate_in_session {} {}", session, prompt_text(request)));
        // Only ids not yet issued are rejected, since next_session_ is the next id to be handed
        // out.
        if (session >= next_session_) return fail("unknown session id {}", session);
        return stream(request, sink);
    }
    engine::EngineResult<std::uint64_t> create_session() override {
        script_->note("create_session");
        // The count of open sessions drives the used-VRAM figure in resource_gauges.
        ++open_sessions_;
        return next_session_++;
    }
    engine::EngineResult<void> close_session(std::uint64_t session) override {
        script_->note(fmt::format("close_session {}", session));
        if (session >= next_session_) return fail("unknown session id {}", session);
        --open_sessions_;
        return {};
    }
    engine::EngineResult<std::uint64_t> session_token_count(std::uint64_t session) override {
        script_->note(fmt::format("session_token_count {}", session));
        // Session 2 reports 20, so counts from different sessions are told apart.
        return session * 10;
    }
    engine::EngineResult<std::vector<float>> embed(std::span<const engine::TokenId> ids,
                                                   const engine::EmbeddingOptions& options) override {
        script_->note("embed");
        if (ids.empty()) return fail("no tokens to embed");
        // The ids become the vector's values, with a trailing 1.0 when normalize is set: ids {5,
        // 7} give {5, 7, 1}.
        std::vector<float> v(ids.begin(), ids.end());
        if (options.normalize) v.push_back(1.0F);
        return v;
    }
    kv::ResourceSnapshot resource_snapshot() override {
        script_->note("resource_stats");
        // Throws instead of returning an error when the script asks for it.
        if (script_->throw_on_resource_snapshot) throw std::logic_error("governor state broken");
        kv::ResourceSnapshot s;
        s.resolved_limits.vram_bytes = vram_;
        return s;
    }
    // Not noted: the driver reads it after every operation. VRAM used counts the open sessions.
    core::ResourceSnapshot resource_gauges() override {
        core::ResourceSnapshot s;
        // The first figure is the number of open sessions, the second the limit from
        // set_vram_limit, the third their difference floored at zero: limit 3 with two sessions
        // gives {2, 3, 1}.
        s.vram = {open_sessions_, vram_, vram_ > open_sessions_ ? vram_ - open_sessions_ : 0};
        s.host_ram.used = script_->host_ram_used.load();
        return s;
    }
    std::expected<kv::ResourceSnapshot, engine::VramLimitError> set_vram_limit(std::uint64_t bytes) override {
        script_->note(fmt::format("set_vram_limit {}", bytes));
        // A zero request is refused with OverrideDisabled and leaves the stored limit unchanged.
        if (bytes == 0) return std::unexpected(engine::VramLimitError{engine::VramLimitError::OverrideDisabled{}});
        vram_ = bytes;
        return kv::ResourceSnapshot{};
    }
    engine::GenerateOptions prepare_fim_options(const engine::FimTokens& tokens,
                                                engine::GenerateOptions options) override {
        script_->note("prepare_fim_options " + tokens.middle);
        // Only eos_token_id changes, to 2; the other options pass through as given.
        options.eos_token_id = 2;
        return options;
    }

  private:
    engine::EngineResult<engine::GenerationOutput> stream(const engine::GenerationRequest& request,
                                                          const engine::TokenSink* sink) {
        // The hook runs before the first piece, so a test can block the driver inside a
        // per-request generation.
        if (script_->on_generate) script_->on_generate();
        const auto n = request.options.max_new_tokens;
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto text = fmt::format("t{}", i);
            std::optional<engine::FinishReason> reason;
            // Only the last piece carries a finish reason; with zero tokens no piece is sent and
            // the output is empty.
            if (i + 1 == n) reason = engine::FinishReason::length();
            auto sent = (*sink)(engine::TokenPiece{reason, text, static_cast<engine::TokenId>(i)});
            // A refused piece is noted and its error returned, which ends the generation before
            // the remaining pieces.
            if (!sent) {
                script_->note("stream stopped: " + sent.error().message());
                return std::unexpected(std::move(sent.error()));
            }
        }
        return output_of(n, engine::FinishReason::length());
    }

    std::shared_ptr<Script> script_;
    bool probed_ = false;
    int batchers_ = 0;
    std::uint64_t next_session_ = 1;
    std::uint64_t open_sessions_ = 0;
    std::uint64_t vram_ = 0;
};

// Runs a task on the runtime and waits for its value.
template <typename T>
T await_on(http::Runtime& runtime, core::Async<T> task) {
    // block_on runs the wrapper coroutine to completion, so out is filled by the time it returns;
    // the optional spares T from needing a default constructor.
    std::optional<T> out;
    runtime.block_on([](core::Async<T> t, std::optional<T>& out) -> core::Async<void> {
        out.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
}

// Starts a task on the runtime; its value arrives through the future.
template <typename T>
std::future<T> start_on(http::Runtime& runtime, core::Async<T> task) {
    // The promise sits in a shared_ptr because the spawned coroutine may still be running after
    // start_on has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.start();
    runtime.spawn([](core::Async<T> t, std::shared_ptr<std::promise<T>> p) -> core::Async<void> {
        p->set_value(co_await std::move(t));
    }(std::move(task), promise));
    return future;
}

// Every event until the stream ends.
inline core::Async<std::vector<core::DriverEvent>> collect(core::EventReceiver& events) {
    std::vector<core::DriverEvent> out;
    for (;;) {
        // An empty result from receive marks the end of the stream.
        auto event = co_await events.receive();
        if (!event) break;
        out.push_back(std::move(*event));
    }
    co_return out;
}

inline std::vector<core::DriverEvent> read_all(http::Runtime& runtime, core::EventReceiver& events) {
    return await_on(runtime, collect(events));
}

// How many captured log lines contain the text.
inline int logged(logging::CaptureSink& capture, std::string_view text) {
    int n = 0;
    // Counts matching lines, not occurrences, so a line that holds the text twice adds one.
    for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// "t0 t1 … | done <text>" or "… | error <message>" or "… | end".
inline std::string describe(const std::vector<core::DriverEvent>& events) {
    // Any event that is neither a piece nor an output is read as an error, and the last such
    // ending wins: pieces t0, t1 then output "t0t1" give "t0 t1 | done t0t1".
    std::string pieces;
    std::string last = "end";
    for (const auto& e : events) {
        if (const auto* p = std::get_if<core::TokenPiece>(&e)) {
            pieces += p->text + " ";
        } else if (const auto* o = std::get_if<core::GenerationOutput>(&e)) {
            last = "done " + o->text;
        } else {
            last = "error " + std::get<core::GenerationError>(e).message;
        }
    }
    return pieces + "| " + last;
}

}  // namespace corvane::server::testing
