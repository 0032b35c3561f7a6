#include "speculative/driver.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/try.hpp"
#include "decode/profile.hpp"
#include "decode/tensor_ops.hpp"
#include "engine/sampling.hpp"
#include "speculative/backoff.hpp"
#include "speculative/prompt_lookup.hpp"

namespace corvane::speculative {
namespace {

using engine::EngineResult;
using engine::SpeculationMethod;

enum class Kind { Off, Draft, Lookup, Mtp, Eagle3, SharedKv };

Kind kind_of(const SpeculationMethod& method) {
    switch (method.value.index()) {
        case 1: return Kind::Draft;
        case 2: return Kind::Lookup;
        case 3: return Kind::Mtp;
        case 4: return Kind::Eagle3;
        case 5: return Kind::SharedKv;
        default: return Kind::Off;
    }
}

bool is_head(Kind kind) { return kind == Kind::Mtp || kind == Kind::Eagle3 || kind == Kind::SharedKv; }

// Everything a cycle's target passes need besides the session.
struct Target {
    const SpeculativeRun& run;
    engine::PagedSequenceStore store;
    std::optional<engine::PagedKvMirror> mirror;

    explicit Target(const SpeculativeRun& r) : run(r), store(r.paged_kv) {
        if (r.kv_bridge && r.paged_kv.has_tensor_storage()) mirror.emplace(*r.kv_bridge, r.paged_kv);
    }
    decode::PresentKvMirror* mirror_ptr() { return mirror ? &*mirror : nullptr; }

    EngineResult<void> rewind(std::uint64_t to) {
        auto& seq = run.seq;
        return engine::rewind_to(run.decoder, run.kv_bridge, run.paged_kv, run.session_id, seq.session, seq.cached, to);
    }
};

// What the target step gives a cycle.
struct TargetStep {
    std::vector<float> row;
    std::vector<std::vector<float>> hidden;  // head methods: the requested hidden states
    std::optional<TokenId> greedy;
    std::optional<kv::GatheredKv> target_kv;
};

EngineResult<TargetStep> target_step(Target& target, const SpeculationMethod& method, Kind kind) {
    decode::ProfileSpan span("speculative.target_step");
    const auto& run = target.run;
    TargetStep step;
    if (!is_head(kind)) {
        step.row =
            CORVANE_TRY(decode::next_logits(run.decoder, target.mirror_ptr(), target.store, run.session_id, run.seq));
        return step;
    }
    if (kind == Kind::Eagle3) {
        const auto& spec = std::get<engine::Eagle3SpeculationSpec>(method.value);
        auto hidden = CORVANE_TRY(decode::step_with_hidden_outputs(
            run.decoder, target.mirror_ptr(), target.store, run.session_id, run.seq, spec.target_hidden_outputs));
        if (hidden.hidden.empty()) return fail("EAGLE-3 target hidden-state list was empty");
        step.row = std::move(hidden.logits);
        step.hidden = std::move(hidden.hidden);
    } else {
        const std::string& name = kind == Kind::Mtp
                                      ? std::get<engine::MtpSpeculationSpec>(method.value).target_hidden_output
                                      : std::get<engine::SharedKvSpeculationSpec>(method.value).target_hidden_output;
        auto hidden = CORVANE_TRY(decode::step_with_hidden_state(run.decoder, target.mirror_ptr(), target.store,
                                                                 run.session_id, run.seq, name));
        step.row = std::move(hidden.first);
        step.hidden.push_back(std::move(hidden.second));
    }
    step.greedy = CORVANE_TRY(target_argmax(step.row));
    if (kind == Kind::SharedKv) {
        auto gathered = run.paged_kv.gather_sequence(run.session_id);
        if (!gathered) return fail_with(gathered.error(), "Failed to materialize target KV for shared_kv");
        step.target_kv = std::move(*gathered);
    }
    return step;
}

// Feeds `tokens` in one target pass at positions start .. start + m - 1: one logits row per token.
// The proposals (already appended to the session's tokens) after the target step, or, folded into
// one pass, the last committed token followed by the proposals.
EngineResult<std::vector<std::vector<float>>> verify(Target& target, std::span<const TokenId> tokens,
                                                     std::uint64_t start) {
    decode::ProfileSpan span("speculative.verify");
    const auto& run = target.run;
    auto& seq = run.seq;
    auto& session = seq.session;
    const std::uint64_t m = tokens.size();
    std::vector<std::vector<float>> rows;
    if (std::holds_alternative<decode::NoRunner>(session.runner())) {
        const std::uint64_t first = session.sliding_window() ? session.kv_positions() : start;
        auto outputs = CORVANE_TRY(session.forward(run.decoder, tokens, start));
        if (session.keeps_kv()) {
            if (target.mirror) {
                CORVANE_TRY(target.mirror->append_present_positions(run.decoder, target.store, run.session_id, outputs,
                                                                    first, m));
            } else if (auto r = target.store.extend_sequence(run.session_id, m); !r) {
                return fail_with(r.error(), "Failed to advance KV sequence {}", run.session_id);
            }
            seq.cached += m;
            CORVANE_TRY(session.trim_paged_window(target.store, run.session_id));
        }
        const auto index =
            CORVANE_TRY(decode::find_logits_output_index(run.decoder.output_names(), session.roles().logits_output));
        if (index >= outputs.size()) return fail("logits output index was out of range");
        rows = CORVANE_TRY(decode::logits_rows_from_tensor(outputs[index]));
    } else {
        rows = CORVANE_TRY(session.runner_step(tokens, start));
        if (auto r = target.store.extend_sequence(run.session_id, m); !r)
            return fail_with(r.error(), "Failed to advance KV sequence {}", run.session_id);
        seq.cached += m;
    }
    // Fewer rows than tokens leave later positions unscored.
    if (rows.size() < m) return fail("target verification did not produce next-token logits");
    rows.resize(m);
    return rows;
}

// The processors' view of one scored position: the first C session tokens as context, the
// generated ids and the first `proposed` proposals as generated ids.
struct ScoringContext {
    const SpeculativeRun& run;
    std::span<const TokenId> context_tokens;
    std::vector<TokenId> ids;  // generated ids, then every proposal
    std::uint64_t generated = 0;
    std::uint64_t step = 0;
    std::string text;

