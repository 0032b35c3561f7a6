#pragma once
// Element copies of KV tensors along one axis (internal to the decode component).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/try.hpp"
#include "ort/tensor.hpp"

namespace corvane::decode::detail {

inline constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

inline bool is_float_kv(ort::TensorElementType t) {
    return t == ort::TensorElementType::Float32 || t == ort::TensorElementType::Float16 ||
           t == ort::TensorElementType::BFloat16;
}

inline std::uint64_t dims_product(const std::vector<std::int64_t>& shape, std::size_t from, std::size_t to) {
    std::uint64_t n = 1;
    for (std::size_t i = from; i < to; ++i) n *= static_cast<std::uint64_t>(shape[i]);
    return n;
}

// `count` positions of `axis` copied from src (starting at src_start) into dst (starting at
// dst_start); both row-major with equal dims except along `axis`.
struct AxisBlock {
    const std::byte* src;
    const std::vector<std::int64_t>& src_shape;
    std::byte* dst;
    const std::vector<std::int64_t>& dst_shape;
    std::size_t axis;
    std::uint64_t src_start = 0;
    std::uint64_t dst_start = 0;
    std::uint64_t count;
    std::size_t width;  // bytes per element
};

inline void copy_axis_block(const AxisBlock& block) {
    const auto& [src, src_shape, dst, dst_shape, axis, src_start, dst_start, count, width] = block;
    std::uint64_t outer = dims_product(src_shape, 0, axis);
    std::uint64_t inner = dims_product(src_shape, axis + 1, src_shape.size()) * width;
    auto src_axis = static_cast<std::uint64_t>(src_shape[axis]);
    auto dst_axis = static_cast<std::uint64_t>(dst_shape[axis]);
    if (count == 0 || inner == 0) return;
    for (std::uint64_t o = 0; o < outer; ++o)
        std::memcpy(dst + (o * dst_axis + dst_start) * inner, src + (o * src_axis + src_start) * inner, count * inner);
}

// A new zero-filled float tensor of `type` whose bytes `fill` writes. The caller checked the type.
// Its pages are fresh: a buffer sized for its capacity costs what `fill` and later passes write.
template <typename Fill>
ort::OrtResult<ort::OrtTensor> make_float_tensor(ort::TensorElementType type, std::vector<std::int64_t> shape,
                                                 Fill&& fill) {
    auto tensor = CORVANE_TRY(ort::OrtTensor::zeroed(std::move(shape), type));
    if (tensor.element_count() > 0) {
        auto data = CORVANE_TRY(tensor.data_ptr());
        fill(static_cast<std::byte*>(data), ort::element_size(type));
    }
    return tensor;
}

// The tensor's data as bytes (Float32, Float16 or BFloat16 checked by the caller).
inline ort::OrtResult<const std::byte*> tensor_bytes(const ort::OrtTensor& tensor) {
    if (tensor.element_count() == 0) return static_cast<const std::byte*>(nullptr);
    auto data = CORVANE_TRY(tensor.data_ptr());
    return static_cast<const std::byte*>(data);
}

// A zero-filled Int64 tensor of `count` elements under `shape`, shared into `tensor`, and its data
// for writing in place.
inline ort::OrtResult<std::int64_t*> make_host_i64(ort::SharedTensor& tensor, std::size_t count,
                                                   std::vector<std::int64_t> shape) {
    auto t = CORVANE_TRY(ort::OrtTensor::from_i64(std::vector<std::int64_t>(count, 0), std::move(shape)));
    auto data = CORVANE_TRY(t.data_ptr());
    tensor = std::make_shared<ort::OrtTensor>(std::move(t));
    return static_cast<std::int64_t*>(data);
}

// A new shared Int64 tensor holding `values`.
inline ort::OrtResult<ort::SharedTensor> shared_i64(std::span<const std::int64_t> values,
                                                    std::vector<std::int64_t> shape) {
    auto t = CORVANE_TRY(ort::OrtTensor::from_i64_slice(values, std::move(shape)));
    return std::make_shared<ort::OrtTensor>(std::move(t));
}

// Batch entries [first, first + count) of a [B, ...] tensor as a [count, ...] view of its data.
inline ort::OrtResult<ort::SharedTensor> batch_entries_view(const ort::SharedTensor& tensor, std::uint64_t batch,
                                                            std::uint64_t first, std::uint64_t count) {
    auto shape = tensor->shape();
    const std::uint64_t per_entry = tensor->element_count() / batch;
    shape[0] = static_cast<std::int64_t>(count);
    auto view = CORVANE_TRY(ort::OrtTensor::alias_range(tensor, first * per_entry, std::move(shape)));
    return std::make_shared<ort::OrtTensor>(std::move(view));
}

// Positions [start, start + count) of `axis` as a new owned tensor.
inline ort::OrtResult<ort::OrtTensor> copy_axis_slice(const ort::OrtTensor& src, std::size_t axis, std::uint64_t start,
                                                      std::uint64_t count) {
    auto bytes = CORVANE_TRY(tensor_bytes(src));
    auto shape = src.shape();
    shape[axis] = static_cast<std::int64_t>(count);
    return make_float_tensor(src.element_type(), shape, [&](std::byte* dst, std::size_t width) {
        copy_axis_block({.src = bytes,
                         .src_shape = src.shape(),
                         .dst = dst,
                         .dst_shape = shape,
                         .axis = axis,
                         .src_start = start,
                         .count = count,
                         .width = width});
    });
}

}  // namespace corvane::decode::detail
