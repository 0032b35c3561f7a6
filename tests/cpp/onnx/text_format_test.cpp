// Text-format models: byte equality with protoc's encoder, the node-test corpus through
// protoc --decode and back, errors, deep nesting, and the model objects built from text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "onnx/onnx_model.hpp"
#include "test_util.hpp"
#include "onnx/text_format.hpp"
#include "onnx/text_format_detail.hpp"

namespace corvane::onnx {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    // Binary mode, so protoc's output and model files come back byte for byte.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the protoc binary as a child process on files in its own temporary directory, named from
// the process id and a counter, so two instances in one process never share files. The destructor
// removes the directory. Calls on one instance reuse the same in and out files, so they must run
// one after another.
class Protoc {
  public:
    Protoc() {
        dir_ = fs::temp_directory_path() / fmt::format("corvane_protoc_{}_{}", ::getpid(), counter_++);
        fs::create_directories(dir_);
    }
    ~Protoc() { fs::remove_all(dir_); }

    // protoc --encode or --decode of onnx.ModelProto over `input`; nothing when protoc fails.
    std::optional<std::string> run(const char* mode, const std::string& input) const {
        // The text is written to a file first because the child reads it as its standard input.
        std::ofstream(dir_ / "in", std::ios::binary) << input;
        return run_file(mode, dir_ / "in");
    }
    std::optional<std::string> run_file(const char* mode, const fs::path& input) const {
        std::string out = (dir_ / "out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdin reads the input file, its stdout truncates and fills out, and stderr
        // is discarded, so protoc's diagnostics are not shown.
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string mode_arg = fmt::format("--{}=onnx.ModelProto", mode);
        std::string include = fmt::format("-I{}", CORVANE_ONNX_PROTO_DIR);
        std::string protoc = CORVANE_PROTOC;
        // protoc reads onnx.ModelProto from stdin in one form and writes it to stdout in the
        // other; the -I path lets it find onnx.proto3.
        char* argv[] = {protoc.data(), mode_arg.data(), include.data(), const_cast<char*>("onnx.proto3"), nullptr};
        pid_t pid = 0;
        int rc = posix_spawn(&pid, protoc.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // A failed spawn, a failed wait, death by signal and a nonzero exit all give nullopt, so
        // callers cannot tell a rejected input from a protoc that did not run.
        if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return std::nullopt;
        }
        return read_file(out);
    }

  private:
    // Shared by all instances; each constructor takes the next value, which makes the directory
    // names distinct.
    static inline int counter_ = 0;
    fs::path dir_;
};

// Copies the bytes into a std::string so they can be compared with protoc's output, which
// read_file returns as a string.
std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(TextFormat, BytesEqualProtocEncode) {
    // The cases cover empty input, escapes in both quote styles, comments, angle-bracket messages,
    // list syntax, hex and extreme int64 values, inf and nan, enum names, nested graphs in
    // attributes, functions and sparse initializers.
    const char* cases[] = {
        "",
        "ir_version: 7",
        "ir_version: 9 producer_name: \"p\\\"q\\n\" model_version: -5 doc_string: 'single \\'quoted\\''",
        "# a comment\nopset_import { domain: \"\" version: 17 }\nopset_import < domain: \"com.microsoft\" version: 1 >",
        "metadata_props [{ key: \"a\" value: \"1\" }, { key: \"b\" value: \"\\303\\251\" }]",
        R"(graph { name: "g" node { input: ["a", "b"] output: "c" op_type: "Add" }
            initializer { name: "w" dims: [2, 2] data_type: 1 float_data: [1.5, -2e-3, inf, -inf] }
            initializer { name: "r" dims: 3 data_type: 2 raw_data: "\001\002\377" }
            initializer { name: "h" dims: 1 data_type: 10 int32_data: 0x3c00 }
            initializer { name: "d" dims: 1 data_type: 11 double_data: 1.0000000000000002 }
            initializer { name: "u" dims: 1 data_type: 13 uint64_data: 18446744073709551615 }
            initializer { name: "x" data_type: 1 data_location: EXTERNAL external_data { key: "location" value: "w.bin" } }
            input { name: "a" type { tensor_type { elem_type: 1 shape { dim { dim_param: "n" } dim { dim_value: 0 } dim {} } } } }
            value_info { name: "v" type { sequence_type { elem_type { map_type { key_type: 7 value_type { tensor_type { elem_type: 1 } } } } } } }
            output { name: "c" type { optional_type { elem_type { sparse_tensor_type { elem_type: 1 } } } } } })",
        R"(graph { node { op_type: "If" attribute { name: "then_branch" type: GRAPH g { node { op_type: "Loop"
            attribute { name: "body" type: GRAPH g { node { op_type: "Identity" attribute { name: "f" f: nan type: FLOAT } } } } } } }
            attribute { name: "list" type: GRAPHS graphs {} graphs { name: "second" } }
            attribute { name: "ref" ref_attr_name: "outer" type: INT } } })",
        R"(functions { name: "F" domain: "local" input: "x" output: "y" attribute: "alpha"
            attribute_proto { name: "beta" type: FLOAT f: 2 } node { op_type: "Relu" input: "x" output: "y" }
            opset_import { domain: "" version: 18 } overload: "o" }
           training_info { algorithm { name: "step" } update_binding { key: "w" value: "w_new" } })",
        "ir_version: 0x7fffffffffffffff model_version: -9223372036854775808",
        "graph { sparse_initializer { values { name: \"s\" data_type: 1 float_data: 1 } indices { data_type: 7 "
        "int64_data: 2 } dims: 8 } }",
    };
    Protoc protoc;
    for (const char* text : cases) {
        // Each text must encode without error and match protoc --encode byte for byte.
        auto ours = textproto_to_binary(text);
        ASSERT_TRUE(ours) << text << ": " << ours.error().to_string();
        auto expected = protoc.run("encode", text);
        ASSERT_TRUE(expected) << "protoc rejected: " << text;
        EXPECT_EQ(as_string(*ours), *expected) << text;
        // parse_model_text must yield the very same bytes as textproto_to_binary.
        auto loader = parse_model_text(text);
        ASSERT_TRUE(loader);
        EXPECT_EQ(*loader, *ours);
    }
}