    EngineResult<engine::SequenceContext> at(std::uint64_t proposed) {
        const auto generated_ids = std::span<const TokenId>(ids).first(generated + proposed);
        if (!run.chain.empty()) {
            auto decoded = run.tokenizer.decode(generated_ids);
            if (!decoded) return fail_with(decoded.error(), "Failed to detokenize speculative context");
            text = std::move(*decoded);
        }
        return engine::SequenceContext{context_tokens, generated_ids, text, step + proposed};
    }
};

EngineResult<engine::GenerationOutput> finish(const SpeculativeRun& run, const engine::DecodeLoopState& state,
                                              engine::FinishReason reason) {
    CORVANE_TRY(engine::ensure_complete_json(run.options, state.generated_text, reason));
    return engine::output_from_state(run.tokenizer, state, std::move(reason));
}

// One speculative generation: its method, the target, the generation's head (MTP) and the back-off.
//
// What every cycle keeps true:
// - At a cycle's start the session's history is exactly the committed tokens (the prompt, earlier
//   turns and this generation's tokens), and the target's KV covers all of them but the last, or on
//   a prompt's first cycle a cached prefix of them.
// - Proposals enter the history only for the target pass that scores them. After acceptance the
//   history and the KV hold the start's tokens and the accepted proposals; rejected positions are
//   rewound before anything is committed.
// - Each committed token is the target's own selection at its position with the context plain
//   decoding gives it, so the output never depends on what was proposed, only the number of
//   positions one pass scores does.
// - After every cycle the draft's history is the session's tokens; its KV may lag behind (while
//   proposing pauses, or before it reads a prompt) and is caught up before it next proposes.
struct Generation {
    const SpeculativeRun& run;
    engine::DecodeLoopState& state;
    const SpeculationMethod method;
    const Kind kind;
    const std::uint64_t limit;  // the longest proposal
    Target target;
    // Draft and prompt-lookup proposals need nothing from the target step: they are made first and
    // verified in the pass that feeds the pending tokens, and proposing backs off where it does not
    // pay.
    const bool proposes_first;
    SpeculationBackoff backoff;
    std::unique_ptr<Proposer> head;  // MTP: one head per generation
    std::vector<std::optional<engine::TokenLogprobs>> cycle_logprobs;

