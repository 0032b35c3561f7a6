#pragma once
// Continuous batching over one batched decoder: up to max_batch generations run at once, one per
// runner row; waiting requests join between two steps when a row frees.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "decode/batch_runner.hpp"
#include "engine/decode_loop.hpp"
#include "engine/logits_processor.hpp"
#include "engine/request.hpp"
#include "engine/tokenizer_view.hpp"

namespace corvane::engine {

// A request ended by an error of its own (a failed pass it was in, its output constraint, ...); the
// batch's other requests carry on.
struct BatchFailure {
    EngineError error;
};

// One item of the batcher's output queue, tagged with the batcher's request id. A request ends with
// exactly one finished output or one failure, after its pieces.
struct BatchOutput {
    std::uint64_t request_id = 0;
    std::variant<OwnedTokenPiece, GenerationOutput, BatchFailure> value;

    const OwnedTokenPiece* piece() const { return std::get_if<OwnedTokenPiece>(&value); }
    const GenerationOutput* finished() const { return std::get_if<GenerationOutput>(&value); }
    const BatchFailure* failed() const { return std::get_if<BatchFailure>(&value); }
};

// A request ended by ContinuousBatcher::cancel: whether it had taken a row, and the tokens it
// had generated.
struct CancelledRequest {
    bool started = false;
    std::uint64_t generated = 0;
};

inline constexpr std::uint64_t kDefaultPrefillChunk = 256;

class ContinuousBatcher {
  public:
    // The tokenizer must outlive the batcher, and the runner's session too. An admitted prompt runs
    // in passes of up to `prefill_chunk` tokens (one token per pass when the runner cannot take
    // more); while other rows are decoding, each step runs at most one such chunk.
    static EngineResult<std::unique_ptr<ContinuousBatcher>> create(std::unique_ptr<decode::BatchRunner> runner,
                                                                   const TokenizerView& tokenizer,
                                                                   std::optional<std::uint64_t> context_cap,
                                                                   std::uint64_t max_batch,
                                                                   std::uint64_t prefill_chunk = kDefaultPrefillChunk);
    ~ContinuousBatcher();

    // The request id, or the reason the request was refused (the id is consumed either way).
    EngineResult<std::uint64_t> submit(GenerationRequest request);
    // Runs a chunk of the prompts being prefilled, samples every ready row, finishes or keeps it,
    // admits waiting requests and runs one forward pass. An error of one request (its pass, its
    // sampling, its output constraint) ends that request alone with a failure output; the step
    // fails only when the runner can no longer be used (a row it cannot release).
    EngineResult<void> step();
    // Every queued output, oldest first.
    std::vector<BatchOutput> drain_outputs();
    // Nothing waiting, no occupied row, no queued output.
    bool is_idle() const;
    // Ends a request between two steps, without an output (its client has gone): a waiting request
    // leaves the queue, a running one frees its row for the next admission. What it had done, or
    // nothing when the batcher no longer holds it.
    EngineResult<std::optional<CancelledRequest>> cancel(std::uint64_t request_id);

  private:
    struct Impl;
    explicit ContinuousBatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::engine
