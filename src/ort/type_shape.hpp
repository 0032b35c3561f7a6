#pragma once
// Reads the element type and dimensions of a tensor type-and-shape description (internal).
#include <cstdint>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "ort/api.hpp"
#include "ort/tensor.hpp"

namespace corvane::ort::detail {

struct TypeShapeReader {
    decltype(capi::OrtApi::GetTensorElementType) get_type;
    decltype(capi::OrtApi::GetDimensionsCount) get_count;
    decltype(capi::OrtApi::GetDimensions) get_dims;

    // Checks the three slots, in this order.
    static OrtResult<TypeShapeReader> load() {
        auto get_type = CORVANE_TRY(CORVANE_ORT_FN(GetTensorElementType));
        auto get_count = CORVANE_TRY(CORVANE_ORT_FN(GetDimensionsCount));
        auto get_dims = CORVANE_TRY(CORVANE_ORT_FN(GetDimensions));
        return TypeShapeReader{get_type, get_count, get_dims};
    }

    // The element type (mapped from its ONNX code), then exactly as many dimensions as reported.
    OrtResult<std::pair<TensorElementType, std::vector<std::int64_t>>> read(
        const capi::OrtTensorTypeAndShapeInfo* info) const {
        capi::ONNXTensorElementDataType code{};
        CORVANE_TRY(check_ort_status(get_type(info, &code)));
        auto type = CORVANE_TRY(tensor_element_type_from_onnx(code));
        std::size_t rank = 0;
        CORVANE_TRY(check_ort_status(get_count(info, &rank)));
        std::vector<std::int64_t> dims(rank);
        CORVANE_TRY(check_ort_status(get_dims(info, dims.data(), rank)));
        return std::pair{type, std::move(dims)};
    }
};

}  // namespace corvane::ort::detail
