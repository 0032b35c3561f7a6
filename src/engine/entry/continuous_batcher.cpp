#include "engine/entry/continuous_batcher.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "decode/profile.hpp"
#include "decode/shared_buffer_batch.hpp"
#include "engine/entry/engine.hpp"
#include "engine/sampling.hpp"

// Rows
//
// Slot i of `rows` is runner row i, for as long as a request holds it: admission takes the lowest
// free slot and assigns the runner row; a finished request deactivates the runner row and empties
// the slot; the next admission there assigns it again (the runner starts it at length 0). Runner
// rows without a request stay deactivated, so they never enter a pass.
//
// A row is in one of three states: prefilling (prompt tokens whose KV the runner does not hold yet),
// pending (it holds the logits of its next token, not yet sampled) or awaiting (decoding, needs a
// forward pass). A step admits, runs one forward pass for the awaiting rows, prefills, then samples
// every pending row; rows that finish free their slots for the next step's admission. Pending and
// prefilling rows must not advance in the forward pass: a pass over the active rows only is used
// when every active row is awaiting, else a full-width pass with the others masked out.
//
// Prompts: rows being prefilled run oldest first. When the runner takes several rows in one pass,
// the pass is as wide as the longest chunk to which the oldest row's padding stays cheap, and every
// younger row whose padding to that width costs less than a pass of its own shares it (only rows
// whose chunks are exactly as wide when the runner cannot pad); the rest wait for the next pass.
// Every pass, shared or not, stays within the chunk size, padding included, so running streams
// wait about as long between steps as before.
//
// Only fresh rows (no KV yet) share a prompt pass; a row that continues its prompt runs alone.
// GroupQueryAttention, as ONNX Runtime's CPU kernel runs it, takes a pass of several rows and many
// tokens only as every row's first prompt (the pass's total length equal to its width): a row with
// past KV in such a pass fails it.
//
// Failures: one request's error ends that request alone (a failure output in its place), and the
// others carry on. A pass over several rows that fails is run again one row at a time, so that only
// the rows that fail on their own end; a row the runner moved in the failed pass cannot run again
// and ends with the pass's error. A group prompt pass that failed while its rows went through alone
// ends grouping for the rest of the episode. Runners leave a row's length where it was when a pass
// fails, so a row runs again from the same position. The step itself fails only when the runner
// cannot release a row.
//
// Thread safety: none; the batcher belongs to the model's driver thread.

namespace corvane::engine {
namespace {

constexpr std::string_view kZeroBatch = "continuous batch max_batch must be greater than zero";

auto log() { return logging::logger("corvane_engine::batch"); }

struct WaitingRequest {
    GenerateOptions options;
    std::uint64_t context_limit = 0;
    std::vector<TokenId> prompt;
    LogitsProcessorChain chain;
    std::uint64_t request_id = 0;
};

struct BatchRow {
    GenerateOptions options;
    std::uint64_t context_limit = 0;
    std::vector<TokenId> context;  // prompt, then every token sampled for the row
    LogitsProcessorChain chain;
    DecodeLoopState state;
    std::vector<float> logits;  // the latest forward pass's row, while `pending`; refilled in place
    bool pending = false;
    std::uint64_t request_id = 0;
    std::size_t index = 0;
    std::size_t prompt_length = 0;
    std::size_t prefilled = 0;  // prompt tokens whose KV the runner holds

    bool prefilling() const { return prefilled < prompt_length; }
    // No KV yet: its first prompt chunk may share a pass with other fresh rows.
    bool fresh() const { return prefilled == 0; }
    // The positions of KV the runner should hold for the row: the prompt tokens prefilled, then every
    // sampled token but one still to feed.
    std::uint64_t kv_length() const { return prefilling() ? prefilled : context.size() - (pending ? 0 : 1); }
    // The token a one-token pass feeds: the next prompt token, or the last sampled one.
    TokenId next_token() const { return prefilling() ? context[prefilled] : context.back(); }
};

EngineError runner_failure(FailureStep step, const ort::OrtError& error) {
    return step_failure(step, EngineError(error));
}

}  // namespace

struct ContinuousBatcher::Impl {
    Impl(std::unique_ptr<decode::BatchRunner> r, const TokenizerView& t, std::optional<std::uint64_t> cap,
         std::size_t rows_count, std::uint64_t chunk)
        : runner(std::move(r)),
          tokenizer(t),
          context_cap(cap),
          max_len(runner->max_len()),
          prefill_chunk(std::max<std::uint64_t>(1, chunk)),
          chunked(runner->prefills_in_chunks()),
          grouping(chunked ? runner->group_prefill() : decode::GroupPrefill::None),
          rows(rows_count),
          width(runner->batch_size()),
          tokens(width),
          positions(width),
          mask(std::make_unique<bool[]>(width)) {
        ready.reserve(rows_count);
        awaiting.reserve(rows_count);
        active.reserve(width);
        // The sink copies the piece out before the commit's text goes away.
        sink = [this](const TokenPiece& piece) -> EngineResult<void> {
            captured = OwnedTokenPiece::from(piece);
            return {};
        };
    }

