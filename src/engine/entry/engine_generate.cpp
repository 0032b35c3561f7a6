// The per-request road through an engine: sessions, generation, prefix reuse and KV export.
#include <algorithm>
#include <memory>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "engine/decode_loop.hpp"
#include "engine/entry/engine.hpp"
#include "speculative/driver.hpp"

namespace corvane::engine {
namespace {

// The decode loop's view of one session: its decode session and token history over the engine's
// decoder, paged store and KV bridge.
class SessionForwardStep final : public ForwardStep {
  public:
    SessionForwardStep(const ort::OrtSession& decoder, decode::PresentKvMirror* mirror, decode::SequenceKvStore& store,
                       std::uint64_t sequence, decode::DecodeSequence& seq)
        : decoder_(decoder), mirror_(mirror), store_(store), sequence_(sequence), seq_(seq) {}

    std::span<const TokenId> history() const override { return seq_.history; }
    // Copies the decoder's logits into row_ so the returned span stays valid until the next call
    // overwrites it; the decode loop must finish reading one row before asking for the next.
    EngineResult<std::span<float>> next_logits() override {
        auto row = CORVANE_TRY(decode::next_logits(decoder_, mirror_, store_, sequence_, seq_));
        row_ = std::move(row);
        return std::span<float>(row_);
    }
    // Only a plain DecodeSession runner offers the greedy shortcut; every other runner kind makes
    // the decode loop take full logits through next_logits.
    bool has_greedy_fast_path() const override {
        return std::holds_alternative<decode::DecodeSession>(seq_.session.runner());
    }
    EngineResult<std::optional<TokenId>> next_token_greedy() override {
        return decode::next_token_greedy(decoder_, mirror_, store_, sequence_, seq_);
    }
    // Only the history grows here; the KV for this token is computed when a later forward pass
    // feeds it.
    void append_token(TokenId token) override { seq_.history.push_back(token); }

  private:
    const ort::OrtSession& decoder_;
    decode::PresentKvMirror* mirror_;
    decode::SequenceKvStore& store_;
    std::uint64_t sequence_;
    decode::DecodeSequence& seq_;
    std::vector<float> row_;
};

// The engine's loaded heads as the driver's proposer source.
class EngineHeads final : public speculative::HeadProposerFactory {
  public:
    explicit EngineHeads(const Engine& engine) : engine_(engine) {}
    // Forwards to the engine, so every proposer the driver asks for is built over the engine's
    // loaded MTP, EAGLE-3 or shared-KV head.
    EngineResult<std::unique_ptr<speculative::Proposer>> create(const SpeculationMethod& method) override {
        return engine_.create_head_proposer(method);
    }

