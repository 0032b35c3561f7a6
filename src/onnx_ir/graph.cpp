/*
 * Stores a graph's nodes and values in slot arenas addressed by 32-bit ids, and keeps the links
 * between them. add_node records a node as the producer of its outputs and as a sorted consumer of
 * its inputs. Lookups by id throw InvariantError for a freed or unused slot, while Arena::get and
 * the id listings skip such slots. add_node links only values that are already live, so values are
 * added before the nodes that use them. topological_order sorts the live nodes along the producer
 * links.
 */
#include "onnx_ir/graph.hpp"

#include <algorithm>
#include <functional>
#include <queue>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "onnx_ir/invariant.hpp"

namespace corvane::onnx {

std::string to_string(ValueId id) { return fmt::format("ValueId({})", id.index); }
std::string to_string(NodeId id) { return fmt::format("NodeId({})", id.index); }

// Returns nothing both for an attribute of another kind and for a string that is not valid UTF-8,
// so a caller cannot tell these cases apart.
std::optional<std::string_view> Attribute::as_str() const {
    const auto* s = std::get_if<std::string>(&value);
    // Strict UTF-8, as protobuf requires of string fields.
    if (s == nullptr || !is_valid_utf8(*s)) return std::nullopt;
    return std::string_view(*s);
}

// Returns nullptr when no attribute has this name.
const Attribute* Node::attribute(std::string_view attr_name) const {
    auto it = attributes.find(std::string(attr_name));
    return it == attributes.end() ? nullptr : &it->second;
}

template <typename T>
// A freed slot is reused, so ids stay small; an id is only meaningful while its element is live.
std::uint32_t Arena<T>::insert(T element) {
    std::uint32_t index = 0;
    if (!free_.empty()) {
        // The most recently freed slot is reused first.
        index = free_.back();
        free_.pop_back();
        slots_[index].reset();
        slots_[index].emplace(std::move(element));
    } else {
        // A new slot goes at the end: with 3 slots and none free, the element gets index 3.
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back(std::move(element));
    }
    // live_ counts the occupied slots. live_ids uses it to reserve space, and topological_order
    // uses it to detect cycles.
    ++live_;
    return index;
}

template <typename T>
T* Arena<T>::get(std::uint32_t index) {
    // Returns nullptr for an index past the end or a freed slot. A reused slot returns its new
    // element.
    if (index >= slots_.size() || !slots_[index]) return nullptr;
    return &*slots_[index];
}

template <typename T>
const T* Arena<T>::get(std::uint32_t index) const {
    if (index >= slots_.size() || !slots_[index]) return nullptr;
    return &*slots_[index];
}

// Explicit instantiations are needed because the member definitions live only in this file; any
// other element type would need its own line.
template class Arena<Node>;
template class Arena<Value>;

ValueId Graph::add_value(DataType dtype, std::vector<Dim> dims) {
    Value v;
    v.dtype = dtype;
    v.dims = std::move(dims);
    std::uint32_t index = values_.insert(std::move(v));
    ValueId id{index};
    // The id is written back after insertion because the slot index is known only then.
    values_.get(index)->id = id;
    return id;
}

NodeId Graph::add_node(Node node) {
    std::uint32_t index = nodes_.insert(std::move(node));
    NodeId id{index};
    Node& n = *nodes_.get(index);
    n.id = id;
    // Empty input slots and values that are not live are skipped. The slot number is kept, so a
    // node reading v in slots 0 and 2 gives the consumers (id, 0) and (id, 2).
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
        if (!n.inputs[k]) continue;
        Value* v = values_.get(n.inputs[k]->index);
        if (v == nullptr) continue;
        Consumer c{id, static_cast<std::uint32_t>(k)};
        // Consumers stay sorted by (node, slot) so that validation can binary-search them; a node reading
        // one value in two slots is two consumers.
        auto it = std::lower_bound(v->consumers.begin(), v->consumers.end(), c);
        // Inserts at the sorted position and never twice for the same (node, slot) pair.
        if (it == v->consumers.end() || *it != c) v->consumers.insert(it, c);
    }
    for (ValueId out : n.outputs) {
        // Overwrites any earlier producer, so the last node added that writes a value becomes its
        // producer.
        if (Value* v = values_.get(out.index)) v->producer = id;
    }
    return id;
}

