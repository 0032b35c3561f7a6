/*
 * Checks a protobuf scanner that reads ONNX model bytes only far enough to list graph nodes and to
 * find a position limit. The helpers write wire format by hand. key packs field number and wire
 * type, and delimited adds a length prefix. node puts op_type in field 4 and domain in field 7 of
 * graph field 1, and model adds ir_version before graph field 7. scan_model_control_flow returns
 * the nodes or an error carrying a field path, has_control_flow judges that list, and
 * scan_position_limit returns an optional table size.
 */
#include "engine/model_scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvane::engine {
namespace {

// A minimal protobuf writer for the test messages.
std::string varint(std::uint64_t v) {
    std::string out;
    // Seven bits go per byte, low group first, with the high bit set while more follow: 300
    // becomes 0xAC then 0x02.
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
    return out;
}
// Field 7 with wire type 2 gives (7 << 3) | 2 = 58.
std::string key(std::uint32_t field, int wire) { return varint((static_cast<std::uint64_t>(field) << 3) | wire); }
std::string delimited(std::uint32_t field, const std::string& body) {
    return key(field, 2) + varint(body.size()) + body;
}
std::string node(const std::string& op, const std::string& domain = "", const std::string& extra = "") {
    return delimited(1, delimited(4, op) + (domain.empty() ? "" : delimited(7, domain)) + extra);
}
std::string model(const std::string& graph_body) {
    return key(1, 0) + varint(8) + delimited(7, graph_body);  // ir_version, graph
}
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
bool flow(const std::string& s) {
    auto nodes = scan_model_control_flow(bytes(s));
    // A scan error fails the test and then reads as no control flow.
    EXPECT_TRUE(nodes) << nodes.error().to_string();
    return nodes && has_control_flow(*nodes);
}

TEST(ModelScan, EmptyBytesAreAModelWithoutGraph) {
    auto nodes = scan_model_control_flow({});
    ASSERT_TRUE(nodes);
    EXPECT_TRUE(nodes->empty());
}

TEST(ModelScan, ControlFlowByTypeAndDomain) {
    EXPECT_TRUE(flow(model(node("Loop"))));
    EXPECT_TRUE(flow(model(node("If", "ai.onnx"))));
    EXPECT_TRUE(flow(model(node("Add") + node("Scan"))));
    // A control-flow name outside the default and ai.onnx domains, in another letter case, or
    // under ai.onnx.ml is not counted.
    EXPECT_FALSE(flow(model(node("Loop", "com.custom"))));
    EXPECT_FALSE(flow(model(node("loop"))));
    EXPECT_FALSE(flow(model(node("If", "ai.onnx.ml"))));
}

TEST(ModelScan, SubgraphsAreNotRead) {
    // An If node whose else-branch (attribute 5, graph field 6) holds a Loop: found through the If.
    const std::string branch = delimited(5, delimited(1, std::string("else_branch")) + delimited(6, node("Loop")));
    EXPECT_TRUE(flow(model(node("If", "", branch))));
    // A Loop only inside an attribute of a non-control-flow node is not seen.
    auto nodes = scan_model_control_flow(bytes(model(node("Custom", "", branch))));
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 1U);
    EXPECT_EQ((*nodes)[0], (ScanNode{"Custom", ""}));
}

TEST(ModelScan, SkipsEveryWireTypeAndMergesRepeatedGraphs) {
    // Builds one field of every wire type: varint 9, fixed64 10 with 8 bytes, fixed32 11 with 4
    // bytes, group 12 wrapping a varint, and a 1000-byte delimited field 14. All of them must be
    // skipped.
    const std::string skipped = key(9, 0) + varint(300) + key(10, 1) + std::string(8, '\0') + key(11, 5) +
                                std::string(4, '\0') + key(12, 3) + key(13, 0) + varint(1) + key(12, 4) +
                                delimited(14, std::string(1000, 'w'));
    // The skipped fields sit at both model and graph level, and a second graph field 7 after the
    // model adds its node B to A's list.
    const std::string bytes_text = skipped + model(skipped + node("A")) + delimited(7, node("B"));
    auto nodes = scan_model_control_flow(bytes(bytes_text));
    ASSERT_TRUE(nodes) << nodes.error().to_string();
    ASSERT_EQ(nodes->size(), 2U);
    EXPECT_EQ((*nodes)[1].op_type, "B");
    // A text field given twice keeps the last value.
    nodes = scan_model_control_flow(bytes(model(delimited(1, delimited(4, "X") + delimited(4, "Loop")))));
    ASSERT_TRUE(nodes);
    EXPECT_EQ(nodes->at(0).op_type, "Loop");
}

