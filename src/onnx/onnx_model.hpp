#pragma once
// OnnxModel: a loaded model that keeps its header fields and the ModelProto it came from.
// The protobuf types are only declared here; callers that pass or read them include the schema.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "onnx_ir/graph.hpp"
#include "onnx/load.hpp"
#include "onnx/load_error.hpp"
#include "onnx/model_header.hpp"
#include "onnx/proto_serde_error.hpp"
#include "onnx/weights.hpp"

namespace corvane::onnx {

struct OnnxModel {
    Graph graph;
    std::shared_ptr<const WeightStore> weights;  // null when the loaded model carries none
    ModelHeader header;
    std::shared_ptr<const ::onnx::ModelProto> proto;  // the model as passed in or parsed; null when absent

    // Parses a text-format model and loads it (TextProto, or Load from from_proto).
    static std::expected<OnnxModel, ProtoSerdeError> from_textproto(std::string_view text);
    // Loads with the current directory as the model directory; a failed load is retried once with
    // the sparse initializers declared as graph inputs, and the retry's error is the result.
    static std::expected<OnnxModel, LoadError> from_proto(::onnx::ModelProto model);
    // Reads a binary model file and loads it with the file's directory, with the same retry.
    static std::expected<OnnxModel, ProtoSerdeError> from_file(const std::filesystem::path& path);

    // A copy of the retained message, or the in-memory graph written by the model encoder.
    std::expected<::onnx::ModelProto, LoadError> to_model_proto() const;
    // The same, as binary protobuf bytes.
    std::expected<std::vector<std::uint8_t>, LoadError> to_model_bytes() const;
};

// A copy of the model in which each sparse initializer that is not yet a graph input is declared
// as one, with its values' element type and its dense shape. Dense initializers are not touched.
::onnx::ModelProto declare_initializers_as_inputs(const ::onnx::ModelProto& model);

// Encodes a model with the model encoder and loads nothing: header fields, graph and weights.
std::expected<std::vector<std::uint8_t>, LoadError> encode_model_bytes(const ModelHeader& header, const Graph& graph,
                                                                       const WeightStore* weights);

}  // namespace corvane::onnx
