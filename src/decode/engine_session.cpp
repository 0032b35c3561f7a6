// EngineDecodeSession: construction for a KV plan, KV import, runner steps and rewinds.
#include "base/try.hpp"
#include "decode/engine_session.hpp"
#include "decode/kv_copy.hpp"

#include <limits>

#include <fmt/format.h>

#include "decode/kv_names.hpp"
#include "decode/profile.hpp"
#include "decode/tensor_ops.hpp"

namespace corvane::decode {
namespace {

// Sums each declared state input's bytes as the product of its concrete dims times its element
// size, so `create` can refuse before anything is allocated. For example, float dims [2,4,8] give
// 64 elements times 4, or 256 bytes. Any negative (symbolic) dim fails, and every multiply and add
// is overflow-checked.
Result<std::uint64_t> fixed_state_bytes(const ort::OrtSession& session, const DecoderIoRoles& roles) {
    std::uint64_t total = 0;
    for (const auto& [input, output] : roles.state_pairs) {
        const ort::IoInfo* info = nullptr;
        // If several inputs share the name, the last one wins.
        for (const auto& i : session.inputs())
            if (i.name == input) info = &i;
        if (!info) return fail("declared fixed-state input '{}' disappeared", input);
        std::uint64_t count = 1;
        for (auto d : info->dims) {
            if (d < 0) return fail("state input '{}' has non-concrete dimension {}", input, d);
            if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count))
                return fail("state tensor element count overflow");
        }
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(count, ort::element_size(info->element_type), &bytes))
            return fail("state tensor byte size overflow");
        if (__builtin_add_overflow(total, bytes, &total)) return fail("total fixed-state allocation size overflow");
    }
    return total;
}

// Ids, a mask of ones over past + new positions, positions past.. as Int64 values.
struct PreparedInputs {
    std::vector<std::int64_t> ids, mask, positions;
};
// For 3 tokens after a past of 5, this yields a mask of 8 ones and positions 5, 6 and 7. `end <
// past` catches wraparound, and the last position `end - 1` must fit in i64.
Result<PreparedInputs> prepare_runner_inputs(std::span<const std::uint32_t> tokens, std::uint64_t past) {
    PreparedInputs p;
    p.ids.assign(tokens.begin(), tokens.end());
    std::uint64_t end = past + tokens.size();
    if (end < past || end - 1 > detail::kI64Max) return fail("position id exceeds i64 range");
    p.mask.assign(end, 1);
    for (auto i = past; i < end; ++i) p.positions.push_back(static_cast<std::int64_t>(i));
    return p;
}

}  // namespace

// Resolves the decoder roles and rejects fixed state larger than the host RAM budget. It then
// pairs the KV names, either from the declared roles or by matching each present output to a past
// input by suffix. A model exposing neither past nor present names is kept with `keeps_kv_` false.
Result<EngineDecodeSession> EngineDecodeSession::create(const ort::OrtSession& session, const ModelIoSpec* io,
                                                        const PositionProgram* positions,
                                                        std::uint64_t host_ram_budget) {
    auto roles = CORVANE_TRY(resolve_decoder_io(session, io, positions));
    if (!roles.state_pairs.empty()) {
        auto total = CORVANE_TRY(fixed_state_bytes(session, roles));
        if (total > host_ram_budget)
            return fail(
                "decoder fixed-state initialization requires {} bytes, but the configured host RAM admission "
                "budget is {} bytes; reduce declared state dimensions or raise "
                "serving.memory.limits.host_ram_limit",
                total, host_ram_budget);
    }
    EngineDecodeSession s;
    if (roles.explicit_io) {
        for (const auto& [past, present] : roles.kv_pairs) {
            s.past_kv_inputs_.push_back(past);
            s.present_to_past_[present] = past;
        }
        s.keeps_kv_ = !roles.kv_pairs.empty();
    } else {
        s.past_kv_inputs_ = collect_past_kv_names(session.inputs());
        auto presents = collect_present_kv_names(session.outputs());
        if (!s.past_kv_inputs_.empty() || !presents.empty()) {
            for (const auto& present : presents)
                if (auto past = find_kv_pair_by_suffix(present, s.past_kv_inputs_)) s.present_to_past_[present] = *past;
            // A pairing map smaller than the present list means some present output found no past
            // input; one-sided KV I/O is also rejected.
            if (s.past_kv_inputs_.empty() || presents.empty() || s.present_to_past_.size() < presents.size())
                return fail("model exposes incomplete KV I/O; past inputs: {}, present outputs: {}",
                            quoted_list(s.past_kv_inputs_), quoted_list(presents));
            s.keeps_kv_ = true;
        }
    }
    s.roles_ = std::move(roles);
    if (positions) s.positions_ = *positions;
    return s;
}

