#pragma once
// The shape-inference driver: walks a graph in topological order, asks each node's handler
// what it knows of the outputs, descends into subgraphs, merges If branches, and writes the
// inferred element types and dims back into the graph.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onnx_ir/graph.hpp"
#include "shape/error.hpp"
#include "shape/known_data.hpp"
#include "shape/sym_dim.hpp"

namespace corvane::shape {

using OpsetMap = std::map<std::string, std::int64_t>;

struct ShapeInfo {
    onnx::DataType dtype = onnx::DataType::Float32;
    std::vector<SymDim> dims;
    bool operator==(const ShapeInfo&) const = default;
};

struct ValueInfo {
    std::optional<ShapeInfo> shape;
    std::optional<KnownData> data;
};

// What a handler receives: its inputs' info, empty outputs to fill, the node, the model's
// opsets and the fresh symbols of the graph level being inferred.
struct InferenceContext {
    std::vector<ValueInfo> inputs;
    std::vector<ValueInfo> outputs;
    const onnx::Node& node;
    const OpsetMap& opsets;
    FreshSymbols& fresh;
};

using HandlerResult = std::expected<void, ShapeInferenceError>;
using HandlerFn = HandlerResult (*)(InferenceContext&);

// Output setters ignore an index beyond the node's outputs.
void set_output_shape(InferenceContext& ctx, std::size_t index, ShapeInfo shape);
void set_output_data(InferenceContext& ctx, std::size_t index, KnownData data);
// The model's version of a domain ("ai.onnx" read as ""); 1 when not imported.
std::int64_t opset_version(const InferenceContext& ctx, std::string_view domain);
SymDim fresh_symbol(InferenceContext& ctx);

// Success of one graph level: the values it wrote into the graph and its inner-to-outer symbols.
struct InferenceOutcome {
    std::vector<onnx::ValueId> written;
    std::map<std::uint32_t, std::uint32_t> inner_to_outer;
};

class HandlerRegistry;

std::expected<InferenceOutcome, ShapeInferenceError> infer_shapes(const HandlerRegistry& registry, onnx::Graph& graph,
                                                                  const OpsetMap& opsets);

}  // namespace corvane::shape
