// Builds the in-memory Graph from a decoded ModelProto.
// Values are keyed by name within a graph (ONNX graphs are single-assignment: a name is one value).
// A name used before any declaration gets a value of unknown type and shape, which inference fills
// in. Main-graph initializers are only declared here: their data goes to the weight store, which
// maps external files; a subgraph's initializers are decoded into the subgraph itself.
#include <fmt/format.h>

#include "base/try.hpp"
#include "onnx/internal.hpp"

namespace corvane::onnx {
namespace {

using Build = std::expected<void, LoadError>;

// The result of reading a value-info's type. dtype and dims keep their defaults (Float32, no dims)
// unless the matching flag is set, so callers must test the flags rather than treat Float32 or an
// empty dims list as declared. An empty dims list with shape_declared set is a real rank-0 value.
struct DeclaredType {
    DataType dtype = DataType::Float32;
    bool dtype_declared = false;
    bool shape_declared = false;
    std::vector<Dim> dims;
};

// Declared ahead because graph building recurses through attributes: build_graph -> add_node ->
// convert_attribute -> build_subgraph -> build_graph.
std::expected<NameMap, LoadError> build_graph(Graph& graph, const pb::GraphProto& proto, bool main);

// Each graph attribute gets its own Graph built with main=false, so its initializers are decoded
// into it. Its name map starts empty and is discarded afterwards, so a name taken from the
// enclosing scope becomes a fresh unknown value inside the subgraph.
std::expected<GraphPtr, LoadError> build_subgraph(const pb::GraphProto& proto) {
    auto graph = std::make_shared<Graph>();
    CORVANE_TRY(build_graph(*graph, proto, false));
    return graph;
}

// Each ONNX dimension becomes one Dim, in order: a non-negative dim_value is known, a non-empty
// dim_param is interned in the graph, and anything else gets a new anonymous symbol. For example,
// [3, "N", -1, unset] gives known 3, the interned N, and two separate new symbols.
std::vector<Dim> dims_from_shape(Graph& graph, const pb::TensorShapeProto& shape) {
    std::vector<Dim> dims;
    dims.reserve(shape.dim_size());
    for (const auto& d : shape.dim()) {
        if (d.has_dim_value() && d.dim_value() >= 0) {
            dims.push_back(Dim::known(static_cast<std::uint64_t>(d.dim_value())));
        } else if (d.has_dim_param() && !d.dim_param().empty()) {
            dims.push_back(Dim::symbol(graph.intern_symbol(d.dim_param())));
        } else {
            dims.push_back(Dim::symbol(graph.new_symbol(std::nullopt)));
        }
    }
    return dims;
}

std::expected<DeclaredType, LoadError> declared_type(Graph& graph, const pb::ValueInfoProto& info) {
    DeclaredType out;
    // With no type here, or with a type that is neither tensor nor sparse tensor, both flags stay
    // false, and declare later marks the value dtype- and shape-unknown.
    if (!info.has_type()) return out;
    const pb::TypeProto& type = info.type();
    const pb::TensorShapeProto* shape = nullptr;
    std::int32_t elem = 0;
    if (type.has_tensor_type()) {
        elem = type.tensor_type().elem_type();
        if (type.tensor_type().has_shape()) shape = &type.tensor_type().shape();
    } else if (type.has_sparse_tensor_type()) {
        elem = type.sparse_tensor_type().elem_type();
        if (type.sparse_tensor_type().has_shape()) shape = &type.sparse_tensor_type().shape();
    } else {
        return out;
    }
    // An element code that cannot be mapped fails the whole build and names the value-info; it
    // does not leave the type unknown.
    auto dtype = data_type_from_code(elem);
    if (!dtype)
        return std::unexpected(LoadError::unsupported_data_type(elem, fmt::format("value-info '{}'", info.name())));
    out.dtype = *dtype;
    out.dtype_declared = true;
    // A missing shape field means unknown rank. A shape field with zero dims means rank 0, and
    // only the flag tells the two apart.
    if (shape != nullptr) {
        out.shape_declared = true;
        out.dims = dims_from_shape(graph, *shape);
    }
    return out;
}

// Used for attribute tensors and for the parts of sparse tensors. The dims come from clamped_dims,
// the same helper the initializers use.
std::expected<TensorData, LoadError> tensor_from_proto(const pb::TensorProto& tensor) {
    auto dtype = data_type_from_code(tensor.data_type());
    if (!dtype) {
        return std::unexpected(
            LoadError::unsupported_data_type(tensor.data_type(), fmt::format("attribute tensor '{}'", tensor.name())));
    }
    return decode_tensor(tensor, *dtype, clamped_dims(tensor));
}

// Both parts are required. values is checked and decoded before indices is looked at, so a sparse
// tensor missing both reports the missing values.
std::expected<SparseTensorData, LoadError> sparse_tensor_from_proto(const pb::SparseTensorProto& sparse) {
    if (!sparse.has_values()) return std::unexpected(LoadError::graph_build("sparse tensor is missing values"));
    auto values = CORVANE_TRY(tensor_from_proto(sparse.values()));
    if (!sparse.has_indices()) return std::unexpected(LoadError::graph_build("sparse tensor is missing indices"));
    auto indices = CORVANE_TRY(tensor_from_proto(sparse.indices()));
    SparseTensorData out{std::move(values), std::move(indices), {}};
    // Negative dense dims clamp to 0. For example, [-2, 5] becomes [0, 5].
    for (std::int64_t d : sparse.dims()) out.dims.push_back(d < 0 ? 0 : static_cast<std::uint64_t>(d));
    return out;
}

// Converts a TYPE_PROTO recursively. Tensor kinds map the dtype and the shape. Sequence, optional
// and map box their element type, and a missing element type becomes a Float32 tensor with no
// dims. An unset or unknown case returns that same fallback instead of failing.
std::expected<TypeDesc, LoadError> type_from_proto(Graph& graph, const pb::TypeProto& type) {
    auto fallback = [] { return TypeDesc::tensor(DataType::Float32, {}); };
    auto tensor_like = [&](std::int32_t elem, const pb::TensorShapeProto* shape, TypeDesc::Kind kind,
                           const char* context) -> std::expected<TypeDesc, LoadError> {
        auto dtype = data_type_from_code(elem);
        if (!dtype) return std::unexpected(LoadError::unsupported_data_type(elem, context));
        // Unlike declared_type, nothing records whether the shape was present: an absent shape and
        // a rank-0 shape both give an empty dims list here.
        TypeDesc out = TypeDesc::tensor(*dtype, shape != nullptr ? dims_from_shape(graph, *shape) : std::vector<Dim>{});
        out.kind = kind;
        return out;
    };
    auto boxed = [&](bool present,
                     const pb::TypeProto& inner) -> std::expected<std::shared_ptr<const TypeDesc>, LoadError> {
        if (!present) return std::make_shared<const TypeDesc>(fallback());
        auto t = CORVANE_TRY(type_from_proto(graph, inner));
        return std::make_shared<const TypeDesc>(std::move(t));
    };
    switch (type.value_case()) {
        case pb::TypeProto::kTensorType: {
            const auto& t = type.tensor_type();
            return tensor_like(t.elem_type(), t.has_shape() ? &t.shape() : nullptr, TypeDesc::Kind::Tensor,
                               "type-proto attribute (tensor)");
        }
        case pb::TypeProto::kSparseTensorType: {
            const auto& t = type.sparse_tensor_type();
            return tensor_like(t.elem_type(), t.has_shape() ? &t.shape() : nullptr, TypeDesc::Kind::SparseTensor,
                               "type-proto attribute (sparse tensor)");
        }
        case pb::TypeProto::kSequenceType: {
            auto inner = CORVANE_TRY(boxed(type.sequence_type().has_elem_type(), type.sequence_type().elem_type()));
            return TypeDesc{TypeDesc::Kind::Sequence, DataType::Float32, {}, std::move(inner)};
        }
        case pb::TypeProto::kOptionalType: {
            auto inner = CORVANE_TRY(boxed(type.optional_type().has_elem_type(), type.optional_type().elem_type()));
            return TypeDesc{TypeDesc::Kind::Optional, DataType::Float32, {}, std::move(inner)};
        }
        case pb::TypeProto::kMapType: {
            auto key = data_type_from_code(type.map_type().key_type());
            if (!key) {
                return std::unexpected(
                    LoadError::unsupported_data_type(type.map_type().key_type(), "type-proto attribute (map key)"));
            }
            auto inner = CORVANE_TRY(boxed(type.map_type().has_value_type(), type.map_type().value_type()));
            return TypeDesc{TypeDesc::Kind::Map, *key, {}, std::move(inner)};
        }
        default: return fallback();
    }
}

// Converts the items in order and returns the first error it meets. T must be given explicitly
// because it cannot be deduced from the callable.
template <typename T, typename F>
std::expected<std::vector<T>, LoadError> convert_all(const auto& items, F&& convert) {
    std::vector<T> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        auto v = CORVANE_TRY(convert(item));
        out.push_back(std::move(v));
    }
    return out;
}

// Converts one attribute; nothing when the attribute is dropped.
std::expected<std::optional<Attribute>, LoadError> convert_attribute(Graph& graph, const pb::AttributeProto& a) {
    using A = pb::AttributeProto;
    // Wraps a successful expected<X> as an Attribute holding X, and passes an error through
    // unchanged.
    auto wrap = [](auto&& r) -> std::expected<std::optional<Attribute>, LoadError> {
        return Attribute{CORVANE_TRY(std::move(r))};
    };
    int type = a.type();
    // AttributeProto.type did not exist in the first IR version; such attributes are typed by the
    // field that is set, as ONNX prescribes for them. One with no field set is dropped.
    if (type <= A::UNDEFINED || type > A::TYPE_PROTOS) {
        // This chain runs for a zero type and for any type beyond TYPE_PROTOS. Its order settles
        // attributes with several fields set: graph beats tensor, and lists beat scalars. A zero
        // int and a 0.0 float count as unset, so an attribute holding only i=0 is dropped.
        if (a.has_g())
            type = A::GRAPH;
        else if (a.graphs_size() > 0)
            type = A::GRAPHS;
        else if (a.has_t())
            type = A::TENSOR;
        else if (a.floats_size() > 0)
            type = A::FLOATS;
        else if (a.ints_size() > 0)
            type = A::INTS;
        else if (a.strings_size() > 0)
            type = A::STRINGS;
        else if (!a.s().empty())
            type = A::STRING;
        else if (a.i() != 0)
            type = A::INT;
        // (A NaN compares unequal to itself and is a set float too.)
        else if (a.f() != 0.0f || a.f() != a.f())
            type = A::FLOAT;
        else
            return std::optional<Attribute>();
    }
    switch (type) {
        case A::FLOAT: return Attribute{a.f()};
        case A::INT: return Attribute{static_cast<std::int64_t>(a.i())};
        case A::STRING: return Attribute{std::string(a.s())};
        case A::TENSOR:
            // When the declared type's field is absent, the attribute is dropped rather than
            // reported. GRAPH, SPARSE_TENSOR and TYPE_PROTO do the same.
            if (!a.has_t()) return std::optional<Attribute>();
            return wrap(tensor_from_proto(a.t()));
        case A::GRAPH:
            if (!a.has_g()) return std::optional<Attribute>();
            return wrap(build_subgraph(a.g()));
        case A::FLOATS: return Attribute{std::vector<float>(a.floats().begin(), a.floats().end())};
        case A::INTS: return Attribute{std::vector<std::int64_t>(a.ints().begin(), a.ints().end())};
        case A::STRINGS: return Attribute{std::vector<std::string>(a.strings().begin(), a.strings().end())};
        case A::TENSORS: return wrap(convert_all<TensorData>(a.tensors(), tensor_from_proto));
        case A::GRAPHS: return wrap(convert_all<GraphPtr>(a.graphs(), build_subgraph));
        case A::SPARSE_TENSOR:
            if (!a.has_sparse_tensor()) return std::optional<Attribute>();
            return wrap(sparse_tensor_from_proto(a.sparse_tensor()));
        case A::SPARSE_TENSORS:
            return wrap(convert_all<SparseTensorData>(a.sparse_tensors(), sparse_tensor_from_proto));
        case A::TYPE_PROTO:
            if (!a.has_tp()) return std::optional<Attribute>();
            return wrap(type_from_proto(graph, a.tp()));
        case A::TYPE_PROTOS:
            return wrap(convert_all<TypeDesc>(a.type_protos(),
                                              [&](const pb::TypeProto& t) { return type_from_proto(graph, t); }));
        default: return std::optional<Attribute>();
    }
}

// Returns the existing value for a name, or else creates one. A name first met as a node input or
// output becomes a Float32 placeholder marked dtype- and shape-unknown, so that Float32 is never
// read as declared. Later uses of the name get the same id.
ValueId value_for_name(Graph& graph, NameMap& names, const std::string& name) {
    if (auto it = names.find(name); it != names.end()) return it->second;
    ValueId id = graph.add_value(DataType::Float32, {});
    graph.value_mut(id).name = name;
    graph.mark_dtype_unknown(id);
    graph.mark_shape_unknown(id);
    names.emplace(name, id);
    return id;
}

// A declared value (input, value_info, output); nothing when the name is empty or already known.
std::expected<std::optional<ValueId>, LoadError> declare(Graph& graph, NameMap& names, const pb::ValueInfoProto& info) {
    // The first declaration wins. A name already bound by an initializer or by an earlier input or
    // value_info keeps its value and type. For example, an output also listed in value_info keeps
    // the value_info's type.
    if (info.name().empty() || names.contains(info.name())) return std::optional<ValueId>();
    auto type = CORVANE_TRY(declared_type(graph, info));
    ValueId id = graph.add_value(type.dtype, std::move(type.dims));
    graph.value_mut(id).name = info.name();
    if (!type.dtype_declared) graph.mark_dtype_unknown(id);
    if (!type.shape_declared) graph.mark_shape_unknown(id);
    names.emplace(info.name(), id);
    return id;
}

Build add_node(Graph& graph, NameMap& names, const pb::NodeProto& proto) {
    Node node;
    node.inputs.reserve(proto.input_size());
    for (const auto& name : proto.input()) {
        // An empty name is ONNX's missing optional input. It stays as an empty slot, so the
        // positions of later inputs do not shift.
        node.inputs.push_back(name.empty() ? std::nullopt : std::optional<ValueId>(value_for_name(graph, names, name)));
    }
    node.outputs.reserve(proto.output_size());
    for (const auto& name : proto.output()) {
        // Named outputs are shared by name. Each empty name gets its own value that is never put
        // in the name map, so two unnamed outputs never alias.
        if (!name.empty()) {
            node.outputs.push_back(value_for_name(graph, names, name));
        } else {
            // An unnamed output: its type and shape are unknown until inferred.
            ValueId id = graph.add_value(DataType::Float32, {});
            graph.mark_dtype_unknown(id);
            graph.mark_shape_unknown(id);
            node.outputs.push_back(id);
        }
    }
    node.op_type = proto.op_type();
    node.name = proto.name();
    // "ai.onnx" is the default domain's explicit name; both spellings mean the same operators.
    node.domain = proto.domain() == "ai.onnx" ? std::string() : proto.domain();
    if (!proto.doc_string().empty()) node.doc_string = proto.doc_string();
    for (const auto& a : proto.attribute()) {
        auto attr = CORVANE_TRY(convert_attribute(graph, a));
        // When attribute names repeat, the last one wins. A dropped attribute leaves no entry.
        if (attr) node.attributes.insert_or_assign(a.name(), std::move(*attr));
    }
    // The node is added first because the subgraph keys need its NodeId. The attributes are then
    // read back from the stored node, since the local one has been moved. A graphs attribute gets
    // one key per element, e.g. "body[0]" and "body[1]".
    NodeId id = graph.add_node(std::move(node));
    for (const auto& [name, attr] : graph.node(id).attributes) {
        if (const auto* g = attr.get<GraphPtr>()) {
            graph.subgraphs[{id, name}] = *g;
        } else if (const auto* gs = attr.get<std::vector<GraphPtr>>()) {
            for (std::size_t i = 0; i < gs->size(); ++i)
                graph.subgraphs[{id, fmt::format("{}[{}]", name, i)}] = (*gs)[i];
        }
    }
    return {};
}

// The order of these loops matters: initializers, then inputs, value_info and outputs, so that
// declared types are in place before nodes create placeholders, then nodes, and outputs are
// attached last. Returns the name-to-value map.
std::expected<NameMap, LoadError> build_graph(Graph& graph, const pb::GraphProto& proto, bool main) {
    NameMap names;
    // Unnamed initializers are skipped. A second initializer with the same name takes over the
    // mapping, and the earlier value is left with no name pointing to it.
    for (const auto& tensor : proto.initializer()) {
        if (tensor.name().empty()) continue;
        auto dtype = data_type_from_code(tensor.data_type());
        if (!dtype) {
            return std::unexpected(
                LoadError::unsupported_data_type(tensor.data_type(), fmt::format("initializer '{}'", tensor.name())));
        }
        auto dims = clamped_dims(tensor);
        std::vector<Dim> graph_dims;
        graph_dims.reserve(dims.size());
        for (std::uint64_t d : dims) graph_dims.push_back(Dim::known(d));
        ValueId id = graph.add_value(*dtype, std::move(graph_dims));
        graph.value_mut(id).name = tensor.name();
        names.insert_or_assign(tensor.name(), id);
        // Only subgraph data is decoded here. Main-graph initializers, and any external-data
        // subgraph initializer, are declared without data attached.
        if (!main && tensor.data_location() != pb::TensorProto::EXTERNAL) {
            auto data = CORVANE_TRY(decode_tensor(tensor, *dtype, std::move(dims)));
            graph.add_initializer(id, std::move(data));
        }
    }
    // An input already bound by an initializer returns nothing from declare, so it is not added to
    // the graph inputs.
    for (const auto& info : proto.input()) {
        auto id = CORVANE_TRY(declare(graph, names, info));
        if (id) graph.add_input(*id);
    }
    for (const auto& info : proto.value_info()) {
        CORVANE_TRY(declare(graph, names, info));
    }
    for (const auto& info : proto.output()) {
        CORVANE_TRY(declare(graph, names, info));
    }
    for (const auto& node : proto.node()) {
        CORVANE_TRY(add_node(graph, names, node));
    }
    // Empty output names are not in the map and are skipped. An output name listed twice is added
    // twice.
    for (const auto& info : proto.output()) {
        if (auto it = names.find(info.name()); it != names.end()) graph.add_output(it->second);
    }
    return names;
}

}  // namespace

// Functions are inlined first. When the model has none, nothing is returned and the original model
// is used. Opset imports are read from the inlined model, so the functions' imports are included.
std::expected<BuiltGraph, LoadError> build_model_graph(const pb::ModelProto& original) {
    auto inlined = CORVANE_TRY(inline_functions(original));
    const pb::ModelProto& model = inlined ? *inlined : original;
    BuiltGraph out;
    for (const auto& opset : model.opset_import()) {
        // Opset versions start at 1; anything lower imports nothing.
        if (opset.version() <= 0) continue;
        // "ai.onnx" and "" share the default key. A domain listed twice keeps the later version.
        out.graph.opset_imports[opset.domain() == "ai.onnx" ? std::string() : opset.domain()] = opset.version();
    }
    if (!model.has_graph()) return std::unexpected(LoadError::graph_build("ModelProto has no graph"));
    auto names = CORVANE_TRY(build_graph(out.graph, model.graph(), true));
    out.names = std::move(names);
    return out;
}

}  // namespace corvane::onnx