// A static-cache plan gets a StaticCacheSession runner and refuses declared positions or fixed
// state. Other plans build the plain session. Only PastPresent and SharedBuffer plans can get a
// DecodeSession runner, and only with kept KV, no sliding window, no fixed state and no position
// program. Every other case returns a session without a runner.
Result<EngineDecodeSession> EngineDecodeSession::for_kv_plan(const ort::OrtSession& session, const KvBindingPlan& plan,
                                                             const ModelIoSpec* io, const PositionProgram* positions,
                                                             std::uint64_t host_ram_budget) {
    if (std::holds_alternative<StaticCachePlan>(plan)) {
        auto roles = CORVANE_TRY(resolve_decoder_io(session, io, positions));
        if (positions || !roles.state_pairs.empty())
            return fail(
                "static-cache decode does not support declared generic positions or fixed loop-carried state; "
                "select the past/present or legacy decode path");
        auto runner = CORVANE_TRY(StaticCacheSession::create(session, 1));
        EngineDecodeSession s;
        s.roles_ = std::move(roles);
        s.runner_.emplace<StaticCacheSession>(std::move(runner));
        s.keeps_kv_ = true;
        return s;
    }
    auto s = CORVANE_TRY(create(session, io, positions, host_ram_budget));
    const auto* pp = std::get_if<PastPresentPlan>(&plan);
    const auto* sb = std::get_if<SharedBufferPlan>(&plan);
    if (!pp && !sb) return s;
    if (pp) {
        s.sliding_window_ = pp->window;
        s.sink_tokens_ = pp->sink.value_or(0);
    }
    if (s.sliding_window_ || !s.keeps_kv_ || !s.roles_.state_pairs.empty() || positions) return s;
    DecodeSessionOptions options{.max_length = std::nullopt, .batch = 1, .mode = KvBindingRequest::ZeroCopyRebind};
    // The shared-buffer capacity becomes `max_length`, which DecodeSession requires in
    // SharedBuffer mode.
    if (sb) options = {.max_length = sb->capacity, .batch = 1, .mode = KvBindingRequest::SharedBuffer};
    auto runner = CORVANE_TRY(DecodeSession::create(session, options));
    s.runner_.emplace<DecodeSession>(std::move(runner));
    return s;
}

Result<void> EngineDecodeSession::import_kv(std::uint64_t count, NamedTensors tensors) {
    auto* runner = std::get_if<DecodeSession>(&runner_);
    // DecodeSession itself rejects imports in SharedBuffer mode, so this only succeeds with a
    // ZeroCopyRebind runner.
    if (!runner) return fail("no ZeroCopyRebind PastPresent runner to import KV into");
    std::vector<KvTensorEntry> entries;
    for (auto& [name, tensor] : tensors) entries.push_back({std::move(name), std::move(tensor)});
    CORVANE_TRY(runner->import_kv(count, std::move(entries)));
    return {};
}

// Only the runner-less path holds KV in `kv_cache_`. Every past input must be present in the map,
// and extra names are kept. The position count is stored only for sliding-window sessions.
Result<void> EngineDecodeSession::replace_held_kv(std::map<std::string, ort::OrtTensor> kv,
                                                  std::uint64_t kv_positions) {
    if (!std::holds_alternative<NoRunner>(runner_))
        return fail("held KV can only be replaced on a session without a runner");
    for (const auto& name : past_kv_inputs_)
        if (!kv.contains(name)) return fail("missing cached KV tensor for '{}'", name);
    kv_cache_ = std::move(kv);
    if (sliding_window_) kv_positions_ = kv_positions;
    return {};
}

// The number of positions the runner holds, which is 0 when there is no runner.
std::uint64_t EngineDecodeSession::runner_cursor() const {
    if (const auto* d = std::get_if<DecodeSession>(&runner_)) return d->length();
    if (const auto* s = std::get_if<StaticCacheSession>(&runner_)) return s->length();
    return 0;
}

// Feeds all tokens in one step, so the returned rows cover every new position.
Result<std::vector<std::vector<float>>> runner_logits_step(DecodeSession& runner, std::span<const std::uint32_t> tokens,
                                                           std::uint64_t past) {
    auto inputs = CORVANE_TRY(prepare_runner_inputs(tokens, past));
    auto logits = CORVANE_TRY(runner.step_logits(inputs.ids, inputs.mask, inputs.positions));
    ProfileSpan span("engine.logits_to_vec");
    return logits_rows_from_tensor(logits);
}

Result<std::optional<std::uint32_t>> runner_greedy_step(DecodeSession& runner, std::span<const std::uint32_t> tokens,
                                                        std::uint64_t past) {
    PreparedInputs inputs;
    {
        ProfileSpan span("engine.ort_prepare_inputs");
        inputs = CORVANE_TRY(prepare_runner_inputs(tokens, past));
    }
    auto token = CORVANE_TRY(runner.step_greedy(inputs.ids, inputs.mask, inputs.positions));
    return std::optional(token);
}

