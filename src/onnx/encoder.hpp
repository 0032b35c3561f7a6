#pragma once
// Writing an in-memory Graph back as ONNX protobuf messages (implementation files only: includes
// the generated schema). Deterministic: nodes, initializers and values in id order, attributes
// by name, opset imports by domain; every initializer's bytes are written inline.
#include <expected>
#include <string>
#include <vector>

#include "onnx_ir/graph.hpp"
#include "onnx/load_error.hpp"
#include "onnx/model_header.hpp"
#include "onnx/proto.hpp"
#include "onnx/weights.hpp"

namespace corvane::onnx {

// Opset imports of a whole model: the graph's, plus the default domain at 21 when the IR version
// needs one and none is there, sorted by domain.
inline constexpr std::int64_t kDefaultEncodedOpset = 21;

std::expected<pb::ModelProto, LoadError> encode_model(const ModelHeader& header, const Graph& graph,
                                                      const WeightStore* weights);
std::expected<pb::GraphProto, LoadError> encode_graph(const Graph& graph, const WeightStore* weights,
                                                      const std::string& name);

// A value's declaration. An element type that was never declared or inferred leaves the type out;
// an unknown shape leaves the shape out (it is not written as rank 0).
pb::ValueInfoProto value_info_to_proto(const Graph& graph, ValueId id);
pb::TensorProto tensor_to_proto(const TensorData& tensor);
pb::SparseTensorProto sparse_tensor_to_proto(const SparseTensorData& tensor);
pb::TypeProto type_to_proto(const Graph& graph, const TypeDesc& type);
pb::TensorShapeProto dims_to_shape(const Graph& graph, const std::vector<Dim>& dims);

}  // namespace corvane::onnx
