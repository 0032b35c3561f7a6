#include "engine/decode_loop.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "decode/profile.hpp"
#include "grammar/json_prefix.hpp"
#include "engine/sampling.hpp"
#include "kv/admission.hpp"

// Order of the finish checks
//
// One step: (1) the context limit, checked before the forward pass, because the pass would need a
// position the sequence may not have; (2) the forward pass and selection; (3) the commit: the token
// joins the session's history and the admission count before anything can finish, so that an Eos
// or a stop entry still counts the token that ended it; (4) Eos, then the stop entries (an Eos
// token that also completes a stop text reports Eos); (5) back in the loop, max_new_tokens, which
// is only reached after the token's piece was streamed. A context limit hit with the last allowed
// new token therefore reports Length: the limit is checked at the start of the next step, which
// the loop never begins.
//
// JSON-constrained output must be a complete value when a limit ends it (Length, context limit);
// Eos and stop entries are the model's own ending and are taken as they are.
//
// Thread safety: none; a loop and its state belong to one request on the driver thread.

namespace corvane::engine {
namespace {

ChaCha12Rng make_rng(std::optional<std::uint64_t> seed) {
    return seed ? ChaCha12Rng::from_seed(*seed) : ChaCha12Rng::from_entropy();
}

// The output for `reason`, refused when a limit cut JSON output short.
EngineResult<GenerationOutput> finish(const DecodeLoopInputs& inputs, const DecodeLoopState& state,
                                      FinishReason reason) {
    CORVANE_TRY(ensure_complete_json(inputs.options, state.generated_text, reason));
    return output_from_state(inputs.tokenizer, state, std::move(reason));
}

bool eos_selected(const GenerateOptions& options, TokenId token) {
    return options.stop_on_eos && options.eos_token_id && *options.eos_token_id == token;
}

}  // namespace

DecodeLoopState::DecodeLoopState(std::uint64_t cached, std::optional<std::uint64_t> seed, bool collect_logprobs)
    : cached_tokens(cached), rng(make_rng(seed)) {
    if (collect_logprobs) logprobs.emplace();
}

EngineResult<GenerationOutput> GenerationOutput::from_tokens(
    const TokenizerView& tokenizer, std::span<const TokenId> generated_ids, FinishReason reason,
    std::uint64_t cached_tokens, const std::optional<std::vector<TokenLogprobs>>& logprobs) {
    auto text = tokenizer.decode(generated_ids);
    if (!text) return fail_with(text.error(), "Failed to detokenize generated tokens");
    GenerationOutput output{
        reason, std::move(*text), {generated_ids.begin(), generated_ids.end()}, logprobs, cached_tokens};
    return output;
}

EngineResult<GenerationOutput> output_from_state(const TokenizerView& tokenizer, const DecodeLoopState& state,
                                                 FinishReason reason) {
    const bool cut = state.stop_text_end && std::holds_alternative<FinishReason::StopSequence>(reason.value);
    if (!cut) {
        return GenerationOutput::from_tokens(tokenizer, state.generated_ids, std::move(reason), state.cached_tokens,
                                             state.logprobs);
    }
    // The pieces decode the ids as one sequence would, so the text before the stop is theirs.
    const std::size_t end = std::min(*state.stop_text_end, state.generated_text.size());
    return GenerationOutput{std::move(reason), state.generated_text.substr(0, end), state.generated_ids, state.logprobs,
                            state.cached_tokens};
}

EngineResult<void> ensure_complete_json(const GenerateOptions& options, std::string_view generated_text,
                                        const FinishReason& reason) {
    const bool ended_by_model = std::holds_alternative<FinishReason::Eos>(reason.value) ||
                                std::holds_alternative<FinishReason::StopSequence>(reason.value);
    if (ended_by_model || !options.json_constrained() || grammar::json_value_is_complete(generated_text)) return {};
    return std::unexpected(EngineError(std::string(kIncompleteJsonMessage)));
}

EngineResult<std::string_view> next_piece_text(const TokenizerView& tokenizer, DecodeLoopState& state) {
    const std::span<const TokenId> ids(state.generated_ids);
    auto& before = state.piece_before;
    auto& after = state.piece_after;
    CORVANE_TRY(tokenizer.decode_into(ids.subspan(state.piece_prefix, state.piece_read - state.piece_prefix), before));
    CORVANE_TRY(tokenizer.decode_into(ids.subspan(state.piece_prefix), after));
    // A trailing U+FFFD is a character whose bytes are not all here yet: wait for the next token.
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    if (after.size() <= before.size() || after.ends_with(kReplacement)) return std::string_view();
    state.piece_prefix = state.piece_read;
    state.piece_read = ids.size();
    return std::string_view(after).substr(before.size());
}

EngineResult<CommitOutcome> commit_selected_token(DecodeLoopState& state, std::span<const TokenId> context_tokens,
                                                  TokenId token, const GenerateOptions& options,
                                                  const LogitsProcessorChain& chain, const TokenizerView& tokenizer,
                                                  const TokenSink* sink) {
    state.generated_ids.push_back(token);
    const bool has_sink = sink != nullptr && *sink;
    // Nobody reads the text: skip detokenising; only Eos can finish here.
    if (!has_sink && chain.empty()) {
        ++state.steps;
        return eos_selected(options, token) ? CommitOutcome(FinishReason::eos()) : CommitOutcome();
    }
    decode::ProfileSpan detokenize("loop.detokenize");
    auto piece = next_piece_text(tokenizer, state);
    detokenize.finish();
    if (!piece) return fail_with(piece.error(), "Failed to detokenize token {}", token);
    CommitOutcome decision;
    if (!chain.empty()) {
        const std::size_t text_before = state.generated_text.size();
        state.generated_text += *piece;
        if (eos_selected(options, token)) {
            decision = FinishReason::eos();
        } else {
            const SequenceContext context{context_tokens, state.generated_ids, state.generated_text, state.steps,
                                          text_before};
            if (auto match = chain_stop_match(chain, context)) {
                std::string_view kept = state.generated_text;
                if (match->text_end) kept = kept.substr(0, *match->text_end);
                // JSON output goes on past a stop entry until the text before it is a complete value.
                if (!options.json_constrained() || grammar::json_value_is_complete(kept)) {
                    decision = FinishReason::stop_sequence(match->index);
                    state.stop_text_end = match->text_end;
                }
            }
        }
    } else if (eos_selected(options, token)) {
        decision = FinishReason::eos();
    }
    // The piece carries the decision, so a stream learns of the finish with its last piece.
    if (has_sink) {
        CORVANE_TRY((*sink)(TokenPiece{decision, *piece, token}));
    }
    ++state.steps;
    return decision;
}

EngineResult<StepOutcome> decode_step(const DecodeLoopInputs& inputs, DecodeLoopState& state) {
    decode::ProfileSpan step_span("loop.step");
    const auto& options = inputs.options;
    auto& session = inputs.session;
    if (inputs.context_limit && session.history().size() >= *inputs.context_limit) {
        auto output = CORVANE_TRY(finish(inputs, state, FinishReason::context_limit()));
        return StepOutcome(std::move(output));
    }
    TokenId token = 0;
    // The arg-max inside the runner saves reading the row out; anything that looks at the row
    // (processors, log-probabilities, sampling) needs the row.
    const bool fast_path = inputs.allow_greedy_fast_path && inputs.chain.empty() && !options.logprobs &&
                           options.selects_greedily() && session.has_greedy_fast_path();
    if (fast_path) {
        decode::ProfileSpan logits_span("loop.next_logits");
        const auto next = CORVANE_TRY(session.next_token_greedy());
        logits_span.finish();
        if (!next) return fail("greedy fast path unexpectedly returned no token");
        token = *next;
    } else {
        SequenceContext context;
        if (!inputs.chain.empty()) {
            context = {session.history(), state.generated_ids, state.generated_text, state.steps};
        }
        decode::ProfileSpan logits_span("loop.next_logits");
        auto row = CORVANE_TRY(session.next_logits());
        logits_span.finish();
        decode::ProfileSpan sampling("loop.sampling");
        token = CORVANE_TRY(sample_next_token(row, context, options, inputs.chain, state.rng));
        if (state.logprobs && options.logprobs) {
            state.logprobs->push_back(compute_token_logprobs(row, token, options.top_logprobs));
        }
    }
    decode::ProfileSpan commit_token("loop.commit_token");
    // Pending in the session: its KV is written by the next forward pass, which a finish skips.
    session.append_token(token);
    if (inputs.admission != nullptr) inputs.admission->record_token(inputs.admission_key);
    commit_token.finish();
    decode::ProfileSpan commit_selected("loop.commit_selected");
    const auto committed = CORVANE_TRY(
        commit_selected_token(state, session.history(), token, options, inputs.chain, inputs.tokenizer, inputs.sink));
    commit_selected.finish();
    if (!committed) return StepOutcome();
    auto output = CORVANE_TRY(finish(inputs, state, *committed));
    return StepOutcome(std::move(output));
}

EngineResult<GenerationOutput> run_decode_loop(const DecodeLoopInputs& inputs, DecodeLoopState& state) {
    while (state.generated_ids.size() < inputs.options.max_new_tokens) {
        auto outcome = CORVANE_TRY(decode_step(inputs, state));
        if (outcome) return std::move(*outcome);
    }
    return finish(inputs, state, FinishReason::length());
}

}  // namespace corvane::engine
