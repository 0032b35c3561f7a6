// The model encoder: edge cases on small text-format models, and the node-test corpus written
// back and loaded again.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "graph_compare.hpp"
#include "test_util.hpp"
#include "onnx/encoder.hpp"
#include "onnx/onnx_model.hpp"
#include "onnx/text_format.hpp"

namespace corvane::onnx {
namespace {

namespace fs = std::filesystem;

// Converts the text format to protobuf bytes, then to a Model; dir is where external data
// locations resolve. Failures are recorded with EXPECT since the helper returns a value.
Model load_text(const std::string& text, const fs::path& dir = ".") {
    auto bytes = parse_model_text(text);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    auto model = load_model(*bytes, dir);
    EXPECT_TRUE(model) << model.error().to_string();
    return std::move(*model);
}

// Encodes with an ir_version 8 header unless a test passes its own. The weight store supplies the
// bytes of external initializers.
pb::ModelProto encode(const Model& m, ModelHeader header = {.ir_version = 8}) {
    auto out = encode_model(header, m.graph, m.weights.get());
    EXPECT_TRUE(out) << out.error().to_string();
    return *out;
}

// Linear search by name; returns nullptr when no entry matches.
const pb::ValueInfoProto* find_info(const google::protobuf::RepeatedPtrField<pb::ValueInfoProto>& list,
                                    const std::string& name) {
    for (const auto& v : list) {
        if (v.name() == name) return &v;
    }
    return nullptr;
}

// Prefix shared by the text models: ir_version 8 and default-domain opset 17.
constexpr const char* kOpset = "ir_version: 8 opset_import { domain: \"\" version: 17 } ";

TEST(Encoder, AttributesSortedDefaultDomainEmptyAndIdentityValues) {
    auto m = load_text(std::string(kOpset) + R"(graph {
        node { input: "x" output: "y" op_type: "LeakyRelu" domain: "ai.onnx"
               attribute { name: "beta" type: FLOAT f: 1 } attribute { name: "alpha" type: FLOAT f: 0.5 }
               attribute { name: "axis" type: INT i: 1 } }
        node { input: "y" input: "" input: "x" output: "" output: "z" op_type: "Custom" domain: "my.domain" }
        node { input: "z" output: "io" op_type: "Relu" }
        input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_param: "n" } dim { } dim { dim_value: 3 } } } } }
        output { name: "io" type { tensor_type { elem_type: 1 } } }
      } opset_import { domain: "my.domain" version: 1 })");
    // Expected: the ai.onnx domain is written as the empty default domain, and attributes come out
    // sorted by name regardless of input order. The Custom node's empty input and output names
    // also stay in their positions.
    auto p = encode(m);
    const auto& g = p.graph();
    ASSERT_EQ(g.node_size(), 3);
    const auto& leaky = g.node(0);
    EXPECT_EQ(leaky.domain(), "");
    ASSERT_EQ(leaky.attribute_size(), 3);
    EXPECT_EQ(leaky.attribute(0).name(), "alpha");
    EXPECT_EQ(leaky.attribute(1).name(), "axis");
    EXPECT_EQ(leaky.attribute(1).type(), pb::AttributeProto::INT);
    EXPECT_EQ(leaky.attribute(2).name(), "beta");
    const auto& custom = g.node(1);
    EXPECT_EQ(std::vector<std::string>(custom.input().begin(), custom.input().end()),
              (std::vector<std::string>{"y", "", "x"}));
    EXPECT_EQ(std::vector<std::string>(custom.output().begin(), custom.output().end()),
              (std::vector<std::string>{"", "z"}));
    // Named intermediates are declared; the unnamed output and the graph input are not.
    EXPECT_NE(find_info(g.value_info(), "y"), nullptr);
    EXPECT_EQ(find_info(g.value_info(), "x"), nullptr);
    EXPECT_EQ(find_info(g.value_info(), ""), nullptr);
    // dim_param kept, an unnamed dim written with no value, a known extent as dim_value.
    const auto& shape = g.input(0).type().tensor_type().shape();
    ASSERT_EQ(shape.dim_size(), 3);
    EXPECT_EQ(shape.dim(0).dim_param(), "n");
    EXPECT_EQ(shape.dim(1).value_case(), pb::TensorShapeProto::Dimension::VALUE_NOT_SET);
    EXPECT_EQ(shape.dim(2).dim_value(), 3);
    // Opset imports sorted by domain.
    ASSERT_EQ(p.opset_import_size(), 2);
    EXPECT_EQ(p.opset_import(0).domain(), "");
    EXPECT_EQ(p.opset_import(1).domain(), "my.domain");
}

