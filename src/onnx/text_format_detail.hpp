#pragma once
// The steps of the text-format conversion (implementation files only: includes the generated schema).
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "onnx/proto.hpp"
#include "onnx/proto_serde_error.hpp"

namespace corvane::onnx {

// The pool that text-format models are parsed against (the schema's generated pool).
const google::protobuf::DescriptorPool& onnx_schema_pool();

// Parses the whole text as one onnx.ModelProto into a dynamic message; the error is the parser's
// first message with its 1-based line and column.
std::expected<std::unique_ptr<google::protobuf::Message>, std::string> parse_text_model(std::string_view text);

// Binary encoding of a message; fails only for a message of 2 GiB or more.
std::expected<std::vector<std::uint8_t>, std::string> encode_message(const google::protobuf::Message& message);
std::expected<std::vector<std::uint8_t>, ProtoSerdeError> encode_dynamic_message(
    const google::protobuf::Message& message);

// Decodes encoded text-model bytes with the loader's decoding rules; failures are Json.
std::expected<pb::ModelProto, ProtoSerdeError> transcode_to_model_proto(std::span<const std::uint8_t> bytes);

}  // namespace corvane::onnx