// An empty runner is prefilled with every token at positions 0..n-1 in one call, and `past` is not
// consulted. Otherwise each token is stepped alone at the runner's current length, re-read on
// every iteration, and its last logits row is collected.
Result<std::vector<std::vector<float>>> static_cache_steps(StaticCacheSession& runner,
                                                           std::span<const std::uint32_t> tokens) {
    std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
    if (runner.length() == 0) {
        std::vector<std::int64_t> positions;
        for (std::size_t i = 0; i < ids.size(); ++i) positions.push_back(static_cast<std::int64_t>(i));
        auto logits = CORVANE_TRY(runner.prefill(ids, positions));
        return logits_rows_from_tensor(logits);
    }
    std::vector<std::vector<float>> rows;
    for (auto id : ids) {
        if (runner.length() > detail::kI64Max) return fail("position id exceeds i64 range");
        std::int64_t position = static_cast<std::int64_t>(runner.length());
        auto logits = CORVANE_TRY(runner.step({&id, 1}, {&position, 1}));
        auto row = CORVANE_TRY(last_row_of_tensor(logits));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Aligns the runner with `past` before stepping. A cursor ahead of `past` is rewound, so cursor 12
// with past 10 rewinds to 10. A cursor behind `past` fails, because the missing positions would
// have to be replayed.
Result<std::vector<std::vector<float>>> EngineDecodeSession::runner_step(std::span<const std::uint32_t> tokens,
                                                                         std::uint64_t past) {
    if (tokens.empty()) return fail("decode session step requires at least one input token");
    auto cursor = runner_cursor();
    if (past < cursor) CORVANE_TRY(rewind(past));
    if (cursor < past)
        return fail("decode session cursor {} is behind requested past length {}; replay is required", cursor, past);
    // This default error is returned unchanged when the session has no runner; only errors from a
    // runner pass through `map_context_overflow_error`.
    Result<std::vector<std::vector<float>>> rows = std::unexpected(Error("decode session runner not initialized"));
    if (auto* s = std::get_if<StaticCacheSession>(&runner_))
        rows = static_cache_steps(*s, tokens);
    else if (auto* d = std::get_if<DecodeSession>(&runner_))
        rows = runner_logits_step(*d, tokens, past);
    else
        return rows;
    if (!rows) return std::unexpected(map_context_overflow_error(std::move(rows.error())));
    return rows;
}

Result<void> EngineDecodeSession::rewind(std::uint64_t target) {
    // Loop-carried state can only be dropped, not cut, so only a rewind to 0 is allowed while it
    // is held.
    if (target != 0 && !loop_state_.empty())
        return fail(
            "cannot rewind fixed loop-carried decoder state to token {}; reset to zero and replay the prefix instead",
            target);
    if (auto* s = std::get_if<StaticCacheSession>(&runner_)) {
        CORVANE_TRY(s->rewind(target));
    } else if (auto* d = std::get_if<DecodeSession>(&runner_)) {
        CORVANE_TRY(d->rewind(target));
    } else {
        // Without a runner the held KV is cleared whatever the target is.
        kv_cache_.clear();
    }
    if (target == 0) {
        loop_state_.clear();
        position_state_.reset();
    }
    return {};
}

// Converts the absolute `target` into a count of held positions to keep. With `k` sink tokens the
// held KV is the sinks followed by absolute positions [first, current). For example, held 8, k 2
// and current 20 give first 14: target 17 keeps 2+3=5, target 10 falls in the evicted gap [2,14)
// and fails, and target 1 keeps 1. Without sinks, held 8 and current 20 give first 12, so target
// 15 keeps 3.
Result<void> EngineDecodeSession::rewind_sliding_window(std::uint64_t current, std::uint64_t target) {
    if (!sliding_window_) return fail("windowed rewind requires sliding-window state");
    std::uint64_t held = kv_positions_;
    std::uint64_t keep = 0;
    if (sink_tokens_ > 0) {
        std::uint64_t k = std::min(sink_tokens_, held);
        std::uint64_t first = current + k >= held ? current + k - held : 0;
        if (target >= first)
            keep = k + (target - first);
        else if (target > k)
            return fail(
                "cannot rewind sliding-window KV to absolute position {}; positions in the evicted gap [{}, {}) are "
                "unavailable",
                target, k, first);
        else
            keep = target;
    } else {
        std::uint64_t first = current >= held ? current - held : 0;
        if (target < first)
            return fail("cannot rewind sliding-window KV to absolute position {}; positions before {} were evicted",
                        target, first);
        keep = target - first;
    }
    if (keep < held) {
        for (auto& [name, tensor] : kv_cache_) {
            // The second-to-last axis is taken as the sequence axis, and its first `keep`
            // positions are retained.
            if (tensor.shape().size() < 2) return fail("KV tensor rank must be at least 2");
            tensor = CORVANE_TRY(slice_kv_tensor(tensor, tensor.shape().size() - 2, 0, keep));
        }
    }
    kv_positions_ = keep;
    // Without sinks the count is capped at the window size.
    if (sink_tokens_ == 0 && kv_positions_ > *sliding_window_) kv_positions_ = *sliding_window_;
    return {};
}

}  // namespace corvane::decode