TEST(ModelScan, DecodeErrors) {
    const std::string truncated_varint = key(1, 0) + "\x80";
    // 0x80 promises another varint byte that never comes.
    EXPECT_FALSE(scan_model_control_flow(bytes(truncated_varint)));
    const std::string long_length = key(7, 2) + varint(100) + "abc";
    // The length says 100 bytes but only three follow.
    EXPECT_FALSE(scan_model_control_flow(bytes(long_length)));
    const std::string wrong_wire = key(7, 0) + varint(1);
    auto wrong = scan_model_control_flow(bytes(wrong_wire));
    ASSERT_FALSE(wrong);
    // A graph field sent as a varint is rejected, and the path names only that one field.
    EXPECT_EQ(wrong.error().path.size(), 1U);
    EXPECT_FALSE(scan_model_control_flow(bytes(key(1, 4))));               // end group without start
    EXPECT_FALSE(scan_model_control_flow(bytes(key(1, 3) + key(2, 4))));   // another field number
    EXPECT_FALSE(scan_model_control_flow(bytes(std::string(1, '\x07'))));  // field number 0
    EXPECT_FALSE(scan_model_control_flow(bytes(std::string(1, '\x0e'))));  // wire type 6
    // Groups nest until the recursion limit.
    auto nested = [](int depth) {
        std::string text;
        // Each start group (wire 3) must meet an end group (wire 4) of the same field; 50 levels
        // pass and 120 exceed the depth the scanner allows.
        for (int i = 0; i < depth; ++i) text += key(5, 3);
        for (int i = 0; i < depth; ++i) text += key(5, 4);
        return text;
    };
    EXPECT_TRUE(scan_model_control_flow(bytes(nested(50))));
    EXPECT_FALSE(scan_model_control_flow(bytes(nested(120))));
}

TEST(ModelScan, InvalidUtf8NamesTheFieldPath) {
    auto result = scan_model_control_flow(bytes(model(node("\xff\xfe"))));
    ASSERT_FALSE(result);
    const auto& path = result.error().path;
    // The path runs from the innermost field outward: op_type, then node, then graph.
    ASSERT_EQ(path.size(), 3U);
    EXPECT_EQ(path[0], (std::pair<std::string_view, std::string_view>{"ScanNodeProto", "op_type"}));
    EXPECT_EQ(path[1], (std::pair<std::string_view, std::string_view>{"ScanGraphProto", "node"}));
    EXPECT_EQ(path[2], (std::pair<std::string_view, std::string_view>{"ScanModelProto", "graph"}));
}

// Position-table pieces: a graph input, a wired node, an integer attribute, an initializer's shape.
std::string graph_input(const std::string& name) { return delimited(11, delimited(1, name)); }
std::string wired(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
                  const std::string& domain = "", const std::string& attributes = "") {
    std::string body;
    for (const auto& in : inputs) body += delimited(1, in);
    body += delimited(2, output) + delimited(4, op) + (domain.empty() ? "" : delimited(7, domain)) + attributes;
    return delimited(1, body);
}
std::string int_attribute(const std::string& name, std::uint64_t value) {
    // Field 1 holds the attribute name, field 3 the integer and field 20 the attribute type.
    return delimited(5, delimited(1, name) + key(3, 0) + varint(value) + key(20, 0) + varint(2));
}
std::string initializer(const std::string& name, const std::vector<std::uint64_t>& dims, bool packed = false) {
    std::string body;
    // Dims go either as one length-delimited run of varints or as a separate varint per dimension,
    // and the scanner must read both forms.
    if (packed) {
        std::string values;
        for (auto d : dims) values += varint(d);
        body += delimited(1, values);
    } else {
        for (auto d : dims) body += key(1, 0) + varint(d);
    }
    return delimited(5, body + delimited(8, name) + delimited(9, std::string(64, 'w')));  // raw_data skipped
}
std::optional<std::uint64_t> limit_of(const std::string& graph) {
    auto limit = scan_position_limit(bytes(model(graph)));
    EXPECT_TRUE(limit) << limit.error().to_string();
    // A scan error fails the test and reads as no limit.
    return limit ? *limit : std::nullopt;
}

