/*
 * Checks Graph::validate against small hand-built graphs. A well-formed graph gives no errors.
 * Each broken graph gives an exact list of GraphValidationError values, compared as kind and
 * value-index pairs or through to_string. The expected lists fix the report order: dangling values
 * come before CycleDetected, opset errors come after the graph's own value errors, and errors from
 * subgraphs come last.
 */
#include <gtest/gtest.h>

#include "onnx_ir/graph.hpp"

namespace corvane::onnx {
namespace {

using K = GraphValidationError::Kind;

// Every node gets the same placeholder op type, so each test sets only the value wiring. An input
// slot may be nullopt, meaning no value is bound to it.
Node node_of(std::vector<std::optional<ValueId>> in, std::vector<ValueId> out) {
    Node n;
    n.op_type = "Op";
    n.inputs = std::move(in);
    n.outputs = std::move(out);
    return n;
}

TEST(Validate, WellFormedGraphHasNoErrors) {
    Graph g;
    ValueId x = g.add_value(DataType::Float32, {});
    ValueId y = g.add_value(DataType::Float32, {});
    g.add_input(x);
    g.add_node(node_of({x}, {y}));
    g.add_output(y);
    g.add_output(x);  // an input may also be an output
    EXPECT_TRUE(g.validate().empty());
}

TEST(Validate, DuplicateOutputs) {
    Graph g;
    ValueId v = g.add_value(DataType::Float32, {});
    // A value listed twice by one node is reported once. A value produced by two separate nodes
    // (graph h below) gives the same single error.
    g.add_node(node_of({}, {v, v}));
    EXPECT_EQ(g.validate(), (std::vector<GraphValidationError>{{K::DuplicateOutput, v.index}}));
    Graph h;
    ValueId w = h.add_value(DataType::Float32, {});
    h.add_node(node_of({}, {w}));
    h.add_node(node_of({}, {w}));
    EXPECT_EQ(h.validate(), (std::vector<GraphValidationError>{{K::DuplicateOutput, w.index}}));
}

TEST(Validate, InputsAndOutputs) {
    Graph g;
    ValueId in = g.add_value(DataType::Float32, {});
    ValueId init = g.add_value(DataType::Float32, {});
    ValueId lonely = g.add_value(DataType::Float32, {});
    g.add_input(in);
    // The graph input is also produced by a node, which gives InputHasProducer for index 0. The
    // initializer counts as a source for the output init, while lonely has no producer and gives
    // MissingProducer for index 2.
    g.add_node(node_of({}, {in}));
    g.add_initializer(init, TensorData{});
    g.add_output(init);
    g.add_output(lonely);
    auto errors = g.validate();
    EXPECT_EQ(to_string(errors), "[InputHasProducer(ValueId(0)), MissingProducer(ValueId(2))]");
}

TEST(Validate, CycleAndDanglingInOneReport) {
    Graph g;
    ValueId p = g.add_value(DataType::Float32, {});
    ValueId q = g.add_value(DataType::Float32, {});
    g.add_node(node_of({q}, {p}));
    g.add_node(node_of({p}, {q}));
    ValueId r = g.add_value(DataType::Float32, {});
    g.add_node(node_of({q}, {r}));  // downstream of the cycle: not reported on its own
    // ValueId 9 was never added to the graph, so it is dangling. The expected text lists it before
    // CycleDetected.
    g.add_node(node_of({ValueId{9}}, {}));
    EXPECT_EQ(to_string(g.validate()), "[DanglingValue(ValueId(9)), CycleDetected]");
}

TEST(Validate, OpsetsAndSubgraphErrorsComeLast) {
    Graph g;
    // Version 0 for a named domain is expected to be reported. The default domain at version 5 is
    // not.
    g.opset_imports["com.microsoft"] = 0;
    g.opset_imports[""] = 5;
    auto sub = std::make_shared<Graph>();
    sub->add_node(node_of({}, {ValueId{3}}));
    // The subgraph's dangling value 3 is reported after the parent's own errors, even though the
    // subgraph is attached before the parent's output is added.
    g.subgraphs[{NodeId{0}, "body"}] = sub;
    ValueId v = g.add_value(DataType::Float32, {});
    g.add_output(v);
    EXPECT_EQ(to_string(g.validate()),
              "[MissingProducer(ValueId(0)), InvalidOpsetImport { domain: \"com.microsoft\", version: 0 }, "
              "DanglingValue(ValueId(3))]");
}

}  // namespace
}  // namespace corvane::onnx
