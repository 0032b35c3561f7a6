#pragma once
// Per-layer KV as the engine's KV bridge moves it between a decode step's tensors and the paged
// cache: the head geometry of each layer, every layer's present or exported KV as f32 values,
// and the rows of one position.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::engine {

// The four names of one decoder layer's KV ports.
struct BridgeLayer {
    std::string present_key;
    std::string present_value;
    std::string past_key;
    std::string past_value;
};

struct LayerKvValues {
    std::vector<float> key_values;
    std::vector<std::int64_t> key_dims;
    std::vector<float> value_values;
    std::vector<std::int64_t> value_dims;
};

struct HeadGeometry {
    std::uint64_t heads = 0;
    std::uint64_t head_dim = 0;
    bool operator==(const HeadGeometry&) const = default;
};

// head_dim is the last dimension; the heads the first positive dimension between the first
// and the last. The output must be Float32, Float16 or BFloat16 of rank 3 or more.
Result<HeadGeometry> kv_heads_and_head_dim(const ort::IoInfo& present_key);
// The heads x head_dim values of one position, head-major, found by axis sizes: head_dim from
// the last axis backwards, heads from the first, then the first other axis longer than the position.
Result<std::vector<float>> extract_kv_position_rows(std::span<const float> data, std::span<const std::int64_t> dims,
                                                    std::uint64_t heads, std::uint64_t head_dim,
                                                    std::uint64_t position);

// Head geometry of every present key output, in layer order.
Result<std::vector<HeadGeometry>> head_geometry_of(std::span<const ort::IoInfo> present_keys);
// Every layer's present K and V from a step's outputs, looked up through the output positions.
Result<std::vector<LayerKvValues>> present_kv_of_layers(
    std::span<const BridgeLayer> layers, std::span<const ort::OrtTensor* const> outputs,
    const std::unordered_map<std::string, std::size_t>& output_positions);
// Every layer's KV from a runner's exported tensors, looked up by past input name.
using ExportedKvLookup = std::function<const ort::OrtTensor*(std::string_view name)>;
Result<std::vector<LayerKvValues>> exported_kv_of_layers(std::span<const BridgeLayer> layers,
                                                         const ExportedKvLookup& lookup);
// The (key rows, value rows) of one absolute position in every layer.
Result<std::vector<std::pair<std::vector<float>, std::vector<float>>>> position_rows_of_layers(
    std::span<const LayerKvValues> layers, std::span<const HeadGeometry> geometry, std::uint64_t position);

}  // namespace corvane::engine
