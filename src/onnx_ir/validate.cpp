// Graph::validate: every structural problem of a graph, in a fixed order.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "onnx_ir/graph.hpp"

namespace corvane::onnx {

// The id is shown as a ValueId or a NodeId according to the kind; CycleDetected and
// InvalidOpsetImport ignore it.
std::string to_string(const GraphValidationError& e) {
    using K = GraphValidationError::Kind;
    switch (e.kind) {
        case K::DanglingValue: return fmt::format("DanglingValue({})", to_string(ValueId{e.id}));
        case K::DanglingNode: return fmt::format("DanglingNode({})", to_string(NodeId{e.id}));
        case K::CycleDetected: return "CycleDetected";
        case K::MissingProducer: return fmt::format("MissingProducer({})", to_string(ValueId{e.id}));
        case K::DuplicateOutput: return fmt::format("DuplicateOutput({})", to_string(ValueId{e.id}));
        case K::InputHasProducer: return fmt::format("InputHasProducer({})", to_string(ValueId{e.id}));
        case K::ProducerLinkMismatch: return fmt::format("ProducerLinkMismatch({})", to_string(ValueId{e.id}));
        case K::ConsumerLinkMismatch: return fmt::format("ConsumerLinkMismatch({})", to_string(ValueId{e.id}));
        case K::InvalidOpsetImport:
            return fmt::format("InvalidOpsetImport {{ domain: \"{}\", version: {} }}", e.domain, e.version);
    }
    // Reached only when kind holds a number outside the enumerators.
    return "?";
}

std::string to_string(const std::vector<GraphValidationError>& errors) {
    // No errors give "[]"; two give, for example, "[CycleDetected, DanglingValue(ValueId(3))]".
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i != 0) out += ", ";
        out += to_string(errors[i]);
    }
    return out + "]";
}

std::vector<GraphValidationError> Graph::validate() const {
    using K = GraphValidationError::Kind;
    std::vector<GraphValidationError> errors;
    // The id-carrying kinds leave domain empty and version 0.
    auto add = [&](K kind, std::uint32_t id) { errors.push_back({kind, id, {}, 0}); };

    // 1. Node links.
    std::unordered_set<std::uint32_t> produced;
    // Nodes, and later values, are visited in increasing id order, so the error list comes out the
    // same on every run.
    for (NodeId nid : node_ids()) {
        const Node& n = node(nid);
        for (std::size_t k = 0; k < n.inputs.size(); ++k) {
            // An absent optional input has nothing to link, so it is skipped.
            if (!n.inputs[k]) continue;
            const Value* v = try_value(*n.inputs[k]);
            if (v == nullptr) {
                add(K::DanglingValue, n.inputs[k]->index);
                continue;
            }
            Consumer c{nid, static_cast<std::uint32_t>(k)};
            // binary_search depends on Value::consumers staying sorted by node id, then slot, with
            // no duplicates.
            if (!std::binary_search(v->consumers.begin(), v->consumers.end(), c)) {
                // The mismatch is reported under the value's id, not the node's.
                add(K::ConsumerLinkMismatch, v->id.index);
            }
        }
        for (ValueId out : n.outputs) {
            if (try_value(out) == nullptr) {
                add(K::DanglingValue, out.index);
                continue;
            }
            // A value listed as an output a second time, by another node or by the same one, adds
            // one DuplicateOutput for each extra listing.
            if (!produced.insert(out.index).second) add(K::DuplicateOutput, out.index);
        }
    }
    // 2. Value links.
    for (ValueId vid : value_ids()) {
        const Value& v = value(vid);
        if (v.producer) {
            const Node* p = try_node(*v.producer);
            if (p == nullptr) {
                add(K::DanglingNode, v.producer->index);
            } else if (std::find(p->outputs.begin(), p->outputs.end(), vid) == p->outputs.end()) {
                add(K::ProducerLinkMismatch, vid.index);
            }
        }
        for (const Consumer& c : v.consumers) {
            const Node* m = try_node(c.node);
            if (m == nullptr) {
                add(K::DanglingNode, c.node.index);
            } else if (c.slot >= m->inputs.size() || m->inputs[c.slot] != std::optional<ValueId>(vid)) {
                add(K::ConsumerLinkMismatch, vid.index);
            }
        }
    }
    // 3. Graph inputs.
    for (ValueId id : inputs_) {
        const Value* v = try_value(id);
        if (v == nullptr)
            add(K::DanglingValue, id.index);
        else if (v->producer)
            add(K::InputHasProducer, id.index);
    }
    // 4. Graph outputs.
    for (ValueId id : outputs_) {
        const Value* v = try_value(id);
        if (v == nullptr) {
            add(K::DanglingValue, id.index);
        } else if (!v->is_graph_input && !initializers.contains(id) && !v->producer) {
            add(K::MissingProducer, id.index);
        }
    }
    // 5. Order.
    if (!topological_order()) errors.push_back({K::CycleDetected, 0, {}, 0});
    // 6. Opset imports.
    for (const auto& [domain, version] : opset_imports) {
        // Only version 0 is rejected here; negative versions pass.
        if (version == 0) errors.push_back({K::InvalidOpsetImport, 0, domain, 0});
    }
    // 7. Subgraphs.
    for (const auto& [key, sub] : subgraphs) {
        // Subgraph errors follow the parent's own, in key order (node id, then attribute name),
        // and their ids refer to the subgraph's own arenas.
        auto sub_errors = sub->validate();
        errors.insert(errors.end(), sub_errors.begin(), sub_errors.end());
    }
    return errors;
}

}  // namespace corvane::onnx
