// EngineDecodeSession::forward: one pass of the graph with engine-held KV, loop state and positions.
#include <algorithm>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/engine_session.hpp"
#include "decode/kv_copy.hpp"
#include "decode/kv_names.hpp"
#include "decode/positions.hpp"
#include "decode/tensor_ops.hpp"
#include "ort/text_util.hpp"

namespace corvane::decode {
namespace {

enum class InputRole { Tokens, Mask, Positions, Other };

// With explicit I/O only the exact declared names count. Otherwise matching is case-insensitive on
// the conventional names, also after a dotted prefix: "Decoder.Input_IDs" lowers to
// "decoder.input_ids", which ends with ".input_ids" and so counts as Tokens.
InputRole role_of(const std::string& name, const DecoderIoRoles& roles) {
    if (roles.explicit_io) {
        if (roles.token_input && *roles.token_input == name) return InputRole::Tokens;
        if (roles.attention_mask_input && *roles.attention_mask_input == name) return InputRole::Mask;
        if (roles.position_input && *roles.position_input == name) return InputRole::Positions;
        return InputRole::Other;
    }
    auto lower = ort::detail::ascii_lower(name);
    if (lower == "input_ids" || lower == "decoder_input_ids" || lower.ends_with(".input_ids") ||
        lower.ends_with(".decoder_input_ids"))
        return InputRole::Tokens;
    if (lower == "attention_mask" || lower.ends_with(".attention_mask")) return InputRole::Mask;
    if (lower == "position_ids" || lower.ends_with(".position_ids")) return InputRole::Positions;
    return InputRole::Other;
}

// Builds the past KV fed before any past exists: batch 1, a sequence axis (second from last) of
// length 0, every other axis taken from the declared dims. For example, declared [-1, 8, -1, 64]
// becomes [1, 8, 0, 64]. A dynamic axis anywhere else fails because no size can be inferred for
// it.
Result<ort::OrtTensor> empty_kv_input(const ort::IoInfo& input) {
    if (!detail::is_float_kv(input.element_type))
        return fail("KV input '{}' must be Float32, Float16, or BFloat16, got {}", input.name,
                    ort::to_string(input.element_type));
    if (input.dims.size() < 3) return fail("KV input '{}' has unsupported shape {}", input.name, dims_text(input.dims));
    auto shape = input.dims;
    shape[0] = 1;
    shape[shape.size() - 2] = 0;
    for (std::size_t d = 1; d < shape.size(); ++d)
        if (d != shape.size() - 2 && shape[d] < 1)
            return fail("cannot infer static dimension {} for empty KV input '{}' shape {}", d, input.name,
                        dims_text(input.dims));
    auto t = ort::OrtTensor::zeroed(shape, input.element_type);
    if (!t) return fail_with(t.error(), "Failed to create empty KV input '{}'", input.name);
    return std::move(*t);
}

// Ranks must match. An axis conflicts only when both sides are concrete (>= 1) and differ, so a
// dynamic declared axis accepts any size: [1, 4] fits [-1, 4], but [1, 5] does not fit [1, 4].
bool compatible_dims(const std::vector<std::int64_t>& actual, const std::vector<std::int64_t>& declared) {
    if (actual.size() != declared.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (actual[i] >= 1 && declared[i] >= 1 && actual[i] != declared[i]) return false;
    return true;
}

}  // namespace

Result<std::vector<ort::OrtTensor>> EngineDecodeSession::forward(const ort::OrtSession& session,
                                                                 std::span<const std::uint32_t> tokens,
                                                                 std::uint64_t past, const NamedTensors& routed) {
    // Borrows the owned routed tensors as pointers; they stay valid because `routed` outlives the
    // nested call.
    LentTensors lent;
    lent.reserve(routed.size());
    for (const auto& [name, tensor] : routed) lent.emplace_back(name, &tensor);
    return forward(session, tokens, past, lent);
}

Result<std::vector<ort::OrtTensor>> EngineDecodeSession::forward(const ort::OrtSession& session,
                                                                 std::span<const std::uint32_t> tokens,
                                                                 std::uint64_t past, const LentTensors& routed) {
    if (tokens.empty()) return fail("decode step requires at least one input token");
    std::uint64_t count = tokens.size();
    // With a sliding window the held KV is trimmed, so its length is kv_positions_ rather than the
    // absolute position. For example, window 4, no sinks, kv_positions_ 4, past 10 and one token
    // give a mask of length 5 while the position is still 10.
    std::uint64_t kv_base = sliding_window_ ? kv_positions_ : past;
    std::uint64_t attention_length = 0, end = 0;
    if (__builtin_add_overflow(kv_base, count, &attention_length)) return fail("attention length overflow");
    if (__builtin_add_overflow(past, count, &end)) return fail("absolute position overflow");
    auto position_ids = CORVANE_TRY(collect_position_ids(past, end));
    std::vector<std::int64_t> ids(tokens.begin(), tokens.end());

    const auto& inputs = session.inputs();
    std::optional<std::pair<ort::OrtTensor, std::vector<std::int64_t>>> position;
    auto build_positions = [&](const ort::IoInfo& input) -> Result<void> {
        position = CORVANE_TRY(build_position_input(input, positions_ ? &*positions_ : nullptr, position_state_, past,
                                                    count, position_ids, routed));
        return {};
    };
    // A declared position input is built before any feed. If its name has left the graph inputs,
    // the loop would never reach it and the step would run without positions; this check fails the
    // step instead.
    if (roles_.position_input) {
        const ort::IoInfo* info = nullptr;
        for (const auto& i : inputs)
            if (i.name == *roles_.position_input) info = &i;
        if (!info) return fail("declared position input '{}' disappeared from graph inputs", *roles_.position_input);
        CORVANE_TRY(build_positions(*info));
    }

    // The inputs this pass builds; routed tensors and the cached KV are fed in place (ONNX Runtime
    // only reads its inputs, and both outlive the run).
    std::vector<ort::OrtTensor> values;
    // Reserving every slot up front means push_back never reallocates, so each &values.back() kept
    // in `feeds` stays valid until the run.
    values.reserve(inputs.size());
    std::vector<const ort::OrtTensor*> feeds;
    feeds.reserve(inputs.size());
    // Each iteration pushes exactly one feed or returns, so feeds[i] lines up with inputs[i] when
    // the two are zipped into `named` below.
    for (const auto& input : inputs) {
        // This placeholder error is replaced by every role except an Other input lent in place,
        // which skips it through `continue`.
        Result<ort::OrtTensor> value = std::unexpected(Error(""));
        const ort::OrtTensor* in_place = nullptr;
        switch (role_of(input.name, roles_)) {
            case InputRole::Tokens:
            case InputRole::Mask: {
                if (input.element_type != ort::TensorElementType::Int64)
                    return fail("input '{}' must be Int64, got {}", input.name, ort::to_string(input.element_type));
                bool tokens_role = role_of(input.name, roles_) == InputRole::Tokens;
                // Token ids have shape [1, count]. The mask is all ones over attention_length,
                // covering the held KV plus the new tokens.
                auto t = tokens_role ? ort::OrtTensor::from_i64(ids, {1, static_cast<std::int64_t>(count)})
                                     : ort::OrtTensor::from_i64(std::vector<std::int64_t>(attention_length, 1),
                                                                {1, static_cast<std::int64_t>(attention_length)});
                value = CORVANE_TRY(std::move(t));
                break;
            }
            case InputRole::Positions:
                // Without a declared position input, the first input named like positions is built
                // here on demand.
                if (!position) CORVANE_TRY(build_positions(input));
                // A copy is fed so that `position` keeps its continuation state (`second`), which
                // is stored after the run.
                value = copy_to_owned_tensor(position->first);
                break;
            case InputRole::Other: {
                auto built = CORVANE_TRY(other_input(input, kv_base, routed, in_place));
                if (built) value = std::move(*built);
                break;
            }
        }
        if (in_place) {
            feeds.push_back(in_place);
            continue;
        }
        values.push_back(CORVANE_TRY(std::move(value)));
        feeds.push_back(&values.back());
    }

    std::vector<ort::NamedTensor> named;
    named.reserve(feeds.size());
    for (std::size_t i = 0; i < feeds.size(); ++i) named.push_back({inputs[i].name, feeds[i]});
    auto outputs = session.run(named);
    // Run failures are classified before returning. The held KV, loop state and position state are
    // untouched at this point.
    if (!outputs) return std::unexpected(classify_session_run_error(outputs.error()));

    const auto& output_names = session.output_names();
    // Present KV is taken first, then loop state, then the position continuation. A failure at any
    // of these stages leaves position_state_ at its previous value.
    if (keeps_kv_) CORVANE_TRY(hold_present_kv(*outputs, output_names, inputs, attention_length));
    if (!roles_.state_pairs.empty()) CORVANE_TRY(hold_loop_state(*outputs, output_names, inputs));
    if (position) position_state_ = std::move(position->second);
    return std::move(*outputs);
}

// A graph input that is neither tokens, mask nor positions: the held KV (fed in place once there is
// a past, an empty tensor before), the loop state (zero at the first step), or a routed tensor.
Result<std::optional<ort::OrtTensor>> EngineDecodeSession::other_input(const ort::IoInfo& input, std::uint64_t kv_base,
                                                                       const LentTensors& routed,
                                                                       const ort::OrtTensor*& in_place) const {
    // A past-KV name only counts as KV when this session keeps its own KV. The checks run in order
    // KV, state, routed, so a routed tensor with a KV or state input's name is never used.
    bool is_kv = keeps_kv_ && std::ranges::find(past_kv_inputs_, input.name) != past_kv_inputs_.end();
    bool is_state = std::ranges::any_of(roles_.state_pairs, [&](const auto& p) { return p.first == input.name; });
    const ort::OrtTensor* routed_value = nullptr;
    for (const auto& [name, tensor] : routed)
        if (name == input.name) {
            routed_value = tensor;
            break;
        }
    if (is_kv) {
        // kv_base 0 means there is no past yet, so an empty KV tensor is built for this step.
        // After that, every past input must have a held tensor.
        if (kv_base == 0) return CORVANE_TRY(empty_kv_input(input));
        auto it = kv_cache_.find(input.name);
        if (it == kv_cache_.end()) return fail("missing cached KV tensor for input '{}'", input.name);
        in_place = &it->second;
        return std::nullopt;
    }
    if (is_state) {
        auto it = loop_state_.find(input.name);
        // Held loop state is copied into the feed. With none held, as at the first step, the input
        // starts zeroed.
        if (it != loop_state_.end()) return CORVANE_TRY(copy_to_owned_tensor(it->second));
        auto zeroed = zero_state_tensor(input);
        if (!zeroed) return fail("failed to zero-initialize loop-state input '{}'", input.name);
        return std::move(*zeroed);
    }
    if (routed_value) {
        in_place = routed_value;
        return std::nullopt;
    }
    if (roles_.inputs_embeds_input && *roles_.inputs_embeds_input == input.name)
        return fail(
            "declared inputs_embeds input '{}' was not supplied to the decode step; an embeds-driven "
            "decoder must receive its pre-embedded sequence via a pipeline dataflow edge",
            input.name);
    // Only collects the declared state input names so the error text can list them.
    std::vector<std::string> state_inputs;
    for (const auto& p : roles_.state_pairs) state_inputs.push_back(p.first);
    return fail(
        "unsupported model input '{}' with shape {}; supported inputs are token IDs, attention "
        "masks, declared position programs, KV cache, fixed loop state, and pipeline-routed extra "
        "inputs (explicit io: {}, declared state inputs: {})",
        input.name, dims_text(input.dims), roles_.explicit_io, quoted_list(state_inputs));
}

// The present outputs become the next step's past. A sliding window keeps the first `sink_tokens_`
// positions and the most recent ones, so the held KV never grows past the window plus the sinks.
Result<void> EngineDecodeSession::hold_present_kv(std::span<const ort::OrtTensor> outputs,
                                                  const std::vector<std::string>& output_names,
                                                  std::span<const ort::IoInfo> inputs, std::uint64_t attention_length) {
    // Only outputs mapped in present_to_past_ are kept. A past input with no mapped present output
    // is missing at the next step and fails in other_input.
    kv_cache_.clear();
    for (std::size_t i = 0; i < outputs.size() && i < output_names.size(); ++i) {
        auto it = present_to_past_.find(output_names[i]);
        if (it == present_to_past_.end()) continue;
        auto copy = CORVANE_TRY(copy_to_owned_tensor(outputs[i]));
        kv_cache_.insert_or_assign(it->second, std::move(copy));
    }
    if (sliding_window_) {
        std::uint64_t w = *sliding_window_;
        // `start` is the first recent position kept, and anything from `sink_tokens_` onward
        // overlaps it. For example, window 4, sinks 2 and length 7 give start 3: positions 0-1 and
        // 3-6 are kept and kv_positions_ becomes 6. With sinks 3 nothing is dropped, and all 7
        // stay.
        std::uint64_t start = attention_length > w ? attention_length - w : 0;
        if (sink_tokens_ >= start) {
            kv_positions_ = attention_length;
        } else {
            std::uint64_t recent = attention_length - start;
            std::uint64_t kept_sink = std::min(attention_length, sink_tokens_);
            for (const auto& name : past_kv_inputs_) {
                const ort::IoInfo* info = nullptr;
                for (const auto& i : inputs)
                    if (i.name == name) info = &i;
                if (!info) return fail("missing KV input metadata for '{}'", name);
                if (info->dims.size() < 2) return fail("KV input rank must be at least 2");
                // The sequence axis is the second from last, the same axis empty_kv_input sets to
                // 0.
                auto axis = info->dims.size() - 2;
                auto it = kv_cache_.find(name);
                if (it == kv_cache_.end()) return fail("missing cached KV tensor for '{}'", name);
                auto tail = CORVANE_TRY(slice_kv_tensor(it->second, axis, start, recent));
                if (kept_sink > 0) {
                    auto head = CORVANE_TRY(slice_kv_tensor(it->second, axis, 0, kept_sink));
                    // The sinks go before the recent rows, keeping the positions in their original
                    // order.
                    tail = CORVANE_TRY(concat_kv_tensors(head, tail, axis));
                }
                it->second = std::move(tail);
            }
            kv_positions_ = kept_sink + recent;
        }
    }
    return {};
}

// Each declared state output feeds its input at the next step; its type and shape must fit that input.
Result<void> EngineDecodeSession::hold_loop_state(std::span<const ort::OrtTensor> outputs,
                                                  const std::vector<std::string>& output_names,
                                                  std::span<const ort::IoInfo> inputs) {
    // The new state is built aside and swapped in only after every pair checks out, so a failure
    // keeps the previous loop_state_.
    std::map<std::string, ort::OrtTensor> next;
    for (const auto& [in, out] : roles_.state_pairs) {
        auto pos = std::ranges::find(output_names, out);
        if (pos == output_names.end())
            return fail("declared loop-state output '{}' disappeared from graph outputs", out);
        auto index = static_cast<std::size_t>(pos - output_names.begin());
        if (index >= outputs.size()) return fail("loop-state output '{}' index was out of range", out);
        const ort::IoInfo* info = nullptr;
        for (const auto& i : inputs)
            if (i.name == in) info = &i;
        if (!info) return fail("declared loop-state input '{}' disappeared from graph inputs", in);
        const auto& tensor = outputs[index];
        // The output must have the input's dtype, and its shape must fit the declared dims
        // (dynamic axes match anything), or it could not be fed back.
        if (tensor.element_type() != info->element_type || !compatible_dims(tensor.shape(), info->dims))
            return fail(
                "loop-state output '{}' produced dtype {} shape {}, incompatible with next-step input '{}' "
                "dtype {} shape {}",
                out, ort::to_string(tensor.element_type()), dims_text(tensor.shape()), in,
                ort::to_string(info->element_type), dims_text(info->dims));
        auto copy = CORVANE_TRY(copy_to_owned_tensor(tensor));
        next.insert_or_assign(in, std::move(copy));
    }
    loop_state_ = std::move(next);
    return {};
}

Result<void> EngineDecodeSession::trim_paged_window(SequenceKvStore& store, std::uint64_t sequence) const {
    if (!sliding_window_) return {};
    // Evicts pages with the same window and sink count used for the held KV, keeping the paged
    // store in step with it.
    if (auto r = store.evict_sliding_window(sequence, *sliding_window_, sink_tokens_); !r)
        return fail_with(r.error(), "Failed to apply KV sliding window for sequence {}", sequence);
    return {};
}

Result<void> EngineDecodeSession::prefill_window_chunks(const ort::OrtSession& session, PresentKvMirror* bridge,
                                                        SequenceKvStore& store, std::uint64_t sequence,
                                                        std::uint64_t& cached, std::vector<std::uint32_t>& pending,
                                                        std::uint64_t& past) {
    // Chunks only while more than a window remains, leaving 1 to w tokens for the caller's final
    // step. For example, w 4 with 10 pending runs chunks at 0 and 4 and leaves 2; with 8 pending
    // it runs one chunk and leaves 4.
    if (!sliding_window_ || pending.size() <= 1) return {};
    std::uint64_t w = *sliding_window_;
    std::size_t consumed = 0;
    while (pending.size() - consumed > w) {
        std::span<const std::uint32_t> chunk(pending.data() + consumed, w);
        // The held offset where this chunk's rows start in the present outputs, read before
        // forward() moves kv_positions_.
        std::uint64_t first = kv_positions_;
        auto outputs = CORVANE_TRY(forward(session, chunk, past, LentTensors{}));
        // Without a bridge, the store only records w more positions for the sequence; no KV rows
        // are copied.
        if (bridge) {
            if (auto r = bridge->append_present_positions(session, store, sequence, outputs, first, w); !r)
                return fail_with(r.error(), "Failed to mirror present KV into pages");
        } else if (auto r = store.extend_sequence(sequence, w); !r) {
            return fail_with(r.error(), "Failed to advance KV sequence {}", sequence);
        }
        cached += w;
        past += w;
        // Trims the paged store after every chunk, so it never holds much more than the window and
        // sinks during a long prefill.
        CORVANE_TRY(trim_paged_window(store, sequence));
        consumed += w;
    }
    // Erased only after the loop, since each chunk span points into `pending`; erasing inside the
    // loop would invalidate them.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    return {};
}

}  // namespace corvane::decode
