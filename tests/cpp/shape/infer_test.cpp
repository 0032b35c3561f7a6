/*
 * Runs infer_shapes over small hand-built graphs to check ordering, reconciliation with declared
 * shapes, missing handlers, the known-data size limit, error propagation, fresh symbols, subgraphs
 * and symbol exhaustion. Helpers add named values, either declared or marked unknown, and wire
 * nodes between them; test_registry layers a few synthetic handlers over the built-ins. Each test
 * calls infer_shapes with default-domain version 17, which writes results back into the graph, and
 * then reads the values and symbol tables it changed.
 */
#include <gtest/gtest.h>

#include "shape/infer.hpp"
#include "shape/registry.hpp"

namespace corvane::shape {
namespace {

using onnx::DataType;
using onnx::Dim;
using onnx::Graph;
using onnx::GraphPtr;
using onnx::Node;
using onnx::NodeId;
using onnx::ValueId;

// Adds a value with the given dtype and dims, then names it; a subgraph finds outer values by this
// name.
ValueId named(Graph& g, const std::string& name, DataType t, std::vector<Dim> dims) {
    ValueId v = g.add_value(t, std::move(dims));
    g.value_mut(v).name = name;
    return v;
}

// The Float32 dtype and empty dims are placeholders: both are marked unknown, so inference treats
// the value as undeclared.
ValueId undeclared(Graph& g, const std::string& name) {
    ValueId v = named(g, name, DataType::Float32, {});
    g.mark_dtype_unknown(v);
    g.mark_shape_unknown(v);
    return v;
}

// Inputs are optional so a node can leave a slot empty; the node id is returned for tests that
// rename it or key subgraphs by it.
NodeId add(Graph& g, const std::string& op, std::vector<std::optional<ValueId>> in, std::vector<ValueId> out) {
    Node n;
    n.op_type = op;
    n.inputs = std::move(in);
    n.outputs = std::move(out);
    return g.add_node(std::move(n));
}

// Test handlers.
HandlerResult make_4_by_fresh(InferenceContext& ctx) {
    // The second dim is a fresh symbol, which tests use both to check symbol allocation and to be
    // replaced by a declared dim.
    set_output_shape(ctx, 0, ShapeInfo{DataType::Float32, {SymDim::constant(4), fresh_symbol(ctx)}});
    set_output_shape(ctx, 2, ShapeInfo{DataType::Float32, {}});  // beyond the outputs: ignored
    return {};
}
HandlerResult rank2(InferenceContext& ctx) {
    // A fixed rank 2 result lets a test pit it against a declared rank 3 shape.
    set_output_shape(ctx, 0, ShapeInfo{DataType::Int64, {SymDim::constant(2), SymDim::constant(2)}});
    return {};
}
// Output shape [1] when input 0 has a shape, [0] when it has none; data passes through.
HandlerResult probe(InferenceContext& ctx) {
    set_output_shape(ctx, 0, ShapeInfo{DataType::Int64, {SymDim::constant(ctx.inputs[0].shape ? 1 : 0)}});
    if (ctx.inputs[0].data) set_output_data(ctx, 0, *ctx.inputs[0].data);
    return {};
}
// Produces known data of n entries, n taken from the node's name.
HandlerResult data_n(InferenceContext& ctx) {
    // std::stoul reads the count from the node name, so this handler is only used on nodes whose
    // name a test has set to a number.
    std::size_t n = std::stoul(ctx.node.name);
    set_output_shape(ctx, 0, ShapeInfo{DataType::Int64, {SymDim::constant(static_cast<std::int64_t>(n))}});
    set_output_data(ctx, 0, known_data_vector(DataType::Int64, std::vector<SymDim>(n, SymDim::constant(1))));
    return {};
}
// Output shape [number of known values of input 0], [0] without data.
HandlerResult data_len(InferenceContext& ctx) {
    auto n = ctx.inputs[0].data ? ctx.inputs[0].data->values.size() : 0;
    set_output_shape(ctx, 0, ShapeInfo{DataType::Int64, {SymDim::constant(static_cast<std::int64_t>(n))}});
    return {};
}
HandlerResult fails(InferenceContext& ctx) {
    // Builds the error text "op `Fail`: bad" from the op type, which the tests match exactly.
    return std::unexpected(ShapeInferenceError::invalid(ctx.node.op_type, "bad"));
}

HandlerRegistry test_registry() {
    // The test ops go in the default domain at version 1, except Late at 20, so a version 17 run
    // never finds Late.
    HandlerRegistry r = HandlerRegistry::with_builtins();
    r.register_handler("", "Make", 1, make_4_by_fresh);
    r.register_handler("", "Rank2", 1, rank2);
    r.register_handler("", "Probe", 1, probe);
    r.register_handler("", "Data", 1, data_n);
    r.register_handler("", "Fail", 1, fails);
    r.register_handler("", "DataLen", 1, data_len);
    r.register_handler("", "Late", 20, probe);
    return r;
}

TEST(Infer, CycleFails) {
    Graph g;
    ValueId p = undeclared(g, "p");
    ValueId q = undeclared(g, "q");
    // p and q each feed the other, so no node can go first and ordering fails before any handler
    // runs.
    add(g, "Identity", {q}, {p});
    add(g, "Identity", {p}, {q});
    auto r = infer_shapes(test_registry(), g, {{"", 17}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "graph has a cycle; cannot order nodes for shape inference");
}

TEST(Infer, DeclaredOutputReconciled) {
    Graph g;
    std::uint32_t n = g.intern_symbol("N");
    ValueId y = named(g, "y", DataType::Float32, {Dim::symbol(n), Dim::known(8)});
    ValueId z = named(g, "z", DataType::Int64, {Dim::known(1), Dim::known(2), Dim::known(3)});
    add(g, "Make", {}, {y});
    add(g, "Rank2", {}, {z});
    g.add_output(y);
    g.add_output(z);
    auto r = infer_shapes(test_registry(), g, {{"", 17}});
    ASSERT_TRUE(r) << r.error().to_string();
    // Declared [N, 8] and inferred [4, fresh] merge dim by dim: the known 4 replaces N and the
    // declared 8 replaces the fresh symbol.
    EXPECT_EQ(g.value(y).dims, (std::vector<Dim>{Dim::known(4), Dim::known(8)}));
    EXPECT_EQ(g.value(z).dims, (std::vector<Dim>{Dim::known(2), Dim::known(2)}));  // rank differs: inferred stays
}

TEST(Infer, NodesWithoutHandlerLeaveOutputsUnknown) {
    Graph g;
    ValueId x = named(g, "x", DataType::Float32, {Dim::known(3)});
    g.add_input(x);
    ValueId a = undeclared(g, "a");
    ValueId b = undeclared(g, "b");
    ValueId c = undeclared(g, "c");
    ValueId d = undeclared(g, "d");
    // No handler for NoSuchOp, so a keeps empty dims and unknown shape; Probe on a then sees no
    // shape and yields [0].
    add(g, "NoSuchOp", {x}, {a});
    add(g, "Probe", {a}, {b});
    add(g, "Late", {x}, {c});  // registered from version 20 only
    add(g, "Probe", {x}, {d});
    auto r = infer_shapes(test_registry(), g, {{"", 17}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(g.value(b).dims, (std::vector<Dim>{Dim::known(0)}));  // saw no input shape
    EXPECT_EQ(g.value(d).dims, (std::vector<Dim>{Dim::known(1)}));
    EXPECT_FALSE(g.has_known_shape(a));
    EXPECT_FALSE(g.has_known_shape(c));
    EXPECT_TRUE(g.value(a).dims.empty());
}

TEST(Infer, KnownDataLimit) {
    // Both 1024 and 1025 record shape [n] on k, but only data of up to 1024 entries passes on
    // through Identity to DataLen.
    for (std::size_t n : {std::size_t{1024}, std::size_t{1025}}) {
        Graph g;
        ValueId k = undeclared(g, "k");
        ValueId out = undeclared(g, "out");
        NodeId producer = add(g, "Data", {}, {k});
        g.node_mut(producer).name = std::to_string(n);
        ValueId passed = undeclared(g, "passed");
        add(g, "Identity", {k}, {passed});
        add(g, "DataLen", {passed}, {out});
        auto r = infer_shapes(test_registry(), g, {{"", 17}});
        ASSERT_TRUE(r);
        EXPECT_EQ(g.value(k).dims, (std::vector<Dim>{Dim::known(n)}));
        EXPECT_EQ(g.value(out).dims,
                  (std::vector<Dim>{Dim::known(n == 1024 ? 1024 : 0)}));  // 1,025 entries are dropped
    }
}

TEST(Infer, HandlerErrorEndsTheRun) {
    Graph g;
    ValueId a = undeclared(g, "a");
    add(g, "Fail", {}, {a});
    // A handler error is not swallowed: the whole run returns it, message unchanged.
    auto r = infer_shapes(test_registry(), g, {{"", 17}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "op `Fail`: bad");
}

TEST(Infer, FreshSymbolsAreRegistered) {
    Graph g;
    ValueId y = undeclared(g, "y");
    add(g, "Make", {}, {y});
    ASSERT_TRUE(infer_shapes(test_registry(), g, {{"", 17}}));
    ASSERT_EQ(g.value(y).dims.size(), 2u);
    std::uint32_t sym = g.value(y).dims[1].symbol_id();
    EXPECT_EQ(sym, 2147483648u);  // fresh ids start above 2^31 - 1
    // Every symbolic dim left in any value must name a symbol the graph has registered.
    for (ValueId id : g.value_ids()) {
        for (const Dim& d : g.value(id).dims) {
            if (!d.is_known()) {
                EXPECT_TRUE(g.symbols.contains(d.symbol_id()));
            }
        }
    }
}

TEST(Infer, SubgraphSeesOuterValues) {
    Graph g;
    std::uint32_t batch = g.intern_symbol("batch");
    ValueId x = named(g, "x", DataType::Float32, {Dim::symbol(batch), Dim::known(4)});
    g.add_input(x);
    ValueId h = undeclared(g, "h");
    add(g, "Identity", {x}, {h});
    auto body = std::make_shared<Graph>();
    // The inner h has no producer in the body; it resolves by name to the outer h, carrying
    // [batch, 4] inward.
    ValueId inner_h = undeclared(*body, "h");  // read from the enclosing graph
    ValueId inner_o = undeclared(*body, "o");
    add(*body, "Identity", {inner_h}, {inner_o});
    body->add_output(inner_o);
    ValueId loop_out = undeclared(g, "l");
    Node loop;
    loop.op_type = "Loop";
    loop.inputs = {h};
    loop.outputs = {loop_out};
    // The body is attached both as a node attribute and in g.subgraphs under (node id, "body");
    // the map entry can only be made once add_node has returned the id.
    loop.attributes.emplace("body", onnx::Attribute{onnx::GraphPtr(body)});
    NodeId lid = g.add_node(std::move(loop));
    g.subgraphs[{lid, "body"}] = body;
    ASSERT_TRUE(infer_shapes(test_registry(), g, {{"", 17}}));
    const auto& dims = body->value(inner_o).dims;
    ASSERT_EQ(dims.size(), 2u);
    EXPECT_FALSE(dims[0].is_known());
    // The first dim is checked only to be symbolic and registered in the body's own symbol table.
    EXPECT_TRUE(body->symbols.contains(dims[0].symbol_id()));
    EXPECT_EQ(dims[1], Dim::known(4));
}

// A node with one subgraph per entry of `branches`; each branch holds one node of that op type.
std::pair<NodeId, ValueId> control_flow(Graph& g, const std::string& op,
                                        const std::vector<std::pair<std::string, std::string>>& branches) {
    // Each branch body is a single node with no inputs whose output is the body's output, so the
    // branch result comes only from that op's handler.
    ValueId out = undeclared(g, op + "_out");
    Node n;
    n.op_type = op;
    n.outputs = {out};
    std::vector<GraphPtr> graphs;
    for (const auto& [key, inner_op] : branches) {
        auto body = std::make_shared<Graph>();
        ValueId o = undeclared(*body, key + "_o");
        add(*body, inner_op, {}, {o});
        body->add_output(o);
        n.attributes.emplace(key, onnx::Attribute{onnx::GraphPtr(body)});
        graphs.push_back(body);
    }
    NodeId id = g.add_node(std::move(n));
    // Subgraph entries are added after add_node, since their key needs the node id.
    for (std::size_t i = 0; i < branches.size(); ++i) g.subgraphs[{id, branches[i].first}] = graphs[i];
    return {id, out};
}

TEST(Infer, FailingIfBranchLeavesTheOutputsUnknown) {
    Graph g;
    auto [id, out] = control_flow(g, "If", {{"then_branch", "Fail"}, {"else_branch", "Rank2"}});
    // A failing branch inside If does not end the run; the If output simply stays unknown.
    ASSERT_TRUE(infer_shapes(test_registry(), g, {{"", 17}}));
    EXPECT_FALSE(g.has_known_shape(out));
    // Any other node's failing subgraph still ends the run.
    Graph loop;
    control_flow(loop, "Loop", {{"body", "Fail"}});
    auto r = infer_shapes(test_registry(), loop, {{"", 17}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "op `Fail`: bad");
}

TEST(Infer, ExhaustedSymbolsLeaveTheShapeUnknown) {
    Graph g;
    // Registering UINT32_MAX - 1 pushes the next fresh id to UINT32_MAX, the last one left.
    g.register_symbol(UINT32_MAX - 1);  // fresh ids start at 2^32 - 1: one is left
    ValueId a = undeclared(g, "a");
    ValueId b = undeclared(g, "b");
    add(g, "Make", {}, {a});
    add(g, "Make", {}, {b});
    ASSERT_TRUE(infer_shapes(test_registry(), g, {{"", 17}}));
    EXPECT_TRUE(g.has_known_shape(a));
    EXPECT_EQ(g.value(a).dims[1], Dim::symbol(UINT32_MAX));
    // The dtype is still written even though the shape is dropped for want of a symbol.
    EXPECT_FALSE(g.has_known_shape(b));  // no id left: no second dim may share UINT32_MAX
    EXPECT_TRUE(g.has_known_dtype(b));
}

}  // namespace
}  // namespace corvane::shape
