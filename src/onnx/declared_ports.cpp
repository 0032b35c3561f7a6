/*
 * Reads a model's declared graph inputs, outputs and initializer names straight from the protobuf
 * message that OnnxModel::to_model_proto produces, without building the graph IR. Each input keeps
 * its raw element-type code and one entry per declared dimension, with unknown sizes stored as
 * empty. Any error from the conversion is passed back as is.
 */
#include "onnx/declared_ports.hpp"

#include "base/try.hpp"
#include "onnx/proto.hpp"

namespace corvane::onnx {

std::expected<DeclaredPorts, LoadError> declared_ports(const OnnxModel& model) {
    auto message = CORVANE_TRY(model.to_model_proto());
    DeclaredPorts out;
    // A model without a graph is not an error: it yields empty lists with has_graph left false.
    if (!message.has_graph()) return out;
    out.has_graph = true;
    const auto& graph = message.graph();
    for (const auto& input : graph.input()) {
        DeclaredInput d;
        d.name = input.name();
        if (input.has_type() && input.type().has_tensor_type()) {
            const auto& tensor = input.type().tensor_type();
            d.tensor_type = true;
            d.elem_type = tensor.elem_type();
            if (tensor.has_shape()) {
                for (const auto& dim : tensor.shape().dim()) {
                    // A symbolic dim_param, an unset value or a negative size all become nullopt,
                    // so a declared shape [N, 3] gives {nullopt, 3}.
                    if (dim.has_dim_value() && dim.dim_value() >= 0) {
                        d.dims.emplace_back(dim.dim_value());
                    } else {
                        d.dims.emplace_back(std::nullopt);
                    }
                }
            }
        }
        out.inputs.push_back(std::move(d));
    }
    for (const auto& output : graph.output()) out.output_names.push_back(output.name());
    for (const auto& init : graph.initializer()) out.initializer_names.push_back(init.name());
    return out;
}

}  // namespace corvane::onnx
