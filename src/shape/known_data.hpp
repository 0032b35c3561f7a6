#pragma once
// Statically known contents of small rank-0 and rank-1 tensors (shape arithmetic inside graphs).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "onnx_ir/dtype.hpp"
#include "shape/sym_dim.hpp"

namespace corvane::shape {

inline constexpr std::size_t kMaxKnownElements = 1024;

struct KnownData {
    std::vector<std::uint64_t> shape;           // [] for a scalar, [n] otherwise
    std::vector<SymDim> values;                 // integer and Bool data
    std::optional<std::vector<double>> floats;  // Float32 and Float64 data
    onnx::DataType dtype = onnx::DataType::Int64;
    bool operator==(const KnownData&) const = default;
};

std::optional<KnownData> known_data_from_tensor(onnx::DataType dtype, std::span<const std::uint64_t> dims,
                                                std::span<const std::uint8_t> bytes);
KnownData known_data_scalar(onnx::DataType dtype, SymDim value);
KnownData known_data_vector(onnx::DataType dtype, std::vector<SymDim> values);

}  // namespace corvane::shape