TEST(Encoder, ValueThatIsInputAndOutputIsListedTwiceNotInValueInfo) {
    auto m = load_text(std::string(kOpset) + R"(graph {
        input { name: "x" type { tensor_type { elem_type: 7 shape { dim { dim_value: 2 } } } } }
        output { name: "x" type { tensor_type { elem_type: 7 shape { dim { dim_value: 2 } } } } } })");
    // x is both input and output. It appears once in each list, keeps elem_type 7, and adds
    // nothing to value_info.
    auto g = encode(m).graph();
    ASSERT_EQ(g.input_size(), 1);
    ASSERT_EQ(g.output_size(), 1);
    EXPECT_EQ(g.output(0).name(), "x");
    EXPECT_EQ(g.output(0).type().tensor_type().elem_type(), 7);
    EXPECT_EQ(g.value_info_size(), 0);
}

TEST(Encoder, UnknownTypesAndShapesStayUnknown) {
    Graph g;
    ValueId typed = g.add_value(DataType::Int64, {});
    g.value_mut(typed).name = "typed_no_shape";
    // Marking the shape unknown makes the encoder omit the shape field. This differs from scalar
    // below, whose empty shape is written as a shape with zero dims.
    g.mark_shape_unknown(typed);
    ValueId untyped = g.add_value(DataType::Float32, {});
    g.value_mut(untyped).name = "untyped";
    // With the dtype unknown the whole type field is left out and only the name is written.
    g.mark_dtype_unknown(untyped);
    g.mark_shape_unknown(untyped);
    ValueId scalar = g.add_value(DataType::Float32, {});
    g.value_mut(scalar).name = "scalar";
    g.add_input(typed);
    g.add_input(untyped);
    g.add_input(scalar);

    auto a = value_info_to_proto(g, typed);
    EXPECT_EQ(a.type().tensor_type().elem_type(), 7);
    EXPECT_FALSE(a.type().tensor_type().has_shape());
    auto b = value_info_to_proto(g, untyped);
    EXPECT_EQ(b.name(), "untyped");
    EXPECT_FALSE(b.has_type());
    auto c = value_info_to_proto(g, scalar);
    ASSERT_TRUE(c.type().tensor_type().has_shape());
    EXPECT_EQ(c.type().tensor_type().shape().dim_size(), 0);
}

TEST(Encoder, OpsetImportForTheDefaultDomainDependsOnIrVersion) {
    Graph g;
    g.opset_imports["com.microsoft"] = 1;
    // At ir_version 8 the encoder adds a default-domain import at version 21, sorted ahead of
    // com.microsoft; at ir_version 2 it adds none.
    auto v8 = encode_model({.ir_version = 8}, g, nullptr).value();
    ASSERT_EQ(v8.opset_import_size(), 2);
    EXPECT_EQ(v8.opset_import(0).domain(), "");
    EXPECT_EQ(v8.opset_import(0).version(), 21);
    EXPECT_EQ(v8.opset_import(1).domain(), "com.microsoft");
    auto v2 = encode_model({.ir_version = 2}, g, nullptr).value();
    ASSERT_EQ(v2.opset_import_size(), 1);
    EXPECT_EQ(v2.opset_import(0).domain(), "com.microsoft");
}