TEST(TextFormat, NodeTestModelsThroughProtocDecodeReencodeIdentically) {
    auto files = test::node_test_models();
    if (files.empty()) GTEST_SKIP() << "no node test data in the onnx package";
    ASSERT_GT(files.size(), 1000u);
    // Every fifth model: protoc starts once per model.
    std::vector<fs::path> sample;
    // Indices 0, 5, 10 and so on: one model in five.
    for (std::size_t i = 0; i < files.size(); i += 5) sample.push_back(files[i]);
    files = std::move(sample);
    Protoc protoc;
    auto start = std::chrono::steady_clock::now();
    for (const auto& file : files) {
        // protoc --decode turns the binary file into text, which our encoder then has to turn back
        // into bytes.
        auto text = protoc.run_file("decode", file);
        ASSERT_TRUE(text) << file;
        auto ours = textproto_to_binary(*text);
        ASSERT_TRUE(ours) << file << ": " << ours.error().to_string();
        std::string original = read_file(file);
        pb::ModelProto decoded;
        // The expected bytes are a fresh serialization of the parsed file, not the raw file, so
        // only the canonical encoding has to match.
        ASSERT_TRUE(decoded.ParseFromString(original)) << file;
        EXPECT_EQ(as_string(*ours), decoded.SerializeAsString()) << file;
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("textproto corpus: %zu models in %.2f s\n", files.size(), elapsed);
}

TEST(TextFormat, Errors) {
    auto empty = textproto_to_binary("");
    // Empty text is a valid empty message and encodes to zero bytes.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The text encoder only encodes, so ir_version 0 passes here even though the loader rejects
    // it.
    EXPECT_FALSE(textproto_to_binary("ir_version: 0 graph {}")->empty());  // no ONNX rule is checked

    // Each message is compared in full, including its line:column position.
    const std::pair<const char*, const char*> cases[] = {
        {"bogus: 1", "ONNX TextProto error: 1:6: Message type \"onnx.ModelProto\" has no field named \"bogus\"."},
        {"ir_version: 1\ngraph { node { ", "ONNX TextProto error: 2:16: Expected identifier, got: "},
        {"ir_version: \"x\"", "ONNX TextProto error: 1:13: Expected integer, got: \"x\""},
        {"onnx.ModelProto { }",
         "ONNX TextProto error: 1:5: Message type \"onnx.ModelProto\" has no field named \"onnx\"."},
    };
    // The same text goes through three entry points: textproto_to_binary gives a TextProto
    // ProtoSerdeError, parse_model_text gives a TextProtoParse LoadError, and textproto_converter
    // gives the bare message string.
    for (auto [text, message] : cases) {
        auto r = textproto_to_binary(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind, ProtoSerdeError::Kind::TextProto);
        EXPECT_EQ(r.error().to_string(), message);
        auto loader = parse_model_text(text);
        ASSERT_FALSE(loader);
        EXPECT_EQ(loader.error().kind, LoadError::Kind::TextProtoParse);
        EXPECT_EQ(textproto_converter(text).error(), message);
    }
}

// A graph input whose type nests `levels` sequence types: two messages per level.
std::string nested_type(int levels) {
    // Each level opens and closes two messages, so braces balance. For levels 2 the text is graph
    // { input { name: "x" type { sequence_type { elem_type { sequence_type { elem_type {
    // tensor_type { elem_type: 1 } } } } } } } }.
    std::string text = "graph { input { name: \"x\" type { ";
    for (int i = 0; i < levels; ++i) text += "sequence_type { elem_type { ";
    text += "tensor_type { elem_type: 1 }";
    for (int i = 0; i < levels; ++i) text += " } }";
    return text + " } } }";
}

TEST(TextFormat, DeepNestingIsRefusedNotACrash) {
    // 200000 levels are 400000 nested messages, which must give a recursion limit error, not a
    // stack overflow.
    auto deep = textproto_to_binary(nested_type(200000));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().to_string().find("recursion limit"), std::string::npos) << deep.error().to_string();
    auto loader = parse_model_text(nested_type(200000));
    ASSERT_FALSE(loader);
    EXPECT_EQ(loader.error().kind, LoadError::Kind::TextProtoParse);

    // Deeper than the binary decoder allows but within the text parser's limit: the text parses,
    // and the typed decoder's error arrives inside both prefixes.
    auto bytes = textproto_to_binary(nested_type(60));
    ASSERT_TRUE(bytes);
    // 60 levels pass the text parser, but from_textproto also decodes the message into typed
    // objects, and that decoder's recursion limit is hit.
    auto model = OnnxModel::from_textproto("ir_version: 8 " + nested_type(60));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind, ProtoSerdeError::Kind::TextProto);
    EXPECT_TRUE(model.error().to_string().starts_with("ONNX TextProto error: ONNX JSON error: "))
        << model.error().to_string();
    EXPECT_NE(model.error().to_string().find("recursion limit reached"), std::string::npos);
}

