/*
 * Builds each ProtoSerdeError kind with designated initializers that name every field, so the
 * fields a kind does not use are left empty, and renders the display message: ReadModelFile, Json
 * and TextProto format their path and text, while Load defers to the wrapped LoadError.
 */
#include "onnx/proto_serde_error.hpp"

#include <fmt/format.h>

namespace corvane::onnx {

ProtoSerdeError ProtoSerdeError::read_model_file(std::string path, std::string source) {
    return {.kind = Kind::ReadModelFile, .path = std::move(path), .text = std::move(source), .load = std::nullopt};
}
ProtoSerdeError ProtoSerdeError::from_load(LoadError error) {
    return {.kind = Kind::Load, .path = {}, .text = {}, .load = std::move(error)};
}
ProtoSerdeError ProtoSerdeError::json(std::string message) {
    return {.kind = Kind::Json, .path = {}, .text = std::move(message), .load = std::nullopt};
}
ProtoSerdeError ProtoSerdeError::text_proto(std::string message) {
    return {.kind = Kind::TextProto, .path = {}, .text = std::move(message), .load = std::nullopt};
}

std::string ProtoSerdeError::to_string() const {
    switch (kind) {
        case Kind::ReadModelFile: return fmt::format("failed to read model file {}: {}", path, text);
        // A Load value without a wrapped error gives an empty message.
        case Kind::Load: return load ? load->to_string() : std::string();
        case Kind::Json: return fmt::format("ONNX JSON error: {}", text);
        case Kind::TextProto: return fmt::format("ONNX TextProto error: {}", text);
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

}  // namespace corvane::onnx