TEST(ModelScan, PositionLimitFromTheGraphsTables) {
    // Each limit below is the first dimension of a table that position_ids reach, either through a
    // Gather on axis 0 or as a fused rotary cache. When two tables are reached the smaller wins,
    // so 2048 and 512 give 512.
    const std::string positions = graph_input("input_ids") + graph_input("position_ids");
    // A learned position embedding gathered by position_ids, through a cast.
    EXPECT_EQ(limit_of(positions + initializer("wpe", {1024, 64}) + wired("Cast", {"position_ids"}, "p") +
                       wired("Gather", {"wpe", "p"}, "pos")),
              1024U);
    // Rotary tables gathered by position: the smaller of two (packed dims read too).
    EXPECT_EQ(limit_of(positions + initializer("cos", {2048, 8}, true) + initializer("sin", {512, 8}) +
                       wired("Unsqueeze", {"position_ids", "axes"}, "u") + wired("Gather", {"cos", "u"}, "c") +
                       wired("Gather", {"sin", "position_ids"}, "s", "", int_attribute("axis", 0))),
              512U);
    // The token embedding is gathered by input_ids, not positions; a Gather on another axis is no table.
    EXPECT_EQ(limit_of(positions + initializer("wte", {32000, 64}) + initializer("t", {99, 64}) +
                       wired("Gather", {"wte", "input_ids"}, "e") +
                       wired("Gather", {"t", "position_ids"}, "x", "", int_attribute("axis", 1))),
              std::nullopt);
    // Positions changed by arithmetic are not followed.
    EXPECT_EQ(limit_of(positions + initializer("wpe", {1024, 64}) + wired("Add", {"position_ids", "one"}, "p") +
                       wired("Gather", {"wpe", "p"}, "pos")),
              std::nullopt);
    // Rotary caches of the fused operators.
    EXPECT_EQ(limit_of(positions + initializer("cos_cache", {4096, 32}) +
                       wired("RotaryEmbedding", {"q", "position_ids", "cos_cache", "sin_cache"}, "r", "com.microsoft")),
              4096U);
    // GroupQueryAttention has no position_ids input here; its cache at input 7 counts because
    // do_rotary is 1.
    EXPECT_EQ(limit_of(initializer("cos_cache", {8192, 32}) +
                       wired("GroupQueryAttention",
                             {"q", "k", "v", "pk", "pv", "seqlens_k", "total", "cos_cache", "sin_cache"}, "o",
                             "com.microsoft", int_attribute("do_rotary", 1))),
              8192U);
    EXPECT_EQ(limit_of(initializer("cos_cache", {8192, 32}) +
                       wired("GroupQueryAttention", {"q", "k", "v", "pk", "pv", "seqlens_k", "total", "cos_cache"}, "o",
                             "com.microsoft")),
              std::nullopt);  // without do_rotary the cache is not used
    // An empty graph holds no table, so there is no limit.
    EXPECT_EQ(limit_of(""), std::nullopt);
}

TEST(ModelScan, FileChecks) {
    // A file that cannot be read is reported as having control flow, as are undecodable bytes
    // below, while an empty file is a model with no graph.
    EXPECT_TRUE(model_file_has_control_flow("/nonexistent/model.onnx"));
    const auto dir = std::filesystem::temp_directory_path() / ("corvane_scan_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return dir / name;
    };
    EXPECT_FALSE(model_file_has_control_flow(write("plain.onnx", model(node("MatMul")))));
    EXPECT_TRUE(model_file_has_control_flow(write("loop.onnx", model(node("Loop")))));
    EXPECT_TRUE(model_file_has_control_flow(write("broken.onnx", std::string("\x3a\xff"))));
    EXPECT_FALSE(model_file_has_control_flow(write("empty.onnx", "")));
    // Text-format models go through the converter; without one they count as control flow.
    const auto text = write("m.onnx.textproto", "graph { node { op_type: \"Add\" } }");
    EXPECT_TRUE(model_file_has_control_flow(text));
    // The converter's output, a binary model with one Add node, is what gets scanned.
    EXPECT_FALSE(model_file_has_control_flow(
        text, [](std::string_view) -> std::expected<std::string, onnx::LoadError> { return model(node("Add")); }));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::engine
