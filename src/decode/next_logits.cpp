// Advancing a sequence by its pending tokens: next logits, the greedy fast path, hidden-state steps.
#include <algorithm>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/engine_session.hpp"
#include "decode/profile.hpp"
#include "decode/tensor_ops.hpp"

namespace corvane::decode {
namespace {

// The tokens to feed, and how many positions are already cached before them.
struct Pending {
    std::vector<std::uint32_t> tokens;
    std::uint64_t past = 0;
};

// When the session keeps KV, the pending tokens are the history beyond seq.cached. For example,
// history 10 and cached 7 feed 3 tokens at past 7. Otherwise the whole history is fed again at
// past 0. Either way, prefill_window_chunks then receives the tokens and past, and any failure
// from it aborts the step.
Result<Pending> pending_tokens(const ort::OrtSession& session, PresentKvMirror* bridge, SequenceKvStore& store,
                               std::uint64_t sequence, DecodeSequence& seq) {
    Pending p;
    if (seq.session.keeps_kv()) {
        // cached above the history length means the store and the logical context disagree. Equal
        // lengths mean there is nothing new to feed.
        if (seq.history.size() < seq.cached)
            return fail("session KV token count {} exceeds logical context length {}", seq.cached, seq.history.size());
        if (seq.history.size() == seq.cached) return fail("session decode step has no new token to feed");
        p.tokens.assign(seq.history.begin() + static_cast<std::ptrdiff_t>(seq.cached), seq.history.end());
        p.past = seq.cached;
    } else {
        if (seq.history.empty()) return fail("decode step requires at least one context token");
        p.tokens = seq.history;
    }
    CORVANE_TRY(seq.session.prefill_window_chunks(session, bridge, store, sequence, seq.cached, p.tokens, p.past));
    return p;
}

Result<void> extend(SequenceKvStore& store, std::uint64_t sequence, std::uint64_t count) {
    // Wraps the store's error with the sequence id.
    if (auto r = store.extend_sequence(sequence, count); !r)
        return fail_with(r.error(), "Failed to advance KV sequence {}", sequence);
    return {};
}

// Forward pass without a runner, then the paged-store bookkeeping of its new positions.
Result<std::vector<ort::OrtTensor>> forward_and_record(const ort::OrtSession& session, PresentKvMirror* bridge,
                                                       SequenceKvStore& store, std::uint64_t sequence,
                                                       DecodeSequence& seq, const Pending& p) {
    auto& s = seq.session;
    // Under a sliding window, the first page position written is the session's kv_positions count,
    // not p.past.
    std::uint64_t first = s.sliding_window() ? s.kv_positions() : p.past;
    auto outputs = CORVANE_TRY(s.forward(session, p.tokens, p.past));
    if (s.keeps_kv()) {
        // With a mirror, the present outputs for the new positions are written into the pages.
        // Without one, the store is only extended by the token count.
        if (bridge) {
            if (auto r = bridge->append_present_positions(session, store, sequence, outputs, first, p.tokens.size());
                !r)
                return fail_with(r.error(), "Failed to mirror present KV into pages");
        } else {
            CORVANE_TRY(extend(store, sequence, p.tokens.size()));
        }
        // cached advances only when the session keeps KV.
        seq.cached += p.tokens.size();
        CORVANE_TRY(s.trim_paged_window(store, sequence));
    }
    return outputs;
}

}  // namespace

// Has two paths. Without a runner, it does a forward pass and reads the last logits row from the
// declared logits output. With a runner, runner_step returns rows and the last one is taken.
// Either way the store is extended and cached advances by the tokens fed.
Result<std::vector<float>> next_logits(const ort::OrtSession& session, PresentKvMirror* bridge, SequenceKvStore& store,
                                       std::uint64_t sequence, DecodeSequence& seq) {
    auto p = CORVANE_TRY(pending_tokens(session, bridge, store, sequence, seq));
    if (std::holds_alternative<NoRunner>(seq.session.runner())) {
        auto outputs = CORVANE_TRY(forward_and_record(session, bridge, store, sequence, seq, p));
        return last_logits_row(session.output_names(), outputs, seq.session.roles().logits_output);
    }
    auto rows = CORVANE_TRY(seq.session.runner_step(p.tokens, p.past));
    // The runner path only extends the store: nothing is mirrored into pages, and keeps_kv is not
    // consulted.
    CORVANE_TRY(extend(store, sequence, p.tokens.size()));
    seq.cached += p.tokens.size();
    if (rows.empty()) return fail("decode session produced no logits");
    return std::move(rows.back());
}

// Returns nullopt, not an error, when the runner is not a DecodeSession. The runner is rewound
// when it is ahead of the past length and rejected when it is behind, so it always steps from
// exactly p.past.
Result<std::optional<std::uint32_t>> next_token_greedy(const ort::OrtSession& session, PresentKvMirror* bridge,
                                                       SequenceKvStore& store, std::uint64_t sequence,
                                                       DecodeSequence& seq) {
    auto* runner = std::get_if<DecodeSession>(&seq.session.runner());
    if (!runner) return std::nullopt;
    auto p = CORVANE_TRY(pending_tokens(session, bridge, store, sequence, seq));
    if (p.tokens.empty()) return fail("decode session step requires at least one input token");
    if (p.past < runner->length()) CORVANE_TRY(seq.session.rewind(p.past));
    if (runner->length() < p.past)
        return fail("decode session cursor {} is behind requested past length {}; replay is required", runner->length(),
                    p.past);
    auto token = runner_greedy_step(*runner, p.tokens, p.past);
    // Context-overflow errors are mapped before being returned.
    if (!token) return std::unexpected(map_context_overflow_error(std::move(token.error())));
    // An engaged result holding no token is treated as an error.
    if (!*token) return fail("argmax-capable decode runner returned no token");
    {
        ProfileSpan span("engine.kv_bookkeeping");
        CORVANE_TRY(extend(store, sequence, p.tokens.size()));
        seq.cached += p.tokens.size();
    }
    return *token;
}

// Finds the output by name, converts it to f32 and returns the last position's vector. A 1-D
// tensor is returned whole. For 2-D, or 3-D with batch 1, the last row is taken: [1,5,4] gives
// elements 16..19. For 4-D with batch 1, the last slice along axis 1 is taken: [1,3,2,4] gives
// width 8 at offset 16. Any non-positive dim fails.
Result<std::vector<float>> target_hidden_state(const ort::OrtSession& session, std::span<const ort::OrtTensor> outputs,
                                               const std::string& name) {
    const auto& names = session.output_names();
    auto it = std::ranges::find(names, name);
    if (it == names.end()) return fail("target model did not expose hidden-state output '{}'", name);
    auto index = static_cast<std::size_t>(it - names.begin());
    // The name may be declared by the session yet lie past the end of the outputs actually passed
    // in.
    if (index >= outputs.size()) return fail("hidden-state output index was out of range");
    const auto& tensor = outputs[index];
    auto values = tensor.to_f32_vec();
    if (!values) return fail_with(values.error(), "Failed to read target hidden-state tensor");
    const auto& shape = tensor.shape();
    bool positive = std::all_of(shape.begin(), shape.end(), [](auto d) { return d > 0; });
    auto take = [&](std::uint64_t offset, std::uint64_t width) {
        return std::vector<float>(values->begin() + static_cast<std::ptrdiff_t>(offset),
                                  values->begin() + static_cast<std::ptrdiff_t>(offset + width));
    };
    if (positive) {
        if (shape.size() == 1) return std::move(*values);
        if (shape.size() == 2 || (shape.size() == 3 && shape[0] == 1)) {
            auto h = static_cast<std::uint64_t>(shape.back());
            auto s = static_cast<std::uint64_t>(shape[shape.size() - 2]);
            return take((s - 1) * h, h);
        }
        if (shape.size() == 4 && shape[0] == 1) {
            std::uint64_t width = 0, offset = 0;
            if (__builtin_mul_overflow(static_cast<std::uint64_t>(shape[2]), static_cast<std::uint64_t>(shape[3]),
                                       &width))
                return fail("target HC state width overflow");
            if (__builtin_mul_overflow(static_cast<std::uint64_t>(shape[1]) - 1, width, &offset))
                return fail("target HC state offset overflow");
            return take(offset, width);
        }
    }
    return fail("unsupported target hidden-state tensor shape for '{}': {}", name, dims_text(shape));
}

Result<HiddenStep> step_with_hidden_outputs(const ort::OrtSession& session, PresentKvMirror* bridge,
                                            SequenceKvStore& store, std::uint64_t sequence, DecodeSequence& seq,
                                            const std::vector<std::string>& names) {
    // Only the runner-less path returns all graph outputs, so any runner is rejected.
    if (!std::holds_alternative<NoRunner>(seq.session.runner()))
        return fail(
            "speculative hidden-state outputs {} are not exposed by the optimized decode runner; initialize the "
            "target with the legacy output-preserving decode path",
            quoted_list(names));
    auto p = CORVANE_TRY(pending_tokens(session, bridge, store, sequence, seq));
    auto outputs = CORVANE_TRY(forward_and_record(session, bridge, store, sequence, seq, p));
    HiddenStep step;
    step.logits = CORVANE_TRY(last_logits_row(session.output_names(), outputs, seq.session.roles().logits_output));
    // Hidden vectors come back in the order of `names`. Any name that cannot be read fails the
    // whole step.
    for (const auto& name : names) {
        auto hidden = CORVANE_TRY(target_hidden_state(session, outputs, name));
        step.hidden.push_back(std::move(hidden));
    }
    return step;
}

Result<std::pair<std::vector<float>, std::vector<float>>> step_with_hidden_state(
    const ort::OrtSession& session, PresentKvMirror* bridge, SequenceKvStore& store, std::uint64_t sequence,
    DecodeSequence& seq, const std::string& name) {
    // Wraps the multi-name step for a single name, returning the logits together with that one
    // hidden vector.
    auto step = CORVANE_TRY(step_with_hidden_outputs(session, bridge, store, sequence, seq, {name}));
    if (step.hidden.empty()) return fail("target model did not produce the requested hidden state");
    return std::pair{std::move(step.logits), std::move(step.hidden.front())};
}

}  // namespace corvane::decode
