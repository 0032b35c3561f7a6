// The inliner on protobuf messages: naming, keys, opset merging.
#include <gtest/gtest.h>

#include "onnx/internal.hpp"

namespace corvane::onnx {
namespace {

// Builds a NodeProto for the tests. Domain and name default to empty strings, so a body node made
// without them is in the empty-string domain and has no name.
pb::NodeProto node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out,
                   const std::string& domain = "", const std::string& name = "") {
    pb::NodeProto n;
    n.set_op_type(op);
    n.set_domain(domain);
    n.set_name(name);
    for (auto& i : in) n.add_input(i);
    for (auto& o : out) n.add_output(o);
    return n;
}

// Builds a FunctionProto keyed by domain and name, copying the body nodes in the given order.
pb::FunctionProto function(const std::string& domain, const std::string& name, std::vector<std::string> in,
                           std::vector<std::string> out, std::vector<pb::NodeProto> body) {
    pb::FunctionProto f;
    f.set_domain(domain);
    f.set_name(name);
    for (auto& i : in) f.add_input(i);
    for (auto& o : out) f.add_output(o);
    for (auto& n : body) *f.add_node() = n;
    return f;
}

// Appends one opset_import entry. Calling it again with the same domain adds a second entry rather
// than updating the first.
void opset(pb::ModelProto& m, const std::string& domain, std::int64_t version) {
    auto* o = m.add_opset_import();
    o->set_domain(domain);
    o->set_version(version);
}

// Op types in node order, so a test can check both which calls were expanded and the sequence the
// inliner emitted.
std::vector<std::string> op_types(const pb::GraphProto& g) {
    std::vector<std::string> out;
    for (const auto& n : g.node()) out.push_back(n.op_type());
    return out;
}

// With no functions and no graph, the call still succeeds, but the inner value is empty, meaning
// no rewritten model was produced.
TEST(InlineProto, NoFunctionsIsUnchanged) {
    pb::ModelProto m;  // no graph either
    auto r = inline_functions(m);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

// The function is keyed by the empty domain. Only the call spelled "" matches it, so the "ai.onnx"
// call stays as F and the other expands to Relu. Every function is still removed from the result.
TEST(InlineProto, DefaultDomainSpellingsAreDifferentKeys) {
    pb::ModelProto m;
    *m.add_functions() = function("", "F", {"x"}, {"y"}, {node("Relu", {"x"}, {"y"})});
    *m.mutable_graph()->add_node() = node("F", {"a"}, {"b"}, "ai.onnx");
    *m.mutable_graph()->add_node() = node("F", {"b"}, {"c"}, "");
    auto r = inline_functions(m);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(op_types((*r)->graph()), (std::vector<std::string>{"F", "Relu"}));
    EXPECT_EQ((*r)->functions_size(), 0);
}

// Two functions share the key d::F, and the later Tanh body is the one expanded. The never-called
// function's opset import ("" at 17) is still merged. It lands on the model's single "ai.onnx"
// entry, giving one import at version 17 instead of a second entry.
TEST(InlineProto, LaterFunctionWinsAndUnusedFunctionsMergeOpsets) {
    pb::ModelProto m;
    opset(m, "ai.onnx", 13);
    *m.add_functions() = function("d", "F", {"x"}, {"y"}, {node("Relu", {"x"}, {"y"})});
    *m.add_functions() = function("d", "F", {"x"}, {"y"}, {node("Tanh", {"x"}, {"y"})});
    // An empty body does not stop this function's opset_import from taking part in the merge.
    auto* unused = m.add_functions();
    *unused = function("d", "Unused", {"x"}, {"y"}, {});
    auto* o = unused->add_opset_import();
    o->set_domain("");
    o->set_version(17);
    *m.mutable_graph()->add_node() = node("F", {"a"}, {"b"}, "d");
    auto r = inline_functions(m);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(op_types((*r)->graph()), (std::vector<std::string>{"Tanh"}));
    ASSERT_EQ((*r)->opset_import_size(), 1);
    EXPECT_EQ((*r)->opset_import(0).domain(), "ai.onnx");
    EXPECT_EQ((*r)->opset_import(0).version(), 17);
}

// Each expansion takes the next __fn<k>_ prefix in the order expansions happen. F's first call is
// __fn0 and its nested G is __fn1, so the second F call gets __fn2 and its G gets __fn3. A named
// body node keeps its name after the prefix ("abs"), and an unnamed one gets n<position> (Neg at 0
// gives n0).
TEST(InlineProto, NamesAndNestedIndices) {
    pb::ModelProto m;
    opset(m, "", 17);
    // G(x) = Neg(x); F(x) = G(Abs(x)) with internal t.
    *m.add_functions() = function("d", "G", {"x"}, {"y"}, {node("Neg", {"x"}, {"y"})});
    *m.add_functions() =
        function("d", "F", {"x"}, {"y"}, {node("Abs", {"x"}, {"t"}, "", "abs"), node("G", {"t"}, {"y"}, "d")});
    *m.mutable_graph()->add_node() = node("F", {"a"}, {"b"}, "d");
    *m.mutable_graph()->add_node() = node("F", {"b"}, {"c"}, "d");
    auto r = inline_functions(m);
    ASSERT_TRUE(r && *r);
    const auto& g = (*r)->graph();
    // Two Abs and two Neg nodes: each F call contributes Abs plus the Neg from its inlined G.
    ASSERT_EQ(g.node_size(), 4);
    EXPECT_EQ(g.node(0).name(), "__fn0_abs");
    EXPECT_EQ(g.node(0).output(0), "__fn0_t");
    // The internal value t is prefixed, while G's output y is bound straight to the outer call's
    // actual output b.
    EXPECT_EQ(g.node(1).name(), "__fn1_n0");  // the nested call took the next index
    EXPECT_EQ(g.node(1).input(0), "__fn0_t");
    EXPECT_EQ(g.node(1).output(0), "b");
    EXPECT_EQ(g.node(2).name(), "__fn2_abs");
    EXPECT_EQ(g.node(3).name(), "__fn3_n0");
}

// G returns its input unchanged with no body. When the call's output is absent ("") or already
// equals the input ("a"), no node is needed, so the graph ends up empty.
TEST(InlineProto, PassThroughWithoutNode) {
    pb::ModelProto m;
    opset(m, "d", 1);
    *m.add_functions() = function("d", "G", {"x"}, {"x"}, {});
    *m.mutable_graph()->add_node() = node("G", {"a"}, {""}, "d");
    *m.mutable_graph()->add_node() = node("G", {"a"}, {"a"}, "d");
    auto r = inline_functions(m);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->graph().node_size(), 0);
    EXPECT_EQ((*r)->opset_import_size(), 1);  // no Identity emitted: no default-domain import added
}

// alpha refers to an attribute "slope" that the call never supplies. The inlined LeakyRelu keeps
// no attributes instead of failing.
TEST(InlineProto, UndeclaredReferenceIsDropped) {
    pb::ModelProto m;
    opset(m, "", 17);
    auto body = node("LeakyRelu", {"x"}, {"y"});
    auto* a = body.add_attribute();
    a->set_name("alpha");
    a->set_ref_attr_name("slope");
    *m.add_functions() = function("d", "F", {"x"}, {"y"}, {body});
    *m.mutable_graph()->add_node() = node("F", {"a"}, {"b"}, "d");
    auto r = inline_functions(m);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->graph().node(0).attribute_size(), 0);
}

