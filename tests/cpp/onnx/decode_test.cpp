/*
 * Checks how check_model_bytes and load_model reject malformed ONNX protobuf input. Small helpers
 * hand-encode protobuf wire bytes: put_varint writes base-128 integers, field wraps a body as a
 * length-delimited field, and nested_model stacks graph, node and attribute messages to reach the
 * nesting limit. parse_error runs check_model_bytes and requires a ProtobufParse kind on failure.
 * It then returns the message text, so tests can compare whole reasons, including the field path
 * from ModelProto down to the failing field.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "onnx/load.hpp"

namespace corvane::onnx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Emits seven bits per byte, lowest first, with 0x80 set on every byte except the last; the cast
// keeps only the low eight bits. Example: 300 gives 0xAC then 0x02.
void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

Bytes field(int number, const Bytes& body) {
    Bytes out;
    // The tag is the field number shifted left three bits, with wire type 2 (length-delimited) in
    // the low bits. So field 7 gives 0x3A, the same byte used literally in the Reasons cases.
    put_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A ModelProto whose graph nests If-like subgraphs `levels` deep:
// ModelProto.graph -> GraphProto.node -> NodeProto.attribute -> AttributeProto.g -> ...
Bytes nested_model(int levels) {
    Bytes graph;  // innermost GraphProto: empty
    for (int i = 0; i < levels; ++i) {
        Bytes attribute = field(6, graph);  // AttributeProto.g
        Bytes node = field(5, attribute);   // NodeProto.attribute
        graph = field(1, node);             // GraphProto.node
    }
    // Tag 0x08 is field 1 with wire type 0 (varint), followed by the value 8.
    Bytes model = {0x08, 0x08};  // ir_version 8
    Bytes g = field(7, graph);   // ModelProto.graph
    model.insert(model.end(), g.begin(), g.end());
    return model;
}

std::string parse_error(const Bytes& bytes) {
    auto r = check_model_bytes(bytes);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind, LoadError::Kind::ProtobufParse);
    return r.error().to_string();
}

TEST(Decode, RecursionLimit) {
    // 33 levels are 1 + 3 * 33 = 100 nested messages: accepted; 34 exceed the limit.
    EXPECT_EQ(parse_error(nested_model(33)), "ok");
    std::string error = parse_error(nested_model(34));
    EXPECT_NE(error.find("recursion limit reached"), std::string::npos) << error;
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the field path of the outer levels.
    EXPECT_EQ(error.rfind("failed to parse ONNX protobuf: ModelProto.graph: GraphProto.node: ", 0), 0u) << error;
}

TEST(Decode, Reasons) {
    struct Case {
        Bytes bytes;
        const char* reason;
    };
    // The cases are, in order: an unterminated varint; field number 0; a declared length of 5 with
    // one byte left; wire type 4 (end group) on field 1; a two-byte string that is not valid
    // UTF-8; and a nested NodeProto.input declaring 3 bytes with only one present.
    const Case cases[] = {
        {{0x08, 0xFF, 0xFF}, "failed to parse ONNX protobuf: ModelProto.ir_version: invalid varint"},
        {{0x00, 0x01}, "failed to parse ONNX protobuf: invalid tag value: 0"},
        {{0x3A, 0x05, 0x01}, "failed to parse ONNX protobuf: ModelProto.graph: delimited length exceeded"},
        {{0x0C}, "failed to parse ONNX protobuf: unexpected end group tag"},
        {{0x12, 0x02, 0xC3, 0x28},
         "failed to parse ONNX protobuf: ModelProto.producer_name: invalid string value: data is not UTF-8 encoded"},
        {field(7, field(1, {0x0A, 0x03, 'a'})),
         "failed to parse ONNX protobuf: ModelProto.graph: GraphProto.node: NodeProto.input: delimited length "
         "exceeded"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.reason);
}

TEST(Decode, TwoGibibytesRefusedBeforeParsing) {
    const std::size_t size = std::size_t{1} << 31;
    // PROT_NONE with MAP_NORESERVE reserves 2^31 bytes of address space without backing memory.
    // Any read of it faults, so the test can pass only if the size is refused before a byte is
    // touched.
    void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto r = load_model(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(region), size), ".");
    // Unmapped before the assertions because a failing ASSERT returns from the test early and
    // would leave the mapping in place.
    munmap(region, size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LoadError::Kind::ProtobufParse);
    EXPECT_NE(r.error().to_string().find("2 GiB"), std::string::npos);
}

TEST(Decode, EmptyBytesAreAnEmptyModel) {
    // Zero bytes parse as a ModelProto with every field at its default. So ir_version is 0 and the
    // failure is InvalidIrVersion, not a parse error.
    auto r = load_model(Bytes{}, ".");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LoadError::Kind::InvalidIrVersion);
}

}  // namespace
}  // namespace corvane::onnx