    EngineResult<std::uint64_t> submit(GenerationRequest request);
    EngineResult<void> admit_waiting();
    // Runs prompt chunks of the rows being prefilled, oldest first: every prompt when no row is
    // decoding, else at most one chunk's worth of tokens, so running streams keep their pace.
    EngineResult<void> prefill();
    // The next `count` prompt tokens of the row in a pass of its own; the last chunk leaves its
    // logits pending. Errors are the row's own.
    EngineResult<void> run_chunk(std::size_t index, std::uint64_t count);
    // The rows that share the next prompt pass with the oldest one (`prefilling` holds fresh rows in
    // age order): `group`, with each one's tokens in the pass in `group_counts`.
    void plan_group(std::span<BatchRow* const> prefilling, std::uint64_t budget);
    // One pass over the planned group; returns the tokens it ran, padding included.
    EngineResult<std::uint64_t> prefill_group();
    // Up to `budget` one-token passes, each taking the next prompt token of every row being prefilled.
    EngineResult<void> prefill_token_passes(std::uint64_t budget);
    EngineResult<void> step();
    // Samples, commits and decides whether the row ends: true when its finished output is queued.
    // Errors are the row's own.
    EngineResult<bool> sample_row(BatchRow& row);
    EngineResult<void> forward_pass();
    EngineResult<void> active_pass();
    // One `advance_rows` pass feeding each of `indices` its next token, every other row masked out.
    EngineResult<void> one_token_pass(std::span<const std::size_t> indices, FailureStep step);
    // The same for one row, whose errors are its own.
    EngineResult<void> advance_alone(std::size_t index, FailureStep step);
    // After a failed pass over several rows: `run_alone(i)` runs the i-th again alone, unless the
    // runner moved it, which ends it with the pass's error. Whether every row went through.
    template <typename RunAlone>
    EngineResult<bool> retry_alone(std::span<const std::size_t> indices, const EngineError& error,
                                   RunAlone&& run_alone);
    // The row's next token and its position (the runner row's length), into entry `entry` of the
    // pass inputs.
    EngineResult<void> stage_input(std::size_t index, std::size_t entry);
    // After a pass that fed the row one token: a prompt token counts as prefilled; the logits (entry
    // `entry`) are held once the prompt is through.
    EngineResult<void> take_token(BatchRow& row, const ort::OrtTensor& logits, std::size_t entry);
    // Copies entry `entry` of a pass's logits into the row, which then holds them pending.
    EngineResult<void> hold_logits(BatchRow& row, const ort::OrtTensor& logits, std::size_t entry);
    // Ends the request of the row in `index` with its error: the failure is queued for it, and the row
    // is released. A row already gone is left alone.
    EngineResult<void> fail_row(std::size_t index, EngineError error);
    // A row's own failure ends that row alone; success passes through.
    EngineResult<void> contain(std::size_t index, EngineResult<void> outcome);
    // Empties the slot and takes its runner row out of every pass; a refusal fails the step.
    EngineResult<void> release_row(std::size_t index);
    std::uint64_t context_limit_of(const GenerateOptions& options) const;
    void clear_inputs();

    std::unique_ptr<decode::BatchRunner> runner;
    const TokenizerView& tokenizer;
    std::optional<std::uint64_t> context_cap;
    std::uint64_t max_len;
    std::uint64_t prefill_chunk;
    bool chunked;                   // the runner takes many tokens of a row per pass
    decode::GroupPrefill grouping;  // whether, and which, rows' prompts can share a pass
    std::deque<WaitingRequest> waiting;
    std::vector<std::unique_ptr<BatchRow>> rows;
    // Handed over whole by drain_outputs; one buffer per step carries all of that step's outputs.
    std::vector<BatchOutput> outputs;
    std::uint64_t next_request_id = 0;

