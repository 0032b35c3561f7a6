// In-place operations on tensors: Int64 fills, KV row zeroing and packing, arg-max over logits.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/try.hpp"
#include "ort/half.hpp"
#include "ort/tensor.hpp"
#include "ort/text_util.hpp"

namespace corvane::ort {
namespace {

std::string shape_text(const OrtTensor::Shape& shape) { return detail::shape_list(shape); }

// Best (value, index) of a run of floats: NaN ignored, lowest index of the maximum.
struct Best {
    float value = -std::numeric_limits<float>::infinity();
    // Stays empty until a non-NaN value is offered; argmax_last_row turns an empty index into 0.
    std::optional<std::size_t> index;
    void offer(float v, std::size_t i) {
        if (std::isnan(v)) return;
        // The first non-NaN value is taken even when it is negative infinity. Later values replace
        // it only when strictly greater, so on ties the earliest index is kept.
        if (!index || v > value) {
            value = v;
            index = i;
        }
    }
};

}  // namespace

// Checks run in this order: type, overflow of start + length, then capacity, and all of them come
// before the empty case. On an 8-element tensor, (10, 0, v) is still rejected because end 10 > 8,
// while (8, 0, v) returns without calling data_ptr.
OrtResult<void> OrtTensor::fill_i64_range(std::size_t start, std::size_t length, std::int64_t value) {
    if (type_ != TensorElementType::Int64)
        return invalid_argument(fmt::format("fill_i64_range requires an Int64 tensor, got {}", to_string(type_)));
    std::size_t end = 0;
    if (__builtin_add_overflow(start, length, &end)) return invalid_argument("fill_i64_range range overflows usize");
    if (element_count() < end)
        return invalid_argument(fmt::format("fill_i64_range end {} exceeds tensor capacity {}", end, element_count()));
    if (length == 0) return {};
    auto data = CORVANE_TRY(data_ptr());
    auto* first = static_cast<std::int64_t*>(data);
    std::fill(first + start, first + end, value);
    return {};
}

OrtResult<void> OrtTensor::write_i64_prefix(std::span<const std::int64_t> values) {
    if (type_ != TensorElementType::Int64)
        return invalid_argument(fmt::format("write_i64_prefix requires an Int64 tensor, got {}", to_string(type_)));
    if (values.size() > element_count())
        return invalid_argument(
            fmt::format("write_i64_prefix length {} exceeds tensor capacity {}", values.size(), element_count()));
    // Unlike fill_i64_range, an empty span still calls data_ptr, so it fails in the same way when
    // ONNX Runtime gives no data; only the memcpy is skipped.
    auto data = CORVANE_TRY(data_ptr());
    if (!values.empty()) std::memcpy(data, values.data(), values.size_bytes());
    return {};
}

// Owned float and 16-bit vectors are used directly, with width 4 or 2 whatever type_ says.
// RuntimeAllocated and ZeroedPages memory comes from data_ptr, with the width taken from type_.
// Alias and OwnedI64 storage are refused with storage_error.
OrtResult<std::pair<std::byte*, std::size_t>> OrtTensor::kv_row_storage(std::string_view storage_error,
                                                                        std::string_view dtype_error) {
    if (auto* f = std::get_if<OwnedF32>(&storage_))
        return std::pair{reinterpret_cast<std::byte*>(f->data.data()), std::size_t{4}};
    if (auto* h = std::get_if<OwnedU16>(&storage_))
        return std::pair{reinterpret_cast<std::byte*>(h->data.data()), std::size_t{2}};
    if (!std::holds_alternative<RuntimeAllocated>(storage_) && !std::holds_alternative<ZeroedPages>(storage_))
        return invalid_argument(std::string(storage_error));
    auto data = CORVANE_TRY(data_ptr());
    switch (type_) {
        case TensorElementType::Float16:
        case TensorElementType::BFloat16: return std::pair{static_cast<std::byte*>(data), std::size_t{2}};
        case TensorElementType::Float32: return std::pair{static_cast<std::byte*>(data), std::size_t{4}};
        default: return invalid_argument(fmt::format("{} {}", dtype_error, to_string(type_)));
    }
}

OrtResult<void> OrtTensor::zero_rank3_row(std::size_t row) {
    if (shape_.size() != 3)
        return invalid_argument(fmt::format("zero_rank3_row requires rank-3 tensor, got {}", shape_text(shape_)));
    auto batch = static_cast<std::uint64_t>(shape_[0]);
    if (row >= batch) return invalid_argument(fmt::format("row {} out of range for batch {}", row, batch));
    std::uint64_t row_size = 0, offset = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(shape_[1]), static_cast<std::uint64_t>(shape_[2]), &row_size))
        return invalid_argument(fmt::format("tensor shape too large: {}", shape_text(shape_)));
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(row), row_size, &offset))
        return invalid_argument("row offset overflow");
    auto [base, width] = CORVANE_TRY(
        kv_row_storage("cannot zero row for non-owned or non-KV tensor", "cannot zero static-cache row for dtype"));
    // For shape [4, 8, 64] in Float16, row_size is 512 elements and row 2 starts at element 1024,
    // so bytes 2048 through 3071 are cleared.
    std::memset(base + offset * width, 0, row_size * width);
    return {};
}

