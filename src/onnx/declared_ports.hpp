#pragma once
// The graph inputs and outputs a model message declares, read without the graph IR: names, raw
// element-type codes and declared dimensions, plus the initializer names.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "onnx/load_error.hpp"
#include "onnx/onnx_model.hpp"

namespace corvane::onnx {

struct DeclaredInput {
    std::string name;
    bool tensor_type = false;                       // the input declares a tensor type
    std::int32_t elem_type = 0;                     // raw TensorProto.DataType code
    std::vector<std::optional<std::int64_t>> dims;  // a non-negative declared size, else none
};

struct DeclaredPorts {
    bool has_graph = false;
    std::vector<DeclaredInput> inputs;
    std::vector<std::string> output_names;
    std::vector<std::string> initializer_names;
};

// The model message's graph ports (OnnxModel::to_model_proto); its error is returned unchanged.
std::expected<DeclaredPorts, LoadError> declared_ports(const OnnxModel& model);

}  // namespace corvane::onnx