    // Forward-pass inputs, one entry per runner row, reused every pass.
    std::size_t width;
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> positions;
    std::unique_ptr<bool[]> mask;
    std::vector<std::size_t> ready;     // rows holding pending logits, before sampling
    std::vector<std::size_t> awaiting;  // rows needing logits, before the forward pass or a prompt token pass
    std::vector<std::size_t> active;    // the runner's active rows, before the forward pass
    std::vector<std::size_t> staged;    // the rows of a one-token pass
    std::vector<std::int64_t> chunk_tokens, chunk_positions;
    std::vector<BatchRow*> prefilling_rows, group;
    std::vector<std::uint64_t> group_counts;
    std::vector<decode::PrefillPart> group_parts;
    std::optional<OwnedTokenPiece> captured;
    TokenSink sink;
};

std::uint64_t ContinuousBatcher::Impl::context_limit_of(const GenerateOptions& options) const {
    const auto bound = context_cap ? context_cap : options.max_context;
    return bound ? std::min(max_len, *bound) : max_len;
}

EngineResult<void> ContinuousBatcher::Impl::stage_input(std::size_t index, std::size_t entry) {
    const BatchRow& row = *rows[index];
    if (row.context.empty()) return fail("continuous row has empty context");
    auto length = runner->row_length(index);
    if (!length) return std::unexpected(runner_failure(FailureStep::ReadContinuousRowLength, length.error()));
    tokens[entry] = row.next_token();
    positions[entry] = static_cast<std::int64_t>(*length);
    return {};
}

EngineResult<void> ContinuousBatcher::Impl::hold_logits(BatchRow& row, const ort::OrtTensor& logits,
                                                        std::size_t entry) {
    if (auto filled = decode::batch_logits_row_into(logits, entry, 0, row.logits); !filled)
        return std::unexpected(runner_failure(FailureStep::ExtractRowLogits, filled.error()));
    row.pending = true;
    return {};
}

EngineResult<void> ContinuousBatcher::Impl::take_token(BatchRow& row, const ort::OrtTensor& logits, std::size_t entry) {
    if (row.prefilling() && ++row.prefilled < row.prompt_length) return {};
    return hold_logits(row, logits, entry);
}

EngineResult<void> ContinuousBatcher::Impl::release_row(std::size_t index) {
    rows[index].reset();
    if (auto released = runner->deactivate_row(index); !released)
        return std::unexpected(runner_failure(FailureStep::DeactivateContinuousRow, released.error()));
    return {};
}

EngineResult<void> ContinuousBatcher::Impl::fail_row(std::size_t index, EngineError error) {
    if (!rows[index]) return {};
    const std::uint64_t id = rows[index]->request_id;
    log()->warn("continuous request failed request_id={} row={} error={}", id, index, error.message());
    outputs.push_back(BatchOutput{id, BatchFailure{std::move(error)}});
    return release_row(index);
}

EngineResult<void> ContinuousBatcher::Impl::contain(std::size_t index, EngineResult<void> outcome) {
    if (outcome) return {};
    return fail_row(index, std::move(outcome.error()));
}

template <typename RunAlone>
EngineResult<bool> ContinuousBatcher::Impl::retry_alone(std::span<const std::size_t> indices, const EngineError& error,
                                                        RunAlone&& run_alone) {
    log()->warn("continuous pass over {} rows failed; running them one at a time: {}", indices.size(), error.message());
    bool all = true;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const std::size_t index = indices[i];
        if (!rows[index]) continue;
        auto length = runner->row_length(index);
        const bool in_place = length && *length == rows[index]->kv_length();
        auto outcome = in_place ? run_alone(i) : EngineResult<void>(std::unexpected(error));
        if (outcome) continue;
        all = false;
        CORVANE_TRY(fail_row(index, std::move(outcome.error())));
    }
    return all;
}

void ContinuousBatcher::Impl::clear_inputs() {
    std::ranges::fill(tokens, 0);
    std::ranges::fill(positions, 0);
    std::fill_n(mask.get(), width, false);
}