// A call inside an If branch's graph is expanded within that branch, so the branch ends up holding
// Relu in place of F.
TEST(InlineProto, CallsInsideSubgraphsExpandInPlace) {
    pb::ModelProto m;
    opset(m, "", 17);
    *m.add_functions() = function("d", "F", {"x"}, {"y"}, {node("Relu", {"x"}, {"y"})});
    auto if_node = node("If", {"c"}, {"z"});
    auto* attr = if_node.add_attribute();
    attr->set_name("then_branch");
    attr->set_type(pb::AttributeProto::GRAPH);
    *attr->mutable_g()->add_node() = node("F", {"a"}, {"z1"}, "d");
    *m.mutable_graph()->add_node() = if_node;
    auto r = inline_functions(m);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(op_types((*r)->graph().node(0).attribute(0).g()), (std::vector<std::string>{"Relu"}));
}

// The pool must resolve ModelProto from the onnx.proto3 file and carry IR_VERSION as 13. Repeat
// calls return the same pool object.
TEST(DescriptorPool, HasTheSchema) {
    const auto& pool = onnx_descriptor_pool();
    const auto* model = pool.FindMessageTypeByName("onnx.ModelProto");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->file()->name(), "onnx.proto3");
    const auto* version = pool.FindEnumValueByName("onnx.IR_VERSION");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->number(), 13);
    EXPECT_EQ(&pool, &onnx_descriptor_pool());
}

}  // namespace
}  // namespace corvane::onnx