// A one-node Relu model whose header fields, graph name and metadata are read back by the next
// test.
constexpr const char* kRelu =
    R"(ir_version: 8 producer_name: "maker" doc_string: "d" opset_import { domain: "" version: 17 }
    metadata_props { key: "k" value: "v" }
    graph { name: "relu" node { input: "x" output: "y" op_type: "Relu" }
      input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }
      output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } } })";

TEST(OnnxModelText, LoadsKeepsTheMessageAndHeader) {
    auto model = OnnxModel::from_textproto(kRelu);
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_EQ(model->graph.node_count(), 1u);
    ASSERT_TRUE(model->weights);
    EXPECT_EQ(model->header.producer_name, "maker");
    EXPECT_EQ(model->header.graph_name, "relu");
    EXPECT_EQ(model->header.doc_string, "d");
    EXPECT_EQ(model->header.metadata_props, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
    ASSERT_TRUE(model->proto);
    // The proto rebuilt from the loaded model serializes exactly like the message kept from
    // parsing.
    EXPECT_EQ(model->to_model_proto()->SerializeAsString(), model->proto->SerializeAsString());
    // to_model_bytes gives the same bytes as encoding the text directly.
    EXPECT_EQ(as_string(model->to_model_bytes().value()), as_string(textproto_to_binary(kRelu).value()));

    auto empty = OnnxModel::from_textproto("");
    ASSERT_FALSE(empty);
    // Empty text parses to an empty message, which then fails in the loader on ir_version 0, so
    // the error kind is Load and the loader's kind is kept in load.
    EXPECT_EQ(empty.error().kind, ProtoSerdeError::Kind::Load);
    EXPECT_EQ(empty.error().load->kind, LoadError::Kind::InvalidIrVersion);
    auto bad = OnnxModel::from_textproto("graph { nodes {} }");
    ASSERT_FALSE(bad);
    // There is no field named nodes (the field is node), so this fails in text parsing before any
    // loading.
    EXPECT_EQ(bad.error().kind, ProtoSerdeError::Kind::TextProto);
}

TEST(OnnxModelText, HeaderOfSparseModels) {
    pb::ModelProto m;
    auto h = ModelHeader::from_proto(m);
    EXPECT_EQ(h.graph_name, "");
    // An empty message yields an empty graph_name but no doc_string at all, so absent and empty
    // stay distinct.
    EXPECT_EQ(h.doc_string, std::nullopt);
}

// Two sparse initializers named w, the first with dims [4, 8], and one without a name; the
// Identity node reads w, which no node produces.
constexpr const char* kSparse = R"(ir_version: 8 opset_import { domain: "" version: 17 } graph {
    sparse_initializer { values { name: "w" data_type: 1 dims: 2 float_data: [1, 2] }
                         indices { data_type: 7 dims: 2 int64_data: [0, 5] } dims: [4, 8] }
    sparse_initializer { values { name: "w" data_type: 1 dims: 1 float_data: 3 }
                         indices { data_type: 7 dims: 1 int64_data: 0 } dims: 2 }
    sparse_initializer { values { data_type: 1 } }
    node { input: "w" output: "y" op_type: "Identity" }
    output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 4 } dim { dim_value: 8 } } } } } })";