EngineResult<std::uint64_t> ContinuousBatcher::Impl::submit(GenerationRequest request) {
    // Marks the arrival in the trace: which step a request joined, and how long it waited for it.
    decode::ProfileSpan span("loop.submit");
    const std::uint64_t id = next_request_id++;
    GenerateOptions& options = request.options;
    CORVANE_TRY(options.validate());
    const auto eos = tokenizer.eos_token_ids();
    if (!options.eos_token_id && !eos.empty()) options.eos_token_id = eos.front();

    std::vector<TokenId> prompt;
    if (auto* ids = std::get_if<std::vector<TokenId>>(&request.prompt.value)) {
        prompt = std::move(*ids);
    } else {
        auto encoded = tokenizer.encode(std::get<std::string>(request.prompt.value));
        if (!encoded)
            return std::unexpected(step_failure(FailureStep::ContinuousTokenizePrompt, Error(encoded.error())));
        prompt = std::move(*encoded);
    }
    if (prompt.empty()) return fail("prompt must contain at least one token");

    const std::uint64_t limit = context_limit_of(options);
    auto chain = CORVANE_TRY(build_logits_processors(options, &tokenizer));

    if (prompt.size() >= limit) {
        const auto reason = FinishReason::context_limit();
        CORVANE_TRY(ensure_complete_json(options, "", reason));
        // Asked-for log-probabilities are an empty list here, as for any output without tokens,
        // so that callers can tell "none generated" from "none collected".
        std::optional<std::vector<TokenLogprobs>> logprobs;
        if (options.logprobs) logprobs.emplace();
        auto output = CORVANE_TRY(GenerationOutput::from_tokens(tokenizer, {}, reason, 0, logprobs));
        outputs.push_back(BatchOutput{id, std::move(output)});
        return id;
    }
    waiting.push_back(WaitingRequest{std::move(options), limit, std::move(prompt), std::move(chain), id});
    return id;
}

EngineResult<void> ContinuousBatcher::Impl::admit_waiting() {
    // Admission assigns rows only; their prompts run in `prefill`.
    while (!waiting.empty()) {
        auto free = std::ranges::find_if(rows, [](const auto& row) { return row == nullptr; });
        if (free == rows.end()) break;
        const auto index = static_cast<std::size_t>(free - rows.begin());
        WaitingRequest request = std::move(waiting.front());
        waiting.pop_front();
        if (auto assigned = runner->assign_row(index); !assigned) {
            // That request ends; the next waiting one tries the row again.
            outputs.push_back(BatchOutput{
                request.request_id, BatchFailure{runner_failure(FailureStep::AssignContinuousRow, assigned.error())}});
            continue;
        }

        // A seed is offset by the row index, so equal seeds draw alike only in the same row.
        std::optional<std::uint64_t> seed;
        if (request.options.seed) seed = *request.options.seed + index;
        const bool logprobs = request.options.logprobs;
        const std::size_t prompt_length = request.prompt.size();
        auto row = std::make_unique<BatchRow>(BatchRow{std::move(request.options),
                                                       request.context_limit,
                                                       std::move(request.prompt),
                                                       std::move(request.chain),
                                                       DecodeLoopState(0, seed, logprobs),
                                                       {},
                                                       false,
                                                       request.request_id,
                                                       index,
                                                       prompt_length,
                                                       0});
        row->context.reserve(row->context_limit);
        row->state.generated_ids.reserve(std::min(row->options.max_new_tokens, row->context_limit));
        *free = std::move(row);
    }
    return {};
}

EngineResult<void> ContinuousBatcher::Impl::prefill() {
    const bool decoding = std::ranges::any_of(rows, [](const auto& row) { return row && !row->prefilling(); });
    std::uint64_t budget = decoding ? prefill_chunk : std::numeric_limits<std::uint64_t>::max();
    if (!chunked) return prefill_token_passes(budget);
    for (;;) {
        // Oldest request first: it has waited longest for its first token.
        prefilling_rows.clear();
        for (auto& row : rows)
            if (row && row->prefilling()) prefilling_rows.push_back(row.get());
        if (prefilling_rows.empty() || budget == 0) return {};
        std::ranges::sort(prefilling_rows, {}, &BatchRow::request_id);
        BatchRow& oldest = *prefilling_rows.front();
        if (grouping != decode::GroupPrefill::None && oldest.fresh()) {
            std::erase_if(prefilling_rows, [](const BatchRow* row) { return !row->fresh(); });
            if (prefilling_rows.size() > 1) {
                plan_group(prefilling_rows, budget);
                if (group.size() > 1) {
                    auto ran = CORVANE_TRY(prefill_group());
                    budget -= std::min(budget, ran);
                    continue;
                }
            }
        }
        decode::ProfileSpan span("loop.prefill");
        const std::uint64_t count =
            std::min<std::uint64_t>({oldest.prompt_length - oldest.prefilled, budget, prefill_chunk});
        CORVANE_TRY(contain(oldest.index, run_chunk(oldest.index, count)));
        budget -= count;
    }
}

