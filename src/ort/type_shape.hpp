#pragma once
// Reads the element type and dimensions of a tensor type-and-shape description (internal).
#include <cstdint>
#include <utility>
#include <vector>

#include "ort/api.hpp"
#include "ort/tensor.hpp"

namespace corvane::ort::detail {

struct TypeShapeReader {
    decltype(capi::OrtApi::GetTensorElementType) get_type;
    decltype(capi::OrtApi::GetDimensionsCount) get_count;
    decltype(capi::OrtApi::GetDimensions) get_dims;

    // Checks the three slots, in this order.
    static OrtResult<TypeShapeReader> load() {
        auto get_type = CORVANE_ORT_FN(GetTensorElementType);
        if (!get_type) return std::unexpected(get_type.error());
        auto get_count = CORVANE_ORT_FN(GetDimensionsCount);
        if (!get_count) return std::unexpected(get_count.error());
        auto get_dims = CORVANE_ORT_FN(GetDimensions);
        if (!get_dims) return std::unexpected(get_dims.error());
        return TypeShapeReader{*get_type, *get_count, *get_dims};
    }

    // The element type (mapped from its ONNX code), then exactly as many dimensions as reported.
    OrtResult<std::pair<TensorElementType, std::vector<std::int64_t>>> read(
        const capi::OrtTensorTypeAndShapeInfo* info) const {
        capi::ONNXTensorElementDataType code{};
        if (auto s = check_ort_status(get_type(info, &code)); !s) return std::unexpected(s.error());
        auto type = tensor_element_type_from_onnx(code);
        if (!type) return std::unexpected(type.error());
        std::size_t rank = 0;
        if (auto s = check_ort_status(get_count(info, &rank)); !s) return std::unexpected(s.error());
        std::vector<std::int64_t> dims(rank);
        if (auto s = check_ort_status(get_dims(info, dims.data(), rank)); !s) return std::unexpected(s.error());
        return std::pair{*type, std::move(dims)};
    }
};

}  // namespace corvane::ort::detail
