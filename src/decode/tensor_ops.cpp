/*
 * Decode-path tensor helpers that copy ORT values into owned tensors, slice and concatenate float
 * KV caches along one axis, build zero-filled loop-state inputs, split logits into per-position
 * rows and pick the logits output. The session-run error helpers share one rule: a Gather
 * out-of-bounds failure is re-described as a context-length overflow, keeping the lower error as
 * the cause. Every helper reports through Result, wrapping lower failures with a message naming
 * what was being built.
 */
#include "decode/tensor_ops.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/kv_copy.hpp"
#include "decode/kv_names.hpp"
#include "ort/text_util.hpp"

namespace corvane::decode {

using ort::OrtTensor;
using ort::TensorElementType;

// Reads the data through the typed accessor and builds a new tensor of the same shape from it.
// Float16 and BFloat16 travel as raw bit patterns, so no value is converted, and every other
// element type fails. `wrap` adds the dtype to a build failure.
Result<OrtTensor> copy_to_owned_tensor(const OrtTensor& tensor) {
    auto wrap = [&](auto&& built) -> Result<OrtTensor> {
        if (built) return std::move(*built);
        return fail_with(built.error(), "Failed to clone {} ORT value", ort::to_string(tensor.element_type()));
    };
    switch (tensor.element_type()) {
        case TensorElementType::Float32: {
            auto data = CORVANE_TRY(tensor.f32_data());
            return wrap(OrtTensor::from_f32(std::move(data), tensor.shape()));
        }
        case TensorElementType::Float16:
        case TensorElementType::BFloat16: {
            auto data = CORVANE_TRY(tensor.element_type() == TensorElementType::Float16 ? tensor.f16_bits()
                                                                                        : tensor.bf16_bits());
            return wrap(tensor.element_type() == TensorElementType::Float16
                            ? OrtTensor::from_f16_bits(std::move(data), tensor.shape())
                            : OrtTensor::from_bf16_bits(std::move(data), tensor.shape()));
        }
        case TensorElementType::Int64: {
            auto data = CORVANE_TRY(tensor.i64_data());
            return wrap(OrtTensor::from_i64(std::move(data), tensor.shape()));
        }
        default: return fail("unsupported cached ORT value dtype: {}", ort::to_string(tensor.element_type()));
    }
}

Result<OrtTensor> slice_kv_tensor(const OrtTensor& tensor, std::size_t axis, std::uint64_t start,
                                  std::uint64_t length) {
    const auto& shape = tensor.shape();
    if (axis >= shape.size()) return fail("KV slice axis is out of bounds");
    if (shape[axis] < 0) return fail("KV slice axis length is negative");
    auto dim = static_cast<std::uint64_t>(shape[axis]);
    // Written as `length > dim - start` so that `start + length` cannot overflow. For dim 10,
    // start 8 and length 3, 3 > 2 fails, while start 10 with length 0 passes and yields an empty
    // slice.
    if (start > dim || length > dim - start)
        return fail("KV slice [{}..{}) exceeds axis length {}", start, start + length, dim);
    if (!detail::is_float_kv(tensor.element_type()))
        return fail("cannot slice cached KV tensor with dtype {}", ort::to_string(tensor.element_type()));
    // The byte view is discarded; the call only makes an unreadable tensor fail here, before the
    // copy.
    CORVANE_TRY(detail::tensor_bytes(tensor));
    auto out = detail::copy_axis_slice(tensor, axis, start, length);
    if (!out) return fail_with(out.error(), "Failed to slice cached KV tensor");
    return std::move(*out);
}

Result<OrtTensor> concat_kv_tensors(const OrtTensor& a, const OrtTensor& b, std::size_t axis) {
    const auto& sa = a.shape();
    const auto& sb = b.shape();
    if (sa.size() != sb.size()) return fail("cannot concatenate KV tensors of differing rank");
    for (std::size_t i = 0; i < sa.size(); ++i)
        if (i != axis && sa[i] != sb[i]) return fail("cannot concatenate KV tensors: mismatched shape on axis {}", i);
    if (a.element_type() != b.element_type()) return fail("cannot concatenate KV tensors of differing dtype");
    if (!detail::is_float_kv(a.element_type()))
        return fail("cannot concatenate cached KV tensor with dtype {}", ort::to_string(a.element_type()));
    // An out-of-range axis is rejected only after the loop above, which in that case compared
    // every dimension.
    if (axis >= sa.size()) return fail("cannot concatenate KV tensors: mismatched shape on axis {}", axis);
    auto da = CORVANE_TRY(detail::tensor_bytes(a));
    auto db = CORVANE_TRY(detail::tensor_bytes(b));
    auto shape = sa;
    // Only the joined axis grows, e.g. [1, 8, 4, 64] and [1, 8, 1, 64] on axis 2 give [1, 8, 5,
    // 64].
    shape[axis] = sa[axis] + sb[axis];
    // The callback gets the new tensor's bytes and its element width. `a` fills positions
    // 0..a_length on the axis and `b` starts at dst_start = a_length, so `a` always comes first.
    auto out = detail::make_float_tensor(a.element_type(), shape, [&](std::byte* dst, std::size_t width) {
        const auto a_length = static_cast<std::uint64_t>(sa[axis]);
        detail::copy_axis_block({.src = da,
                                 .src_shape = sa,
                                 .dst = dst,
                                 .dst_shape = shape,
                                 .axis = axis,
                                 .count = a_length,
                                 .width = width});
        detail::copy_axis_block({.src = db,
                                 .src_shape = sb,
                                 .dst = dst,
                                 .dst_shape = shape,
                                 .axis = axis,
                                 .dst_start = a_length,
                                 .count = static_cast<std::uint64_t>(sb[axis]),
                                 .width = width});
    });
    if (!out) return fail_with(out.error(), "Failed to concatenate cached KV tensor");
    return std::move(*out);
}

// Turns an OrtResult into a Result and names the endpoint in the failure context.
Result<OrtTensor> generated_codes_tensor_context(ort::OrtResult<OrtTensor> built, std::string_view endpoint) {
    if (!built)
        return std::unexpected(
            Error(built.error()).context(fmt::format("failed to build generated-codes tensor '{}'", endpoint)));
    return std::move(*built);
}

Result<OrtTensor> zero_state_tensor(const ort::IoInfo& input) {
    // The element count is the product of the dimensions. A negative (symbolic) dimension is
    // refused and overflow is caught, empty dims give 1 (a scalar) and any zero dimension gives 0.
    std::uint64_t count = 1;
    for (auto d : input.dims) {
        if (d < 0) return fail("state input '{}' has non-concrete dimension {}", input.name, d);
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count))
            return fail("state tensor element count overflow");
    }
    std::size_t width = 0;
    switch (input.element_type) {
        case TensorElementType::Float32: width = 4; break;
        case TensorElementType::Float16:
        case TensorElementType::BFloat16: width = 2; break;
        case TensorElementType::Int64: width = 8; break;
        default:
            return fail("state input '{}' has unsupported zero-initialization dtype {}", input.name,
                        ort::to_string(input.element_type));
    }
    // The byte size is computed only to appear in the allocation failure message.
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, width, &bytes)) return fail("state tensor allocation byte size overflow");
    // Int64 is built from an explicit vector of zeros and the float types through `zeroed`,
    // matching the four widths accepted above.
    auto built = input.element_type == TensorElementType::Int64
                     ? OrtTensor::from_i64(std::vector<std::int64_t>(count, 0), input.dims)
                     : OrtTensor::zeroed(input.dims, input.element_type);
    if (!built)
        return fail_with(built.error(), "failed to allocate {} bytes for loop-state input '{}'", bytes, input.name);
    return std::move(*built);
}

