/*
 * Loads fixture models through the full loader and checks what function inlining leaves in the
 * built Graph. It covers naming across two calls, a pass-through function becoming Identity, an
 * attribute reference filled from the call, and the error kinds for missing attributes, recursion,
 * arity and oversized expansion. node_names flattens the node order so whole sequences can be
 * compared at once.
 */
#include <gtest/gtest.h>

#include <set>

#include "test_util.hpp"

namespace corvane::onnx {
namespace {

using test::find_value;
using test::load_fixture;
using K = LoadError::Kind;

// Names in node_ids order. An unnamed node contributes an empty string, which is why the expected
// list below ends with "".
std::vector<std::string> node_names(const Graph& g) {
    std::vector<std::string> out;
    for (NodeId id : g.node_ids()) out.push_back(g.node(id).name);
    return out;
}

// Each call expands into a named add node and an unnamed second node (n1). The trailing unnamed
// node comes from the main graph itself.
TEST(FunctionInline, TwoCallsRenameApart) {
    auto m = load_fixture("functions/two_calls.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph& g = m->graph;
    EXPECT_EQ(node_names(g), (std::vector<std::string>{"__fn0_add", "__fn0_n1", "__fn1_add", "__fn1_n1", ""}));
    // The main graph already holds __fn0_t, so the first expansion's t takes the next free name.
    EXPECT_NE(find_value(g, "__fn0_t__1"), nullptr);
    EXPECT_NE(find_value(g, "__fn1_t"), nullptr);
    // The first expansion's second node writes the call's actual output b directly, not a prefixed
    // internal value.
    EXPECT_EQ(g.node(NodeId{1}).outputs, (std::vector<ValueId>{find_value(g, "b")->id}));
    // The function's opset import (17) is merged over the model's (13).
    EXPECT_EQ(g.opset_imports.at(""), 17);
}

// Unlike the proto-level case, this fixture's pass-through becomes one Identity named alias0 under
// the call prefix. Emitting it brings the default-domain import at 17, and b keeps the dims [2].
TEST(FunctionInline, PassThroughBecomesIdentity) {
    auto m = load_fixture("functions/pass_through.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph& g = m->graph;
    ASSERT_EQ(g.node_count(), 1u);
    EXPECT_EQ(g.node(NodeId{0}).op_type, "Identity");
    EXPECT_EQ(g.node(NodeId{0}).name, "__fn0_alias0");
    EXPECT_EQ(g.opset_imports.at(""), 17);
    EXPECT_EQ(find_value(g, "b")->dims, (std::vector<Dim>{Dim::known(2)}));
}

// The body's perm refers to a call attribute, and the inlined Transpose receives the call's value
// {1, 0}.
TEST(FunctionInline, AttributeReferenceTakesTheCallValue) {
    auto m = load_fixture("functions/attr_ref.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Node& n = m->graph.node(NodeId{0});
    EXPECT_EQ(n.op_type, "Transpose");
    ASSERT_NE(n.attribute("perm"), nullptr);
    EXPECT_EQ(*n.attribute("perm")->get<std::vector<std::int64_t>>(), (std::vector<std::int64_t>{1, 0}));
}

TEST(FunctionInline, Errors) {
    auto missing = load_fixture("functions/attr_missing.onnx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::MissingRequiredFunctionAttribute);
    EXPECT_NE(
        missing.error().to_string().find("call to model-local function local::H at node call_h is missing required "
                                         "attribute 'perm'"),
        std::string::npos);

    auto recursive = load_fixture("functions/recursive.onnx");
    ASSERT_FALSE(recursive);
    EXPECT_EQ(recursive.error().kind, K::RecursiveFunction);
    EXPECT_EQ(recursive.error().function, "d::F");
    // The chain runs from the first function back to where it repeats, so the cycle F to G to F
    // shows in full.
    EXPECT_EQ(recursive.error().chain, "d::F -> d::G -> d::F");

    auto arity = load_fixture("functions/arity.onnx");
    ASSERT_FALSE(arity);
    EXPECT_EQ(arity.error().kind, K::FunctionArityMismatch);
    EXPECT_EQ(arity.error().io_kind, "input");
    // formal is the declared count (2), and actual is what the call passes (3).
    EXPECT_EQ(arity.error().formal, 2u);
    EXPECT_EQ(arity.error().actual, 3u);

    auto fanout = load_fixture("functions/fanout.onnx");  // 2^29 nodes if expanded
    ASSERT_FALSE(fanout);
    // The expansion limit surfaces as a GraphBuild error rather than its own kind, so only the
    // message prefix is checked.
    EXPECT_EQ(fanout.error().kind, K::GraphBuild);
    EXPECT_NE(fanout.error().to_string().find("function inlining would produce more than"), std::string::npos);
}

}  // namespace
}  // namespace corvane::onnx
