// Structural checks: one on the protobuf graph before the build, four on the built graph.
#include "onnx/checks.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "onnx/internal.hpp"

namespace corvane::onnx {
namespace {

std::string domain_label(std::string_view domain) { return domain.empty() ? "ai.onnx" : std::string(domain); }

std::string node_label(const Node& node) {
    return node.name.empty() ? fmt::format("<unnamed node #{}>", node.id.index) : node.name;
}

std::string value_label(const Value& value) {
    return value.name ? *value.name : fmt::format("<anonymous value #{}>", value.id.index);
}

}  // namespace

// On the protobuf, because the build keys values by name and would merge two producers of one name
// into one value. ONNX's rules checked here: every name has a single producer (SSA), a reference
// attribute (ref_attr_name) only appears inside a function body, each graph output is produced,
// and a subgraph input may not shadow an outer initializer.
std::expected<void, LoadError> check_graph_proto(const pb::GraphProto& graph) {
    std::unordered_map<std::string, std::string> producers;
    for (const auto& in : graph.input()) {
        if (!in.name().empty()) producers.emplace(in.name(), "graph input");
    }
    for (int i = 0; i < graph.node_size(); ++i) {
        const auto& node = graph.node(i);
        std::string label = node.name().empty() ? fmt::format("<unnamed node #{}>", i) : node.name();
        for (const auto& out : node.output()) {
            if (out.empty()) continue;
            std::string here = fmt::format("output of {}", label);
            auto [it, inserted] = producers.emplace(out, here);
            if (!inserted) return std::unexpected(LoadError::duplicate_value_producer(out, it->second, here));
        }
        for (const auto& attr : node.attribute()) {
            if (!attr.ref_attr_name().empty()) {
                return std::unexpected(LoadError::ref_attribute_outside_function(
                    node.op_type(), label, domain_label(node.domain()), attr.name(), attr.ref_attr_name()));
            }
        }
    }
    std::unordered_set<std::string> initializers;
    for (const auto& t : graph.initializer()) initializers.insert(t.name());
    for (const auto& out : graph.output()) {
        if (out.name().empty()) continue;
        if (!producers.contains(out.name()) && !initializers.contains(out.name())) {
            return std::unexpected(LoadError::graph_output_missing_producer(out.name()));
        }
    }
    for (const auto& node : graph.node()) {
        for (const auto& attr : node.attribute()) {
            auto check_sub = [&](const pb::GraphProto& sub) -> std::expected<void, LoadError> {
                if (!initializers.empty()) {
                    for (const auto& in : sub.input()) {
                        if (initializers.contains(in.name())) {
                            return std::unexpected(LoadError::subgraph_input_shadows_initializer(in.name()));
                        }
                    }
                }
                return check_graph_proto(sub);
            };
            if (attr.has_g()) {
                CORVANE_TRY(check_sub(attr.g()));
            }
            for (const auto& g : attr.graphs()) {
                CORVANE_TRY(check_sub(g));
            }
        }
    }
    return {};
}

Check check_opset_imports(const Graph& graph, const std::map<std::string, std::int64_t>& opsets) {
    for (NodeId id : graph.node_ids()) {
        const Node& node = graph.node(id);
        if (!opsets.contains(node.domain)) {
            return std::unexpected(
                LoadError::missing_opset_import(node.op_type, node_label(node), domain_label(node.domain)));
        }
    }
    for (const auto& [key, sub] : graph.subgraphs) {
        CORVANE_TRY(check_opset_imports(*sub, opsets));
    }
    return {};
}

Check check_control_flow(const Graph& graph) {
    for (NodeId id : graph.node_ids()) {
        const Node& node = graph.node(id);
        std::optional<std::string> smallest;  // attribute names iterate in byte order
        for (const auto& [name, attr] : node.attributes) {
            if (attr.kind() == Attribute::Kind::Graph || attr.kind() == Attribute::Kind::Graphs) {
                smallest = name;
                break;
            }
        }
        if (!smallest) continue;
        // Only ONNX's own control-flow operators carry subgraphs we can run and infer; a custom operator
        // with a graph attribute has semantics we cannot know.
        bool standard =
            node.domain.empty() && (node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan");
        if (!standard) {
            return std::unexpected(LoadError::unsupported_control_flow(node.op_type, node_label(node),
                                                                       domain_label(node.domain), *smallest));
        }
    }
    for (const auto& [key, sub] : graph.subgraphs) {
        CORVANE_TRY(check_control_flow(*sub));
    }
    return {};
}

Check check_dangling_inputs(const Graph& graph) {
    for (NodeId id : graph.node_ids()) {
        const Node& node = graph.node(id);
        for (const auto& in : node.inputs) {
            if (!in) continue;
            const Value* v = graph.try_value(*in);
            if (v == nullptr || v->producer) continue;
            if (!v->is_graph_input && !graph.initializers.contains(*in)) {
                return std::unexpected(LoadError::dangling_tensor_ref(node.op_type, node_label(node),
                                                                      domain_label(node.domain), value_label(*v)));
            }
        }
    }
    return {};
}

// An initializer is a constant: a node writing the same name would make its value ambiguous.
Check check_initializer_producers(const Graph& graph) {
    for (const auto& [id, init] : graph.initializers) {
        const Value* v = graph.try_value(id);
        if (v == nullptr || !v->producer) continue;
        const Node* producer = graph.try_node(*v->producer);
        std::string label = producer != nullptr ? node_label(*producer) : fmt::format("<node #{}>", v->producer->index);
        return std::unexpected(LoadError::initializer_has_producer(value_label(*v), label));
    }
    return {};
}

Check check_built_graph(const Graph& graph) {
    CORVANE_TRY(check_opset_imports(graph, graph.opset_imports));
    CORVANE_TRY(check_control_flow(graph));
    CORVANE_TRY(check_dangling_inputs(graph));
    return check_initializer_producers(graph);
}

}  // namespace corvane::onnx
