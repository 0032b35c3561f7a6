/*
 * Exercises the Graph IR directly. It checks that ids are dense per kind, that nodes link values
 * to their producers and consumers, that dead ids either throw InvariantError or return null, and
 * that topological order breaks ties by smallest id. It also checks symbol interning, per-value
 * known dtype and shape marks, and attribute lookup.
 */
#include <gtest/gtest.h>

#include "onnx_ir/graph.hpp"
#include "onnx_ir/invariant.hpp"

namespace corvane::onnx {
namespace {

// Inputs are optional so a test can place an absent operand in a given slot.
Node make_node(std::vector<std::optional<ValueId>> in, std::vector<ValueId> out, std::string op = "Op") {
    Node n;
    n.op_type = std::move(op);
    n.inputs = std::move(in);
    n.outputs = std::move(out);
    return n;
}

// Value and node ids count from 0 separately, each in insertion order.
TEST(Graph, IdsAreDenseInInsertionOrder) {
    Graph g;
    EXPECT_EQ(g.add_value(DataType::Float32, {}).index, 0u);
    EXPECT_EQ(g.add_value(DataType::Float32, {}).index, 1u);
    ValueId v2 = g.add_value(DataType::Int64, {Dim::known(3)});
    EXPECT_EQ(v2.index, 2u);
    EXPECT_EQ(g.value(v2).id, v2);
    EXPECT_EQ(g.add_node(make_node({}, {})).index, 0u);
    EXPECT_EQ(g.add_node(make_node({}, {})).index, 1u);
    EXPECT_EQ(to_string(ValueId{3}), "ValueId(3)");
    EXPECT_EQ(to_string(NodeId{0}), "NodeId(0)");
}

TEST(Graph, LinksConsumersAndProducers) {
    Graph g;
    ValueId x = g.add_value(DataType::Float32, {});
    ValueId y = g.add_value(DataType::Float32, {});
    // Consumers are recorded per input slot, so x appears at slots 0 and 2 and the nullopt slot is
    // skipped. add_node also accepts ids like 42 and 99 that no value holds, without throwing.
    NodeId n = g.add_node(make_node({x, std::nullopt, x, ValueId{42}}, {y, ValueId{99}}));
    EXPECT_EQ(g.value(x).consumers, (std::vector<Consumer>{{n, 0}, {n, 2}}));
    EXPECT_EQ(g.value(y).producer, n);
    NodeId m = g.add_node(make_node({}, {y}));
    EXPECT_EQ(g.value(y).producer, m);  // the later producer wins
}

// Seven values occupy ids 0 to 6, so 7 is just past the end. try_value returns null, while value
// throws. With no nodes, node 0 is equally dead, and add_output rejects an unknown id.
TEST(Graph, DeadIdsAbortOrGiveNothing) {
    Graph g;
    for (int i = 0; i < 7; ++i) g.add_value(DataType::Float32, {});
    EXPECT_EQ(g.try_value(ValueId{7}), nullptr);
    try {
        (void)g.value(ValueId{7});
        FAIL();
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "value id not live in graph");
    }
    try {
        (void)g.node(NodeId{0});
        FAIL();
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "node id not live in graph");
    }
    EXPECT_THROW(g.add_output(ValueId{9}), InvariantError);
}

// Trace: a and node 4 are ready first, and a has the smaller id. Then c (1) and b (3) become
// ready, and c goes first. d (2) waits for b. After b, d comes before node 4.
TEST(Graph, TopologicalOrderSmallestIdFirst) {
    Graph g;
    ValueId a_out = g.add_value(DataType::Float32, {});
    ValueId c_out = g.add_value(DataType::Float32, {});
    ValueId b_out = g.add_value(DataType::Float32, {});
    NodeId a = g.add_node(make_node({}, {a_out}, "a"));
    NodeId c = g.add_node(make_node({a_out}, {c_out}, "c"));
    NodeId d = g.add_node(make_node({b_out, c_out}, {}, "d"));  // reads b before b exists
    NodeId b = g.add_node(make_node({a_out}, {b_out}, "b"));
    g.add_node(make_node({}, {}));
    auto order = g.topological_order();
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, (std::vector<NodeId>{a, c, b, d, NodeId{4}}));
    EXPECT_TRUE(Graph().topological_order()->empty());
}

// Each node needs the other's output, so no order exists and the result is empty.
TEST(Graph, CycleHasNoOrder) {
    Graph g;
    ValueId p = g.add_value(DataType::Float32, {});
    ValueId q = g.add_value(DataType::Float32, {});
    g.add_node(make_node({q}, {p}));
    g.add_node(make_node({p}, {q}));
    EXPECT_FALSE(g.topological_order());
}

// Interning returns the existing id for a name seen before, while new_symbol always allocates a
// fresh unnamed id.
TEST(Graph, Symbols) {
    Graph g;
    EXPECT_EQ(g.intern_symbol("batch"), 0u);
    EXPECT_EQ(g.intern_symbol("batch"), 0u);
    EXPECT_EQ(g.new_symbol(std::nullopt), 1u);
    EXPECT_EQ(g.new_symbol(std::nullopt), 2u);
    EXPECT_EQ(g.symbols.at(0).name, "batch");
    EXPECT_FALSE(g.symbols.at(1).name);
}

// A new value starts with known dtype and shape. Marks change only the value they are applied to.
TEST(Graph, DeclarationMarks) {
    Graph g;
    ValueId v = g.add_value(DataType::Float32, {});
    ValueId w = g.add_value(DataType::Float32, {});
    EXPECT_TRUE(g.has_known_dtype(v));
    g.mark_dtype_unknown(v);
    EXPECT_FALSE(g.has_known_dtype(v));
    EXPECT_TRUE(g.has_known_dtype(w));
    g.mark_dtype_known(v);
    EXPECT_TRUE(g.has_known_dtype(v));
    g.mark_shape_unknown(w);
    EXPECT_FALSE(g.has_known_shape(w));
}

// as_str returns text for the plain string and nothing for both the byte string under "s" and the
// int attribute. A missing name gives null.
TEST(Graph, Attributes) {
    Node n;
    n.attributes.emplace("s", Attribute{std::string("\xff\xfe")});
    n.attributes.emplace("t", Attribute{std::string("text")});
    n.attributes.emplace("i", Attribute{std::int64_t{3}});
    EXPECT_FALSE(n.attribute("s")->as_str());
    EXPECT_EQ(n.attribute("t")->as_str(), "text");
    EXPECT_FALSE(n.attribute("i")->as_str());
    EXPECT_EQ(n.attribute("axis"), nullptr);
    EXPECT_EQ(n.attribute("i")->kind(), Attribute::Kind::Int);
}

}  // namespace
}  // namespace corvane::onnx
