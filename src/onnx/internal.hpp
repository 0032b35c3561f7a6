#pragma once
// Loader steps that work on the protobuf messages (implementation files only).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "onnx_ir/graph.hpp"
#include "onnx/load_error.hpp"
#include "onnx/proto.hpp"
#include "onnx/weights.hpp"

namespace corvane::onnx {

using NameMap = std::unordered_map<std::string, ValueId>;

// Inline tensor data of a TensorProto (typed fields, raw_data or string elements).
std::expected<TensorData, LoadError> decode_tensor(const pb::TensorProto& tensor, DataType dtype,
                                                   std::vector<std::uint64_t> dims);
// Declared dims with negative extents clamped to 0.
std::vector<std::uint64_t> clamped_dims(const pb::TensorProto& tensor);

std::expected<WeightStore, LoadError> build_weight_store(const pb::ModelProto& model, const std::filesystem::path& dir,
                                                         const NameMap& names);

struct BuiltGraph {
    Graph graph;
    NameMap names;
};
std::expected<BuiltGraph, LoadError> build_model_graph(const pb::ModelProto& model);

// Expands calls of model-local functions. Nothing when the model has no functions.
std::expected<std::optional<pb::ModelProto>, LoadError> inline_functions(const pb::ModelProto& model);

// Structural check of a protobuf graph and its subgraphs, before the build.
std::expected<void, LoadError> check_graph_proto(const pb::GraphProto& graph);

}  // namespace corvane::onnx
