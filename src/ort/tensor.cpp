/*
 * Wraps ONNX Runtime tensor values together with whatever keeps their bytes alive. Most
 * constructors hand ONNX Runtime a pointer into program memory: owned vectors, zeroed blocks, or
 * another tensor's bytes for aliases. The others let the runtime own the memory (allocate,
 * from_ort_value). In each case a storage variant and the raw value are stored and moved together,
 * and the destructor releases the value. Element types map to ONNX codes, byte sizes and display
 * names through one table indexed by the enum, and the typed readers check the element type before
 * copying bytes out.
 */
#include "ort/tensor.hpp"

#include <utility>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include <fmt/format.h>

#include "base/try.hpp"
#include "ort/api.hpp"
#include "ort/half.hpp"
#include "ort/memory.hpp"
#include "ort/text_util.hpp"
#include "ort/type_shape.hpp"

namespace corvane::ort {
namespace {

// One row per element type: the enum value, its ONNX data type code, its width in bytes and the
// name used in error messages.
struct TypeInfo {
    TensorElementType type;
    std::int32_t code;
    std::size_t size;
    std::string_view name;
};

// Codes are ONNX's TensorProto.DataType values (FLOAT = 1 … FLOAT8E5M2 = 19). Rows follow the order
// of TensorElementType, so info() indexes by the enum's value.
constexpr TypeInfo kTypes[] = {
    {TensorElementType::Float32, 1, 4, "Float32"},
    {TensorElementType::Float16, 10, 2, "Float16"},
    {TensorElementType::BFloat16, 16, 2, "BFloat16"},
    {TensorElementType::Float8E4M3, 17, 1, "Float8E4M3"},
    {TensorElementType::Float8E5M2, 19, 1, "Float8E5M2"},
    {TensorElementType::Int8, 3, 1, "Int8"},
    {TensorElementType::Int16, 5, 2, "Int16"},
    {TensorElementType::Int32, 6, 4, "Int32"},
    {TensorElementType::Int64, 7, 8, "Int64"},
    {TensorElementType::Uint8, 2, 1, "Uint8"},
    {TensorElementType::Uint16, 4, 2, "Uint16"},
    {TensorElementType::Uint32, 12, 4, "Uint32"},
    {TensorElementType::Uint64, 13, 8, "Uint64"},
    {TensorElementType::Bool, 9, 1, "Bool"},
};

// Indexing assumes row i describes enum value i, so a new TensorElementType value needs its row at
// the matching position; otherwise every code, size and name lookup for it reads another row.
const TypeInfo& info(TensorElementType type) { return kTypes[static_cast<std::size_t>(type)]; }

std::string shape_text(std::span<const std::int64_t> shape) { return detail::shape_list({shape.begin(), shape.end()}); }

// A value created over program memory (CPU), without copying.
OrtResult<capi::OrtValue*> create_tensor_over_cpu_data(void* data, std::size_t bytes,
                                                       std::span<const std::int64_t> shape, TensorElementType type) {
    // The returned value does not own `data`: the caller must keep those bytes alive at least as
    // long as the value, which is what each storage variant passed to OrtTensor is for.
    auto memory = CORVANE_TRY(MemoryInfo::cpu());
    auto create = CORVANE_TRY(CORVANE_ORT_FN(CreateTensorWithDataAsOrtValue));
    capi::OrtValue* value = nullptr;
    auto status = create(memory.handle(), data, bytes, shape.data(), shape.size(),
                         static_cast<capi::ONNXTensorElementDataType>(onnx_code(type)), &value);
    // The status is checked before the null test, so a runtime error is reported as that error
    // rather than as NullPointer.
    CORVANE_TRY(check_ort_status(status));
    if (!value) return ort_fail(OrtError::null_pointer());
    return value;
}

// GetTensorMutableData; a null pointer after success is NullPointer.
OrtResult<void*> tensor_data(capi::OrtValue* value) {
    auto get = CORVANE_TRY(CORVANE_ORT_FN(GetTensorMutableData));
    void* data = nullptr;
    CORVANE_TRY(check_ort_status(get(value, &data)));
    if (!data) return ort_fail(OrtError::null_pointer());
    return data;
}

}  // namespace

std::int32_t onnx_code(TensorElementType type) { return info(type).code; }
std::size_t element_size(TensorElementType type) { return info(type).size; }
std::string_view to_string(TensorElementType type) { return info(type).name; }

// Reverse lookup by linear search over the table; a code with no row, such as an ONNX type this
// table omits, is an invalid-argument error rather than a guess.
OrtResult<TensorElementType> tensor_element_type_from_onnx(std::int32_t code) {
    for (const auto& t : kTypes)
        if (t.code == code) return t.type;
    return invalid_argument(fmt::format("unsupported ONNX tensor element data type: {}", code));
}

// Multiplies the dimensions in 64 bits and checks each step for overflow. For example [2,3,4]
// gives 24, [2,0,5] gives 0 (zero extents are allowed), and [-1,4] is rejected. When a data length
// is given it must equal the count exactly: six floats for shape [2,4] fail.
OrtResult<std::uint64_t> check_tensor_shape(std::span<const std::int64_t> shape,
                                            std::optional<std::size_t> data_length) {
    std::uint64_t count = 1;
    for (auto dim : shape) {
        if (dim < 0)
            return invalid_argument(fmt::format("tensor shape contains negative dimension: {}", shape_text(shape)));
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(dim), &count))
            return invalid_argument(fmt::format("tensor shape too large: {}", shape_text(shape)));
    }
    if (data_length && *data_length != count)
        return invalid_argument(
            fmt::format("data length {} doesn't match shape {} (expected {})", *data_length, shape_text(shape), count));
    return count;
}

