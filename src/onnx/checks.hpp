#pragma once
// Structural checks of a built graph that reject malformed or unsupported models.
#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "onnx_ir/graph.hpp"
#include "onnx/load_error.hpp"

namespace corvane::onnx {

using Check = std::expected<void, LoadError>;

Check check_opset_imports(const Graph& graph, const std::map<std::string, std::int64_t>& opsets);
Check check_control_flow(const Graph& graph);
Check check_dangling_inputs(const Graph& graph);
Check check_initializer_producers(const Graph& graph);
// The four checks above, in that order, with the graph's own opset map.
Check check_built_graph(const Graph& graph);

}  // namespace corvane::onnx
