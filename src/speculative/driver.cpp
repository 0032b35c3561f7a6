#include "speculative/driver.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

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
        auto row = decode::next_logits(run.decoder, target.mirror_ptr(), target.store, run.session_id, run.seq);
        if (!row) return std::unexpected(std::move(row.error()));
        step.row = std::move(*row);
        return step;
    }
    if (kind == Kind::Eagle3) {
        const auto& spec = std::get<engine::Eagle3SpeculationSpec>(method.value);
        auto hidden = decode::step_with_hidden_outputs(run.decoder, target.mirror_ptr(), target.store, run.session_id,
                                                       run.seq, spec.target_hidden_outputs);
        if (!hidden) return std::unexpected(std::move(hidden.error()));
        if (hidden->hidden.empty()) return fail("EAGLE-3 target hidden-state list was empty");
        step.row = std::move(hidden->logits);
        step.hidden = std::move(hidden->hidden);
    } else {
        const std::string& name = kind == Kind::Mtp
                                      ? std::get<engine::MtpSpeculationSpec>(method.value).target_hidden_output
                                      : std::get<engine::SharedKvSpeculationSpec>(method.value).target_hidden_output;
        auto hidden = decode::step_with_hidden_state(run.decoder, target.mirror_ptr(), target.store, run.session_id,
                                                     run.seq, name);
        if (!hidden) return std::unexpected(std::move(hidden.error()));
        step.row = std::move(hidden->first);
        step.hidden.push_back(std::move(hidden->second));
    }
    auto greedy = target_argmax(step.row);
    if (!greedy) return std::unexpected(std::move(greedy.error()));
    step.greedy = *greedy;
    if (kind == Kind::SharedKv) {
        auto gathered = run.paged_kv.gather_sequence(run.session_id);
        if (!gathered) return fail("Failed to materialize target KV for shared_kv: {}", gathered.error().to_string());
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
        auto outputs = session.forward(run.decoder, tokens, start);
        if (!outputs) return std::unexpected(std::move(outputs.error()));
        if (session.keeps_kv()) {
            if (target.mirror) {
                if (auto r = target.mirror->append_present_positions(run.decoder, target.store, run.session_id,
                                                                     *outputs, first, m);
                    !r)
                    return std::unexpected(std::move(r.error()));
            } else if (auto r = target.store.extend_sequence(run.session_id, m); !r) {
                return fail("Failed to advance KV sequence {}: {}", run.session_id, r.error().to_string());
            }
            seq.cached += m;
            if (auto r = session.trim_paged_window(target.store, run.session_id); !r)
                return std::unexpected(std::move(r.error()));
        }
        auto index = decode::find_logits_output_index(run.decoder.output_names(), session.roles().logits_output);
        if (!index) return std::unexpected(std::move(index.error()));
        if (*index >= outputs->size()) return fail("logits output index was out of range");
        auto split = decode::logits_rows_from_tensor((*outputs)[*index]);
        if (!split) return std::unexpected(std::move(split.error()));
        rows = std::move(*split);
    } else {
        auto stepped = session.runner_step(tokens, start);
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (auto r = target.store.extend_sequence(run.session_id, m); !r)
            return fail("Failed to advance KV sequence {}: {}", run.session_id, r.error().to_string());
        seq.cached += m;
        rows = std::move(*stepped);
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
            if (!decoded) return fail("Failed to detokenize speculative context: {}", decoded.error().to_string());
            text = std::move(*decoded);
        }
        return engine::SequenceContext{context_tokens, generated_ids, text, step + proposed};
    }
};