void ContinuousBatcher::Impl::plan_group(std::span<BatchRow* const> prefilling, std::uint64_t budget) {
    // A pass runs at most a chunk's worth of tokens, padding included, however many rows share it.
    // A row joins when its padding costs no more than a pass of its own would save: at most as many
    // tokens as it brings, or as a small pass's fixed cost (the weights are read once per pass).
    constexpr std::uint64_t kPassCost = 16;
    const std::uint64_t cap = std::min(budget, prefill_chunk);
    auto remaining = [](const BatchRow* row) -> std::uint64_t { return row->prompt_length - row->prefilled; };
    auto joins = [&](const BatchRow* row, std::uint64_t width) {
        const std::uint64_t count = std::min(remaining(row), width);
        if (row->prefilled + width > max_len) return false;  // its padding must fit too
        if (grouping == decode::GroupPrefill::EqualLengths) return count == width;
        return width - count <= std::max(count, kPassCost);
    };
    // Padded to the longest chunk that the oldest row can still join; equal chunks of its width.
    std::uint64_t width = std::min(remaining(prefilling.front()), cap);
    if (grouping == decode::GroupPrefill::Padded)
        for (const BatchRow* row : prefilling) {
            const std::uint64_t wider = std::min(remaining(row), cap);
            if (wider > width && joins(prefilling.front(), wider)) width = wider;
        }
    group.clear();
    for (BatchRow* row : prefilling)
        if (group.empty() || joins(row, width)) group.push_back(row);
    // Within the cap: the oldest members whole while two or more fit; else a narrower pass for every
    // member (each continues alone afterwards), or, past one token each, fewer members.
    if (const std::uint64_t fit = cap / width; group.size() > fit && fit >= 2) {
        group.resize(static_cast<std::size_t>(fit));
    } else if (group.size() * width > cap) {
        width = std::max<std::uint64_t>(1, cap / group.size());
        if (group.size() > cap) group.resize(static_cast<std::size_t>(cap));
    }
    // Narrowing may leave members of an equal-lengths group with fewer tokens than the width: they wait.
    if (grouping == decode::GroupPrefill::EqualLengths)
        std::erase_if(group, [&](const BatchRow* row) { return remaining(row) < width; });
    group_counts.clear();
    for (const BatchRow* row : group) group_counts.push_back(std::min(remaining(row), width));
}

EngineResult<std::uint64_t> ContinuousBatcher::Impl::prefill_group() {
    decode::ProfileSpan span("loop.prefill");
    chunk_tokens.clear();
    std::uint64_t width = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const BatchRow& row = *group[i];
        const auto first = row.context.begin() + static_cast<std::ptrdiff_t>(row.prefilled);
        chunk_tokens.insert(chunk_tokens.end(), first, first + static_cast<std::ptrdiff_t>(group_counts[i]));
        width = std::max(width, group_counts[i]);
    }
    // The parts view `chunk_tokens`, complete by now.
    group_parts.clear();
    std::size_t offset = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
        group_parts.push_back(
            {group[i]->index,
             std::span<const std::int64_t>(chunk_tokens).subspan(offset, static_cast<std::size_t>(group_counts[i]))});
        offset += static_cast<std::size_t>(group_counts[i]);
    }
    const std::uint64_t ran = width * group.size();
    auto logits = runner->prefill_rows(group_parts);
    if (!logits) {
        // By index: a row that fails alone leaves its slot, and `group` would point at nothing.
        std::vector<std::size_t> members;
        for (const BatchRow* row : group) members.push_back(row->index);
        const auto error = runner_failure(FailureStep::ContinuousPrefill, logits.error());
        const bool alone = CORVANE_TRY(
            retry_alone(members, error, [&](std::size_t i) { return run_chunk(members[i], group_counts[i]); }));
        if (alone) {
            // The rows go through one at a time: the graph refuses them together.
            log()->warn("group prompt passes disabled for this batch: {}", error.message());
            grouping = decode::GroupPrefill::None;
        }
        return ran;
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        BatchRow& row = *group[i];
        row.prefilled += group_counts[i];
        // Only the prompt's last chunk yields logits worth keeping: those of the first new token.
        if (row.prefilling()) continue;
        CORVANE_TRY(contain(row.index, hold_logits(row, *logits, i)));
    }
    return ran;
}

