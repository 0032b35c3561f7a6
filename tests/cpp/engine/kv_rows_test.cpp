/*
 * Checks helpers that read key/value cache tensors. kv_heads_and_head_dim takes heads and head_dim
 * from one output's declared type and shape, and head_geometry_of applies it to a list and reports
 * the first bad entry. extract_kv_position_rows copies one sequence position from every head. The
 * layer helpers find each BridgeLayer's tensors by output index or by name, and
 * position_rows_of_layers then cuts rows from them.
 */
#include "engine/kv_rows.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace corvane::engine {
namespace {

using ort::OrtTensor;
using T = ort::TensorElementType;

// Success prints as "<ok>", so a wrong expectation still compares readable text.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().to_string(); }

TEST(KvRows, HeadGeometry) {
    EXPECT_EQ(*kv_heads_and_head_dim({"present.0.key", T::Float16, {1, 4, -1, 64}}), (HeadGeometry{4, 64}));
    // Heads come from axis 1 in the first shape (4) but from axis 2 when axis 1 is dynamic (2),
    // and head_dim is the last axis in both.
    EXPECT_EQ(*kv_heads_and_head_dim({"k", T::Float32, {-1, -1, 2, 8}}), (HeadGeometry{2, 8}));
    EXPECT_EQ(error_of(kv_heads_and_head_dim({"k", T::Int64, {1, 4, 1, 64}})),
              "present KV output 'k' must be Float32, Float16, or BFloat16 rank >= 3, got Int64 [1, 4, 1, 64]");
    EXPECT_EQ(error_of(kv_heads_and_head_dim({"k", T::Float32, {1, 64}})),
              "present KV output 'k' must be Float32, Float16, or BFloat16 rank >= 3, got Float32 [1, 64]");
    EXPECT_EQ(error_of(kv_heads_and_head_dim({"k", T::Float32, {1, 4, -1, -1}})), "cannot infer KV head_dim from 'k'");
    // With only the leading 1 and the last axis known, no head count is found.
    EXPECT_EQ(error_of(kv_heads_and_head_dim({"k", T::Float32, {1, -1, -1, 8}})), "cannot infer KV heads from 'k'");
    const std::vector<ort::IoInfo> keys{{"a", T::Float32, {1, 2, -1, 4}}, {"b", T::Float32, {1}}};
    EXPECT_EQ(error_of(head_geometry_of(keys)),
              "present KV output 'b' must be Float32, Float16, or BFloat16 rank >= 3, got Float32 [1]");
    EXPECT_TRUE(head_geometry_of({})->empty());
}

TEST(KvRows, PositionRowsAreHeadMajor) {
    // [batch 1, heads 2, seq 3, dim 2]: value = 100 * head + 10 * position + component.
    std::vector<float> data;
    for (int h = 0; h < 2; ++h)
        for (int p = 0; p < 3; ++p)
            for (int c = 0; c < 2; ++c) data.push_back(static_cast<float>(100 * h + 10 * p + c));
    const std::vector<std::int64_t> dims{1, 2, 3, 2};
    // With 2 values per position and 6 per head, position 1 sits at offsets 2, 3 and 8, 9, which
    // read as 10, 11 and 110, 111 in head-major order.
    EXPECT_EQ(*extract_kv_position_rows(data, dims, 2, 2, 1), (std::vector<float>{10, 11, 110, 111}));
    EXPECT_EQ(error_of(extract_kv_position_rows(data, dims, 2, 5, 1)), "KV tensor head_dim axis not found");
    EXPECT_EQ(error_of(extract_kv_position_rows(data, dims, 7, 2, 1)), "KV tensor head axis not found");
    EXPECT_EQ(error_of(extract_kv_position_rows(data, dims, 2, 2, 3)), "KV tensor sequence axis not found");
    // Position 2 of head 0 needs offsets 4 and 5, but only five values remain, so offset 5 is out
    // of bounds.
    EXPECT_EQ(error_of(extract_kv_position_rows(std::span(data).first(5), dims, 2, 2, 2)),
              "present KV tensor index out of bounds");
}

TEST(KvRows, PresentAndExportedLayers) {
    EXPECT_TRUE(present_kv_of_layers({}, {}, {})->empty());
    EXPECT_TRUE(exported_kv_of_layers({}, [](std::string_view) { return nullptr; })->empty());
    std::vector<float> values(8);
    std::iota(values.begin(), values.end(), 0.0F);
    auto key = OrtTensor::from_f32(values, {1, 1, 4, 2}).value();
    auto value = OrtTensor::from_f32(values, {1, 1, 4, 2}).value();
    auto ids = OrtTensor::from_i64({1, 2}, {2}).value();
    const std::vector<BridgeLayer> layers{{"present.0.key", "present.0.value", "past.0.key", "past.0.value"}};
    const std::vector<const OrtTensor*> outputs{&ids, &key, &value};
    auto present = present_kv_of_layers(layers, outputs, {{"present.0.key", 1}, {"present.0.value", 2}});
    ASSERT_TRUE(present);
    EXPECT_EQ(present->at(0).value_dims, (std::vector<std::int64_t>{1, 1, 4, 2}));
    EXPECT_EQ(error_of(present_kv_of_layers(layers, outputs, {{"present.0.key", 1}})),
              "missing output 'present.0.value'");
    // The key conversion fails before the value lookup.
    EXPECT_EQ(error_of(present_kv_of_layers(layers, outputs, {{"present.0.key", 0}})),
              "Invalid argument: cannot widen Int64 tensor to f32");
    // Exported: both lookups come before the conversions.
    auto exported = exported_kv_of_layers(
        layers, [&](std::string_view name) -> const OrtTensor* { return name == "past.0.key" ? &ids : nullptr; });
    // The key lookup would hand back the Int64 ids tensor, yet the missing value is what gets
    // reported, so no conversion has run yet.
    EXPECT_EQ(error_of(exported), "exported KV missing 'past.0.value'");
    // Values 0..7 in shape [1, 1, 4, 2] hold position 3 at offsets 6 and 7.
    auto rows = position_rows_of_layers(*present, std::vector<HeadGeometry>{{1, 2}}, 3);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->at(0).first, (std::vector<float>{6, 7}));
}

}  // namespace
}  // namespace corvane::engine
