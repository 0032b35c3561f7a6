/*
 * Turns the raw bytes of a scalar or vector tensor into KnownData. Integer and Bool elements
 * become constant SymDims in values, and Float32 and Float64 elements become doubles in floats.
 * Any other type, and any rank of 2 or more, gives nothing. The scalar and vector builders wrap
 * values that are already symbolic, setting shape to [] or [n].
 */
#include "shape/known_data.hpp"

#include <cstring>

namespace corvane::shape {
namespace {

// Copies with memcpy instead of casting the pointer, so elements at unaligned offsets in the byte
// buffer can still be read.
template <typename T>
T read_le(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));  // little-endian host
    return v;
}

}  // namespace

std::optional<KnownData> known_data_from_tensor(onnx::DataType dtype, std::span<const std::uint64_t> dims,
                                                std::span<const std::uint8_t> bytes) {
    using onnx::DataType;
    // Scalars and vectors only: shape arithmetic never needs more, and values are capped at
    // kMaxKnownElements.
    if (dims.size() >= 2) return std::nullopt;
    // A rank-0 tensor holds one element; a rank-1 tensor with dims [3] holds 3.
    std::uint64_t n = dims.empty() ? 1 : dims[0];
    if (n > kMaxKnownElements) return std::nullopt;
    std::size_t size = 0;
    bool is_float = false;
    switch (dtype) {
        case DataType::Bool:
        case DataType::Uint8:
        case DataType::Int8: size = 1; break;
        case DataType::Uint16:
        case DataType::Int16: size = 2; break;
        case DataType::Int32:
        case DataType::Uint32: size = 4; break;
        case DataType::Int64:
        case DataType::Uint64: size = 8; break;
        case DataType::Float32:
            size = 4;
            is_float = true;
            break;
        case DataType::Float64:
            size = 8;
            is_float = true;
            break;
        default: return std::nullopt;
    }
    // A short buffer gives nothing rather than a read past its end. Since n is at most 1024 and
    // size at most 8, n * size cannot overflow; for example, three Int32 need 12 bytes.
    if (bytes.size() < n * size) return std::nullopt;
    KnownData out;
    out.dtype = dtype;
    // An empty shape marks a scalar, following KnownData's [] convention.
    if (!dims.empty()) out.shape = {n};
    if (is_float) {
        std::vector<double> floats;
        floats.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t* p = bytes.data() + i * size;
            floats.push_back(dtype == DataType::Float32 ? static_cast<double>(read_le<float>(p)) : read_le<double>(p));
        }
        out.floats = std::move(floats);
        return out;
    }
    out.values.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint8_t* p = bytes.data() + i * size;
        std::int64_t v = 0;
        switch (dtype) {
            case DataType::Bool:
            // Read unsigned, so a Bool byte keeps its raw value.
            case DataType::Uint8: v = *p; break;
            case DataType::Int8: v = read_le<std::int8_t>(p); break;
            case DataType::Uint16: v = read_le<std::uint16_t>(p); break;
            case DataType::Int16: v = read_le<std::int16_t>(p); break;
            case DataType::Int32: v = read_le<std::int32_t>(p); break;
            case DataType::Uint32: v = read_le<std::uint32_t>(p); break;
            default: v = read_le<std::int64_t>(p); break;  // Int64, and Uint64 bit for bit
        }
        // Zero becomes SymDim(), the constant with no terms.
        out.values.push_back(SymDim::constant(v));
    }
    return out;
}

// The shape stays empty, so the result is a scalar.
KnownData known_data_scalar(onnx::DataType dtype, SymDim value) {
    KnownData out;
    out.dtype = dtype;
    out.values.push_back(std::move(value));
    return out;
}

KnownData known_data_vector(onnx::DataType dtype, std::vector<SymDim> values) {
    KnownData out;
    out.dtype = dtype;
    // The length is read before values is moved from.
    out.shape = {values.size()};
    out.values = std::move(values);
    return out;
}

}  // namespace corvane::shape