    EngineResult<std::unique_ptr<Proposer>> make_head() const {
        if (run.heads == nullptr) return fail("the {} proposer is not available", method_name(method));
        return run.heads->create(method);
    }
};

// One cycle's state, phase by phase.
struct Cycle {
    Cycle() = default;
    Cycle(const Cycle&) = delete;
    Cycle& operator=(const Cycle&) = delete;

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint64_t c = 0;  // session tokens at the start
    std::uint64_t g = 0;  // generated tokens at the start
    // Feeds no more than one pending token (a decoding step, timed).
    bool decoding = false;
    // One target pass feeds the pending tokens and the proposals.
    bool folds = false;
    ProposerContext context;
    std::optional<TargetStep> step;
    // What prompt lookup would have proposed while proposing pauses.
    std::optional<TokenId> would_propose;
    Proposal proposal;
    std::optional<double> propose_seconds;
    // The draft's reading of the tokens a pause or a prompt left: the price of the pause, not of
    // proposing, so not part of the cycle's time.
    double backlog_seconds = 0;
    // Logits rows of the positions scored: the one after the start's tokens, then one per proposal.
    std::vector<std::vector<float>> rows;
    // The runner's arg-max of a cycle that proposed nothing.
    std::optional<TokenId> greedy_step;
    std::optional<double> target_seconds;
    std::uint64_t accepted = 0;
    // The target's own token after the accepted proposals: a correction or a bonus.
    std::optional<TokenId> extra;
    std::vector<TokenId> commits;
    std::uint64_t committed = 0;