EngineResult<void> ContinuousBatcher::Impl::run_chunk(std::size_t index, std::uint64_t count) {
    BatchRow& row = *rows[index];
    auto length = runner->row_length(index);
    if (!length) return std::unexpected(runner_failure(FailureStep::ReadContinuousRowLength, length.error()));
    chunk_tokens.assign(row.context.begin() + static_cast<std::ptrdiff_t>(row.prefilled),
                        row.context.begin() + static_cast<std::ptrdiff_t>(row.prefilled + count));
    chunk_positions.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) chunk_positions[i] = static_cast<std::int64_t>(*length + i);
    auto logits = runner->prefill_row(index, chunk_tokens, chunk_positions);
    if (!logits) return std::unexpected(runner_failure(FailureStep::ContinuousPrefill, logits.error()));
    row.prefilled += count;
    // Only the prompt's last chunk yields logits worth keeping: those of the first new token.
    if (row.prefilling()) return {};
    return hold_logits(row, *logits, 0);
}

EngineResult<void> ContinuousBatcher::Impl::prefill_token_passes(std::uint64_t budget) {
    // Each pass feeds the next prompt token of every row being prefilled; every other row stays
    // out. A row's KV and logits do not depend on the other rows of a pass.
    for (std::uint64_t pass = 0; pass < budget; ++pass) {
        decode::ProfileSpan span("loop.prefill");
        awaiting.clear();
        for (const auto& row : rows)
            if (row && row->prefilling()) awaiting.push_back(row->index);
        if (awaiting.empty()) return {};
        CORVANE_TRY(one_token_pass(awaiting, FailureStep::ContinuousPrefill));
    }
    return {};
}

EngineResult<void> ContinuousBatcher::Impl::step() {
    decode::ProfileSpan span("loop.step");
    if (outputs.capacity() == 0) outputs.reserve(2 * rows.size());
    // Passes first, sampling last: the tokens a step commits are drained as soon as it returns,
    // not one forward pass later, and a prompt whose prefill ends here is sampled in the same step.
    CORVANE_TRY(admit_waiting());
    CORVANE_TRY(forward_pass());
    CORVANE_TRY(prefill());
    ready.clear();
    for (std::size_t slot = 0; slot < rows.size(); ++slot) {
        if (rows[slot] && rows[slot]->pending) ready.push_back(slot);
    }
    for (std::size_t slot : ready) {
        auto finished = sample_row(*rows[slot]);
        if (!finished) {
            CORVANE_TRY(fail_row(slot, std::move(finished.error())));
        } else if (*finished) {
            CORVANE_TRY(release_row(slot));
        }
    }
    return {};
}

EngineResult<bool> ContinuousBatcher::Impl::sample_row(BatchRow& row) {
    if (!row.pending) return fail("active continuous row has no pending logits");
    row.pending = false;
    auto& state = row.state;
    const GenerateOptions& options = row.options;

    decode::ProfileSpan sampling("loop.sampling");
    const SequenceContext context{row.context, state.generated_ids, state.generated_text, state.steps};
    const TokenId token = CORVANE_TRY(sample_next_token(row.logits, context, options, row.chain, state.rng));
    if (state.logprobs && options.logprobs)
        state.logprobs->push_back(compute_token_logprobs(row.logits, token, options.top_logprobs));
    sampling.finish();
    row.context.push_back(token);

    captured.reset();
    decode::ProfileSpan commit("loop.commit_selected");
    auto committed = commit_selected_token(state, row.context, token, options, row.chain, tokenizer, &sink);
    commit.finish();
    CORVANE_TRY(std::move(committed));
    if (captured) outputs.push_back(BatchOutput{row.request_id, std::move(*captured)});

    // The same order as the single-request loop: Eos and stop entries, then max_new_tokens, then the
    // context limit.
    std::optional<FinishReason> reason = *committed;
    if (!reason && state.generated_ids.size() >= options.max_new_tokens) reason = FinishReason::length();
    if (!reason && row.context.size() >= row.context_limit) reason = FinishReason::context_limit();
    if (!reason) return false;
    CORVANE_TRY(ensure_complete_json(options, state.generated_text, *reason));
    auto output = CORVANE_TRY(output_from_state(tokenizer, state, *reason));
    outputs.push_back(BatchOutput{row.request_id, std::move(output)});
    return true;
}

