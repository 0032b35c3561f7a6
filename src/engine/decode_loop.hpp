#pragma once
// The per-request decode loop: advance the session one token at a time, select, commit, stream
// the piece, and stop at the first finish condition.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/chacha.hpp"
#include "engine/logits_processor.hpp"
#include "engine/tokenizer_view.hpp"

namespace corvane::kv {
class AdmissionQueue;
}

namespace corvane::engine {

inline constexpr std::string_view kIncompleteJsonMessage =
    "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or max_context";

// The decoder as the loop drives it: a decode session with its token history, or a pipeline's
// decoder state.
class ForwardStep {
  public:
    virtual ~ForwardStep() = default;
    // Every token the sequence holds (earlier turns, prompt, committed tokens), pending ones included.
    virtual std::span<const TokenId> history() const = 0;
    // Feeds the pending tokens and returns the next-token logits; the row stays valid and may be
    // changed in place until the next call.
    virtual EngineResult<std::span<float>> next_logits() = 0;
    // Whether next_token_greedy keeps the row inside the runner (a past/present runner).
    virtual bool has_greedy_fast_path() const { return false; }
    // The arg-max token without reading the row out; nothing when there is no fast path.
    virtual EngineResult<std::optional<TokenId>> next_token_greedy() { return std::optional<TokenId>(); }
    // Appends a selected token to the history; it stays pending until the next forward pass.
    virtual void append_token(TokenId token) = 0;
};

struct DecodeLoopState {
    DecodeLoopState(std::uint64_t cached_tokens, std::optional<std::uint64_t> seed, bool collect_logprobs);

    std::vector<TokenId> generated_ids;
    std::string generated_text;  // kept only while the chain is not empty
    std::optional<std::vector<TokenLogprobs>> logprobs;
    std::uint64_t steps = 0;
    std::uint64_t cached_tokens = 0;
    ChaCha12Rng rng;
    // Set when a text stop entry finished the generation: the output text ends here.
    std::optional<std::size_t> stop_text_end;
    // Incremental detokenisation window over generated_ids: [piece_prefix, piece_read) is the
    // context already emitted, the ids after it are pending.
    std::size_t piece_prefix = 0;
    std::size_t piece_read = 0;
    // The window's texts of the latest piece, reused from token to token.
    std::string piece_before;
    std::string piece_after;
};

// The text that the newest generated id adds to the decoded sequence: the window of earlier ids
// is decoded with it, so that tokens whose text depends on their neighbours (a leading space
// that a decoder strips at the start of a sequence, bytes of one character split over tokens)
// stream the same text as decoding the whole sequence. Empty while a character is incomplete.
// The text lives in `state` until the next call.
EngineResult<std::string_view> next_piece_text(const TokenizerView& tokenizer, DecodeLoopState& state);

// What a loop runs with besides its state.
struct DecodeLoopInputs {
    ForwardStep& session;
    const GenerateOptions& options;
    LogitsProcessorChain& chain;
    const TokenizerView& tokenizer;
    std::optional<std::uint64_t> context_limit;
    const TokenSink* sink = nullptr;
    // The request's admission entry, counted once per committed token (none on the pipeline loop).
    kv::AdmissionQueue* admission = nullptr;
    std::uint64_t admission_key = 0;
    // The pipeline decoder loop reads the row at every step.
    bool allow_greedy_fast_path = true;
};

// Nothing: continue; a reason: finish with it.
using CommitOutcome = std::optional<FinishReason>;
// Nothing: continue; an output: finished.
using StepOutcome = std::optional<GenerationOutput>;

EngineResult<GenerationOutput> run_decode_loop(const DecodeLoopInputs& inputs, DecodeLoopState& state);
EngineResult<StepOutcome> decode_step(const DecodeLoopInputs& inputs, DecodeLoopState& state);
// Records a selected token: appends it to the generated ids, decodes its piece when a sink or the
// chain needs it, decides Eos or a stop entry (a text entry anywhere in the text that this token
// completed), and streams the piece.
EngineResult<CommitOutcome> commit_selected_token(DecodeLoopState& state, std::span<const TokenId> context_tokens,
                                                  TokenId token, const GenerateOptions& options,
                                                  const LogitsProcessorChain& chain, const TokenizerView& tokenizer,
                                                  const TokenSink* sink);
// The output of a finished generation: the generated ids decoded as one sequence, or, when a text
// stop entry finished it, the text before that entry.
EngineResult<GenerationOutput> output_from_state(const TokenizerView& tokenizer, const DecodeLoopState& state,
                                                 FinishReason reason);
// Success unless JSON output ends incomplete without an Eos or stop-entry finish.
EngineResult<void> ensure_complete_json(const GenerateOptions& options, std::string_view generated_text,
                                        const FinishReason& reason);

}  // namespace corvane::engine
