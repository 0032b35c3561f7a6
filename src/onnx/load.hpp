#pragma once
// Loading an ONNX model (binary protobuf) into a validated, shape-inferred Graph with its weights.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "onnx_ir/graph.hpp"
#include "onnx/load_error.hpp"
#include "onnx/weights.hpp"

namespace corvane::onnx {

struct Model {
    Graph graph;
    std::shared_ptr<const WeightStore> weights;

    Model with_weights(std::shared_ptr<const WeightStore> store) && {
        weights = std::move(store);
        return std::move(*this);
    }
};

// Loads a model from its bytes; `dir` is the base of relative external-data locations.
std::expected<Model, LoadError> load_model(std::span<const std::uint8_t> bytes, const std::filesystem::path& dir);

// Reads the file (failures are Io) and loads it with the file's directory.
std::expected<Model, LoadError> load_model_file(const std::filesystem::path& path);

// The protobuf decode step alone: nothing, or ProtobufParse with its reason.
std::expected<void, LoadError> check_model_bytes(std::span<const std::uint8_t> bytes);

}  // namespace corvane::onnx
