// Loading a binary model: decode, structural checks on the protobuf, the graph build, the weight
// store, the built-graph checks, then shape inference. The order matters: the protobuf checks
// catch what the build would silently resolve (a value with two producers keeps only one), and
// inference runs last because its handlers assume a graph that passed every check.
#include "onnx/load.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/try.hpp"
#include "onnx/checks.hpp"
#include "onnx/internal.hpp"
#include "shape/infer.hpp"
#include "shape/registry.hpp"

namespace corvane::onnx {

std::expected<void, LoadError> check_model_bytes(std::span<const std::uint8_t> bytes) {
    CORVANE_TRY(decode_model_proto(bytes));
    return {};
}

std::expected<Model, LoadError> load_model(std::span<const std::uint8_t> bytes, const std::filesystem::path& dir) {
    auto proto = CORVANE_TRY(decode_model_proto(bytes));
    if (proto.ir_version() < 1) return std::unexpected(LoadError::invalid_ir_version(proto.ir_version()));
    // IR version 3 introduced opset_import; from then on a model without one has no defined operator
    // set, while older models imply the default domain's opset 1.
    if (proto.ir_version() >= 3 && proto.opset_import_size() == 0) {
        return std::unexpected(LoadError::missing_model_opset_import(proto.ir_version()));
    }
    if (proto.has_graph()) {
        CORVANE_TRY(check_graph_proto(proto.graph()));
    }
    auto built = CORVANE_TRY(build_model_graph(proto));
    Graph& graph = built.graph;
    CORVANE_TRY(check_opset_imports(graph, graph.opset_imports));
    auto store = CORVANE_TRY(build_weight_store(proto, dir, built.names));
    for (const auto& [id, init] : store.initializers) graph.add_initializer(id, init);
    if (auto errors = graph.validate(); !errors.empty()) {
        return std::unexpected(LoadError::graph_build(to_string(errors)));
    }
    CORVANE_TRY(check_built_graph(graph));
    auto registry = shape::HandlerRegistry::with_builtins();
    shape::OpsetMap opsets = graph.opset_imports;
    if (auto r = shape::infer_shapes(registry, graph, opsets); !r)
        return std::unexpected(LoadError::shape_inference(r.error()));
    return Model{std::move(graph), std::make_shared<const WeightStore>(std::move(store))};
}

std::expected<Model, LoadError> load_model_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(LoadError::io(path.string(), std::strerror(errno)));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(LoadError::io(path.string(), std::strerror(errno)));
    return load_model(bytes, path.parent_path());
}

}  // namespace corvane::onnx