TEST(OnnxModelText, SparseInitializersAreDeclaredAsInputsOnRetry) {
    auto bytes = textproto_to_binary(kSparse).value();
    auto proto = transcode_to_model_proto(bytes).value();
    auto rewritten = declare_initializers_as_inputs(proto);
    // Only one input appears: the first w supplies its dims 4 and 8 and elem_type 1, and neither
    // the second w nor the unnamed entry adds another input.
    ASSERT_EQ(rewritten.graph().input_size(), 1);
    const auto& in = rewritten.graph().input(0);
    EXPECT_EQ(in.name(), "w");
    EXPECT_EQ(in.type().tensor_type().elem_type(), 1);
    ASSERT_EQ(in.type().tensor_type().shape().dim_size(), 2);
    EXPECT_EQ(in.type().tensor_type().shape().dim(0).dim_value(), 4);
    EXPECT_EQ(in.type().tensor_type().shape().dim(1).dim_value(), 8);
    // The sparse initializers themselves are left in place.
    EXPECT_EQ(rewritten.graph().sparse_initializer_size(), 3);

    // The first load fails (w has no producer); the retry loads, and the message kept is the original.
    EXPECT_FALSE(load_model(bytes, "."));
    // from_proto retries with the rewritten proto when the first load fails.
    auto model = OnnxModel::from_proto(proto);
    ASSERT_TRUE(model) << model.error().to_string();
    // The added input shows up only in the loaded graph; the kept proto and the rebuilt proto both
    // stay without inputs.
    EXPECT_EQ(model->proto->graph().input_size(), 0);
    EXPECT_EQ(model->to_model_proto()->graph().input_size(), 0);
    EXPECT_EQ(model->graph.inputs().size(), 1u);

    auto plain = transcode_to_model_proto(textproto_to_binary(kRelu).value()).value();
    // A model without sparse initializers is returned unchanged by the rewrite.
    EXPECT_EQ(declare_initializers_as_inputs(plain).SerializeAsString(), plain.SerializeAsString());
}

TEST(OnnxModelFile, ReadsBinaryFilesWithTheRetry) {
    auto missing = OnnxModel::from_file("/no/such/model.onnx");
    ASSERT_FALSE(missing);
    // The message ends with the system's reason for the failed open.
    EXPECT_EQ(missing.error().to_string(), "failed to read model file /no/such/model.onnx: No such file or directory");
    auto dir = fs::temp_directory_path() / fmt::format("corvane_onnx_model_{}", ::getpid());
    fs::create_directories(dir);
    auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return dir / name;
    };
    // The sparse model loads through from_file as well, so the same retry applies to files, and
    // the stored proto again has no inputs.
    auto sparse = OnnxModel::from_file(write("sparse.onnx", textproto_to_binary(kSparse).value()));
    ASSERT_TRUE(sparse) << sparse.error().to_string();
    EXPECT_EQ(sparse->proto->graph().input_size(), 0);
    // 0x0a opens field 1 as length-delimited, and 0xff is a length varint cut off before it ends,
    // so protobuf parsing fails inside the loader.
    auto garbage = OnnxModel::from_file(write("garbage.onnx", {0x0a, 0xff}));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind, ProtoSerdeError::Kind::Load);
    EXPECT_EQ(garbage.error().load->kind, LoadError::Kind::ProtobufParse);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::onnx
