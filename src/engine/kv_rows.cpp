/*
 * Moves per-layer KV between ONNX Runtime tensors and flat f32 data for the KV bridge. Head
 * geometry comes from each present-key output's declared dims. present_kv_of_layers or
 * exported_kv_of_layers turn every layer's key and value tensors into LayerKvValues.
 * position_rows_of_layers then cuts one position out of each layer with extract_kv_position_rows,
 * which finds the head, head_dim and sequence axes by their sizes alone. Every function stops at
 * the first failing layer and returns no partial result.
 */
#include "engine/kv_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/try.hpp"

namespace corvane::engine {
namespace {

// The values are converted to f32 and paired with the tensor's shape; a failed conversion is
// returned as the error.
Result<std::pair<std::vector<float>, std::vector<std::int64_t>>> read_f32(const ort::OrtTensor& tensor) {
    return std::pair{CORVANE_TRY(tensor.to_f32_vec()), tensor.shape()};
}

}  // namespace

Result<HeadGeometry> kv_heads_and_head_dim(const ort::IoInfo& present_key) {
    using T = ort::TensorElementType;
    const auto type = present_key.element_type;
    const auto& dims = present_key.dims;
    if ((type != T::Float32 && type != T::Float16 && type != T::BFloat16) || dims.size() < 3) {
        return fail("present KV output '{}' must be Float32, Float16, or BFloat16 rank >= 3, got {} [{}]",
                    present_key.name, ort::to_string(type), fmt::join(dims, ", "));
    }
    if (dims.back() <= 0) return fail("cannot infer KV head_dim from '{}'", present_key.name);
    // Axis 0 is never considered, so a batch axis of 1 is never taken as the head count, and dims
    // that are not positive, such as unknown ones, are passed over. Example: [-1, 8, -1, 64] gives
    // 8 heads of 64, while [1, -1, -1, 64] fails.
    for (std::size_t axis = 1; axis + 1 < dims.size(); ++axis) {
        if (dims[axis] > 0) {
            return HeadGeometry{static_cast<std::uint64_t>(dims[axis]), static_cast<std::uint64_t>(dims.back())};
        }
    }
    return fail("cannot infer KV heads from '{}'", present_key.name);
}

Result<std::vector<float>> extract_kv_position_rows(std::span<const float> data, std::span<const std::int64_t> dims,
                                                    std::uint64_t heads, std::uint64_t head_dim,
                                                    std::uint64_t position) {
    const std::size_t rank = dims.size();
    auto size_is = [&](std::size_t axis, std::uint64_t size) {
        return dims[axis] >= 0 && static_cast<std::uint64_t>(dims[axis]) == size;
    };
    std::size_t dim_axis = rank;
    // Searching from the last axis makes the innermost axis win when another axis has the same
    // size as head_dim.
    for (std::size_t axis = rank; axis-- > 0;) {
        if (size_is(axis, head_dim)) {
            dim_axis = axis;
            break;
        }
    }
    if (dim_axis == rank) return fail("KV tensor head_dim axis not found");
    std::size_t head_axis = rank;
    // The head axis must differ from the head_dim axis, so heads equal to head_dim still give two
    // distinct axes.
    for (std::size_t axis = 0; axis < rank; ++axis) {
        if (axis != dim_axis && size_is(axis, heads)) {
            head_axis = axis;
            break;
        }
    }
    if (head_axis == rank) return fail("KV tensor head axis not found");
    std::size_t seq_axis = rank;
    // The sequence axis is the first remaining axis long enough to hold `position`. Example: with
    // dims [1, 8, 10, 64] and 8 heads of 64, position 3 skips axis 0 (size 1) and picks axis 2. At
    // position 0, axis 0 qualifies instead, which changes nothing because position 0 adds no
    // offset on any axis.
    for (std::size_t axis = 0; axis < rank; ++axis) {
        if (axis != dim_axis && axis != head_axis && dims[axis] >= 0 &&
            static_cast<std::uint64_t>(dims[axis]) > position) {
            seq_axis = axis;
            break;
        }
    }
    if (seq_axis == rank) return fail("KV tensor sequence axis not found");
    // Row-major strides of a contiguous tensor, with unknown (negative) dims counted as 0. For [1,
    // 8, 10, 64] they are [5120, 640, 64, 1], so position 3 of head 2 starts at 2*640 + 3*64 =
    // 1472. Axes other than the three found contribute no offset, so only their index 0 is read.
    std::vector<std::uint64_t> strides(rank, 1);
    for (std::size_t axis = rank - 1; axis-- > 0;) {
        strides[axis] = strides[axis + 1] * static_cast<std::uint64_t>(std::max<std::int64_t>(dims[axis + 1], 0));
    }
    std::vector<float> rows;
    rows.reserve(heads * head_dim);
    for (std::uint64_t h = 0; h < heads; ++h) {
        for (std::uint64_t c = 0; c < head_dim; ++c) {
            const std::uint64_t index = h * strides[head_axis] + position * strides[seq_axis] + c * strides[dim_axis];
            // Checked per element, so a shape that disagrees with the buffer length fails instead
            // of reading past the data.
            if (index >= data.size()) return fail("present KV tensor index out of bounds");
            rows.push_back(data[index]);
        }
    }
    return rows;
}

Result<std::vector<HeadGeometry>> head_geometry_of(std::span<const ort::IoInfo> present_keys) {
    std::vector<HeadGeometry> out;
    out.reserve(present_keys.size());
    for (const auto& key : present_keys) {
        auto geometry = CORVANE_TRY(kv_heads_and_head_dim(key));
        out.push_back(geometry);
    }
    return out;
}

Result<std::vector<LayerKvValues>> present_kv_of_layers(
    std::span<const BridgeLayer> layers, std::span<const ort::OrtTensor* const> outputs,
    const std::unordered_map<std::string, std::size_t>& output_positions) {
    std::vector<LayerKvValues> out;
    out.reserve(layers.size());
    // Lookup and conversion alternate per tensor: key first, then value.
    auto fetch = [&](const std::string& name) -> Result<std::pair<std::vector<float>, std::vector<std::int64_t>>> {
        // output_positions maps an output name to its index in `outputs`.
        const auto found = output_positions.find(name);
        if (found == output_positions.end()) return fail("missing output '{}'", name);
        return read_f32(*outputs[found->second]);
    };
    for (const auto& layer : layers) {
        auto key = CORVANE_TRY(fetch(layer.present_key));
        auto value = CORVANE_TRY(fetch(layer.present_value));
        out.push_back({std::move(key.first), std::move(key.second), std::move(value.first), std::move(value.second)});
    }
    return out;
}

Result<std::vector<LayerKvValues>> exported_kv_of_layers(std::span<const BridgeLayer> layers,
                                                         const ExportedKvLookup& lookup) {
    std::vector<LayerKvValues> out;
    out.reserve(layers.size());
    for (const auto& layer : layers) {
        // Both lookups come before either conversion.
        const ort::OrtTensor* key_tensor = lookup(layer.past_key);
        if (key_tensor == nullptr) return fail("exported KV missing '{}'", layer.past_key);
        const ort::OrtTensor* value_tensor = lookup(layer.past_value);
        if (value_tensor == nullptr) return fail("exported KV missing '{}'", layer.past_value);
        auto key = CORVANE_TRY(read_f32(*key_tensor));
        auto value = CORVANE_TRY(read_f32(*value_tensor));
        out.push_back({std::move(key.first), std::move(key.second), std::move(value.first), std::move(value.second)});
    }
    return out;
}

Result<std::vector<std::pair<std::vector<float>, std::vector<float>>>> position_rows_of_layers(
    std::span<const LayerKvValues> layers, std::span<const HeadGeometry> geometry, std::uint64_t position) {
    std::vector<std::pair<std::vector<float>, std::vector<float>>> out;
    out.reserve(layers.size());
    // geometry is indexed in step with layers, so it must hold an entry for each layer, in the
    // same layer order.
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto& layer = layers[i];
        const auto& g = geometry[i];
        auto key =
            CORVANE_TRY(extract_kv_position_rows(layer.key_values, layer.key_dims, g.heads, g.head_dim, position));
        auto value =
            CORVANE_TRY(extract_kv_position_rows(layer.value_values, layer.value_dims, g.heads, g.head_dim, position));
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace corvane::engine