EngineResult<void> ContinuousBatcher::Impl::forward_pass() {
    awaiting.clear();
    for (std::size_t slot = 0; slot < rows.size(); ++slot) {
        if (rows[slot] && !rows[slot]->pending && !rows[slot]->prefilling()) awaiting.push_back(slot);
    }
    if (awaiting.empty()) return {};
    decode::ProfileSpan span("loop.next_logits");
    runner->active_rows_into(active);
    // Rows that hold unsampled logits or are still being prefilled must not advance: only a pass
    // over the whole batch can leave them out.
    if (active.size() == awaiting.size()) return active_pass();
    return one_token_pass(awaiting, FailureStep::ContinuousDecodeStep);
}

EngineResult<void> ContinuousBatcher::Impl::one_token_pass(std::span<const std::size_t> indices, FailureStep step) {
    // Inputs by runner row; rows outside `indices` stay masked out and keep their KV.
    clear_inputs();
    staged.clear();
    for (std::size_t index : indices) {
        if (auto ready_row = stage_input(index, index); !ready_row) {
            CORVANE_TRY(fail_row(index, std::move(ready_row.error())));
            continue;
        }
        mask[index] = true;
        staged.push_back(index);
    }
    if (staged.empty()) return {};
    auto logits = runner->advance_rows(tokens, positions, std::span<const bool>(mask.get(), width));
    if (!logits) {
        auto error = runner_failure(step, logits.error());
        if (staged.size() == 1) return fail_row(staged.front(), std::move(error));
        CORVANE_TRY(retry_alone(staged, error, [&](std::size_t i) { return advance_alone(staged[i], step); }));
        return {};
    }
    for (std::size_t index : staged) {
        CORVANE_TRY(contain(index, take_token(*rows[index], *logits, index)));
    }
    return {};
}

EngineResult<void> ContinuousBatcher::Impl::advance_alone(std::size_t index, FailureStep step) {
    clear_inputs();
    CORVANE_TRY(stage_input(index, index));
    mask[index] = true;
    auto logits = runner->advance_rows(tokens, positions, std::span<const bool>(mask.get(), width));
    if (!logits) return std::unexpected(runner_failure(step, logits.error()));
    return take_token(*rows[index], *logits, index);
}

EngineResult<void> ContinuousBatcher::Impl::active_pass() {
    // Inputs and logits by entry k of the runner's active order, which need not ascend.
    for (std::size_t k = 0; k < active.size(); ++k) {
        const std::size_t index = active[k];
        if (index >= rows.size() || !rows[index]) return fail("active continuous row is not assigned");
        if (auto ready_row = stage_input(index, k); !ready_row) {
            // That row ends; the others go through a pass that leaves it out.
            CORVANE_TRY(fail_row(index, std::move(ready_row.error())));
            std::erase(awaiting, index);
            return one_token_pass(awaiting, FailureStep::ContinuousDecodeStep);
        }
    }
    const std::span<const std::int64_t> ids(tokens.data(), active.size());
    const std::span<const std::int64_t> pos(positions.data(), active.size());
    auto logits = runner->advance_active_rows(ids, pos);
    if (!logits) {
        auto error = runner_failure(FailureStep::ContinuousActiveStep, logits.error());
        if (active.size() == 1) return fail_row(active.front(), std::move(error));
        CORVANE_TRY(retry_alone(
            active, error, [&](std::size_t i) { return advance_alone(active[i], FailureStep::ContinuousDecodeStep); }));
        return {};
    }
    for (std::size_t k = 0; k < active.size(); ++k) {
        CORVANE_TRY(contain(active[k], take_token(*rows[active[k]], *logits, k)));
    }
    return {};
}

