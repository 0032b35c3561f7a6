// Text-format models: dynamic parse against the ONNX schema, binary re-encoding, typed decoding.
#include "onnx/text_format.hpp"

#include <climits>

#include <fmt/format.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "onnx_ir/invariant.hpp"
#include "onnx/text_format_detail.hpp"

namespace corvane::onnx {
namespace {

namespace gp = google::protobuf;

// Keeps the parser's first error, with 1-based positions; nothing reaches libprotobuf's log.
class FirstError : public gp::io::ErrorCollector {
  public:
    void AddError(int line, gp::io::ColumnNumber column, const std::string& message) override {
        if (text.empty()) text = fmt::format("{}:{}: {}", line + 1, column + 1, message);
    }
    // Warnings do not fail a parse, so they are dropped rather than stored in text.
    void AddWarning(int, gp::io::ColumnNumber, const std::string&) override {}
    // Stays empty until the first error. parse_text_model falls back to a generic message when the
    // parser fails without reporting one.
    std::string text;
};

// Looked up once, through a function-local static whose initialisation is thread-safe. A pool
// without onnx.ModelProto throws InvariantError, which leaves the static uninitialised, so the
// next call tries the lookup again.
const gp::Descriptor& model_descriptor() {
    static const gp::Descriptor* descriptor = [] {
        const gp::Descriptor* d = onnx_schema_pool().FindMessageTypeByName("onnx.ModelProto");
        if (d == nullptr) throw InvariantError("the bound ONNX schema must define onnx.ModelProto");
        return d;
    }();
    return *descriptor;
}

// The factory is static because the prototypes it hands out belong to it and must outlive every
// message made from them. New() on the prototype gives a fresh, empty message of the dynamic
// ModelProto type.
const gp::Message& model_prototype() {
    static gp::DynamicMessageFactory factory(&onnx_schema_pool());
    static const gp::Message* prototype = factory.GetPrototype(&model_descriptor());
    return *prototype;
}

}  // namespace

const gp::DescriptorPool& onnx_schema_pool() { return onnx_descriptor_pool(); }

std::expected<std::unique_ptr<gp::Message>, std::string> parse_text_model(std::string_view text) {
    // ArrayInputStream takes an int size.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(fmt::format("text of {} bytes is too large to parse", text.size()));
    }
    std::unique_ptr<gp::Message> message(model_prototype().New());
    FirstError errors;
    gp::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    parser.SetRecursionLimit(kTextFormatRecursionLimit);
    gp::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
    // On failure the partly filled message is discarded along with its unique_ptr.
    if (!parser.Parse(&input, message.get())) {
        return std::unexpected(errors.text.empty() ? std::string("failed to parse text-format message") : errors.text);
    }
    return message;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_message(const gp::Message& message) {
    // The size is computed once and reused both for the buffer and for SerializeToArray, so the
    // array is written exactly to its end.
    std::size_t size = message.ByteSizeLong();
    // protobuf's serialized size is bounded by 2 GiB (its sizes are ints); larger models keep their
    // weights in external data.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(
            fmt::format("message of {} bytes is 2 GiB or larger, beyond what protobuf can encode", size));
    }
    std::vector<std::uint8_t> bytes(size);
    if (!message.SerializeToArray(bytes.data(), static_cast<int>(size))) {
        return std::unexpected(std::string("failed to encode message"));
    }
    return bytes;
}

std::expected<std::vector<std::uint8_t>, ProtoSerdeError> encode_dynamic_message(const gp::Message& message) {
    auto bytes = encode_message(message);
    // Turns the plain-string encode error into a TextProto-kind ProtoSerdeError.
    if (!bytes) return std::unexpected(ProtoSerdeError::text_proto(bytes.error()));
    return std::move(*bytes);
}

std::expected<pb::ModelProto, ProtoSerdeError> transcode_to_model_proto(std::span<const std::uint8_t> bytes) {
    auto model = decode_model_proto(bytes);
    // The typed decoder's error text is carried as a Json-kind ProtoSerdeError, as the detail
    // header declares.
    if (!model) return std::unexpected(ProtoSerdeError::json(model.error().text));
    return std::move(*model);
}

std::expected<std::vector<std::uint8_t>, ProtoSerdeError> textproto_to_binary(std::string_view text) {
    auto message = parse_text_model(text);
    if (!message) return std::unexpected(ProtoSerdeError::text_proto(message.error()));
    // Parse errors and encode errors both come back as TextProto-kind ProtoSerdeError.
    return encode_dynamic_message(**message);
}

// Runs the same two steps as textproto_to_binary but reports both parse and encode failures as
// TextProtoParse.
std::expected<std::vector<std::uint8_t>, LoadError> parse_model_text(std::string_view text) {
    auto message = parse_text_model(text);
    if (!message) return std::unexpected(LoadError::text_proto_parse(message.error()));
    auto bytes = encode_message(**message);
    if (!bytes) return std::unexpected(LoadError::text_proto_parse(bytes.error()));
    return std::move(*bytes);
}

// Only the error type changes here; it is flattened with ProtoSerdeError::to_string.
std::expected<std::vector<std::uint8_t>, std::string> textproto_converter(std::string_view text) {
    auto bytes = textproto_to_binary(text);
    if (!bytes) return std::unexpected(bytes.error().to_string());
    return std::move(*bytes);
}

}  // namespace corvane::onnx
