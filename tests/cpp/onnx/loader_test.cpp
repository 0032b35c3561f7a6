/*
 * Tests the ONNX model loader on fixture files. Each test loads a file through load_fixture, which
 * calls load_model_file on a path under the fixture directory. It then checks either the LoadError
 * kind and a fragment of its message, or the resulting Graph's values, symbols, initializers,
 * subgraphs and weights. Values are found by name with find_value, which returns the first match.
 * Shape checks tell a known size (Dim::known) from a symbolic dim identified by symbol_id in
 * g.symbols, and has_known_shape and has_known_dtype tell an unknown shape apart from an empty
 * dims vector.
 */
#include <gtest/gtest.h>

#include <set>

#include "onnx/load.hpp"
#include "test_util.hpp"

namespace corvane::onnx {
namespace {

using test::find_value;
using test::load_fixture;
using K = LoadError::Kind;

// One rejected fixture: its path relative to the fixture directory, the LoadError kind it must
// fail with, and a substring that must occur in the error's to_string(). Only the substring is
// checked, so the rest of the message can change.
struct InvalidCase {
    const char* file;
    K kind;
    const char* message_part;
};

// Each case loads on its own, so the table's order does not matter and one model's failure does
// not affect another's.
TEST(Loader, InvalidModelsFailWithTheirError) {
    // The message parts show how errors name things: a node without a name appears as "<unnamed
    // node #N>", an operator as domain::op_type, and several graph build errors as a bracketed
    // list, as in the two CycleDetected entries. The external-data case pins only the text up to
    // the colon, not the path after it.
    const InvalidCase cases[] = {
        {"invalid/ir0.onnx", K::InvalidIrVersion, "ir_version 0 is invalid"},
        {"invalid/ir3_no_opset.onnx", K::MissingModelOpsetImport, "ir_version 3 requires at least one opset_import"},
        {"invalid/duplicate_producer.onnx", K::DuplicateValueProducer,
         "value 'h' has multiple producers (output of A and output of B)"},
        {"invalid/ref_attr.onnx", K::RefAttributeOutsideFunction,
         "at node R has attribute 'alpha' referring to function attribute 'alpha'"},
        {"invalid/output_missing.onnx", K::GraphOutputMissingProducer, "graph output 'zzz' has no producer"},
        {"invalid/shadow.onnx", K::SubgraphInputShadowsInitializer, "initializer 'w' in an outer graph"},
        {"invalid/missing_opset.onnx", K::MissingOpsetImport,
         "operator com.microsoft::FusedMatMul at node <unnamed node #0>"},
        {"invalid/missing_opset_in_branch.onnx", K::MissingOpsetImport, "uses domain 'com.microsoft'"},
        {"invalid/control_flow.onnx", K::UnsupportedControlFlow,
         "operator my::Custom at node cf carries a subgraph attribute 'a_graph'"},
        {"invalid/dangling.onnx", K::DanglingTensorRef, "operator ai.onnx::Add at node adder consumes tensor 'ghost'"},
        {"invalid/init_producer.onnx", K::InitializerHasProducer,
         "tensor 'w' is declared as an initializer but is also produced as an output of node writer"},
        {"invalid/dtype0.onnx", K::UnsupportedDataType, "unsupported ONNX data_type 0 at initializer 'bad'"},
        {"invalid/cycle.onnx", K::GraphBuild, "graph construction failed: [CycleDetected]"},
        {"invalid/cycle2.onnx", K::GraphBuild, "graph construction failed: [CycleDetected, CycleDetected]"},
        {"invalid/input_produced.onnx", K::DuplicateValueProducer,
         "value 'x' has multiple producers (graph input and output of <unnamed node #2>)"},
        {"invalid/duplicate_and_recursive.onnx", K::DuplicateValueProducer, "value 'h' has multiple producers"},
        {"invalid/ir2_with_node.onnx", K::MissingOpsetImport, "operator ai.onnx::Identity at node <unnamed node #0>"},
        {"if_types_differ_missing_weights.onnx", K::ExternalDataNotFound, "external data file not found: "},
        {"invalid/no_graph.onnx", K::GraphBuild, "graph construction failed: ModelProto has no graph"},
        {"invalid/no_graph_functions.onnx", K::GraphBuild, "ModelProto has no graph"},
        {"if_types_differ.onnx", K::ShapeInference,
         "shape inference failed: op `If`: branch output element types differ: Float32 != Int64"},
    };
    for (const auto& c : cases) {
        auto m = load_fixture(c.file);
        // ASSERT rather than EXPECT, because error() below may only be read on a failed result; a
        // fixture that loads stops the test here and names the file.
        ASSERT_FALSE(m) << c.file;
        EXPECT_EQ(m.error().kind, c.kind) << c.file << ": " << m.error().to_string();
        // find returns npos when message_part is absent, so this fails on any message missing the
        // fragment, and prints the full message.
        EXPECT_NE(m.error().to_string().find(c.message_part), std::string::npos)
            << c.file << ": " << m.error().to_string();
    }
}

TEST(Loader, IoErrorNamesThePath) {
    // The path cannot exist, so reading fails before any parsing happens.
    auto m = load_model_file("/nonexistent/model.onnx");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, K::Io);
    // Only the prefix is pinned: the path and a colon; the reason text that the system adds
    // afterwards is not checked.
    EXPECT_NE(m.error().to_string().find("failed to read model file /nonexistent/model.onnx: "), std::string::npos);
}

TEST(Loader, IdentityChainCarriesDeclaredShape) {
    auto m = load_fixture("identity_chain.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph& g = m->graph;
    const Value* x = find_value(g, "x");
    const Value* y = find_value(g, "y");
    ASSERT_TRUE(x && y);
    ASSERT_EQ(y->dims.size(), 2u);
    // Equal Dims here means one shared symbol, not merely two unknown sizes: the symbol from x's
    // declaration is carried through the Identity nodes to y.
    EXPECT_EQ(y->dims[0], x->dims[0]);  // the batch symbol
    EXPECT_EQ(y->dims[1], Dim::known(4));
    EXPECT_EQ(g.symbols.at(x->dims[0].symbol_id()).name, "batch");
    // opset_imports is keyed by domain; the default domain is the empty string, imported here at
    // version 17.
    EXPECT_EQ(g.opset_imports.at(""), 17);
    EXPECT_NE(m->weights, nullptr);
}

TEST(Loader, InputNamedLikeInitializerIsNotAnInput) {
    auto m = load_fixture("initializer_input.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph& g = m->graph;
    // An input that has the same name as an initializer is treated as the initializer, so the
    // graph has no inputs left.
    EXPECT_TRUE(g.inputs().empty());
    const Value* shape = find_value(g, "shape");
    ASSERT_TRUE(shape);
    ASSERT_TRUE(g.initializers.contains(shape->id));
    // The output takes the initializer's shape and type through Identity.
    const Value* out = find_value(g, "out");
    EXPECT_EQ(out->dtype, DataType::Int64);
    EXPECT_EQ(out->dims, (std::vector<Dim>{Dim::known(3)}));
    auto bytes = m->weights->initializer_bytes(g.initializers.at(shape->id));
    ASSERT_TRUE(bytes);
    // 24 bytes is three Int64 elements at 8 bytes each, which agrees with the dims {3} checked
    // above.
    EXPECT_EQ(bytes->size(), 24u);
}

TEST(Loader, IfMergeKeepsOuterSymbol) {
    auto m = load_fixture("if_widths.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph& g = m->graph;
    // The If output: the branches' declared widths differ (4 and 8), batch is kept.
    const Value* y = find_value(g, "y");
    const Value* x = find_value(g, "x");
    ASSERT_EQ(y->dims.size(), 2u);
    // Both branches agree on dim 0, so y keeps x's batch symbol.
    EXPECT_EQ(y->dims[0], x->dims[0]);
    EXPECT_FALSE(y->dims[1].is_known());
    // The widths 4 and 8 cannot be merged into one known size, so dim 1 becomes a new symbol that
    // is not batch but is still listed in g.symbols.
    EXPECT_NE(y->dims[1], x->dims[0]);
    EXPECT_TRUE(g.symbols.contains(y->dims[1].symbol_id()));
    EXPECT_EQ(g.subgraphs.size(), 2u);
    // A fresh symbol still counts as a known shape: the rank and each dim's identity are known.
    EXPECT_TRUE(g.has_known_shape(y->id));  // inferred
}

TEST(Loader, UnknownShapesAreNotRankZero) {
    auto m = load_fixture("attributes.onnx");  // Loop has no shape handler
    ASSERT_TRUE(m) << m.error().to_string();
    const Value* b = find_value(m->graph, "y");
    // With no shape handler, y keeps its declared dtype but not a shape. Empty dims alone
    // therefore does not mean rank 0, and has_known_shape must be consulted.
    EXPECT_FALSE(m->graph.has_known_shape(b->id));
    EXPECT_TRUE(m->graph.has_known_dtype(b->id));  // declared Float32 without a shape
    EXPECT_TRUE(b->dims.empty());
}

TEST(Loader, IfBranchesOfDifferentRank) {
    auto m = load_fixture("if_ranks.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Value* y = find_value(m->graph, "y");
    EXPECT_EQ(y->dtype, DataType::Float32);
    EXPECT_TRUE(m->graph.has_known_dtype(y->id));
    EXPECT_FALSE(m->graph.has_known_shape(y->id));
}

TEST(Loader, DeclaredDims) {
    auto m = load_fixture("dims.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph& g = m->graph;
    const Value* a = find_value(g, "a");
    const Value* b = find_value(g, "b");
    ASSERT_EQ(a->dims.size(), 3u);
    ASSERT_EQ(b->dims.size(), 2u);
    // a and b declare the same dim_param, so their dim 0 resolves to one symbol.
    EXPECT_EQ(a->dims[0], b->dims[0]);  // one dim_param, one symbol
    std::set<std::uint32_t> unnamed{a->dims[1].symbol_id(), a->dims[2].symbol_id(), b->dims[1].symbol_id()};
    // A set of size 3 proves that the three dims without a dim_param each received their own
    // symbol, and the loop below shows none of them has a name.
    EXPECT_EQ(unnamed.size(), 3u);
    for (std::uint32_t id : unnamed) EXPECT_FALSE(g.symbols.at(id).name);
    const Value* r0 = find_value(g, "r0");
    EXPECT_TRUE(g.has_known_shape(r0->id));
    // Here, unlike y in UnknownShapesAreNotRankZero, empty dims with a known shape means a true
    // rank-0 value.
    EXPECT_TRUE(r0->dims.empty());
    const Value* seq = find_value(g, "seq");
    EXPECT_FALSE(g.has_known_dtype(seq->id));
    // seq has neither a known dtype nor a known shape.
    EXPECT_FALSE(g.has_known_shape(seq->id));
}

TEST(Loader, AttributeConversions) {
    auto m = load_fixture("attributes.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph& g = m->graph;
    const Node& loop = g.node(NodeId{0});
    ASSERT_NE(loop.attribute("alpha"), nullptr);
    EXPECT_EQ(*loop.attribute("alpha")->get<float>(), 2.5f);
    // beta and gamma do not appear on the converted node, while alpha and delta do, with float and
    // int64 payloads.
    EXPECT_EQ(loop.attribute("beta"), nullptr);
    EXPECT_EQ(loop.attribute("gamma"), nullptr);
    EXPECT_EQ(*loop.attribute("delta")->get<std::int64_t>(), 4);
    std::vector<std::string> keys;
    for (const auto& [key, sub] : g.subgraphs) keys.push_back(key.second);
    // Subgraph table keys pair a NodeId with an attribute name; each graph in a list attribute
    // gets an indexed name such as "branches[1]". The keys come out in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"body", "branches[0]", "branches[1]", "branches[2]"}));
    // The table and the attribute hold one subgraph object.
    EXPECT_EQ(g.subgraphs.at({NodeId{0}, "body"}).get(), loop.attribute("body")->get<GraphPtr>()->get());
}

TEST(Loader, InitializerEncodings) {
    auto m = load_fixture("tensors.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph& g = m->graph;
    auto bytes = [&](const char* name) {
        auto span = *m->weights->initializer_bytes(g.initializers.at(find_value(g, name)->id));
        return std::vector<std::uint8_t>(span.begin(), span.end());
    };
    // Raw bytes are as stored: the three int8 values 1, -1 and 44 each take one byte, -1 being
    // 0xFF in two's complement.
    EXPECT_EQ(bytes("i8"), (std::vector<std::uint8_t>{0x01, 0xFF, 0x2C}));
    // uint32 1 is laid out little-endian over 4 bytes, and uint64 takes 8.
    EXPECT_EQ(bytes("u32"), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(bytes("u64").size(), 8u);
    // IEEE half-precision 1.0 is 0x3C00, stored low byte first.
    EXPECT_EQ(bytes("f16"), (std::vector<std::uint8_t>{0x00, 0x3C}));
    // String tensors have no byte form; their contents sit in TensorData::strings instead.
    EXPECT_TRUE(bytes("str").empty());
    const auto& str = std::get<TensorData>(g.initializers.at(find_value(g, "str")->id));
    EXPECT_EQ(str.strings, (std::vector<std::string>{"ab", "c"}));
    // neg loads with a single dim of known size 0.
    EXPECT_EQ(find_value(g, "neg")->dims, (std::vector<Dim>{Dim::known(0)}));
}

TEST(Loader, DeepSubgraphsAreOwnedOnce) {
    // 30 levels of If: each level holds its two branches once.
    auto m = load_fixture("deep_if.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph* g = &m->graph;
    int depth = 0;
    // At each level the If is taken as the first node, and its then_branch is followed until a
    // graph has no subgraphs; exactly two per level means no branch was registered twice.
    while (!g->subgraphs.empty()) {
        ASSERT_EQ(g->subgraphs.size(), 2u);
        g = g->subgraphs.at({g->node_ids().front(), "then_branch"}).get();
        ++depth;
    }
    EXPECT_EQ(depth, 30);
    // The batch symbol of x reaches the innermost Identity through 30 scopes and comes back out.
    const Value* y = find_value(m->graph, "y");
    ASSERT_EQ(y->dims.size(), 2u);
    // y has the same batch symbol as x after passing out through all 30 nested scopes.
    EXPECT_EQ(y->dims[0], find_value(m->graph, "x")->dims[0]);
    EXPECT_EQ(y->dims[1], Dim::known(4));
}

TEST(Loader, IrVersion2WithoutOpsetsLoadsAGraphWithoutNodes) {
    auto m = load_fixture("ir2_no_nodes.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    // An IR version 2 model without opset imports loads when it has no nodes; with a node it fails
    // with MissingOpsetImport, as in the invalid table above.
    EXPECT_EQ(m->graph.node_count(), 0u);
}

TEST(Loader, TwoLoadsAreIndependent) {
    auto a = load_fixture("external/model.onnx");
    auto b = load_fixture("external/model.onnx");
    ASSERT_TRUE(a && b);
    // Separate loads of the same file get separate weight stores.
    EXPECT_NE(a->weights.get(), b->weights.get());
    // The first initializer of this model is external, so its path can be used to look up the
    // backing file in each store.
    const auto& path = std::get<ExternalData>(a->graph.initializers.begin()->second).path;
    // Each store also opens its own handle on the external file, so the two identities differ.
    EXPECT_NE(a->weights->file(path)->identity(), b->weights->file(path)->identity());
}

}  // namespace
}  // namespace corvane::onnx
