#pragma once
// What a single-model directory holds: the decoder graph, tokenizer.json and the optional
// metadata document; and the paths that metadata documents declare relative to it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/speculator.hpp"
#include "onnx/load.hpp"
#include "onnx/load_error.hpp"
#include "ort/error.hpp"

namespace corvane::engine {

struct ModelFiles {
    std::filesystem::path model_dir;
    std::filesystem::path decoder_model;
    std::filesystem::path tokenizer;
    std::optional<std::filesystem::path> inference_metadata;
    // None when the directory declares no speculator or its files cannot be read.
    std::optional<metadata::SpeculatorSpec> speculator;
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
// text-format converter).
using TextModelConverter = std::function<std::expected<std::string, onnx::LoadError>(std::string_view text)>;

// The binary ModelProto bytes of a model file; text-format files go through the converter.
// Errors: Io ("failed to read model file {}: {}"), TextProtoParse with "model is not valid
// UTF-8: {}", the converter's own, or TextProtoParse naming the missing converter.
std::expected<std::string, onnx::LoadError> read_model_text_or_binary(const std::filesystem::path& path,
                                                                      const TextModelConverter& converter = {});
// The loaded graph and weights of a binary or text-format model file; external weights are
// resolved against the file's directory.
std::expected<onnx::Model, onnx::LoadError> load_model_ir_from_file(const std::filesystem::path& path,
                                                                    const TextModelConverter& converter = {});

}  // namespace corvane::engine
