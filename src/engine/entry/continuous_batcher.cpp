#include "engine/entry/continuous_batcher.hpp"

#include <algorithm>
#include <limits>
#include <utility>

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
// A failed prompt pass drops the rows it was prefilling (their KV is in an unknown state); any other
// failure leaves the rows as they are and returns the error from the step.
//
// Thread safety: none; the batcher belongs to the model's driver thread.

namespace corvane::engine {
namespace {

constexpr std::string_view kZeroBatch = "continuous batch max_batch must be greater than zero";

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
    // Up to `budget` prompt tokens of one row in one pass; the last chunk leaves its logits pending.
    EngineResult<std::uint64_t> prefill_chunk_of(BatchRow& row, std::uint64_t budget);
    // The rows that share the next prompt pass with the oldest one (`prefilling` is in age order):
    // `group`, with each one's tokens in the pass in `group_counts`.
    void plan_group(std::span<BatchRow* const> prefilling, std::uint64_t budget);
    // One pass over the planned group; returns the tokens it ran, padding included.
    EngineResult<std::uint64_t> prefill_group();
    // Up to `budget` one-token passes, each taking the next prompt token of every row being prefilled.
    EngineResult<void> prefill_token_passes(std::uint64_t budget);
    EngineResult<void> step();
    // Samples, commits and finishes or keeps the row; the slot is empty meanwhile.
    EngineResult<void> sample_row(std::size_t slot);
    EngineResult<void> forward_pass();
    EngineResult<void> full_pass();
    EngineResult<void> active_pass(std::span<const std::size_t> active);
    // The last token of a decoding row and its position (the runner row's length), into entry `entry`
    // of the pass inputs.
    EngineResult<void> stage_decode_input(std::size_t index, std::size_t entry);
    // Copies entry `entry` of a pass's logits into the row, which then holds them pending.
    EngineResult<void> hold_logits(BatchRow& row, const ort::OrtTensor& logits, std::size_t entry);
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
    std::vector<std::size_t> awaiting;  // rows needing logits, before the forward pass
    std::vector<std::size_t> active;    // the runner's active rows, before the forward pass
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

EngineResult<void> ContinuousBatcher::Impl::stage_decode_input(std::size_t index, std::size_t entry) {
    const BatchRow& row = *rows[index];
    if (row.context.empty()) return fail("continuous row has empty context");
    auto length = runner->row_length(index);
    if (!length) return std::unexpected(runner_failure(FailureStep::ReadContinuousRowLength, length.error()));
    tokens[entry] = row.context.back();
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
        if (auto assigned = runner->assign_row(index); !assigned)
            return std::unexpected(runner_failure(FailureStep::AssignContinuousRow, assigned.error()));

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
        if (grouping != decode::GroupPrefill::None && prefilling_rows.size() > 1) {
            plan_group(prefilling_rows, budget);
            if (group.size() > 1) {
                auto ran = CORVANE_TRY(prefill_group());
                budget -= std::min(budget, ran);
                continue;
            }
        }
        BatchRow* next = prefilling_rows.front();
        auto ran = prefill_chunk_of(*next, budget);
        if (!ran) {
            // The row is dropped; its runner row stays assigned.
            rows[next->index].reset();
            return std::unexpected(std::move(ran.error()));
        }
        budget -= *ran;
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
    // Within the cap: a narrower pass for every member, or, past one token each, fewer members.
    if (group.size() * width > cap) width = std::max<std::uint64_t>(1, cap / group.size());
    if (group.size() > cap) group.resize(static_cast<std::size_t>(cap));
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
    auto logits = runner->prefill_rows(group_parts);
    if (!logits) {
        // None of the rows can tell how far its KV got: all are dropped; their runner rows stay assigned.
        for (BatchRow* row : group) rows[row->index].reset();
        return std::unexpected(runner_failure(FailureStep::ContinuousPrefill, logits.error()));
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        BatchRow& row = *group[i];
        row.prefilled += group_counts[i];
        // Only the prompt's last chunk yields logits worth keeping: those of the first new token.
        if (row.prefilling()) continue;
        CORVANE_TRY(hold_logits(row, *logits, i));
    }
    return width * group.size();
}

EngineResult<std::uint64_t> ContinuousBatcher::Impl::prefill_chunk_of(BatchRow& row, std::uint64_t budget) {
    decode::ProfileSpan span("loop.prefill");
    const std::uint64_t count = std::min<std::uint64_t>({row.prompt_length - row.prefilled, budget, prefill_chunk});
    auto length = runner->row_length(row.index);
    if (!length) return std::unexpected(runner_failure(FailureStep::ReadContinuousRowLength, length.error()));
    chunk_tokens.assign(row.context.begin() + static_cast<std::ptrdiff_t>(row.prefilled),
                        row.context.begin() + static_cast<std::ptrdiff_t>(row.prefilled + count));
    chunk_positions.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) chunk_positions[i] = static_cast<std::int64_t>(*length + i);
    auto logits = runner->prefill_row(row.index, chunk_tokens, chunk_positions);
    if (!logits) return std::unexpected(runner_failure(FailureStep::ContinuousPrefill, logits.error()));
    row.prefilled += count;
    // Only the prompt's last chunk yields logits worth keeping: those of the first new token.
    if (!row.prefilling()) {
        CORVANE_TRY(hold_logits(row, *logits, 0));
    }
    return count;
}

EngineResult<void> ContinuousBatcher::Impl::prefill_token_passes(std::uint64_t budget) {
    // Each pass feeds the next prompt token of every row being prefilled; every other row stays
    // out. A row's KV and logits do not depend on the other rows of a pass.
    for (std::uint64_t pass = 0; pass < budget; ++pass) {
        decode::ProfileSpan span("loop.prefill");
        clear_inputs();
        bool any = false;
        for (const auto& row : rows) {
            if (!row || !row->prefilling()) continue;
            auto length = runner->row_length(row->index);
            if (!length) return std::unexpected(runner_failure(FailureStep::ReadContinuousRowLength, length.error()));
            tokens[row->index] = row->context[row->prefilled];
            positions[row->index] = static_cast<std::int64_t>(*length);
            mask[row->index] = true;
            any = true;
        }
        if (!any) return {};
        auto logits = runner->advance_rows(tokens, positions, std::span<const bool>(mask.get(), width));
        if (!logits) {
            // Every row in the pass is dropped: none can tell how far its KV got.
            for (auto& row : rows)
                if (row && row->prefilling()) row.reset();
            return std::unexpected(runner_failure(FailureStep::ContinuousPrefill, logits.error()));
        }
        for (auto& row : rows) {
            if (!row || !row->prefilling()) continue;
            if (++row->prefilled < row->prompt_length) continue;
            CORVANE_TRY(hold_logits(*row, *logits, row->index));
        }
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
        CORVANE_TRY(sample_row(slot));
    }
    return {};
}

EngineResult<void> ContinuousBatcher::Impl::sample_row(std::size_t slot) {
    std::unique_ptr<BatchRow> taken = std::move(rows[slot]);
    if (!taken) return fail("ready continuous row disappeared");
    BatchRow& row = *taken;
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
    if (!reason) {
        rows[slot] = std::move(taken);
        return {};
    }
    CORVANE_TRY(ensure_complete_json(options, state.generated_text, *reason));
    auto output = CORVANE_TRY(output_from_state(tokenizer, state, *reason));
    outputs.push_back(BatchOutput{row.request_id, std::move(output)});
    if (auto released = runner->deactivate_row(row.index); !released)
        return std::unexpected(runner_failure(FailureStep::DeactivateContinuousRow, released.error()));
    return {};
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
    return active.size() == awaiting.size() ? active_pass(active) : full_pass();
}

EngineResult<void> ContinuousBatcher::Impl::full_pass() {
    // Inputs by runner row; rows outside `awaiting` stay masked out and keep their KV.
    clear_inputs();
    for (std::size_t index : awaiting) {
        CORVANE_TRY(stage_decode_input(index, index));
        mask[index] = true;
    }
    auto logits = runner->advance_rows(tokens, positions, std::span<const bool>(mask.get(), width));
    if (!logits) return std::unexpected(runner_failure(FailureStep::ContinuousDecodeStep, logits.error()));
    for (std::size_t index : awaiting) {
        CORVANE_TRY(hold_logits(*rows[index], *logits, index));
    }
    return {};
}

EngineResult<void> ContinuousBatcher::Impl::active_pass(std::span<const std::size_t> active) {
    // Inputs and logits by entry k of the runner's active order, which need not ascend.
    for (std::size_t k = 0; k < active.size(); ++k) {
        const std::size_t index = active[k];
        if (index >= rows.size() || !rows[index]) return fail("active continuous row is not assigned");
        CORVANE_TRY(stage_decode_input(index, k));
    }
    const std::span<const std::int64_t> ids(tokens.data(), active.size());
    const std::span<const std::int64_t> pos(positions.data(), active.size());
    auto logits = runner->advance_active_rows(ids, pos);
    if (!logits) return std::unexpected(runner_failure(FailureStep::ContinuousActiveStep, logits.error()));
    for (std::size_t k = 0; k < active.size(); ++k) {
        CORVANE_TRY(hold_logits(*rows[active[k]], *logits, k));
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