TEST(Encoder, HeaderFieldsAreWritten) {
    Graph g;
    ModelHeader h{.producer_name = "p",
                  .producer_version = "1.2",
                  .domain = "d",
                  .graph_name = "main",
                  .metadata_props = {{"b", "2"}, {"a", "1"}},
                  .doc_string = "doc",
                  .ir_version = 9,
                  .model_version = -4};
    // metadata_props keep the order given (b before a), and from_proto rebuilds a header equal to
    // the one encoded.
    auto p = encode_model(h, g, nullptr).value();
    EXPECT_EQ(p.ir_version(), 9);
    EXPECT_EQ(p.model_version(), -4);
    EXPECT_EQ(p.graph().name(), "main");
    EXPECT_EQ(p.doc_string(), "doc");
    ASSERT_EQ(p.metadata_props_size(), 2);
    EXPECT_EQ(p.metadata_props(0).key(), "b");
    EXPECT_EQ(ModelHeader::from_proto(p), h);
}

// Writes w.bin into a fresh directory before each test and removes the directory afterwards.
class ExternalWeights : public ::testing::Test {
  protected:
    void SetUp() override {
        // One directory per process and test: ctest runs these tests as concurrent processes, and a
        // shared directory let one test rewrite the weight file another had mapped.
        dir_ = fs::temp_directory_path() / fmt::format("corvane_encoder_{}_{}", ::getpid(),
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // Sixteen bytes; the model below reads offset 8, length 8, so initializer B holds
        // IJKLMNOP.
        std::ofstream(dir_ / "w.bin", std::ios::binary).write("ABCDEFGHIJKLMNOP", 16);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// B is two float32 values taken from w.bin. A is four bytes of data_type 2 given inline and
// declared after B.
constexpr const char* kExternalModel = R"(ir_version: 8 opset_import { domain: "" version: 17 } graph {
    initializer { name: "B" data_type: 1 dims: 2 data_location: EXTERNAL
                  external_data { key: "location" value: "w.bin" } external_data { key: "offset" value: "8" }
                  external_data { key: "length" value: "8" } }
    initializer { name: "A" data_type: 2 dims: 4 raw_data: "wxyz" }
    node { input: "B" output: "y" op_type: "Identity" }
    node { input: "A" output: "z" op_type: "Identity" }
    output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }
    output { name: "z" type { tensor_type { elem_type: 2 shape { dim { dim_value: 4 } } } } } })";

TEST_F(ExternalWeights, InitializersInCreationOrderWithInlineBytes) {
    Model m = load_text(kExternalModel, dir_);
    // Initializers come out in declaration order, B before A. B's external bytes are copied in as
    // raw_data, leaving no external_data entries.
    auto g = encode(m).graph();
    ASSERT_EQ(g.initializer_size(), 2);
    EXPECT_EQ(g.initializer(0).name(), "B");
    EXPECT_EQ(g.initializer(0).raw_data(), "IJKLMNOP");
    EXPECT_EQ(g.initializer(0).data_location(), pb::TensorProto::DEFAULT);
    EXPECT_EQ(g.initializer(0).external_data_size(), 0);
    EXPECT_EQ(g.initializer(1).name(), "A");
    EXPECT_EQ(g.initializer(1).raw_data(), "wxyz");
    EXPECT_EQ(g.initializer(1).data_type(), 2);
}

TEST_F(ExternalWeights, MissingStoreAndStringDataFail) {
    Model m = load_text(kExternalModel, dir_);
    // Without a WeightStore the external bytes of B cannot be read, so encoding fails with the
    // initializer named in the message.
    auto no_store = encode_model({.ir_version = 8}, m.graph, nullptr);
    ASSERT_FALSE(no_store);
    EXPECT_EQ(no_store.error().to_string(),
              "graph construction failed: external initializer B: weight bytes unavailable (attach a WeightStore via "
              "Model::with_weights)");
    Graph g = m.graph;
    // The only initializer in the first map entry here is B. Switching its dtype to String makes
    // encoding fail even with the store attached.
    auto id = g.initializers.begin()->first;
    std::get<ExternalData>(g.initializers.at(id)).dtype = DataType::String;
    auto strings = encode_model({.ir_version = 8}, g, m.weights.get());
    ASSERT_FALSE(strings);
    EXPECT_EQ(strings.error().to_string(),
              "graph construction failed: external initializer B: STRING external data is unsupported");
    // Through OnnxModel: without a retained message the encoder runs.
    OnnxModel om{.graph = m.graph, .weights = nullptr, .header = {.ir_version = 8}, .proto = nullptr};
    EXPECT_FALSE(om.to_model_proto());
    om.weights = m.weights;
    EXPECT_EQ(om.to_model_proto().value().graph().initializer(0).raw_data(), "IJKLMNOP");
}