template <typename T>
// ONNX Runtime does not copy: the value points into `data`'s buffer, which moves into the storage
// with the vector (a moved vector keeps its buffer), so the bytes live exactly as long as the value.
OrtResult<OrtTensor> OrtTensor::owned(std::vector<T> data, Shape shape, TensorElementType type) {
    CORVANE_TRY(check_tensor_shape(shape, data.size()));
    if (data.empty()) data.reserve(1);  // a non-null buffer also for zero elements
    auto value = CORVANE_TRY(create_tensor_over_cpu_data(data.data(), data.size() * sizeof(T), shape, type));
    Storage storage;
    // Picks the storage by T: float and uint16_t (both half formats) have their own variants, and
    // any other T goes to OwnedI64; only float, uint16_t and int64_t are instantiated by the
    // from_* functions here.
    if constexpr (std::is_same_v<T, float>)
        storage = OwnedF32{std::move(data)};
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        storage = OwnedU16{std::move(data)};
    else
        storage = OwnedI64{std::move(data)};
    return OrtTensor(std::move(storage), std::move(shape), value, type);
}

OrtResult<OrtTensor> OrtTensor::from_f32(std::vector<float> data, Shape shape) {
    return owned(std::move(data), std::move(shape), TensorElementType::Float32);
}
OrtResult<OrtTensor> OrtTensor::from_i64(std::vector<std::int64_t> data, Shape shape) {
    return owned(std::move(data), std::move(shape), TensorElementType::Int64);
}
OrtResult<OrtTensor> OrtTensor::from_f16_bits(std::vector<std::uint16_t> data, Shape shape) {
    return owned(std::move(data), std::move(shape), TensorElementType::Float16);
}
OrtResult<OrtTensor> OrtTensor::from_bf16_bits(std::vector<std::uint16_t> data, Shape shape) {
    return owned(std::move(data), std::move(shape), TensorElementType::BFloat16);
}
// The span is copied into a new vector, so the tensor never points into the caller's memory and
// the caller may free it afterwards.
OrtResult<OrtTensor> OrtTensor::from_f32_slice(std::span<const float> data, Shape shape) {
    return from_f32({data.begin(), data.end()}, std::move(shape));
}
OrtResult<OrtTensor> OrtTensor::from_i64_slice(std::span<const std::int64_t> data, Shape shape) {
    return from_i64({data.begin(), data.end()}, std::move(shape));
}