  private:
    const Engine& engine_;
};

// Length of the shared leading run, bounded by the shorter span: for a = {1,2,3} and b =
// {1,2,4,5}, mismatch stops at index 2 and the result is 2. It is 0 when either span is empty.
std::uint64_t common_prefix(std::span<const TokenId> a, std::span<const TokenId> b) {
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::uint64_t>(ia - a.begin());
}

}  // namespace

EngineResult<GenerationOutput> Engine::generate(const GenerationRequest& request) {
    return generate_streaming(request, nullptr);
}

// A one-off generation on a temporary session. The session is closed even when generation failed.
// A generation error is returned in preference to a close error, which surfaces only after a
// successful generation.
EngineResult<GenerationOutput> Engine::generate_streaming(const GenerationRequest& request, const TokenSink* sink) {
    auto session = CORVANE_TRY(create_session());
    auto output = run_session_generate(session, request, sink);
    auto closed = close_session(session);
    if (!output) return output;
    CORVANE_TRY(std::move(closed));
    return output;
}

EngineResult<GenerationOutput> Engine::generate_in_session(std::uint64_t session, const GenerationRequest& request,
                                                           const TokenSink* sink) {
    return run_session_generate(session, request, sink);
}

// Engine-managed sessions are built from the decoder and the metadata's IO spec alone. Otherwise
// the session follows the KV binding plan. Both carry the fixed state budget.
EngineResult<decode::EngineDecodeSession> Engine::new_decode_session() const {
    auto budget = fixed_state_budget();
    const decode::ModelIoSpec* io = nullptr;
    if (metadata_.model && metadata_.model->io) io = &*metadata_.model->io;
    return needs_engine_managed_sessions()
               ? decode::EngineDecodeSession::create(*decoder_, io, nullptr, budget)
               : decode::EngineDecodeSession::for_kv_plan(*decoder_, kv_plan_, io, nullptr, budget);
}

EngineResult<std::uint64_t> Engine::create_session() {
    // Returns before any paged sequence is allocated, so a missing decoder leaves nothing to free.
    if (!decoder_) return fail("ORT decoder session is unavailable");
    auto decode = CORVANE_TRY(new_decode_session());
    // The paged KV sequence id doubles as the session id that callers pass back.
    std::uint64_t id = paged_kv_->new_sequence();
    SessionRecord record{decode::DecodeSequence{std::move(decode), {}, 0}, std::nullopt};
    if (draft_) {
        const std::uint64_t draft_sequence = draft_->paged_kv->new_sequence();
        auto draft_decode =
            decode::EngineDecodeSession::for_kv_plan(*draft_->session, draft_->kv_plan, nullptr, nullptr, UINT64_MAX);
        // Both sequences taken so far are freed, so a failed draft setup leaves no orphaned KV
        // sequence.
        if (!draft_decode) {
            (void)draft_->paged_kv->free_sequence(draft_sequence);
            (void)paged_kv_->free_sequence(id);
            return std::unexpected(draft_decode.error());
        }
        record.draft.emplace(
            decode::DraftSlot{decode::DecodeSequence{std::move(*draft_decode), {}, 0}, draft_sequence});
    }
    // emplace does not overwrite an existing key, so any record still stored under a reused id is
    // dropped first.
    sessions_.erase(id);
    sessions_.emplace(id, std::move(record));
    return id;
}

EngineResult<void> Engine::close_session(std::uint64_t session) {
    // Runs before the lookup, so the admission entry is finished even for an unknown session id.
    admission_->finish(session);
    // Extracting removes the record before the sequences are freed; a failure below still leaves
    // the session gone from the map.
    auto node = sessions_.extract(session);
    if (node.empty()) return fail("session {} not found", session);
    if (auto r = paged_kv_->free_sequence(session); !r)
        return fail_with(r.error(), "Failed to remove KV sequence {}", session);
    if (draft_ && node.mapped().draft)
        if (auto r = draft_->paged_kv->free_sequence(node.mapped().draft->sequence); !r)
            return fail_with(r.error(), "Failed to remove draft KV sequence");
    return {};
}

EngineResult<std::uint64_t> Engine::session_token_count(std::uint64_t session) const {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return fail("session {} not found", session);
    // Counts every token the session holds: earlier prompts and generated tokens alike.
    return it->second.seq.history.size();
}

EngineResult<GenerationOutput> Engine::run_session_generate(std::uint64_t session, const GenerationRequest& request,
                                                            const TokenSink* sink) {
    // The counters describe only the latest generation, so they are reset even if this request
    // fails validation.
    speculation_counters_ = {};
    CORVANE_TRY(request.options.validate());
    GenerateOptions options = request.options;
    const auto eos = tokenizer_view_->eos_token_ids();
    // Without an explicit end token, the first of the tokenizer's end ids is used; with none, the
    // option stays unset.
    if (!options.eos_token_id && !eos.empty()) options.eos_token_id = eos.front();

    std::vector<TokenId> prompt;
    if (const auto* text = std::get_if<std::string>(&request.prompt.value)) {
        auto ids = tokenizer_->encode(*text);
        if (!ids) return fail_with(ids.error(), "Failed to tokenize prompt");
        prompt = std::move(*ids);
    } else {
        prompt = std::get<std::vector<TokenId>>(request.prompt.value);
    }
    if (prompt.empty()) return fail("prompt must contain at least one token");
    if (!sessions_.contains(session)) return fail("session {} not found", session);

    // A request that is not admitted at once is withdrawn again (enqueue_and_admit), so no stale
    // entry blocks the next request.
    auto admitted = admission_->enqueue_and_admit(session, prompt.size(), options.max_new_tokens, 1);
    // One admission entry per generate; it is withdrawn on failure or finished at the end.
    if (!admitted) return fail("scheduler did not admit the session generate request");

    // Failures after admission release the entry; a discarded record also frees its sequences.
    decltype(sessions_)::node_type node;
    // discard = true frees the session's sequences, and the record held in node is dropped when
    // node goes out of scope, so after such a failure the session no longer exists. discard =
    // false is used only before the record is extracted, which leaves the session intact.
    auto release = [&](Error error, bool discard) -> EngineResult<GenerationOutput> {
        admission_->withdraw(admitted->id);
        if (discard) {
            (void)paged_kv_->free_sequence(session);
            if (draft_ && !node.empty() && node.mapped().draft)
                (void)draft_->paged_kv->free_sequence(node.mapped().draft->sequence);
        }
        return std::unexpected(std::move(error));
    };

    auto limit = context_limit(options);
    auto chain = build_logits_processors(options, tokenizer_view_.get());
    if (!chain) return release(chain.error(), false);

    // The record stays out of the map during generation and is reinserted only on the success path
    // below.
    node = sessions_.extract(session);
    decode::DecodeSequence& seq = node.mapped().seq;
    std::uint64_t kept = 0;
    // A whole-context prompt first trims the session history to what it shares with the prompt;
    // kept tokens are then skipped, so only the rest of the prompt is appended.
    if (request.prompt_is_whole_context) {
        auto realigned = realign_session(session, seq, prompt);
        if (!realigned) return release(realigned.error(), true);
        kept = *realigned;
    }
    auto reused = reuse_cached_prefix(session, seq, std::span<const TokenId>(prompt).subspan(kept));
    if (!reused) return release(reused.error(), true);

    // The loop state starts from the number of prompt tokens already backed by KV or known to be
    // reused.
    DecodeLoopState state(*reused, options.seed, options.logprobs);
    PagedSequenceStore store(*paged_kv_);
    std::optional<PagedKvMirror> mirror;
    if (kv_bridge_ && paged_kv_->has_tensor_storage()) mirror.emplace(*kv_bridge_, *paged_kv_);
    SessionForwardStep step(*decoder_, mirror ? &*mirror : nullptr, store, session, seq);
    DecodeLoopInputs inputs{step, options, *chain, *tokenizer_view_, limit, sink, admission_.get(), session};
    // Either path appends to seq.history and may leave trailing tokens without KV; the catch-up
    // below covers them.
    auto output = can_speculate(options) ? run_speculative(session, node.mapped(), options, *chain, limit, state, sink)
                                         : run_decode_loop(inputs, state);

    // KV is completed and exported only for a successful generation whose history stays within the
    // context limit. Otherwise the record is kept without exporting anything.
    if (output && (!limit || seq.history.size() <= *limit)) {
        if (auto r = catch_up_session_kv(session, seq); !r) return release(r.error(), true);
        if (auto r = export_session_kv(session, seq, prompt.size()); !r) return release(r.error(), true);
    }
    // A failed generation output still returns the record to the map, so the session can be used
    // again.
    sessions_.insert(std::move(node));
    admission_->finish(session);
    return output;
}

EngineResult<GenerationOutput> Engine::run_speculative(std::uint64_t session, SessionRecord& record,
                                                       const GenerateOptions& options, LogitsProcessorChain& chain,
                                                       std::optional<std::uint64_t> limit, DecodeLoopState& state,
                                                       const TokenSink* sink) {
    // The driver sees the draft model only through this view, and the session's own draft slot
    // only when the record has one.
    std::optional<speculative::DraftModelView> draft;
    if (draft_)
        draft.emplace(speculative::DraftModelView{*draft_->session, draft_->kv_bridge ? &*draft_->kv_bridge : nullptr,
                                                  *draft_->paged_kv, draft_->id_limit});
    EngineHeads heads(*this);
    speculative::SpeculativeRun run{
        .decoder = *decoder_,
        .kv_bridge = kv_bridge_ ? &*kv_bridge_ : nullptr,
        .paged_kv = *paged_kv_,
        .admission = admission_.get(),
        .tokenizer = *tokenizer_view_,
        .draft = draft ? &*draft : nullptr,
        .draft_slot = record.draft ? &*record.draft : nullptr,
        .draft_costs = &draft_costs_,
        .heads = &heads,
        .default_method = speculation_,
        .default_num_speculative_tokens = num_speculative_tokens_,
        .session_id = session,
        .seq = record.seq,
        .options = options,
        .chain = chain,
        .max_context = limit,
        .sink = sink,
        .counters = &speculation_counters_,
    };
    // The driver updates speculation_counters_ and, with a draft model, draft_costs_. Both are
    // read back for the debug log below.
    auto output = speculative::run_speculative_generation(run, state);
    const auto& c = speculation_counters_;
    logging::logger("corvane_engine::engine")
        ->debug("speculative generation method={} cycles={} proposed={} accepted={} committed={} ok={}",
                speculative::method_name(options.speculation ? *options.speculation : speculation_), c.cycles,
                c.proposed, c.accepted, c.committed, output.has_value());
    if (draft) {
        // Costs are held in seconds; unknown ones print as -1 so the log line always has every
        // field.
        const auto ms = [](const std::optional<double>& s) { return s ? *s * 1e3 : -1.0; };
        logging::logger("corvane_engine::engine")
            ->debug(
                "draft costs (ms, -1 unknown): plain cycle={:.3f} per proposal={:.3f} per cycle={:.3f} "
                "acceptance={:.2f}",
                ms(draft_costs_.plain), ms(draft_costs_.per_proposal), ms(draft_costs_.per_cycle),
                draft_costs_.acceptance.value_or(-1.0));
    }
    return output;
}

EngineResult<void> Engine::catch_up_session_kv(std::uint64_t session, decode::DecodeSequence& seq) {
    PagedSequenceStore store(*paged_kv_);
    std::optional<PagedKvMirror> mirror;
    if (kv_bridge_ && paged_kv_->has_tensor_storage()) mirror.emplace(*kv_bridge_, *paged_kv_);
    // Runs forward passes until the cached count reaches the history length, so the next request
    // starts with KV for every token. Sessions that keep no KV skip this.
    while (seq.session.keeps_kv() && seq.cached < seq.history.size()) {
        CORVANE_TRY(decode::next_logits(*decoder_, mirror ? &*mirror : nullptr, store, session, seq));
    }
    return {};
}

// Returns how many prompt tokens the history keeps. Example: history {5,6,7,8} and prompt {5,6,9}
// share 2, so keep = min(2, 2) = 2 and the history becomes {5,6}. For prompt {5,6,7}, the shared 3
// is capped at 2, so token 7 is fed again.
EngineResult<std::uint64_t> Engine::realign_session(std::uint64_t session, decode::DecodeSequence& seq,
                                                    std::span<const TokenId> prompt) {
    // The prompt's last token is always fed: its logits start the generation.
    std::uint64_t keep = std::min<std::uint64_t>(common_prefix(seq.history, prompt), prompt.size() - 1);
    // The history is already exactly the shared prefix; nothing needs to be trimmed or rewound.
    if (keep == seq.history.size()) return keep;
    const KvBridge* bridge = kv_bridge_ ? &*kv_bridge_ : nullptr;
    // When cached KV does not reach past keep, only the history is trimmed and the KV stays valid.
    if (seq.cached > keep) {
        // State that cannot go back there (loop-carried state, a window that has moved past it)
        // starts over on a fresh decode session.
        if (auto rewound = rewind_to(*decoder_, bridge, *paged_kv_, session, seq.session, seq.cached, keep); !rewound) {
            logging::logger("corvane_engine::engine")
                ->debug("session {} replays its context: {}", session, rewound.error().to_string());
            // On a failed rewind the whole prompt is recomputed: paged KV is emptied and keep
            // drops to 0.
            keep = 0;
            if (auto r = paged_kv_->truncate(session, 0); !r)
                return fail_with(r.error(), "Failed to rewind KV sequence {} to 0", session);
            auto fresh = CORVANE_TRY(new_decode_session());
            // A runner cannot be assigned: the old session goes and the new one takes its place.
            std::destroy_at(&seq.session);
            std::construct_at(&seq.session, std::move(fresh));
            seq.cached = 0;
        }
    }
    seq.history.resize(keep);
    return keep;
}

EngineResult<std::uint64_t> Engine::reuse_cached_prefix(std::uint64_t session, decode::DecodeSequence& seq,
                                                        std::span<const TokenId> prompt) {
    auto reused = attach_cached_prefix(session, seq, prompt);
    // The connector is consulted only after local reuse succeeds and while it is active; its
    // result can only raise the reused count.
    if (!reused || !connector_->active()) return reused;
    return extend_from_connector(seq, prompt, *reused);
}

bool Engine::connector_eligible(const decode::DecodeSequence& seq) const {
    const auto* runner = std::get_if<decode::DecodeSession>(&seq.session.runner());
    // Import and export need a zero-copy rebind DecodeSession, a bridge with at least one layer,
    // and a decoder whose first past-key input is Float32.
    if (!connector_->active() || runner == nullptr || runner->mode() != decode::KvBindingMode::ZeroCopyRebind ||
        !kv_bridge_ || kv_bridge_->layers().empty())
        return false;
    const auto& past_key = kv_bridge_->layers().front().past_key;
    return std::ranges::any_of(decoder_->inputs(), [&](const ort::IoInfo& input) {
        return input.name == past_key && input.element_type == ort::TensorElementType::Float32;
    });
}

EngineResult<std::uint64_t> Engine::extend_from_connector(decode::DecodeSequence& seq, std::span<const TokenId> prompt,
                                                          std::uint64_t reused) {
    // External KV is fetched only for a fresh sequence that reused nothing locally.
    if (connector_eligible(seq) && seq.cached == 0 && reused == 0) {
        auto extended = connector_->extend_prefix(prompt, 0, prompt.size() - 1, kv::KvFetchHint{});
        // At least one prompt token is always computed.
        while (!extended.chunks.empty() && extended.tokens >= prompt.size()) {
            extended.tokens -= extended.chunks.back().tokens;
            extended.chunks.pop_back();
        }
        if (extended.tokens > 0) {
            auto tensors = CORVANE_TRY(kv_bridge_->load_fetched_payload(*decoder_, extended.chunks, extended.tokens));
            CORVANE_TRY(seq.session.import_kv(extended.tokens, std::move(tensors)));
            seq.cached = extended.tokens;
            return std::max(reused, extended.tokens);
        }
    }
    // Without an import, the connector is only probed with the count already reused.
    connector_->probe_prefix(prompt, reused);
    return reused;
}

EngineResult<std::uint64_t> Engine::attach_cached_prefix(std::uint64_t session, decode::DecodeSequence& seq,
                                                         std::span<const TokenId> prompt) {
    const bool has_runner = !std::holds_alternative<decode::NoRunner>(seq.session.runner());
    std::uint64_t reused = 0;
    // A runner reports its own cursor; a KV-keeping session reports its cached count. Either is
    // capped at the history length.
    if (has_runner)
        reused = std::min<std::uint64_t>(seq.session.runner_cursor(), seq.history.size());
    else if (seq.session.keeps_kv())
        reused = std::min<std::uint64_t>(seq.cached, seq.history.size());
    auto append = [&](std::span<const TokenId> ids) { seq.history.insert(seq.history.end(), ids.begin(), ids.end()); };

    // A continuing session extends its own history and attaches no cached pages.
    if (!seq.history.empty()) {
        append(prompt);
        return reused;
    }
    // Sessions whose KV cannot be attached as pages report, as reuse, the longest match against
    // the remembered prompts. This count is informational; it attaches no KV.
    if (has_runner || seq.session.sliding_window()) {
        std::uint64_t best = 0;
        for (const auto& entry : remembered_prompts_) best = std::max(best, common_prefix(prompt, entry));
        append(prompt);
        return std::max(reused, best);
    }
    if (!seq.session.keeps_kv() || !kv_bridge_ || !paged_kv_->has_tensor_storage()) {
        append(prompt);
        return reused;
    }
    auto match = prefix_cache_.lookup(prompt, *paged_kv_);
    const std::uint64_t matched = match.tokens;
    if (matched == 0) {
        append(prompt);
        return reused;
    }
    // A full-prompt match keeps its last token back, so its logits are computed. Example: matched
    // 40 of a 40-token prompt with page size 16 gives n = 39 and page_count = ceil(39 / 16) = 3.
    const std::uint64_t n = matched == prompt.size() ? matched - 1 : matched;
    const std::uint64_t page_size = paged_kv_->page_size();
    const std::uint64_t page_count = std::min<std::uint64_t>((n + page_size - 1) / page_size, match.pages.size());
    std::vector<std::uint32_t> pages(match.pages.begin(),
                                     match.pages.begin() + static_cast<std::ptrdiff_t>(page_count));
    // The session's own references are taken before the lookup's hold is released, so the pages
    // cannot be reclaimed in between.
    for (auto page : pages) paged_kv_->retain_page(page);
    prefix_cache_.release(prompt, matched, *paged_kv_);
    if (n == 0) {
        append(prompt);
        // Reached with n = 0 only for a one-token prompt matched whole; no KV is attached.
        return std::max(reused, matched);
    }
    CORVANE_TRY(kv_bridge_->attach_prefix_pages(*paged_kv_, session, pages, n));
    auto gathered = paged_kv_->gather_sequence(session);
    if (!gathered) return fail_with(gathered.error(), "Failed to materialize prefix KV");
    // The attached pages are gathered into one sequence and loaded into the decode session, which
    // then treats n tokens as cached.
    CORVANE_TRY(kv_bridge_->load_paged_kv(*decoder_, seq.session, *gathered));
    seq.cached = n;
    append(prompt);
    return std::max(reused, matched);
}

EngineResult<void> Engine::export_session_kv(std::uint64_t session, decode::DecodeSequence& seq, std::uint64_t prompt) {
    // Engine-managed means no runner and no sliding window. Only such sessions publish pages to
    // the prefix cache.
    const bool engine_managed =
        std::holds_alternative<decode::NoRunner>(seq.session.runner()) && !seq.session.sliding_window();
    std::span<const TokenId> history = seq.history;
    // The connector branch only logs its failures and falls through to remembering prompts. The
    // engine-managed branch returns before that step.
    if (connector_eligible(seq)) {
        auto exported = std::get<decode::DecodeSession>(seq.session.runner()).export_kv();
        if (!exported) {
            logging::logger("corvane_engine::engine")
                ->debug("runner KV export failed; not storing to connector error={}", exported.error().to_string());
        } else if (auto layers = kv_bridge_->collect_present_layers(*exported); !layers) {
            logging::logger("corvane_engine::engine")
                ->debug("collecting exported runner KV failed; not storing error={}", layers.error().to_string());
        } else {
            connector_->store_sequence_chunks(history, seq.cached, *layers, kv_bridge_->tensor_config());
        }
    } else if (engine_managed) {
        if (!kv_bridge_ || seq.cached == 0 || !paged_kv_->has_tensor_storage()) return {};
        // Publishes the prompt once its KV is complete, and the whole history once every token is
        // cached, so later prompts can match either.
        if (seq.cached >= prompt) CORVANE_TRY(insert_prefix_pages(session, history.first(prompt)));
        if (seq.cached == history.size()) CORVANE_TRY(insert_prefix_pages(session, history));
        return {};
    }
    if (seq.cached >= prompt) remember_prompt(history.first(prompt));
    if (seq.cached == history.size()) remember_prompt(history);
    return {};
}

EngineResult<void> Engine::insert_prefix_pages(std::uint64_t session, std::span<const TokenId> ids) {
    // Skips the insert when the cache already holds a match covering every token.
    if (prefix_cache_.peek_longest(ids).tokens >= ids.size()) return {};
    auto pages = CORVANE_TRY(kv_bridge_->sequence_prefix_pages(*paged_kv_, session, ids.size()));
    prefix_cache_.insert(ids, pages, *paged_kv_);
    return {};
}

void Engine::remember_prompt(std::span<const TokenId> ids) {
    // An empty span is never remembered.
    if (ids.empty()) return;
    auto it = std::find_if(remembered_prompts_.begin(), remembered_prompts_.end(),
                           [&](const auto& entry) { return std::ranges::equal(entry, ids); });
    // A repeated prompt is moved to the back instead of stored twice.
    if (it != remembered_prompts_.end()) {
        // Most recently used last.
        auto entry = std::move(*it);
        remembered_prompts_.erase(it);
        remembered_prompts_.push_back(std::move(entry));
        return;
    }
    // At most kRememberedPromptLimit (64) prompts are held; the oldest entry goes first.
    if (remembered_prompts_.size() >= kRememberedPromptLimit) remembered_prompts_.pop_front();
    remembered_prompts_.emplace_back(ids.begin(), ids.end());
}

EngineResult<std::vector<float>> Engine::embed(std::span<const TokenId> ids, const EmbeddingOptions& options) {
    if (ids.empty()) return fail("embedding input must contain at least one token");
    if (!decoder_) return fail("embeddings are not supported by the native decoder backend");
    const decode::ModelIoSpec* io = nullptr;
    if (metadata_.model && metadata_.model->io) io = &*metadata_.model->io;
    // Each call builds a fresh session with an unbounded budget and no persistent sequence, so
    // embeddings do not touch any generation session.
    auto session = decode::EngineDecodeSession::create(*decoder_, io, nullptr, UINT64_MAX);
    if (!session)
        return std::unexpected(std::move(session.error()).context("failed to initialize embedding model inputs"));
    std::optional<std::string> requested = options.hidden_state_output;
    // Without a requested output name, the session's hidden-output role is used.
    if (!requested) requested = session->roles().hidden_output;
    auto name = CORVANE_TRY(select_hidden_output(decoder_->outputs(), requested));
    // One forward pass over all ids from position 0; its hidden rows are then pooled, and
    // normalised when the options ask.
    auto outputs = session->forward(*decoder_, ids, 0);
    if (!outputs) return std::unexpected(std::move(outputs.error()).context("embedding model forward pass failed"));
    auto matrix = CORVANE_TRY(read_hidden_output(*decoder_, *outputs, name, ids.size()));
    return pool_hidden_states(matrix.values, matrix.positions, matrix.hidden, options.pooling, options.normalize);
}

}  // namespace corvane::engine