TEST(Encoder, GraphsAttributeUsesTheSubgraphTable) {
    auto m = load_text(std::string(kOpset) + R"(graph {
        node { input: "c" output: "y" op_type: "If"
          attribute { name: "then_branch" type: GRAPH g { name: "then"
              node { input: "x" output: "t" op_type: "Identity" }
              output { name: "t" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } } } } } } }
          attribute { name: "else_branch" type: GRAPH g { name: "else"
              node { input: "x" output: "e" op_type: "Neg" }
              output { name: "e" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } } } } } } } }
        input { name: "c" type { tensor_type { elem_type: 9 shape { } } } }
        input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } } } } }
        output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } } } } } })");
    // Attributes are sorted, so else_branch comes first. Each subgraph is renamed after its
    // attribute rather than keeping its own name.
    auto p = encode(m);
    const auto& node = p.graph().node(0);
    ASSERT_EQ(node.attribute_size(), 2);
    EXPECT_EQ(node.attribute(0).name(), "else_branch");
    EXPECT_EQ(node.attribute(0).type(), pb::AttributeProto::GRAPH);
    EXPECT_EQ(node.attribute(0).g().name(), "else_branch");
    EXPECT_EQ(node.attribute(0).g().node(0).op_type(), "Neg");

    // A Graphs attribute: the table entries "branches[0]" and "branches[1]" win over the held graphs.
    Graph outer;
    auto held = std::make_shared<Graph>();
    auto first = std::make_shared<Graph>();
    first->add_node(Node{.name = "n0", .op_type = "First"});
    auto second = std::make_shared<Graph>();
    second->add_node(Node{.name = "n1", .op_type = "Second"});
    Node node_with_graphs{.op_type = "Multi"};
    // Both list entries point at the same held graph; the subgraphs table, keyed by node id and
    // name[index], supplies the graphs actually written.
    node_with_graphs.attributes.emplace("branches", Attribute{std::vector<GraphPtr>{held, held}});
    NodeId nid = outer.add_node(std::move(node_with_graphs));
    outer.subgraphs[{nid, "branches[0]"}] = first;
    outer.subgraphs[{nid, "branches[1]"}] = second;
    auto g = encode_graph(outer, nullptr, "outer").value();
    const auto& attr = g.node(0).attribute(0);
    EXPECT_EQ(attr.type(), pb::AttributeProto::GRAPHS);
    ASSERT_EQ(attr.graphs_size(), 2);
    EXPECT_EQ(attr.graphs(0).node(0).op_type(), "First");
    EXPECT_EQ(attr.graphs(1).node(0).op_type(), "Second");
    // Each written graph is named by its table key, here branches[1].
    EXPECT_EQ(attr.graphs(1).name(), "branches[1]");
}