OrtResult<void> OrtTensor::pack_rank3_rows_to_prefix(std::span<const std::size_t> rows) {
    if (shape_.size() != 3)
        return invalid_argument(
            fmt::format("pack_rank3_rows_to_prefix requires rank-3 tensor, got {}", shape_text(shape_)));
    auto batch = static_cast<std::uint64_t>(shape_[0]);
    // More sources than rows would write past the tensor: rejected with the out-of-range text.
    bool out_of_range = rows.size() > batch;
    // Every source index must be below batch. Duplicates are allowed, so rows {1, 1} on batch 4
    // copies row 1 into both rows 0 and 1.
    for (auto r : rows) out_of_range = out_of_range || r >= batch;
    if (out_of_range)
        return invalid_argument(
            fmt::format("row pack sources [{}] out of range for batch {}", fmt::join(rows, ", "), batch));
    std::uint64_t row_size = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(shape_[1]), static_cast<std::uint64_t>(shape_[2]), &row_size))
        return invalid_argument(fmt::format("tensor shape too large: {}", shape_text(shape_)));
    auto [base, width] = CORVANE_TRY(
        kv_row_storage("cannot pack rows for non-owned or non-KV tensor", "cannot pack static-cache rows for dtype"));
    std::size_t row_bytes = row_size * width;
    // Through a scratch copy: a source row may lie where an earlier row is written.
    std::vector<std::byte> packed(rows.size() * row_bytes);
    // With batch 4 and rows {2, 0}, the scratch buffer holds row 2 then row 0, and these land in
    // rows 0 and 1; rows 2 and 3 keep their old data.
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::memcpy(packed.data() + i * row_bytes, base + rows[i] * row_bytes, row_bytes);
    // An empty rows span leaves the data untouched, but kv_row_storage must still have succeeded.
    if (!packed.empty()) std::memcpy(base, packed.data(), packed.size());
    return {};
}

// Scans the last v elements of the flat buffer, where v is the trailing dim. For shape [1, 7,
// 32000] that is elements 192000 through 223999, and the result lies in 0..31999.
OrtResult<std::uint32_t> OrtTensor::argmax_last_row() const {
    if (shape_.empty() || shape_.back() < 1)
        return invalid_argument(
            fmt::format("argmax_last_row requires a positive trailing dim, got shape {}", shape_text(shape_)));
    auto n = element_count();
    auto v = static_cast<std::uint64_t>(shape_.back());
    // Catches a zero elsewhere in the shape: for [0, 5], element_count is 0, which is below the
    // row size 5.
    if (n < v) return invalid_argument(fmt::format("argmax_last_row row size {} exceeds tensor length {}", v, n));
    auto data = CORVANE_TRY(data_ptr());
    Best best;
    if (type_ == TensorElementType::Float32) {
        const float* row = static_cast<const float*>(data) + (n - v);
        for (std::size_t i = 0; i < v; ++i) best.offer(row[i], i);
    } else if (type_ == TensorElementType::Float16 || type_ == TensorElementType::BFloat16) {
        const auto* row = static_cast<const std::uint16_t*>(data) + (n - v);
        bool bf16 = type_ == TensorElementType::BFloat16;
        // Half-precision logits are widened a chunk at a time into a stack buffer: no allocation per
        // token, whatever the vocabulary size.
        constexpr std::size_t kChunk = 4096;
        std::array<float, kChunk> scratch;
        // A trailing dim of 10000 runs as chunks of 4096, 4096 and 1808, and each chunk's winner
        // keeps its absolute index start + i.
        for (std::size_t start = 0; start < v; start += kChunk) {
            std::size_t len = std::min<std::size_t>(kChunk, v - start);
            for (std::size_t i = 0; i < len; ++i) {
                std::uint16_t b = row[start + i];
                if (bf16 && (b & 0x7FFF) > 0x7F80) b |= 0x0040;  // quiet NaN
                scratch[i] = bf16 ? bf16_bits_to_f32(b) : f16_bits_to_f32(b);
            }
            Best chunk;
            for (std::size_t i = 0; i < len; ++i) chunk.offer(scratch[i], start + i);
            // Strictly greater: on a tie the earlier chunk, and so the lowest index, wins.
            if (chunk.index && (!best.index || chunk.value > best.value)) best = chunk;
        }
    } else {
        return invalid_argument(fmt::format("argmax_last_row does not support {} logits", to_string(type_)));
    }
    // The index is narrowed to 32 bits; 0 also stands for a row that is entirely NaN.
    return static_cast<std::uint32_t>(best.index.value_or(0));
}

}  // namespace corvane::ort
