#pragma once
// Binary decoding of ModelProto (implementation files only: includes the generated schema).
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "onnx.proto3.pb.h"
#include "onnx/load_error.hpp"

namespace corvane::onnx {

namespace pb = ::onnx;

inline constexpr int kProtobufRecursionLimit = 100;
inline constexpr std::uint64_t kMaxModelBytes = std::uint64_t{1} << 31;  // 2 GiB, refused

// The schema's descriptor pool (file "onnx.proto3", package onnx): reflection and the text format.
const google::protobuf::DescriptorPool& onnx_descriptor_pool();

// Decodes a ModelProto with the recursion limit; failures are ProtobufParse with the reason.
std::expected<pb::ModelProto, LoadError> decode_model_proto(std::span<const std::uint8_t> bytes);

// Why the wire bytes of a message of type `descriptor` do not decode ("GraphProto.node: invalid varint"),
// or an empty text when the walker finds nothing wrong.
std::string wire_failure_reason(std::span<const std::uint8_t> bytes, const google::protobuf::Descriptor* descriptor,
                                int recursion_limit);

}  // namespace corvane::onnx