TEST(Encoder, EveryAttributeKindRoundTrips) {
    auto m = load_text(std::string(kOpset) + R"(graph {
        node { output: "y" op_type: "Everything" domain: "x.test"
          attribute { name: "f" type: FLOAT f: 1.5 }
          attribute { name: "i" type: INT i: -3 }
          attribute { name: "s" type: STRING s: "\377bytes" }
          attribute { name: "t" type: TENSOR t { dims: 2 data_type: 7 int64_data: 5 int64_data: 6 } }
          attribute { name: "fs" type: FLOATS floats: 1 floats: 2 }
          attribute { name: "is" type: INTS ints: 1 ints: -2 }
          attribute { name: "ss" type: STRINGS strings: "a" strings: "b" }
          attribute { name: "ts" type: TENSORS tensors { dims: 1 data_type: 8 string_data: "q" } }
          attribute { name: "st" type: SPARSE_TENSOR sparse_tensor { dims: 4
              values { dims: 1 data_type: 1 float_data: 2 } indices { dims: 1 data_type: 7 int64_data: 3 } } }
          attribute { name: "sts" type: SPARSE_TENSORS sparse_tensors { dims: 2
              values { dims: 1 data_type: 1 float_data: 1 } indices { dims: 1 data_type: 7 int64_data: 0 } } }
          attribute { name: "tp" type: TYPE_PROTO tp { sequence_type { elem_type { tensor_type { elem_type: 6 shape { dim { dim_param: "k" } } } } } } }
          attribute { name: "tps" type: TYPE_PROTOS type_protos { map_type { key_type: 7 value_type { optional_type { elem_type { sparse_tensor_type { elem_type: 1 } } } } } } }
        }
        output { name: "y" type { tensor_type { elem_type: 1 } } } }
      opset_import { domain: "x.test" version: 1 })");
    // Encodes to bytes and loads again; an empty string from graph_difference means no attribute
    // kind was lost or altered.
    auto bytes = encode_model_bytes({.ir_version = 8}, m.graph, m.weights.get());
    ASSERT_TRUE(bytes);
    auto again = load_model(*bytes, ".");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(test::graph_difference(m.graph, m.weights.get(), again->graph, again->weights.get()), "");
    Graph changed = again->graph;
    // Changing is from {1, -2} to {1, 2} must produce a difference, showing that the comparison
    // sees attribute values.
    changed.node_mut(changed.node_ids().front()).attributes.at("is") = Attribute{std::vector<std::int64_t>{1, 2}};
    EXPECT_EQ(test::graph_difference(m.graph, nullptr, changed, nullptr), "node 0 (Everything): attribute is: ints");
    auto p = encode(m);
    std::vector<int> types;
    for (const auto& a : p.graph().node(0).attribute()) types.push_back(a.type());
    // Attributes sorted by name (f, fs, i, is, s, ss, st, sts, t, tp, tps, ts) give these
    // AttributeProto type codes in that order.
    EXPECT_EQ(types, (std::vector<int>{1, 6, 2, 7, 3, 8, 11, 12, 4, 13, 14, 9}));
    // Attribute 8 is t, whose two int64 values take 2 x 8 = 16 bytes.
    EXPECT_EQ(p.graph().node(0).attribute(8).t().raw_data().size(), 16u);  // typed data written as raw bytes
    EXPECT_EQ(p.graph().node(0).attribute(8).t().int64_data_size(), 0);
}

TEST(EncoderCorpus, NodeTestModelsLoadEncodeLoadToTheSameGraph) {
    auto files = test::node_test_models();
    // Skipped rather than failed when the installed onnx package has no node test models.
    if (files.empty()) GTEST_SKIP() << "no node test data in the onnx package";
    std::size_t compared = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& file : files) {
        auto model = OnnxModel::from_file(file);
        if (!model) continue;  // the loader corpus test covers the failures
        // Dropping the retained message makes to_model_bytes run the encoder instead of reusing
        // the loaded proto.
        model->proto.reset();
        auto bytes = model->to_model_bytes();
        ASSERT_TRUE(bytes) << file << ": " << bytes.error().to_string();
        auto again = load_model(*bytes, ".");
        std::string name = file.parent_path().filename().string();
        if (!again) {
            ADD_FAILURE() << name << ": " << again.error().to_string();
            continue;
        }
        ++compared;
        EXPECT_EQ(test::graph_difference(model->graph, model->weights.get(), again->graph, again->weights.get()), "")
            << name;
        auto expected_opsets = model->graph.opset_imports;
        // When ir_version is above 2 and no default-domain import exists, the encoder adds one at
        // kDefaultEncodedOpset. The expected map gets the same entry so the comparison matches.
        if (model->header.ir_version > 2 && !expected_opsets.contains("")) expected_opsets[""] = kDefaultEncodedOpset;
        EXPECT_EQ(again->graph.opset_imports, expected_opsets) << name;
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("encoder corpus: %zu models compared in %.2f s\n", compared, elapsed);
    // Requiring more than 1000 comparisons keeps the test from passing when most files fail to
    // load or the corpus is nearly empty.
    EXPECT_GT(compared, 1000u);
}

}  // namespace
}  // namespace corvane::onnx