    std::span<const TokenId> proposed() const { return proposal.ids; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The cycle's budget and flags, the proposer's context, and for head methods the target step that
// the head proposes from (the context points into the cycle, which therefore stays in place).
EngineResult<void> begin_cycle(Generation& gen, Cycle& cycle) {
    const auto& run = gen.run;
    const auto& options = run.options;
    auto& seq = run.seq;
    cycle.c = seq.history.size();
    cycle.g = gen.state.generated_ids.size();
    const std::uint64_t c = cycle.c;
    std::uint64_t k = std::min(options.max_new_tokens - cycle.g, gen.limit);
    if (run.max_context) k = std::min(k, *run.max_context - c);
    k = std::max<std::uint64_t>(1, k);
    // A cycle that feeds a prompt is not timed. One target pass covers the pending tokens and the
    // proposals: the last committed token, or on a prompt's first cycle the prompt (unless a sliding
    // window must take the prompt in chunks).
    cycle.decoding = c > 0 && seq.cached + 1 >= c;
    cycle.folds = gen.proposes_first && seq.session.keeps_kv() && c > 0 && seq.cached < c &&
                  (seq.cached + 1 == c || !seq.session.sliding_window());

    auto& context = cycle.context;
    context.session_tokens = std::span<const TokenId>(seq.history).first(c);
    context.generated_ids = gen.state.generated_ids;
    context.generated_text = gen.state.generated_text;
    context.options = &options;
    context.chain = &run.chain;
    context.k = k;
    context.step = gen.state.steps;
    if (!gen.proposes_first) {
        cycle.step = CORVANE_TRY(target_step(gen.target, gen.method, gen.kind));
        context.greedy_next_token = cycle.step->greedy;
        if (!cycle.step->hidden.empty()) context.last_hidden_state = cycle.step->hidden.back();
        if (gen.kind == Kind::Eagle3) context.hidden_states = cycle.step->hidden;
        if (cycle.step->target_kv) context.target_kv = &*cycle.step->target_kv;
        return {};
    }
    context.k = std::min(k, gen.backoff.allowance());
    // While proposing pauses, prompt lookup (which costs nothing) still looks, to see whether its
    // proposal would have been accepted.
    if (gen.kind == Kind::Lookup && context.k == 0) {
        const auto& lookup = std::get<SpeculationMethod::PromptLookup>(gen.method.value);
        ProposerContext peek = context;
        peek.k = 1;
        auto ids = propose_prompt_lookup(lookup.ngram, lookup.max_tokens, peek).ids;
        if (!ids.empty()) cycle.would_propose = ids.front();
    }
    return {};
}

// The proposal, never longer than the cycle's budget.
EngineResult<void> propose(Generation& gen, Cycle& cycle) {
    const auto& run = gen.run;
    const auto& context = cycle.context;
    if (context.k == 0) return {};
    // The draft reads what it has not seen (the prompt, or the tokens of a pause) apart from the
    // proposal it makes, whose cost is per proposal.
    if (gen.kind == Kind::Draft) {
        const auto catch_up = std::chrono::steady_clock::now();
        CORVANE_TRY(reset_draft_history(*run.draft, *run.draft_slot, run.seq.history, cycle.c));
        // A proposing cycle leaves the draft at most one token to read: more is a backlog.
        if (CORVANE_TRY(catch_up_draft(*run.draft, *run.draft_slot)) > 1)
            cycle.backlog_seconds = seconds_since(catch_up);
    }
    decode::ProfileSpan propose_span("speculative.propose");
    const auto start = std::chrono::steady_clock::now();
    switch (gen.kind) {
        case Kind::Lookup: {
            const auto& lookup = std::get<SpeculationMethod::PromptLookup>(gen.method.value);
            cycle.proposal = propose_prompt_lookup(lookup.ngram, lookup.max_tokens, context);
            break;
        }
        case Kind::Draft:
            cycle.proposal = CORVANE_TRY(propose_with_draft_model(*run.draft, *run.draft_slot, gen.state.rng, context));
            break;
        case Kind::Mtp: cycle.proposal = CORVANE_TRY(gen.head->propose(context)); break;
        default: {
            // EAGLE-3 and shared-KV heads live for one cycle.
            auto head = CORVANE_TRY(gen.make_head());
            cycle.proposal = CORVANE_TRY(head->propose(context));
            break;
        }
    }
    cycle.propose_seconds = seconds_since(start);
    if (cycle.proposal.ids.size() > context.k) cycle.proposal.ids.resize(context.k);
    return {};
}

// The target passes that score the cycle's positions: one pass, except for head methods (whose
// target step came first) and a prompt a sliding window takes in chunks.
EngineResult<void> score(Generation& gen, Cycle& cycle) {
    const auto& run = gen.run;
    auto& seq = run.seq;
    auto& target = gen.target;
    const auto p = cycle.proposed();
    const std::uint64_t m = p.size();
    cycle.rows.reserve(m + 1);
    const auto start = std::chrono::steady_clock::now();
    if (gen.proposes_first && m == 0 && run.chain.empty() && !run.options.logprobs &&
        std::holds_alternative<decode::DecodeSession>(seq.session.runner())) {
        // Nothing proposed and nothing that reads the row: the runner's own arg-max, as the plain
        // decode loop takes it, so a cycle that proposes nothing costs what a plain step does.
        decode::ProfileSpan greedy_span("speculative.greedy_step");
        auto next =
            CORVANE_TRY(decode::next_token_greedy(run.decoder, target.mirror_ptr(), target.store, run.session_id, seq));
        if (!next) return fail("greedy fast path unexpectedly returned no token");
        cycle.greedy_step = *next;
    } else if (cycle.folds && m > 0) {
        const std::uint64_t first = seq.cached;
        seq.history.insert(seq.history.end(), p.begin(), p.end());
        cycle.rows = CORVANE_TRY(verify(target, std::span<const TokenId>(seq.history).subspan(first), first));
        // Rows of the prompt's earlier positions score nothing.
        cycle.rows.erase(cycle.rows.begin(), cycle.rows.end() - static_cast<std::ptrdiff_t>(m + 1));
    } else {
        if (!cycle.step) cycle.step = CORVANE_TRY(target_step(target, gen.method, gen.kind));
        seq.history.insert(seq.history.end(), p.begin(), p.end());
        cycle.rows.push_back(std::move(cycle.step->row));
        if (m > 0) {
            auto verified = CORVANE_TRY(verify(target, p, cycle.c));
            for (auto& row : verified) cycle.rows.push_back(std::move(row));
        }
    }
    if (cycle.decoding) cycle.target_seconds = seconds_since(start);
    return {};
}

// Acceptance: the target's own selection at every scored position, up to the first that differs
// from the proposal; rejected positions leave the session and its KV; then a bonus token when every
// proposal was accepted and there is room for one more.
EngineResult<void> accept(Generation& gen, Cycle& cycle) {
    const auto& run = gen.run;
    const auto& options = run.options;
    auto& seq = run.seq;
    auto& state = gen.state;
    const auto p = cycle.proposed();
    const std::uint64_t m = p.size();
    const std::uint64_t c = cycle.c;
    ScoringContext scoring{run, std::span<const TokenId>(seq.history).first(c), {}, cycle.g, state.steps, {}};
    scoring.ids.reserve(cycle.g + m);
    scoring.ids.assign(state.generated_ids.begin(), state.generated_ids.end());
    scoring.ids.insert(scoring.ids.end(), p.begin(), p.end());
    gen.cycle_logprobs.assign(m + 1, std::nullopt);
    const bool want_logprobs = state.logprobs && options.logprobs;
    auto select = [&](std::uint64_t i) -> EngineResult<TokenId> {
        auto at = CORVANE_TRY(scoring.at(i));
        const TokenId t = CORVANE_TRY(engine::sample_next_token(cycle.rows[i], at, options, run.chain, state.rng));
        if (want_logprobs)
            gen.cycle_logprobs[i] = engine::compute_token_logprobs(cycle.rows[i], t, options.top_logprobs);
        return t;
    };
    cycle.extra = cycle.greedy_step;
    {
        decode::ProfileSpan accept_span("speculative.accept");
        for (; cycle.accepted < m; ++cycle.accepted) {
            const TokenId t = CORVANE_TRY(select(cycle.accepted));
            if (t != p[cycle.accepted]) {
                cycle.extra = t;
                break;
            }
        }
    }
    const std::uint64_t kept = c + cycle.accepted;
    if (seq.history.size() > kept) seq.history.resize(kept);
    CORVANE_TRY(gen.target.rewind(kept));
    const bool room =
        cycle.g + cycle.accepted < options.max_new_tokens && !(run.max_context && kept >= *run.max_context);
    if (!cycle.extra && room) cycle.extra = CORVANE_TRY(select(m));
    if (gen.head) gen.head->end_cycle();
    cycle.commits.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(cycle.accepted));
    if (cycle.extra) cycle.commits.push_back(*cycle.extra);
    return {};
}

// Commits the accepted proposals and the extra token exactly as the plain decode loop commits
// tokens; the finish reason when the generation ended inside the cycle.
EngineResult<engine::CommitOutcome> commit(Generation& gen, Cycle& cycle) {
    const auto& run = gen.run;
    const auto& options = run.options;
    auto& seq = run.seq;
    auto& state = gen.state;
    const bool want_logprobs = state.logprobs && options.logprobs;
    for (std::uint64_t j = 0; j < cycle.commits.size(); ++j) {
        if (state.generated_ids.size() >= options.max_new_tokens) break;
        if (j >= cycle.accepted) {
            if (run.max_context && seq.history.size() >= *run.max_context) break;
            seq.history.push_back(cycle.commits[j]);
        }
        if (run.admission) run.admission->record_token(run.session_id);
        if (want_logprobs && gen.cycle_logprobs[j]) state.logprobs->push_back(std::move(*gen.cycle_logprobs[j]));
        const auto context =
            std::span<const TokenId>(seq.history).first(std::min<std::uint64_t>(cycle.c, seq.history.size()));
        auto outcome = CORVANE_TRY(engine::commit_selected_token(state, context, cycle.commits[j], options, run.chain,
                                                                 run.tokenizer, run.sink));
        ++cycle.committed;
        if (!outcome) continue;
        // Finished inside the cycle: the session keeps exactly the committed tokens, so that a later
        // turn continues from what the caller saw.
        seq.history.resize(cycle.c + j + 1);
        if (seq.history.size() < seq.cached) CORVANE_TRY(gen.target.rewind(seq.history.size()));
        return outcome;
    }
    return std::nullopt;
}

// Every cycle ends here, finished or not: count it, realign the draft with the session, and tell
// the back-off what the cycle cost and earned.
EngineResult<void> end_cycle(Generation& gen, const Cycle& cycle) {
    const auto& run = gen.run;
    const std::uint64_t m = cycle.proposed().size();
    if (run.counters) {
        ++run.counters->cycles;
        run.counters->proposed += m;
        run.counters->accepted += cycle.accepted;
        run.counters->committed += cycle.committed;
    }
    if (gen.kind == Kind::Draft) CORVANE_TRY(sync_draft_history(*run.draft, *run.draft_slot, run.seq.history));
    if (gen.proposes_first) {
        const bool hit = cycle.would_propose && !cycle.commits.empty() && cycle.commits.front() == *cycle.would_propose;
        std::optional<double> cycle_seconds;
        if (cycle.target_seconds) cycle_seconds = seconds_since(cycle.start) - cycle.backlog_seconds;
        gen.backoff.record({m, cycle.accepted, cycle.committed, cycle.target_seconds,
                            m > 0 ? cycle.propose_seconds : std::nullopt, hit, cycle_seconds});
    }
    return {};
}

}  // namespace

std::string_view method_name(const SpeculationMethod& method) {
    switch (kind_of(method)) {
        case Kind::Draft: return "draft_model";
        case Kind::Lookup: return "prompt_lookup";
        case Kind::Mtp: return "mtp";
        case Kind::Eagle3: return "eagle3";
        case Kind::SharedKv: return "shared_kv";
        case Kind::Off: break;
    }
    return "off";
}

std::uint64_t per_cycle_limit(const SpeculationMethod& method, const engine::GenerateOptions& options,
                              std::uint64_t default_num_speculative_tokens) {
    const auto& v = method.value;
    if (const auto* lookup = std::get_if<SpeculationMethod::PromptLookup>(&v))
        return std::max<std::uint64_t>(1, lookup->max_tokens);
    if (std::holds_alternative<SpeculationMethod::DraftModel>(v))
        return std::max<std::uint64_t>(1, options.num_speculative_tokens.value_or(default_num_speculative_tokens));
    std::uint64_t spec_tokens = 0;
    if (const auto* mtp = std::get_if<engine::MtpSpeculationSpec>(&v)) spec_tokens = mtp->num_speculative_tokens;
    if (const auto* eagle = std::get_if<engine::Eagle3SpeculationSpec>(&v)) spec_tokens = eagle->num_speculative_tokens;
    if (const auto* shared = std::get_if<engine::SharedKvSpeculationSpec>(&v))
        spec_tokens = shared->num_speculative_tokens;
    // The head's greedy next token comes on top (wrapping like unsigned arithmetic does).
    return std::max<std::uint64_t>(1, options.num_speculative_tokens.value_or(spec_tokens) + 1);
}

EngineResult<TokenId> target_argmax(std::span<const float> row) {
    if (row.empty()) return fail("target logits were empty");
    std::size_t best = 0;
    float value = row[0];
    for (std::size_t i = 1; i < row.size(); ++i) {
        if (!(row[i] <= value)) {
            value = row[i];
            best = i;
        }
    }
    if (best > std::numeric_limits<TokenId>::max()) return fail("target token id exceeds u32 range");
    return static_cast<TokenId>(best);
}

EngineResult<engine::GenerationOutput> run_speculative_generation(const SpeculativeRun& run,
                                                                  engine::DecodeLoopState& state) {
    const auto& options = run.options;
    const SpeculationMethod method = options.speculation ? *options.speculation : run.default_method;
    const Kind kind = kind_of(method);
    if (kind == Kind::Off) return fail("speculative decoding needs a speculation method");
    if (kind == Kind::Draft && (run.draft == nullptr || run.draft_slot == nullptr))
        return fail("speculative session missing draft state");
    const std::uint64_t limit = per_cycle_limit(method, options, run.default_num_speculative_tokens);
    const bool proposes_first = kind == Kind::Draft || kind == Kind::Lookup;
    Generation gen{run,
                   state,
                   method,
                   kind,
                   limit,
                   Target(run),
                   proposes_first,
                   SpeculationBackoff(limit, kind == Kind::Draft ? run.draft_costs : nullptr),
                   nullptr,
                   {}};
    if (kind == Kind::Mtp) gen.head = CORVANE_TRY(gen.make_head());

    while (state.generated_ids.size() < options.max_new_tokens) {
        decode::ProfileSpan cycle_span("speculative.cycle");
        if (run.max_context && run.seq.history.size() >= *run.max_context)
            return finish(run, state, engine::FinishReason::context_limit());
        Cycle cycle;
        CORVANE_TRY(begin_cycle(gen, cycle));
        CORVANE_TRY(propose(gen, cycle));
        CORVANE_TRY(score(gen, cycle));
        CORVANE_TRY(accept(gen, cycle));
        auto finished = CORVANE_TRY(commit(gen, cycle));
        CORVANE_TRY(end_cycle(gen, cycle));
        if (finished) return finish(run, state, std::move(*finished));
        if (state.generated_ids.size() == cycle.g) return fail("speculative decoding made no progress");
    }
    return finish(run, state, engine::FinishReason::length());
}

}  // namespace corvane::speculative
