#pragma once
// OrtTensor: an ONNX Runtime value with its shape, element type and, for tensors over program
// data, the buffer that holds the data.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ort/c_api.hpp"
#include "ort/error.hpp"

namespace corvane::ort {

class AllocatorHandle;

enum class TensorElementType {
    Float32,
    Float16,
    BFloat16,
    Float8E4M3,
    Float8E5M2,
    Int8,
    Int16,
    Int32,
    Int64,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Bool,
};

std::int32_t onnx_code(TensorElementType type);
std::size_t element_size(TensorElementType type);
// "Float32", "Int64", …
std::string_view to_string(TensorElementType type);
// InvalidArgument "unsupported ONNX tensor element data type: {code}" for other codes.
OrtResult<TensorElementType> tensor_element_type_from_onnx(std::int32_t code);

// Element count of a shape: fails on a negative dimension, an overflow, or a data length that differs.
OrtResult<std::uint64_t> check_tensor_shape(std::span<const std::int64_t> shape,
                                            std::optional<std::size_t> data_length = std::nullopt);

class OrtTensor;
using SharedTensor = std::shared_ptr<OrtTensor>;

class OrtTensor {
  public:
    struct OwnedF32 {
        std::vector<float> data;
    };
    struct OwnedU16 {
        std::vector<std::uint16_t> data;
    };
    struct OwnedI64 {
        std::vector<std::int64_t> data;
    };
    struct Alias {
        SharedTensor owner;
    };
    struct RuntimeAllocated {};
    // Zero-filled host memory; large blocks are fresh pages that cost nothing until written.
    struct ZeroedPages {
        std::shared_ptr<std::byte> data;
    };
    using Storage = std::variant<OwnedF32, OwnedU16, OwnedI64, Alias, RuntimeAllocated, ZeroedPages>;

    using Shape = std::vector<std::int64_t>;

    static OrtResult<OrtTensor> from_f32(std::vector<float> data, Shape shape);
    static OrtResult<OrtTensor> from_i64(std::vector<std::int64_t> data, Shape shape);
    static OrtResult<OrtTensor> from_f16_bits(std::vector<std::uint16_t> data, Shape shape);
    static OrtResult<OrtTensor> from_bf16_bits(std::vector<std::uint16_t> data, Shape shape);
    static OrtResult<OrtTensor> from_f32_slice(std::span<const float> data, Shape shape);
    static OrtResult<OrtTensor> from_i64_slice(std::span<const std::int64_t> data, Shape shape);
    // A Float32, Float16 or BFloat16 tensor converted from f32 data.
    static OrtResult<OrtTensor> from_f32_as(std::span<const float> data, Shape shape, TensorElementType type);
    static OrtResult<OrtTensor> allocate(Shape shape, TensorElementType type, const AllocatorHandle& allocator);
    static OrtResult<OrtTensor> allocate_default(Shape shape, TensorElementType type);
    // Host memory reading as zeros. Large tensors are mapped pages that the kernel hands out zeroed on
    // first touch, so a KV buffer sized for its capacity costs what its rows write.
    static OrtResult<OrtTensor> zeroed(Shape shape, TensorElementType type);
    // Takes over a value ONNX Runtime created; on failure the handle stays with the caller.
    static OrtResult<OrtTensor> from_ort_value(capi::OrtValue* value);
    // A view of the owner's data under a shape with at most as many elements.
    static OrtResult<OrtTensor> alias_with_shape(SharedTensor owner, Shape shape);
    // A view of the owner's elements from `offset` on, under `shape` (which must fit after it).
    static OrtResult<OrtTensor> alias_range(SharedTensor owner, std::uint64_t offset, Shape shape);
    OrtResult<OrtTensor> deep_clone() const;

    OrtTensor(OrtTensor&& other) noexcept;
    OrtTensor& operator=(OrtTensor&& other) noexcept;
    OrtTensor(const OrtTensor&) = delete;
    ~OrtTensor();

    const Shape& shape() const { return shape_; }
    TensorElementType element_type() const { return type_; }
    capi::OrtValue* value() const { return value_; }
    const Storage& storage() const { return storage_; }
    std::uint64_t element_count() const;
    // GetTensorMutableData; NullPointer when ONNX Runtime gives none.
    OrtResult<void*> data_ptr() const;

    OrtResult<std::vector<float>> f32_data() const;
    OrtResult<std::vector<std::int64_t>> i64_data() const;
    OrtResult<std::vector<std::uint16_t>> f16_bits() const;
    OrtResult<std::vector<std::uint16_t>> bf16_bits() const;
    // Float32 as is; Float16 and BFloat16 widened.
    OrtResult<std::vector<float>> to_f32_vec() const;

    OrtResult<void> fill_i64_range(std::size_t start, std::size_t length, std::int64_t value);
    OrtResult<void> write_i64_prefix(std::span<const std::int64_t> values);
    // Zeroes one row of a [batch, a, b] tensor.
    OrtResult<void> zero_rank3_row(std::size_t row);
    // Row i of the result holds source row rows[i]; later rows stay unchanged.
    OrtResult<void> pack_rank3_rows_to_prefix(std::span<const std::size_t> rows);
    // Index of the maximum of the last row (NaN ignored, lowest index on ties, 0 when all NaN).
    OrtResult<std::uint32_t> argmax_last_row() const;

  private:
    OrtTensor(Storage storage, Shape shape, capi::OrtValue* value, TensorElementType type)
        : storage_(std::move(storage)), shape_(std::move(shape)), value_(value), type_(type) {}
    template <typename T>
    static OrtResult<OrtTensor> owned(std::vector<T> data, Shape shape, TensorElementType type);
    template <typename T>
    OrtResult<std::vector<T>> copy_elements() const;
    // Pointer and element width of a KV tensor's row storage (Float32, Float16, BFloat16).
    OrtResult<std::pair<std::byte*, std::size_t>> kv_row_storage(std::string_view storage_error,
                                                                 std::string_view dtype_error);

    // Destroyed last to first: value (released in the destructor body), shape, storage.
    Storage storage_;
    Shape shape_;
    capi::OrtValue* value_ = nullptr;
    TensorElementType type_;
};

// `count` 16-bit elements copied from a value's data.
OrtResult<std::vector<std::uint16_t>> copy_tensor_u16_data(capi::OrtValue* value, std::size_t count);

}  // namespace corvane::ort