OrtResult<OrtTensor> OrtTensor::from_f32_as(std::span<const float> data, Shape shape, TensorElementType type) {
    // Declared before the switch because a case label may not jump past the initialisation of a
    // local with a non-trivial constructor.
    std::vector<std::uint16_t> bits;
    switch (type) {
        case TensorElementType::Float32: return from_f32_slice(data, std::move(shape));
        case TensorElementType::Float16:
            bits.reserve(data.size());
            for (float v : data) bits.push_back(f32_to_f16_bits(v));
            return from_f16_bits(std::move(bits), std::move(shape));
        case TensorElementType::BFloat16:
            bits.reserve(data.size());
            for (float v : data) bits.push_back(f32_to_bf16_bits(v));
            return from_bf16_bits(std::move(bits), std::move(shape));
        // Only the three float types can be produced; asking for Int64, for example, fails instead
        // of truncating.
        default: return invalid_argument(fmt::format("cannot build a {} tensor from f32 data", to_string(type)));
    }
}

// The runtime allocates the bytes through `allocator`, so the storage is the empty
// RuntimeAllocated marker and the bytes go away with the value.
OrtResult<OrtTensor> OrtTensor::allocate(Shape shape, TensorElementType type, const AllocatorHandle& allocator) {
    CORVANE_TRY(check_tensor_shape(shape));
    auto create = CORVANE_TRY(CORVANE_ORT_FN(CreateTensorAsOrtValue));
    capi::OrtValue* value = nullptr;
    auto status = create(allocator.get(), shape.data(), shape.size(),
                         static_cast<capi::ONNXTensorElementDataType>(onnx_code(type)), &value);
    CORVANE_TRY(check_ort_status(status));
    if (!value) return ort_fail(OrtError::null_pointer());
    return OrtTensor(RuntimeAllocated{}, std::move(shape), value, type);
}

OrtResult<OrtTensor> OrtTensor::allocate_default(Shape shape, TensorElementType type) {
    auto allocator = CORVANE_TRY(ort_default_allocator());
    return allocate(std::move(shape), type, allocator);
}

namespace {

// Above it, an anonymous mapping: the kernel supplies zero pages on first touch, so a large KV
// buffer costs neither a memset nor resident memory for the part that is never written.
// Below this a block comes from the heap and is cleared by calloc.
constexpr std::size_t kMappedZeroBytes = std::size_t{1} << 20;

// Returns null on failure instead of throwing. An empty tensor still gets calloc(1), so the
// pointer is non-null. The mmap deleter captures `bytes` because munmap needs the length that was
// mapped.
std::shared_ptr<std::byte> zeroed_block(std::size_t bytes) {
    if (bytes < kMappedZeroBytes) {
        auto* p = static_cast<std::byte*>(std::calloc(std::max<std::size_t>(bytes, 1), 1));
        if (!p) return nullptr;
        return {p, [](std::byte* q) { std::free(q); }};
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return {static_cast<std::byte*>(p), [bytes](std::byte* q) { munmap(q, bytes); }};
}

}  // namespace

// Checks the byte size separately, because the element count can fit in 64 bits while the count
// times the element width does not. A failed allocation is reported as an invalid-argument error
// with the byte count.
OrtResult<OrtTensor> OrtTensor::zeroed(Shape shape, TensorElementType type) {
    const auto count = CORVANE_TRY(check_tensor_shape(shape));
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(element_size(type)), &bytes))
        return invalid_argument(fmt::format("tensor shape too large: {}", shape_text(shape)));
    auto block = zeroed_block(bytes);
    if (!block)
        return invalid_argument(fmt::format("failed to allocate {} bytes for tensor {}", bytes, shape_text(shape)));
    auto value = CORVANE_TRY(create_tensor_over_cpu_data(block.get(), bytes, shape, type));
    return OrtTensor(ZeroedPages{std::move(block)}, std::move(shape), value, type);
}