const Node& Graph::node(NodeId id) const {
    const Node* n = nodes_.get(id.index);
    if (n == nullptr) throw InvariantError("node id not live in graph");
    return *n;
}

Node& Graph::node_mut(NodeId id) {
    Node* n = nodes_.get(id.index);
    if (n == nullptr) throw InvariantError("node id not live in graph");
    return *n;
}

const Value& Graph::value(ValueId id) const {
    const Value* v = values_.get(id.index);
    if (v == nullptr) throw InvariantError("value id not live in graph");
    return *v;
}

Value& Graph::value_mut(ValueId id) {
    Value* v = values_.get(id.index);
    if (v == nullptr) throw InvariantError("value id not live in graph");
    return *v;
}

namespace {

template <typename Id, typename T>
std::vector<Id> live_ids(const Arena<T>& arena) {
    std::vector<Id> ids;
    ids.reserve(arena.live_count());
    // Walks the slots in order, so the ids come out ascending.
    for (std::uint32_t i = 0; i < arena.slot_count(); ++i) {
        if (arena.get(i) != nullptr) ids.push_back(Id{i});
    }
    return ids;
}

}  // namespace

std::vector<NodeId> Graph::node_ids() const { return live_ids<NodeId>(nodes_); }
std::vector<ValueId> Graph::value_ids() const { return live_ids<ValueId>(values_); }

void Graph::add_input(ValueId id) {
    // value_mut throws for an id that is not live, before anything is recorded. Adding the same
    // value twice lists it twice.
    value_mut(id).is_graph_input = true;
    inputs_.push_back(id);
}

void Graph::add_output(ValueId id) {
    value_mut(id).is_graph_output = true;
    outputs_.push_back(id);
}

std::uint32_t Graph::new_symbol(std::optional<std::string> name) {
    // A name that is already registered is remapped to the new id; intern_symbol avoids this by
    // looking the name up first. Nameless symbols never enter symbol_names_.
    std::uint32_t id = next_symbol_++;
    if (name) symbol_names_[*name] = id;
    symbols[id] = DimSymbol::make(id, std::move(name));
    return id;
}

std::uint32_t Graph::intern_symbol(std::string_view name) {
    if (auto it = symbol_names_.find(std::string(name)); it != symbol_names_.end()) return it->second;
    return new_symbol(std::string(name));
}

std::optional<std::vector<NodeId>> Graph::topological_order() const {
    const std::size_t slots = nodes_.slot_count();
    // -1 marks empty slots, so they never become ready.
    std::vector<std::int64_t> in_degree(slots, -1);
    std::vector<std::vector<std::uint32_t>> successors(slots);
    for (std::uint32_t i = 0; i < slots; ++i) {
        if (nodes_.get(i) != nullptr) in_degree[i] = 0;
    }
    for (std::uint32_t c = 0; c < slots; ++c) {
        const Node* n = nodes_.get(c);
        if (n == nullptr) continue;
        for (const auto& in : n->inputs) {
            if (!in) continue;
            const Value* v = values_.get(in->index);
            // Values without a producer, such as graph inputs, add no edge.
            if (v == nullptr || !v->producer) continue;
            std::uint32_t p = v->producer->index;
            if (nodes_.get(p) == nullptr) continue;
            successors[p].push_back(c);
            // Edges are counted per input. A node that reads one producer twice gets in-degree 2
            // and is listed twice among that producer's successors, so each decrement matches one
            // count.
            ++in_degree[c];
        }
    }
    // Kahn's algorithm with the lowest ready id first: the order is deterministic, and a graph whose
    // nodes are already sorted keeps its file order.
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ready;
    for (std::uint32_t i = 0; i < slots; ++i) {
        if (in_degree[i] == 0) ready.push(i);
    }
    std::vector<NodeId> order;
    order.reserve(nodes_.live_count());
    while (!ready.empty()) {
        std::uint32_t n = ready.top();
        ready.pop();
        order.push_back(NodeId{n});
        for (std::uint32_t s : successors[n]) {
            if (--in_degree[s] == 0) ready.push(s);
        }
    }
    // Nodes on a cycle never reach in-degree 0, so the order comes up short. For example, with
    // A→B→A both nodes keep in-degree 1, and the result is nothing.
    if (order.size() != nodes_.live_count()) return std::nullopt;
    return order;
}

}  // namespace corvane::onnx
