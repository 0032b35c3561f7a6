#pragma once
// The error of the model objects and the text-format conversion.
#include <cstdint>
#include <optional>
#include <string>

#include "onnx/load_error.hpp"

namespace corvane::onnx {

struct ProtoSerdeError {
    enum class Kind : std::uint8_t { ReadModelFile, Load, Json, TextProto };
    Kind kind = Kind::TextProto;
    std::string path;               // ReadModelFile
    std::string text;               // ReadModelFile (the I/O error), Json, TextProto
    std::optional<LoadError> load;  // Load

    static ProtoSerdeError read_model_file(std::string path, std::string source);
    static ProtoSerdeError from_load(LoadError error);
    static ProtoSerdeError json(std::string message);
    static ProtoSerdeError text_proto(std::string message);

    std::string to_string() const;  // the display message
};

}  // namespace corvane::onnx
