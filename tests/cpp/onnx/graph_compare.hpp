#pragma once
// Compares two graphs by what a model file can express: names, types, dims, nodes in order,
// attributes, subgraphs and initializer contents (value ids may differ between the two).
#include <map>
#include <string>

#include "onnx_ir/graph.hpp"
#include "onnx/weights.hpp"

namespace corvane::onnx::test {

// The first difference, or an empty text when the graphs agree.
std::string graph_difference(const Graph& a, const WeightStore* wa, const Graph& b, const WeightStore* wb);

}  // namespace corvane::onnx::test
