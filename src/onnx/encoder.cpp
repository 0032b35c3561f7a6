// The model encoder: Graph back to ModelProto.
#include "onnx/encoder.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/try.hpp"

namespace corvane::onnx {
namespace {

// Combines several lambdas into one visitor, so std::visit calls the lambda whose parameter
// matches the variant's active alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

using A = pb::AttributeProto;

// An absent optional input and an unnamed or unknown value both encode as the empty name, which
// ONNX reads as an omitted input or output.
std::string value_name(const Graph& graph, std::optional<ValueId> id) {
    if (!id) return {};
    const Value* v = graph.try_value(*id);
    return v != nullptr && v->name ? *v->name : std::string();
}

// The graph's subgraph table, keyed by node and attribute key, takes precedence over the pointer
// held in the attribute; the held pointer is used only when there is no entry or the entry is
// null.
const Graph& subgraph_for(const Graph& graph, NodeId node, const std::string& key, const GraphPtr& held) {
    auto it = graph.subgraphs.find({node, key});
    return it != graph.subgraphs.end() && it->second ? *it->second : *held;
}

// A subgraph is named by its attribute key ("body", "branches[1]"): ONNX Runtime refuses unnamed graphs.
std::expected<void, LoadError> encode_attribute(const Graph& graph, const Node& node, const std::string& name,
                                                const Attribute& attr, const WeightStore* weights, A& out) {
    out.set_name(name);
    // The visitor's lambdas return void, so a failed subgraph encoding is stored here and returned
    // after the visit; a default-constructed result means success.
    std::expected<void, LoadError> result;
    std::visit(Overloaded{
                   [&](std::int64_t v) {
                       out.set_type(A::INT);
                       out.set_i(v);
                   },
                   [&](float v) {
                       out.set_type(A::FLOAT);
                       out.set_f(v);
                   },
                   [&](const std::string& v) {
                       out.set_type(A::STRING);
                       out.set_s(v);
                   },
                   [&](const std::vector<std::int64_t>& v) {
                       out.set_type(A::INTS);
                       out.mutable_ints()->Add(v.begin(), v.end());
                   },
                   [&](const std::vector<float>& v) {
                       out.set_type(A::FLOATS);
                       out.mutable_floats()->Add(v.begin(), v.end());
                   },
                   [&](const std::vector<std::string>& v) {
                       out.set_type(A::STRINGS);
                       for (const auto& s : v) out.add_strings(s);
                   },
                   [&](const TensorData& v) {
                       out.set_type(A::TENSOR);
                       *out.mutable_t() = tensor_to_proto(v);
                   },
                   [&](const std::vector<TensorData>& v) {
                       out.set_type(A::TENSORS);
                       for (const auto& t : v) *out.add_tensors() = tensor_to_proto(t);
                   },
                   [&](const SparseTensorData& v) {
                       out.set_type(A::SPARSE_TENSOR);
                       *out.mutable_sparse_tensor() = sparse_tensor_to_proto(v);
                   },
                   [&](const std::vector<SparseTensorData>& v) {
                       out.set_type(A::SPARSE_TENSORS);
                       for (const auto& t : v) *out.add_sparse_tensors() = sparse_tensor_to_proto(t);
                   },
                   [&](const GraphPtr& g) {
                       out.set_type(A::GRAPH);
                       // The attribute name serves both as the lookup key in the subgraph table
                       // and as the encoded graph's name.
                       auto sub = encode_graph(subgraph_for(graph, node.id, name, g), weights, name);
                       if (!sub) {
                           result = std::unexpected(sub.error());
                           return;
                       }
                       *out.mutable_g() = std::move(*sub);
                   },
                   [&](const std::vector<GraphPtr>& gs) {
                       out.set_type(A::GRAPHS);
                       for (std::size_t i = 0; i < gs.size(); ++i) {
                           // Each graph in a list is keyed and named by its position, e.g. the
                           // second graph of branches becomes "branches[1]"; the first failure
                           // stops the loop.
                           auto key = fmt::format("{}[{}]", name, i);
                           auto sub = encode_graph(subgraph_for(graph, node.id, key, gs[i]), weights, key);
                           if (!sub) {
                               result = std::unexpected(sub.error());
                               return;
                           }
                           *out.add_graphs() = std::move(*sub);
                       }
                   },
                   [&](const TypeDesc& t) {
                       out.set_type(A::TYPE_PROTO);
                       *out.mutable_tp() = type_to_proto(graph, t);
                   },
                   [&](const std::vector<TypeDesc>& ts) {
                       out.set_type(A::TYPE_PROTOS);
                       for (const auto& t : ts) *out.add_type_protos() = type_to_proto(graph, t);
                   },
               },
               attr.value);
    return result;
}

std::expected<pb::TensorProto, LoadError> initializer_to_proto(const std::string& name, const Initializer& init,
                                                               const WeightStore* weights) {
    // An inline tensor is encoded as is and then renamed to the initializer's value name,
    // replacing any name the tensor held.
    if (const auto* inline_data = std::get_if<TensorData>(&init)) {
        pb::TensorProto out = tensor_to_proto(*inline_data);
        out.set_name(name);
        return out;
    }
    const auto& ext = std::get<ExternalData>(init);
    // String data cannot be carried as raw bytes, so this is refused before the weight bytes are
    // even looked up.
    if (ext.dtype == DataType::String) {
        return std::unexpected(
            LoadError::graph_build(fmt::format("external initializer {}: STRING external data is unsupported", name)));
    }
    // A missing WeightStore and a store without these bytes give the same error.
    auto bytes = weights != nullptr ? weights->initializer_bytes(init) : std::nullopt;
    if (!bytes) {
        return std::unexpected(LoadError::graph_build(fmt::format(
            "external initializer {}: weight bytes unavailable (attach a WeightStore via Model::with_weights)", name)));
    }
    pb::TensorProto out;
    out.set_name(name);
    for (std::uint64_t d : ext.dims) out.add_dims(static_cast<std::int64_t>(d));
    out.set_data_type(to_code(ext.dtype));
    // Written back inline: the encoded model stands alone, without the original's external files.
    out.set_raw_data(bytes->data(), bytes->size());
    return out;
}

std::expected<void, LoadError> encode_node(const Graph& graph, const Node& node, const WeightStore* weights,
                                           pb::NodeProto& out) {
    // Every input gets a slot, including empty names, so the inputs after an omitted optional
    // input keep their positions.
    for (const auto& in : node.inputs) out.add_input(value_name(graph, in));
    for (ValueId o : node.outputs) out.add_output(value_name(graph, o));
    out.set_name(node.name);
    out.set_op_type(node.op_type);
    out.set_domain(node.domain);
    if (node.doc_string) out.set_doc_string(*node.doc_string);
    // std::map orders names byte by byte, a shorter prefix first.
    for (const auto& [name, attr] : node.attributes) {
        CORVANE_TRY(encode_attribute(graph, node, name, attr, weights, *out.add_attribute()));
    }
    return {};
}

}  // namespace

// A known dimension becomes dim_value; a symbolic one becomes dim_param only if its symbol has a
// name, otherwise the dim is left with neither field set. For dims [3, symbol "batch", unnamed
// symbol] the shape is dim_value 3, dim_param "batch", then an empty dim.
pb::TensorShapeProto dims_to_shape(const Graph& graph, const std::vector<Dim>& dims) {
    pb::TensorShapeProto shape;
    for (const Dim& d : dims) {
        auto* dim = shape.add_dim();
        if (d.is_known()) {
            dim->set_dim_value(static_cast<std::int64_t>(d.value));
            continue;
        }
        auto it = graph.symbols.find(d.symbol_id());
        if (it != graph.symbols.end() && it->second.name) dim->set_dim_param(*it->second.name);
    }
    return shape;
}

pb::TensorProto tensor_to_proto(const TensorData& tensor) {
    pb::TensorProto out;
    for (std::uint64_t d : tensor.dims) out.add_dims(static_cast<std::int64_t>(d));
    out.set_data_type(to_code(tensor.dtype));
    if (tensor.name) out.set_name(*tensor.name);
    // String tensors go to string_data because raw_data holds only fixed-size elements; every
    // other type is copied as raw bytes.
    if (tensor.dtype == DataType::String) {
        for (const auto& s : tensor.strings) out.add_string_data(s);
    } else {
        out.set_raw_data(tensor.bytes.data(), tensor.bytes.size());
    }
    return out;
}

pb::SparseTensorProto sparse_tensor_to_proto(const SparseTensorData& tensor) {
    pb::SparseTensorProto out;
    *out.mutable_values() = tensor_to_proto(tensor.values);
    *out.mutable_indices() = tensor_to_proto(tensor.indices);
    for (std::uint64_t d : tensor.dims) out.add_dims(static_cast<std::int64_t>(d));
    return out;
}

pb::TypeProto type_to_proto(const Graph& graph, const TypeDesc& type) {
    pb::TypeProto out;
    // Sequence, Optional and Map recurse through inner; a missing inner yields an empty TypeProto.
    auto inner = [&]() { return type.inner ? type_to_proto(graph, *type.inner) : pb::TypeProto(); };
    switch (type.kind) {
        case TypeDesc::Kind::Tensor: {
            auto* t = out.mutable_tensor_type();
            t->set_elem_type(to_code(type.elem_type));
            *t->mutable_shape() = dims_to_shape(graph, type.dims);
            break;
        }
        case TypeDesc::Kind::SparseTensor: {
            auto* t = out.mutable_sparse_tensor_type();
            t->set_elem_type(to_code(type.elem_type));
            *t->mutable_shape() = dims_to_shape(graph, type.dims);
            break;
        }
        case TypeDesc::Kind::Sequence: *out.mutable_sequence_type()->mutable_elem_type() = inner(); break;
        case TypeDesc::Kind::Optional: *out.mutable_optional_type()->mutable_elem_type() = inner(); break;
        case TypeDesc::Kind::Map: {
            auto* m = out.mutable_map_type();
            // For a map, elem_type holds the key type and inner holds the value type.
            m->set_key_type(to_code(type.elem_type));
            *m->mutable_value_type() = inner();
            break;
        }
    }
    return out;
}

pb::ValueInfoProto value_info_to_proto(const Graph& graph, ValueId id) {
    const Value& v = graph.value(id);
    pb::ValueInfoProto out;
    if (v.name) out.set_name(*v.name);
    // Without a known dtype only the name is written; with a known dtype but no known shape, the
    // tensor type has no shape field, which ONNX reads as unknown rank.
    if (!graph.has_known_dtype(id)) return out;
    auto* t = out.mutable_type()->mutable_tensor_type();
    t->set_elem_type(to_code(v.dtype));
    if (graph.has_known_shape(id)) *t->mutable_shape() = dims_to_shape(graph, v.dims);
    return out;
}

std::expected<pb::GraphProto, LoadError> encode_graph(const Graph& graph, const WeightStore* weights,
                                                      const std::string& name) {
    pb::GraphProto out;
    out.set_name(name);
    // Initializers are written first and named after their value; the first one that cannot be
    // encoded ends the whole encoding.
    for (const auto& [id, init] : graph.initializers) {
        auto tensor = CORVANE_TRY(initializer_to_proto(value_name(graph, id), init, weights));
        *out.add_initializer() = std::move(tensor);
    }
    for (ValueId id : graph.inputs()) *out.add_input() = value_info_to_proto(graph, id);
    for (ValueId id : graph.outputs()) *out.add_output() = value_info_to_proto(graph, id);
    // Inputs and outputs are already described in their own lists, so their ids are gathered to
    // keep them out of value_info.
    std::set<ValueId> listed(graph.inputs().begin(), graph.inputs().end());
    listed.insert(graph.outputs().begin(), graph.outputs().end());
    // value_info is for values that are neither graph inputs nor outputs (ONNX's definition);
    // initializers carry their own type.
    for (ValueId id : graph.value_ids()) {
        const Value& v = graph.value(id);
        // Values without a name cannot be referenced in the encoded graph, so they get no
        // value_info entry.
        if (!v.name || v.name->empty() || listed.contains(id) || graph.initializers.contains(id)) continue;
        *out.add_value_info() = value_info_to_proto(graph, id);
    }
    // Nodes are written in node_ids order, which becomes the node order in the encoded graph.
    for (NodeId id : graph.node_ids()) {
        CORVANE_TRY(encode_node(graph, graph.node(id), weights, *out.add_node()));
    }
    return out;
}

std::expected<pb::ModelProto, LoadError> encode_model(const ModelHeader& header, const Graph& graph,
                                                      const WeightStore* weights) {
    auto encoded = CORVANE_TRY(encode_graph(graph, weights, header.graph_name));
    // The opset map is copied into a vector so that a default-domain entry can be appended.
    std::vector<std::pair<std::string, std::int64_t>> opsets(graph.opset_imports.begin(), graph.opset_imports.end());
    // Both the empty domain and "ai.onnx" name the default domain, so either one counts as its
    // import.
    bool has_default =
        std::ranges::any_of(opsets, [](const auto& o) { return o.first.empty() || o.first == "ai.onnx"; });
    // From IR version 3 the default domain's opset is imported explicitly (older IR versions imply
    // opset 1), so a graph that lost its import gets the default version back.
    if (header.ir_version > 2 && !has_default) opsets.emplace_back(std::string(), kDefaultEncodedOpset);
    // The domains are ordered by name, so an appended default domain "" comes first:
    // {"com.example": 1} plus the default gives "" and then "com.example".
    std::ranges::stable_sort(opsets, {}, &std::pair<std::string, std::int64_t>::first);

    pb::ModelProto out;
    out.set_ir_version(header.ir_version);
    out.set_producer_name(header.producer_name);
    out.set_producer_version(header.producer_version);
    out.set_domain(header.domain);
    out.set_model_version(header.model_version);
    if (header.doc_string) out.set_doc_string(*header.doc_string);
    for (const auto& [key, value] : header.metadata_props) {
        auto* entry = out.add_metadata_props();
        entry->set_key(key);
        entry->set_value(value);
    }
    for (const auto& [domain, version] : opsets) {
        auto* opset = out.add_opset_import();
        opset->set_domain(domain);
        opset->set_version(version);
    }
    *out.mutable_graph() = std::move(encoded);
    return out;
}

}  // namespace corvane::onnx