EngineResult<engine::GenerationOutput> finish(const SpeculativeRun& run, const engine::DecodeLoopState& state,
                                              engine::FinishReason reason) {
    if (auto r = engine::ensure_complete_json(run.options, state.generated_text, reason); !r)
        return std::unexpected(std::move(r.error()));
    return engine::output_from_state(run.tokenizer, state, std::move(reason));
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
    auto& seq = run.seq;
    const SpeculationMethod method = options.speculation ? *options.speculation : run.default_method;
    const Kind kind = kind_of(method);
    if (kind == Kind::Off) return fail("speculative decoding needs a speculation method");
    const std::uint64_t limit = per_cycle_limit(method, options, run.default_num_speculative_tokens);
    Target target(run);

    std::unique_ptr<Proposer> generation_head;
    auto make_head = [&]() -> EngineResult<std::unique_ptr<Proposer>> {
        if (run.heads == nullptr) return fail("the {} proposer is not available", method_name(method));
        return run.heads->create(method);
    };
    if (kind == Kind::Mtp) {
        auto head = make_head();
        if (!head) return std::unexpected(std::move(head.error()));
        generation_head = std::move(*head);
    }
    if (kind == Kind::Draft && (run.draft == nullptr || run.draft_slot == nullptr))
        return fail("speculative session missing draft state");

    // Draft and prompt-lookup proposals need nothing from the target step: they are made first and
    // verified in the same pass, and proposing backs off where it does not pay.
    const bool proposes_first = kind == Kind::Draft || kind == Kind::Lookup;
    SpeculationBackoff backoff(limit, kind == Kind::Draft ? run.draft_costs : nullptr);
    std::vector<std::optional<engine::TokenLogprobs>> cycle_logprobs;
    while (state.generated_ids.size() < options.max_new_tokens) {
        decode::ProfileSpan cycle_span("speculative.cycle");
        const std::uint64_t c = seq.history.size();
        const std::uint64_t g = state.generated_ids.size();
        if (run.max_context && c >= *run.max_context) return finish(run, state, engine::FinishReason::context_limit());
        std::uint64_t k = std::min(options.max_new_tokens - g, limit);
        if (run.max_context) k = std::min(k, *run.max_context - c);
        k = std::max<std::uint64_t>(1, k);
        // A cycle that feeds no more than one pending token decodes; one that feeds a prompt is not
        // timed. One target pass covers the pending tokens and the proposals: the last committed
        // token, or on a prompt's first cycle the prompt (unless a sliding window must take the
        // prompt in chunks).
        const bool decoding = c > 0 && seq.cached + 1 >= c;
        const bool folds = proposes_first && seq.session.keeps_kv() && c > 0 && seq.cached < c &&
                           (seq.cached + 1 == c || !seq.session.sliding_window());

        ProposerContext context;
        context.session_tokens = std::span<const TokenId>(seq.history).first(c);
        context.generated_ids = state.generated_ids;
        context.generated_text = state.generated_text;
        context.options = &options;
        context.chain = &run.chain;
        context.k = k;
        context.step = state.steps;

        std::optional<TargetStep> step;
        if (!proposes_first) {
            auto stepped = target_step(target, method, kind);
            if (!stepped) return std::unexpected(std::move(stepped.error()));
            step = std::move(*stepped);
            context.greedy_next_token = step->greedy;
            if (!step->hidden.empty()) context.last_hidden_state = step->hidden.back();
            if (kind == Kind::Eagle3) context.hidden_states = step->hidden;
            if (step->target_kv) context.target_kv = &*step->target_kv;
        } else {
            context.k = std::min(k, backoff.allowance());
        }
        // While proposing pauses, prompt lookup (which costs nothing) still looks, to see whether
        // its proposal would have been accepted.
        std::optional<TokenId> would_propose;
        if (kind == Kind::Lookup && context.k == 0) {
            const auto& lookup = std::get<SpeculationMethod::PromptLookup>(method.value);
            ProposerContext peek = context;
            peek.k = 1;
            auto ids = propose_prompt_lookup(lookup.ngram, lookup.max_tokens, peek).ids;
            if (!ids.empty()) would_propose = ids.front();
        }

        Proposal proposal;
        std::optional<double> propose_seconds;
        if (context.k > 0) {
            // The draft reads what it has not seen (the prompt, or the tokens of a pause) apart from
            // the proposal it makes, whose cost is per proposal.
            if (kind == Kind::Draft) {
                if (auto r = reset_draft_history(*run.draft, *run.draft_slot, seq.history, c); !r)
                    return std::unexpected(std::move(r.error()));
                if (auto r = catch_up_draft(*run.draft, *run.draft_slot); !r)
                    return std::unexpected(std::move(r.error()));
            }
            decode::ProfileSpan propose_span("speculative.propose");
            const auto propose_start = std::chrono::steady_clock::now();
            EngineResult<Proposal> proposed = Proposal{};
            switch (kind) {
                case Kind::Lookup: {
                    const auto& lookup = std::get<SpeculationMethod::PromptLookup>(method.value);
                    proposed = propose_prompt_lookup(lookup.ngram, lookup.max_tokens, context);
                    break;
                }
                case Kind::Draft:
                    proposed = propose_with_draft_model(*run.draft, *run.draft_slot, state.rng, context);
                    break;
                case Kind::Mtp: proposed = generation_head->propose(context); break;
                default: {
                    // EAGLE-3 and shared-KV heads live for one cycle.
                    auto head = make_head();
                    if (!head) return std::unexpected(std::move(head.error()));
                    proposed = (*head)->propose(context);
                    break;
                }
            }
            if (!proposed) return std::unexpected(std::move(proposed.error()));
            proposal = std::move(*proposed);
            propose_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - propose_start).count();
        }
        // Never more than the cycle's budget.
        if (proposal.ids.size() > context.k) proposal.ids.resize(context.k);
        const auto& p = proposal.ids;
        const std::uint64_t m = p.size();

        std::vector<std::vector<float>> rows;
        rows.reserve(m + 1);
        // Nothing proposed and nothing that reads the row: the runner's own arg-max, as the plain
        // decode loop takes it, so a cycle that proposes nothing costs what a plain step does.
        std::optional<TokenId> greedy_step;
        const auto target_start = std::chrono::steady_clock::now();
        if (proposes_first && m == 0 && run.chain.empty() && !options.logprobs &&
            std::holds_alternative<decode::DecodeSession>(seq.session.runner())) {
            decode::ProfileSpan greedy_span("speculative.greedy_step");
            auto next =
                decode::next_token_greedy(run.decoder, target.mirror_ptr(), target.store, run.session_id, run.seq);
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) return fail("greedy fast path unexpectedly returned no token");
            greedy_step = **next;
        } else if (folds && m > 0) {
            const std::uint64_t start = seq.cached;
            seq.history.insert(seq.history.end(), p.begin(), p.end());
            const auto fed = std::span<const TokenId>(seq.history).subspan(start);
            auto verified = verify(target, fed, start);
            if (!verified) return std::unexpected(std::move(verified.error()));
            rows = std::move(*verified);
            // Rows of the prompt's earlier positions score nothing.
            rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(m + 1));
        } else {
            if (!step) {
                auto stepped = target_step(target, method, kind);
                if (!stepped) return std::unexpected(std::move(stepped.error()));
                step = std::move(*stepped);
            }
            seq.history.insert(seq.history.end(), p.begin(), p.end());
            rows.push_back(std::move(step->row));
            if (m > 0) {
                auto verified = verify(target, p, c);
                if (!verified) return std::unexpected(std::move(verified.error()));
                for (auto& row : *verified) rows.push_back(std::move(row));
            }
        }
        std::optional<double> target_seconds;
        if (decoding)
            target_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - target_start).count();

        // Acceptance: the target's own selection at every scored position.
        ScoringContext scoring{run, std::span<const TokenId>(seq.history).first(c), {}, g, state.steps, {}};
        scoring.ids.reserve(g + m);
        scoring.ids.assign(state.generated_ids.begin(), state.generated_ids.end());
        scoring.ids.insert(scoring.ids.end(), p.begin(), p.end());
        cycle_logprobs.assign(m + 1, std::nullopt);
        const bool want_logprobs = state.logprobs && options.logprobs;
        std::uint64_t accepted = 0;
        std::optional<TokenId> extra = greedy_step;
        {
            decode::ProfileSpan accept_span("speculative.accept");
            for (; accepted < m; ++accepted) {
                auto at = scoring.at(accepted);
                if (!at) return std::unexpected(std::move(at.error()));
                const TokenId t = engine::sample_next_token(rows[accepted], *at, options, run.chain, state.rng);
                if (want_logprobs)
                    cycle_logprobs[accepted] = engine::compute_token_logprobs(rows[accepted], t, options.top_logprobs);
                if (t != p[accepted]) {
                    extra = t;
                    break;
                }
            }
        }

        // Rejected positions leave the session and its KV.
        if (seq.history.size() > c + accepted) seq.history.resize(c + accepted);
        if (auto r = target.rewind(c + accepted); !r) return std::unexpected(std::move(r.error()));

        // A bonus token when every proposal was accepted and there is room for one more.
        const bool room =
            g + accepted < options.max_new_tokens && !(run.max_context && c + accepted >= *run.max_context);
        if (!extra && room) {
            auto at = scoring.at(m);
            if (!at) return std::unexpected(std::move(at.error()));
            const TokenId t = engine::sample_next_token(rows[m], *at, options, run.chain, state.rng);
            if (want_logprobs) cycle_logprobs[m] = engine::compute_token_logprobs(rows[m], t, options.top_logprobs);
            extra = t;
        }
        if (generation_head) generation_head->end_cycle();

        std::vector<TokenId> commits(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(accepted));
        if (extra) commits.push_back(*extra);
        std::uint64_t committed = 0;
        // Every cycle ends here, finished or not: count it and realign the draft with the session.
        auto end_cycle = [&]() -> EngineResult<void> {
            if (run.counters) {
                ++run.counters->cycles;
                run.counters->proposed += m;
                run.counters->accepted += accepted;
                run.counters->committed += committed;
            }
            if (kind == Kind::Draft)
                if (auto r = sync_draft_history(*run.draft, *run.draft_slot, seq.history); !r) return r;
            if (proposes_first) {
                const bool hit = would_propose && !commits.empty() && commits.front() == *would_propose;
                backoff.record({m, accepted, committed, target_seconds, m > 0 ? propose_seconds : std::nullopt, hit});
            }
            return {};
        };
        for (std::uint64_t j = 0; j < commits.size(); ++j) {
            if (state.generated_ids.size() >= options.max_new_tokens) break;
            if (j >= accepted) {
                if (run.max_context && seq.history.size() >= *run.max_context) break;
                seq.history.push_back(commits[j]);
            }
            if (run.admission) run.admission->record_token(run.session_id);
            if (want_logprobs && cycle_logprobs[j]) state.logprobs->push_back(std::move(*cycle_logprobs[j]));
            const auto context =
                std::span<const TokenId>(seq.history).first(std::min<std::uint64_t>(c, seq.history.size()));
            auto outcome =
                engine::commit_selected_token(state, context, commits[j], options, run.chain, run.tokenizer, run.sink);
            if (!outcome) return std::unexpected(std::move(outcome.error()));
            ++committed;
            if (!*outcome) continue;
            // Finished inside the run: the session keeps exactly the committed tokens, so that a
            // later turn continues from what the caller saw.
            seq.history.resize(c + j + 1);
            if (seq.history.size() < seq.cached)
                if (auto r = target.rewind(seq.history.size()); !r) return std::unexpected(std::move(r.error()));
            if (auto r = end_cycle(); !r) return std::unexpected(std::move(r.error()));
            return finish(run, state, std::move(**outcome));
        }
        if (auto r = end_cycle(); !r) return std::unexpected(std::move(r.error()));
        if (state.generated_ids.size() == g) return fail("speculative decoding made no progress");
    }
    return finish(run, state, engine::FinishReason::length());
}

}  // namespace corvane::speculative
