#pragma once
// Models in the protobuf text format: parsed against the ONNX schema and re-encoded as binary.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/load_error.hpp"
#include "onnx/proto_serde_error.hpp"

namespace corvane::onnx {

// Deepest message nesting the text parser accepts. Above the binary decoder's limit of 100, so a
// parsed text that nests too deeply for the typed decoder is reported by that decoder.
inline constexpr int kTextFormatRecursionLimit = 1000;

// The binary ModelProto that the text describes, with no ONNX rule checked; parse failures are
// TextProto with the parser's message ("3:7: ...").
std::expected<std::vector<std::uint8_t>, ProtoSerdeError> textproto_to_binary(std::string_view text);

// The loader's entry for the same conversion; parse failures are TextProtoParse.
std::expected<std::vector<std::uint8_t>, LoadError> parse_model_text(std::string_view text);

// textproto_to_binary with the error as its display text: the converter that ONNX Runtime
// sessions use for ".textproto" model files (ort::set_textproto_converter).
std::expected<std::vector<std::uint8_t>, std::string> textproto_converter(std::string_view text);

}  // namespace corvane::onnx