// Takes ownership of `value` on success only: on failure the caller still holds it and releases it.
OrtResult<OrtTensor> OrtTensor::from_ort_value(capi::OrtValue* value) {
    // All three API functions and the reader are fetched before GetTensorTypeAndShape, so a
    // missing function fails before anything is allocated.
    if (!value) return ort_fail(OrtError::null_pointer());
    auto get_info = CORVANE_TRY(CORVANE_ORT_FN(GetTensorTypeAndShape));
    auto reader = CORVANE_TRY(detail::TypeShapeReader::load());
    auto release = CORVANE_TRY(CORVANE_ORT_FN(ReleaseTensorTypeAndShapeInfo));

    capi::OrtTensorTypeAndShapeInfo* shape_info = nullptr;
    CORVANE_TRY(check_ort_status(get_info(value, &shape_info)));
    if (!shape_info) return ort_fail(OrtError::null_pointer());
    auto read = reader.read(shape_info);
    // The shape info is released before the read result is checked, so it is freed on both the
    // success and the error path.
    release(shape_info);
    auto [type, dims] = CORVANE_TRY(std::move(read));
    // The dims come from the runtime and are not passed through check_tensor_shape here.
    return OrtTensor(RuntimeAllocated{}, std::move(dims), value, type);
}

// An alias is a second ONNX Runtime value over the owner's bytes; it holds the owner, so the bytes
// outlive every view of them.
OrtResult<OrtTensor> OrtTensor::alias_with_shape(SharedTensor owner, Shape shape) {
    // The alias may be smaller than the owner but not larger. With owner [4,8] (32 elements),
    // alias [2,8] covers the first 16 elements and [5,8] is rejected. The new value starts at the
    // owner's first byte.
    auto count = CORVANE_TRY(check_tensor_shape(shape));
    auto owner_count = owner->element_count();
    if (owner_count < count)
        return invalid_argument(
            fmt::format("alias shape {} has {} elements, larger than owner shape {} with {} elements",
                        shape_text(shape), count, shape_text(owner->shape()), owner_count));
    auto data = CORVANE_TRY(owner->data_ptr());
    auto value =
        CORVANE_TRY(create_tensor_over_cpu_data(data, count * element_size(owner->type_), shape, owner->type_));
    auto type = owner->type_;
    return OrtTensor(Alias{std::move(owner)}, std::move(shape), value, type);
}

OrtResult<OrtTensor> OrtTensor::alias_range(SharedTensor owner, std::uint64_t offset, Shape shape) {
    auto count = CORVANE_TRY(check_tensor_shape(shape));
    auto owner_count = owner->element_count();
    // The offset is tested before subtracting, so the unsigned difference cannot wrap. With a
    // 32-element owner, offset 24 with 8 elements passes and 9 elements fails. The byte start is
    // offset times the element width.
    if (offset > owner_count || owner_count - offset < count)
        return invalid_argument(fmt::format("alias of {} elements at {} exceeds owner shape {} with {} elements", count,
                                            offset, shape_text(owner->shape()), owner_count));
    auto data = CORVANE_TRY(owner->data_ptr());
    const auto width = element_size(owner->type_);
    auto value = CORVANE_TRY(create_tensor_over_cpu_data(static_cast<std::byte*>(data) + offset * width, count * width,
                                                         shape, owner->type_));
    auto type = owner->type_;
    return OrtTensor(Alias{std::move(owner)}, std::move(shape), value, type);
}

// Copies the elements into new owned storage, so the clone shares no bytes with this tensor or
// with an owner it aliases. Half formats are copied as raw 16-bit patterns, and types other than
// Float32, Float16, BFloat16 and Int64 fail.
OrtResult<OrtTensor> OrtTensor::deep_clone() const {
    switch (type_) {
        case TensorElementType::Float32: {
            auto data = CORVANE_TRY(f32_data());
            return from_f32(std::move(data), shape_);
        }
        case TensorElementType::Float16:
        case TensorElementType::BFloat16: {
            auto data = CORVANE_TRY(copy_tensor_u16_data(value_, element_count()));
            return type_ == TensorElementType::Float16 ? from_f16_bits(std::move(data), shape_)
                                                       : from_bf16_bits(std::move(data), shape_);
        }
        case TensorElementType::Int64: {
            auto data = CORVANE_TRY(i64_data());
            return from_i64(std::move(data), shape_);
        }
        default: return invalid_argument(fmt::format("cannot clone tensor with dtype {}", to_string(type_)));
    }
}

