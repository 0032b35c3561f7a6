// DecodeSession: shared-buffer growth, rewind, export and import of the held KV.
//
// The KV a session holds is always positions [0, length_). In ZeroCopyRebind mode each past
// tensor is exactly that long (the graph's present outputs of the last step); in SharedBuffer mode
// each buffer has `capacity_` positions on its sequence axis, of which the first `length_` are valid
// and the rest are masked out by the attention mask.
//
// Growth (SharedBuffer only): capacity moves in buckets (`kv_capacity_bucket`), never past
// max_length, so a long generation reallocates a handful of times rather than every step. The
// valid positions are copied into new zero-filled buffers; the old ones are dropped only once every
// new buffer exists, so a failed growth leaves the session as it was.
//
// Rewind: only ever shortens. Shared buffers keep their capacity and contents (positions past the
// new length are masked out and overwritten by the next steps); rebound past tensors are cut to the
// new length, as a view where the sequence axis has only unit axes before it and as a copy
// otherwise. Either way a captured graph is re-keyed, since it recorded the old shapes and
// addresses.
//
// Thread safety: none; a session belongs to one request on its model's driver thread.
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/decode_session.hpp"
#include "decode/kv_copy.hpp"

namespace corvane::decode {

using ort::invalid_argument;
using ort::OrtResult;
using ort::OrtTensor;
using ort::SharedTensor;

OrtResult<void> DecodeSession::grow(std::uint64_t new_capacity) {
    if (new_capacity <= capacity_) return {};
    // Device buffers are allocated at max_length up front; this path only reports why they cannot grow.
    if (device_allocator_) {
        if (!session_->has_nvidia_gpu_device())
            return invalid_argument(
                "shared-buffer KV growth is only implemented for CPU and CUDA devices; this session's device EP has no "
                "device-to-device KV copy path");
        if (!kv_pairs_.empty() && !past_[0])
            return invalid_argument(
                fmt::format("cannot grow KV: missing shared buffer for '{}'", kv_pairs_[0].past_name));
        if (new_capacity > detail::kI64Max) return invalid_argument("KV capacity exceeds i64");
        return invalid_argument(
            "growing shared KV buffers on a CUDA device requires a build of the binding layer with CUDA support");
    }
    std::vector<SharedTensor> next(kv_pairs_.size());
    for (std::size_t i = 0; i < kv_pairs_.size(); ++i) {
        const auto& pair = kv_pairs_[i];
        const auto& old = past_[i];
        if (!old)
            return invalid_argument(fmt::format("cannot grow KV: missing shared buffer for '{}'", pair.past_name));
        if (new_capacity > detail::kI64Max) return invalid_argument("KV capacity exceeds i64");
        if (!detail::is_float_kv(old->element_type()))
            return invalid_argument(
                fmt::format("cannot grow shared KV buffer with dtype {}", ort::to_string(old->element_type())));
        auto bytes = CORVANE_TRY(detail::tensor_bytes(*old));
        auto shape = old->shape();
        shape[pair.seq_axis] = static_cast<std::int64_t>(new_capacity);
        auto grown =
            CORVANE_TRY(detail::make_float_tensor(old->element_type(), shape, [&](std::byte* dst, std::size_t width) {
                detail::copy_axis_block({.src = bytes,
                                         .src_shape = old->shape(),
                                         .dst = dst,
                                         .dst_shape = shape,
                                         .axis = pair.seq_axis,
                                         .count = length_,
                                         .width = width});
            }));
        next[i] = std::make_shared<OrtTensor>(std::move(grown));
    }
    // A captured graph's mask is as wide as the buffers: a wider copy keeps the ones already set.
    SharedTensor mask;
    if (capture_) {
        std::vector<std::int64_t> values(new_capacity, 0);
        std::fill_n(values.begin(), std::min(new_capacity, capture_->mask_filled), 1);
        auto t = CORVANE_TRY(OrtTensor::from_i64(std::move(values), {1, static_cast<std::int64_t>(new_capacity)}));
        mask = std::make_shared<OrtTensor>(std::move(t));
    }
    // Nothing above changed the session: from here on the new buffers replace the old ones.
    rekey_graph();
    past_ = std::move(next);
    capacity_ = new_capacity;
    if (capture_) {
        capture_->attention_mask = std::move(mask);
        capture_->mask_capacity = new_capacity;
    }
    return {};
}

OrtResult<void> DecodeSession::rewind(std::uint64_t target) {
    if (target > length_)
        return invalid_argument(fmt::format("cannot rewind from {} to larger length {}", length_, target));
    if (target == length_) return {};
    // Back to empty: rebound sessions hold no past (the next step binds empty ones); shared buffers stay.
    if (target == 0) {
        if (!shared_buffer_)
            for (auto& p : past_) p.reset();
        length_ = 0;
        rekey_graph();
        return {};
    }
    if (!shared_buffer_) {
        std::vector<SharedTensor> next(kv_pairs_.size());
        for (std::size_t i = 0; i < kv_pairs_.size(); ++i) {
            const auto& pair = kv_pairs_[i];
            const auto& old = past_[i];
            if (!old) return invalid_argument(fmt::format("missing KV tensor '{}'", pair.past_name));
            if (target > detail::kI64Max) return invalid_argument("target rewind length exceeds i64");
            auto shape = old->shape();
            shape[pair.seq_axis] = static_cast<std::int64_t>(target);
            // With only unit axes before it, the first `target` positions are a contiguous prefix.
            bool leading_ones = true;
            for (std::size_t d = 0; d < pair.seq_axis; ++d) leading_ones = leading_ones && shape[d] == 1;
            if (!leading_ones && !detail::is_float_kv(old->element_type()))
                return invalid_argument(
                    fmt::format("cannot rewind KV tensor with dtype {}", ort::to_string(old->element_type())));
            auto cut = CORVANE_TRY(leading_ones ? OrtTensor::alias_with_shape(old, shape)
                                                : detail::copy_axis_slice(*old, pair.seq_axis, 0, target));
            next[i] = std::make_shared<OrtTensor>(std::move(cut));
        }
        past_ = std::move(next);
    }
    length_ = target;
    rekey_graph();
    // The captured mask is rewritten from zero by the next captured step.
    if (capture_ && capture_->mask_filled != 0) {
        CORVANE_TRY(capture_->attention_mask->fill_i64_range(0, capture_->mask_filled, 0));
        capture_->mask_filled = 0;
    }
    return {};
}

OrtResult<std::vector<KvTensorEntry>> DecodeSession::export_kv() const {
    if (shared_buffer_) return invalid_argument("export_kv is only supported in ZeroCopyRebind mode");
    std::vector<KvTensorEntry> entries;
    for (std::size_t i = 0; i < kv_pairs_.size(); ++i) {
        const auto& pair = kv_pairs_[i];
        const auto& t = past_[i];
        if (!t)
            return invalid_argument(
                fmt::format("cannot export KV: missing tensor '{}' (run a prefill/decode step first)", pair.past_name));
        if (!detail::is_float_kv(t->element_type()))
            return invalid_argument(
                fmt::format("cannot export/clone KV tensor with dtype {}", ort::to_string(t->element_type())));
        auto copy = CORVANE_TRY(
            detail::copy_axis_slice(*t, 0, 0, t->shape().empty() ? 0 : static_cast<std::uint64_t>(t->shape()[0])));
        entries.push_back({pair.past_name, std::move(copy)});
    }
    return entries;
}

OrtResult<void> DecodeSession::import_kv(std::uint64_t length, std::vector<KvTensorEntry> entries) {
    if (shared_buffer_) return invalid_argument("import_kv is only supported in ZeroCopyRebind mode");
    std::map<std::string, OrtTensor, std::less<>> by_name;
    for (auto& e : entries) by_name.insert_or_assign(std::move(e.name), std::move(e.tensor));
    std::vector<SharedTensor> next(kv_pairs_.size());
    for (std::size_t i = 0; i < kv_pairs_.size(); ++i) {
        const auto& pair = kv_pairs_[i];
        auto it = by_name.find(pair.past_name);
        if (it == by_name.end())
            return invalid_argument(fmt::format("import_kv missing KV tensor '{}'", pair.past_name));
        const auto& t = it->second;
        if (t.element_type() != pair.element_type)
            return invalid_argument(fmt::format("import_kv dtype mismatch for '{}': got {}, expected {}",
                                                pair.past_name, ort::to_string(t.element_type()),
                                                ort::to_string(pair.element_type)));
        std::int64_t seq = pair.seq_axis < t.shape().size() ? t.shape()[pair.seq_axis] : -1;
        if (seq < 0 || static_cast<std::uint64_t>(seq) != length)
            return invalid_argument(fmt::format("import_kv length mismatch for '{}': seq axis {} = {}, expected {}",
                                                pair.past_name, pair.seq_axis, seq, length));
        next[i] = std::make_shared<OrtTensor>(std::move(it->second));
        by_name.erase(it);
    }
    // Every pair checked before any is replaced: a rejected import keeps the held KV.
    past_ = std::move(next);
    length_ = length;
    return {};
}

}  // namespace corvane::decode