ContinuousBatcher::ContinuousBatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContinuousBatcher::~ContinuousBatcher() = default;

EngineResult<std::unique_ptr<ContinuousBatcher>> ContinuousBatcher::create(std::unique_ptr<decode::BatchRunner> runner,
                                                                           const TokenizerView& tokenizer,
                                                                           std::optional<std::uint64_t> context_cap,
                                                                           std::uint64_t max_batch,
                                                                           std::uint64_t prefill_chunk) {
    if (max_batch == 0) return fail("{}", kZeroBatch);
    // Runners start with every row active; here a row is active only while a request holds it.
    for (std::uint64_t row = 0; row < max_batch; ++row) {
        if (auto cleared = runner->deactivate_row(static_cast<std::size_t>(row)); !cleared)
            return std::unexpected(
                step_failure(FailureStep::InitializeContinuousRow, std::to_string(row), Error(cleared.error())));
    }
    auto impl = std::make_unique<Impl>(std::move(runner), tokenizer, context_cap, static_cast<std::size_t>(max_batch),
                                       prefill_chunk);
    return std::unique_ptr<ContinuousBatcher>(new ContinuousBatcher(std::move(impl)));
}

EngineResult<std::uint64_t> ContinuousBatcher::submit(GenerationRequest request) {
    return impl_->submit(std::move(request));
}

EngineResult<void> ContinuousBatcher::step() { return impl_->step(); }

std::vector<BatchOutput> ContinuousBatcher::drain_outputs() { return std::exchange(impl_->outputs, {}); }

bool ContinuousBatcher::is_idle() const {
    return impl_->waiting.empty() && impl_->outputs.empty() &&
           std::ranges::all_of(impl_->rows, [](const auto& row) { return row == nullptr; });
}

EngineResult<std::optional<CancelledRequest>> ContinuousBatcher::cancel(std::uint64_t request_id) {
    auto& impl = *impl_;
    std::erase_if(impl.outputs, [request_id](const BatchOutput& output) { return output.request_id == request_id; });
    if (auto waiting = std::ranges::find(impl.waiting, request_id, &WaitingRequest::request_id);
        waiting != impl.waiting.end()) {
        impl.waiting.erase(waiting);
        return CancelledRequest{false, 0};
    }
    auto row =
        std::ranges::find_if(impl.rows, [request_id](const auto& r) { return r && r->request_id == request_id; });
    if (row == impl.rows.end()) return std::nullopt;
    const std::uint64_t generated = (*row)->state.generated_ids.size();
    const std::size_t index = (*row)->index;
    row->reset();
    // The runner row leaves every pass now; the next admission there starts it at length 0.
    if (auto released = impl.runner->deactivate_row(index); !released)
        return std::unexpected(runner_failure(FailureStep::DeactivateContinuousRow, released.error()));
    return CancelledRequest{true, generated};
}

EngineResult<std::unique_ptr<ContinuousBatcher>> Engine::create_continuous_batcher(std::uint64_t max_batch) const {
    if (max_batch == 0) return fail("{}", kZeroBatch);
    if (!decoder_) return fail("ORT decoder session is unavailable");
    if (max_batch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("batch size exceeds i64");
    std::unique_ptr<decode::BatchRunner> runner;
    if (std::holds_alternative<decode::StaticCachePlan>(kv_plan_)) {
        auto created = decode::StaticCacheBatch::create(*decoder_, max_batch);
        if (!created) return fail_with(created.error(), "Failed to create continuous static-cache session");
        runner = std::move(*created);
    } else if (const auto* shared = std::get_if<decode::SharedBufferPlan>(&kv_plan_)) {
        auto created = decode::SharedBufferBatch::create(*decoder_, max_batch, shared->capacity);
        if (!created) return fail_with(created.error(), "Failed to create continuous shared-buffer session");
        runner = std::move(*created);
    } else {
        return fail("continuous batching requires a STATIC-CACHE or shared-buffer past/present model");
    }
    return ContinuousBatcher::create(std::move(runner), *tokenizer_view_, declared_max_sequence_length_, max_batch,
                                     prefill_chunk_tokens_);
}

}  // namespace corvane::engine