OrtTensor::OrtTensor(OrtTensor&& other) noexcept
    : storage_(std::move(other.storage_)),
      shape_(std::move(other.shape_)),
      value_(std::exchange(other.value_, nullptr)),
      type_(other.type_) {}

OrtTensor& OrtTensor::operator=(OrtTensor&& other) noexcept {
    if (this != &other) {
        // The old value is released first, while the old storage it may point into is still held;
        // storage_ is replaced only on the next line.
        release_with(&capi::OrtApi::ReleaseValue, std::exchange(value_, nullptr));
        storage_ = std::move(other.storage_);
        shape_ = std::move(other.shape_);
        value_ = std::exchange(other.value_, nullptr);
        type_ = other.type_;
    }
    return *this;
}

// The destructor body releases the value before the members, storage_ included, are destroyed, so
// a value never outlives the bytes it points into.
OrtTensor::~OrtTensor() { release_with(&capi::OrtApi::ReleaseValue, value_); }

// An empty shape gives 1, the element count of a scalar.
std::uint64_t OrtTensor::element_count() const {
    std::uint64_t count = 1;
    for (auto d : shape_) count *= static_cast<std::uint64_t>(d);  // checked at construction
    return count;
}

OrtResult<void*> OrtTensor::data_ptr() const { return tensor_data(value_); }

template <typename T>
OrtResult<std::vector<T>> OrtTensor::copy_elements() const {
    auto data = CORVANE_TRY(data_ptr());
    const T* first = static_cast<const T*>(data);
    return std::vector<T>(first, first + element_count());
}

OrtResult<std::vector<float>> OrtTensor::f32_data() const {
    if (type_ != TensorElementType::Float32)
        return invalid_argument(fmt::format("requested f32 data from {} tensor", to_string(type_)));
    return copy_elements<float>();
}

OrtResult<std::vector<std::int64_t>> OrtTensor::i64_data() const {
    if (type_ != TensorElementType::Int64)
        return invalid_argument(fmt::format("requested i64 data from {} tensor", to_string(type_)));
    return copy_elements<std::int64_t>();
}

OrtResult<std::vector<std::uint16_t>> OrtTensor::f16_bits() const {
    if (type_ != TensorElementType::Float16)
        return invalid_argument(fmt::format("requested Float16 data from {} tensor", to_string(type_)));
    return copy_elements<std::uint16_t>();
}

OrtResult<std::vector<std::uint16_t>> OrtTensor::bf16_bits() const {
    if (type_ != TensorElementType::BFloat16)
        return invalid_argument(fmt::format("requested BFloat16 data from {} tensor", to_string(type_)));
    return copy_elements<std::uint16_t>();
}

// Float32 is returned as is, and the two half formats are widened one element at a time. For
// example, Float16 bits 0x3C00 give 1.0f. Integer and Bool tensors are rejected.
OrtResult<std::vector<float>> OrtTensor::to_f32_vec() const {
    if (type_ == TensorElementType::Float32) return f32_data();
    if (type_ != TensorElementType::Float16 && type_ != TensorElementType::BFloat16)
        return invalid_argument(fmt::format("cannot widen {} tensor to f32", to_string(type_)));
    auto bits = CORVANE_TRY(copy_elements<std::uint16_t>());
    std::vector<float> out;
    out.reserve(bits.size());
    for (auto b : bits) out.push_back(type_ == TensorElementType::Float16 ? f16_bits_to_f32(b) : bf16_bits_to_f32(b));
    return out;
}

// Copies exactly `count` 16-bit elements from the value's data; the caller supplies the count, and
// deep_clone passes element_count().
OrtResult<std::vector<std::uint16_t>> copy_tensor_u16_data(capi::OrtValue* value, std::size_t count) {
    auto data = CORVANE_TRY(tensor_data(value));
    const auto* first = static_cast<const std::uint16_t*>(data);
    return std::vector<std::uint16_t>(first, first + count);
}

}  // namespace corvane::ort
