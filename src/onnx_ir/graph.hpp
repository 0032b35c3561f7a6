#pragma once
// The in-memory model graph: nodes and values in two arenas addressed by 32-bit ids,
// with producer/consumer links, graph inputs and outputs, initializer records, symbolic
// dimensions, opset imports and the subgraphs of control-flow nodes.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "onnx_ir/dtype.hpp"

namespace corvane::onnx {

struct ValueId {
    std::uint32_t index = 0;
    auto operator<=>(const ValueId&) const = default;
};
struct NodeId {
    std::uint32_t index = 0;
    auto operator<=>(const NodeId&) const = default;
};
// Debug forms: ValueId(3), NodeId(0).
std::string to_string(ValueId id);
std::string to_string(NodeId id);

// One declared dimension: a known extent or a symbol of the same graph.
struct Dim {
    enum class Kind : std::uint8_t { Known, Symbol };
    Kind kind = Kind::Known;
    std::uint64_t value = 0;  // extent, or symbol id

    static Dim known(std::uint64_t extent) { return {Kind::Known, extent}; }
    static Dim symbol(std::uint32_t id) { return {Kind::Symbol, id}; }
    bool is_known() const { return kind == Kind::Known; }
    std::uint32_t symbol_id() const { return static_cast<std::uint32_t>(value); }
    bool operator==(const Dim&) const = default;
};

struct TensorData {
    std::vector<std::uint64_t> dims;
    std::vector<std::uint8_t> bytes;   // ONNX raw layout; empty for String tensors
    std::vector<std::string> strings;  // String tensors only
    std::optional<std::string> name;
    DataType dtype = DataType::Float32;
    bool operator==(const TensorData&) const = default;
};

// A window into an external weight file.
struct ExternalData {
    std::string path;  // model directory joined with the location
    std::vector<std::uint64_t> dims;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    DataType dtype = DataType::Float32;
    bool operator==(const ExternalData&) const = default;
};

// Inline tensor data or an external-data window.
using Initializer = std::variant<TensorData, ExternalData>;

struct SparseTensorData {
    TensorData values;
    TensorData indices;
    std::vector<std::uint64_t> dims;
    bool operator==(const SparseTensorData&) const = default;
};

// The IR form of a TypeProto.
struct TypeDesc {
    enum class Kind : std::uint8_t { Tensor, Sequence, Optional, Map, SparseTensor };
    Kind kind = Kind::Tensor;
    DataType elem_type = DataType::Float32;  // Tensor, SparseTensor; the key type of a Map
    std::vector<Dim> dims;                   // Tensor, SparseTensor
    std::shared_ptr<const TypeDesc> inner;   // Sequence/Optional element, Map value

    static TypeDesc tensor(DataType t, std::vector<Dim> d) { return {Kind::Tensor, t, std::move(d), nullptr}; }
};

class Graph;
using GraphPtr = std::shared_ptr<Graph>;

// One node attribute. Alternatives are in ONNX attribute-kind order.
struct Attribute {
    enum class Kind : std::uint8_t {
        Int,
        Float,
        String,
        Ints,
        Floats,
        Strings,
        Tensor,
        Tensors,
        SparseTensor,
        SparseTensors,
        Graph,
        Graphs,
        Type,
        Types,
    };
    using Storage =
        std::variant<std::int64_t, float, std::string, std::vector<std::int64_t>, std::vector<float>,
                     std::vector<std::string>, TensorData, std::vector<TensorData>, SparseTensorData,
                     std::vector<SparseTensorData>, GraphPtr, std::vector<GraphPtr>, TypeDesc, std::vector<TypeDesc>>;
    Storage value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The text of a String attribute whose bytes are valid UTF-8.
    std::optional<std::string_view> as_str() const;
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
};

struct Consumer {
    NodeId node;
    std::uint32_t slot = 0;
    auto operator<=>(const Consumer&) const = default;
};

struct Value {
    std::optional<std::string> name;
    DataType dtype = DataType::Float32;
    std::vector<Dim> dims;
    std::optional<NodeId> producer;
    std::vector<Consumer> consumers;  // sorted by node id, then slot; no duplicates
    ValueId id;
    bool is_graph_input = false;
    bool is_graph_output = false;
};

struct Node {
    std::string name;
    std::string op_type;
    std::string domain;  // the default ONNX domain is the empty text
    std::vector<std::optional<ValueId>> inputs;
    std::vector<ValueId> outputs;
    std::optional<std::string> doc_string;
    std::map<std::string, Attribute> attributes;
    NodeId id;