Result<std::vector<std::vector<float>>> logits_rows_from_tensor(const OrtTensor& tensor) {
    const auto& shape = tensor.shape();
    // Rank must be 1 to 3 and every dimension positive, so V is never zero below.
    bool positive = std::all_of(shape.begin(), shape.end(), [](auto d) { return d > 0; });
    if (shape.empty() || shape.size() > 3 || !positive)
        return fail("unsupported logits tensor shape: {}", dims_text(shape));
    auto values = tensor.to_f32_vec();
    if (!values) return fail_with(values.error(), "Failed to read logits tensor");
    auto v = static_cast<std::size_t>(shape.back());
    // Rows are the second-to-last dimension, taken from the front of the data. For [2, 3, 5] that
    // gives 3 rows of 5 from the first 15 values, which is batch entry 0 only. The loop guard
    // stops early if fewer values were read than the shape implies.
    std::size_t rows = shape.size() == 1 ? 1 : static_cast<std::size_t>(shape[shape.size() - 2]);
    std::vector<std::vector<float>> out;
    out.reserve(rows);
    for (std::size_t r = 0; r < rows && (r + 1) * v <= values->size(); ++r)
        out.emplace_back(values->begin() + static_cast<std::ptrdiff_t>(r * v),
                         values->begin() + static_cast<std::ptrdiff_t>((r + 1) * v));
    return out;
}

// For [B, S, V] this is the last position of batch entry 0.
Result<std::vector<float>> last_row_of_tensor(const OrtTensor& tensor) {
    auto rows = CORVANE_TRY(logits_rows_from_tensor(tensor));
    if (rows.empty()) return fail("logits tensor did not contain any sequence rows");
    return std::move(rows.back());
}

// A requested name must match exactly or the lookup fails with no fallback. Without one, an exact
// "logits" wins over the first name `is_logits_name` accepts.
Result<std::size_t> find_logits_output_index(const std::vector<std::string>& names,
                                             const std::optional<std::string>& requested) {
    if (requested) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == *requested) return i;
        return fail("declared logits output '{}' is not exposed by the graph", *requested);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == "logits") return i;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (is_logits_name(names[i])) return i;
    return fail("model did not expose a logits output");
}

Result<std::vector<float>> last_logits_row(const std::vector<std::string>& names, std::span<const OrtTensor> outputs,
                                           const std::optional<std::string>& requested) {
    auto index = CORVANE_TRY(find_logits_output_index(names, requested));
    if (index >= outputs.size()) return fail("logits output index was out of range");
    return last_row_of_tensor(outputs[index]);
}

// Matched case-insensitively: "gather" plus either the out-of-bounds phrase, or both "idx=" and
// "out of".
bool is_gather_index_error(std::string_view text) {
    auto lower = ort::detail::ascii_lower(text);
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    return has("gather") && (has("indices element out of data bounds") || (has("idx=") && has("out of")));
}

namespace {
// The lower error stays the cause; the text reads on with it.
Error context_overflow(Error cause) {
    return std::move(cause).wrap(
        "model context length exceeded during ORT decode; configure inference metadata `model.max_sequence_length` or "
        "GenerateOptions::max_context to stop cleanly before the context window is exceeded");
}
}  // namespace

// Checks the full error text including its causes, and returns any other error unchanged.
Error map_context_overflow_error(Error error) {
    if (is_gather_index_error(error.to_string())) return context_overflow(std::move(error));
    return error;
}

// Checks only the ORT error's own message. An error that is not a gather failure is still wrapped
// as a run failure.
Error classify_session_run_error(const ort::OrtError& error) {
    Error cause(error);
    if (is_gather_index_error(cause.message())) return context_overflow(std::move(cause));
    return std::move(cause).wrap("ORT session run failed");
}

}  // namespace corvane::decode
