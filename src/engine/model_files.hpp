#pragma once
// What a single-model directory holds: the decoder graph, tokenizer.json and the optional
// metadata document; and the paths that metadata documents declare relative to it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ort/error.hpp"

namespace corvane::engine {

struct ModelFiles {
    std::filesystem::path model_dir;
    std::filesystem::path decoder_model;
    std::filesystem::path tokenizer;
    std::optional<std::filesystem::path> inference_metadata;
    // The speculator specification joins once the metadata loader is available.
};

// The directory, its tokenizer.json, decoder model and metadata document, checked in that order.
ort::OrtResult<ModelFiles> find_model_files(const std::filesystem::path& dir);
// decoder.onnx, else decoder.onnx.textproto, else the one model file of the directory.
ort::OrtResult<std::filesystem::path> find_decoder_model(const std::filesystem::path& dir);
// A regular file named *.onnx or *.onnx.textproto (ASCII case ignored).
bool is_onnx_model_file(const std::filesystem::path& path);
bool is_textproto_path(const std::filesystem::path& path);
// The first regular file among inference_metadata.yaml, .yml and .json.
std::optional<std::filesystem::path> find_inference_metadata_file(const std::filesystem::path& dir);
// The directory joined with a relative path that has no ".." component and names a regular file.
ort::OrtResult<std::filesystem::path> resolve_model_relative_path(const std::filesystem::path& dir,
                                                                  std::string_view relative, std::string_view label);

// Turns the UTF-8 text of a text-format model into binary ModelProto bytes (the ONNX loader's
// text-format converter); the error is the converter's message.
using TextModelConverter = std::function<Result<std::string>(std::string_view text)>;

// The binary ModelProto bytes of a model file; text-format files go through the converter.
// Errors: "failed to read model file {}: {}", "model is not valid UTF-8: {}", the converter's
// message, or "text-format models need the ONNX text-format converter: {}" without one.
Result<std::string> read_model_text_or_binary(const std::filesystem::path& path,
                                              const TextModelConverter& converter = {});

}  // namespace corvane::engine