    const Attribute* attribute(std::string_view attr_name) const;
};

struct DimSymbol {
    std::uint32_t id = 0;
    std::optional<std::string> name;
    static DimSymbol make(std::uint32_t id, std::optional<std::string> name) { return {id, std::move(name)}; }
};

// A structural problem found by Graph::validate.
struct GraphValidationError {
    enum class Kind : std::uint8_t {
        DanglingValue,
        DanglingNode,
        CycleDetected,
        MissingProducer,
        DuplicateOutput,
        InputHasProducer,
        ProducerLinkMismatch,
        ConsumerLinkMismatch,
        InvalidOpsetImport,
    };
    Kind kind = Kind::CycleDetected;
    std::uint32_t id = 0;      // the ValueId or NodeId of the variants that carry one
    std::string domain;        // InvalidOpsetImport
    std::int64_t version = 0;  // InvalidOpsetImport
    bool operator==(const GraphValidationError&) const = default;
};
// Debug form: DanglingValue(ValueId(3)), CycleDetected, InvalidOpsetImport { domain: "x", version: 0 }.
std::string to_string(const GraphValidationError& error);
// A list in square brackets, entries separated by ", ".
std::string to_string(const std::vector<GraphValidationError>& errors);

// Key of a subgraph: the holding node and the attribute name ("body", or "branches[1]" in a list).
using SubgraphKey = std::pair<NodeId, std::string>;

template <typename T>
class Arena {
  public:
    std::uint32_t insert(T element);
    T* get(std::uint32_t index);
    const T* get(std::uint32_t index) const;
    std::size_t slot_count() const { return slots_.size(); }
    std::uint64_t live_count() const { return live_; }

  private:
    std::vector<std::optional<T>> slots_;
    std::vector<std::uint32_t> free_;
    std::uint64_t live_ = 0;
};

class Graph {
  public:
    Graph() = default;

    ValueId add_value(DataType dtype, std::vector<Dim> dims);
    NodeId add_node(Node node);

    const Node& node(NodeId id) const;
    Node& node_mut(NodeId id);
    const Value& value(ValueId id) const;
    Value& value_mut(ValueId id);
    const Node* try_node(NodeId id) const { return nodes_.get(id.index); }
    const Value* try_value(ValueId id) const { return values_.get(id.index); }

    // Live ids in increasing order.
    std::vector<NodeId> node_ids() const;
    std::vector<ValueId> value_ids() const;
    std::uint64_t node_count() const { return nodes_.live_count(); }
    std::uint64_t value_count() const { return values_.live_count(); }
    std::size_t node_slots() const { return nodes_.slot_count(); }
    std::size_t value_slots() const { return values_.slot_count(); }

    void add_input(ValueId id);
    void add_output(ValueId id);
    const std::vector<ValueId>& inputs() const { return inputs_; }
    const std::vector<ValueId>& outputs() const { return outputs_; }

    // Stores the record, replacing one stored earlier for the id.
    void add_initializer(ValueId id, Initializer init) { initializers[id] = std::move(init); }

    std::uint32_t new_symbol(std::optional<std::string> name);
    std::uint32_t intern_symbol(std::string_view name);
    std::uint32_t next_symbol_id() const { return next_symbol_; }
    // Enters an unnamed symbol under an id handed out elsewhere (shape inference), unless present.
    void register_symbol(std::uint32_t id) { symbols.try_emplace(id, DimSymbol::make(id, std::nullopt)); }

    bool has_known_dtype(ValueId id) const {
        return undeclared_dtype_.empty() || !undeclared_dtype_.contains(id.index);
    }
    bool has_known_shape(ValueId id) const {
        return undeclared_shape_.empty() || !undeclared_shape_.contains(id.index);
    }
    void mark_dtype_unknown(ValueId id) { undeclared_dtype_.insert(id.index); }
    void mark_shape_unknown(ValueId id) { undeclared_shape_.insert(id.index); }
    void mark_dtype_known(ValueId id) { undeclared_dtype_.erase(id.index); }
    void mark_shape_known(ValueId id) { undeclared_shape_.erase(id.index); }

    // Live nodes with every producer before its consumers (smallest id first among ready
    // nodes), or nothing when the nodes form a cycle.
    std::optional<std::vector<NodeId>> topological_order() const;

    // Every structural problem of this graph and its subgraphs, in a fixed order; empty when valid.
    std::vector<GraphValidationError> validate() const;

    // Ordered maps: iteration is deterministic.
    std::map<ValueId, Initializer> initializers;
    std::map<std::uint32_t, DimSymbol> symbols;
    std::map<std::string, std::int64_t> opset_imports;
    // Shares the Graph objects held by the node attributes (one object per subgraph).
    std::map<SubgraphKey, GraphPtr> subgraphs;

  private:
    Arena<Node> nodes_;
    Arena<Value> values_;
    std::vector<ValueId> inputs_;
    std::vector<ValueId> outputs_;
    std::unordered_map<std::string, std::uint32_t> symbol_names_;
    std::unordered_set<std::uint32_t> undeclared_dtype_;
    std::unordered_set<std::uint32_t> undeclared_shape_;
    std::uint32_t next_symbol_ = 0;
};

}  // namespace corvane::onnx
