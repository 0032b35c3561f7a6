#pragma once
// Packing a prepared image batch into the named output tensors of a program run, with the per-image
// summaries that drive placeholder expansion.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "media/prepare.hpp"
#include "media/program.hpp"

namespace corvane::media {

// The presence key of a pipeline request that carries image tensors: components and optional inputs
// that only images feed are gated by it.
inline constexpr std::string_view kImagePresenceKey = "image";

// "Fp32", "Int64", …
std::string_view to_string(ImageOutputDtype dtype);

// The elements of one output, typed by its dtype: Fp32 floats; Fp16 and Bf16 bit patterns; Int64,
// Int32 and Int8 values; Uint8 and Bool bytes.
using ImageTensorData = std::variant<std::vector<float>, std::vector<std::uint16_t>, std::vector<std::int64_t>,
                                     std::vector<std::int32_t>, std::vector<std::int8_t>, std::vector<std::uint8_t>>;

struct ImageOutputTensor {
    ImageTensorData data;
    std::string name;
    std::string content;
    std::vector<std::int64_t> shape;
    ImageOutputDtype dtype = ImageOutputDtype::Fp32;

    std::size_t element_count() const;
};

struct PackedImage {
    std::vector<float> pixels;
    std::vector<std::int64_t> coordinates;
    std::uint64_t patch_count = 0;
    std::uint64_t tile_count = 0;
    std::uint64_t grid_height = 0;
    std::uint64_t grid_width = 0;
};

struct ImageExpansionSummary {
    std::uint64_t image_index = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t grid_columns = 1;
    std::uint32_t grid_rows = 1;
    std::uint64_t tile_count = 0;
    std::uint64_t expansion_count = 0;
    std::uint64_t tensor_offset = 0;
    std::uint64_t tensor_rows = 0;
    friend bool operator==(const ImageExpansionSummary&, const ImageExpansionSummary&) = default;
};

struct ImageOutputBundle {
    std::vector<ImageOutputTensor> tensors;
    std::vector<ImageExpansionSummary> summaries;
    std::vector<std::uint64_t> tile_counts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> image_grids;
    std::uint64_t total_tiles = 0;
    ThumbnailOrder thumbnail_order = ThumbnailOrder::None;

    // The first tensor of that name, or null.
    const ImageOutputTensor* tensor(std::string_view name) const;
};

// The quantities of one run that the output builders share.
struct RunQuantities {
    std::uint64_t images = 0;
    std::uint64_t tiles = 0;
    std::uint64_t feature = 0;
    std::uint64_t total_patches = 0;
    std::uint64_t padded_patch_count = 0;
    bool pads = false;
};

// Packs `batch` into one tensor per binding of `outputs` (in order), after the binding checks,
// patch packing and the element pre-flight.
Result<ImageOutputBundle> build_image_outputs(const PreparedBatch& batch, const ImagePreprocessor& program,
                                              std::span<const ImageOutputSpec> outputs, ThumbnailOrder thumbnail_order);

// Runs a compiled program over decoded images: preparation, then packing.
Result<ImageOutputBundle> run_image_program(const ImagePreprocessor& program, std::span<const DecodedImage> images);

// The builders of the output roles, and their checks and conversions.
Result<ImageOutputTensor> build_pixel_output(const PreparedBatch& batch, std::span<const PackedImage> packed,
                                             const RunQuantities& q, const ImagePreprocessor& program,
                                             const ImageOutputSpec& binding);
Result<ImageOutputTensor> build_coordinate_output(std::span<const PackedImage> packed, const RunQuantities& q,
                                                  const ImageOutputSpec& binding);
Result<ImageOutputTensor> build_grid_output(std::span<const PackedImage> packed, const ImageOutputSpec& binding);
Result<ImageOutputTensor> build_validity_mask_output(const PreparedBatch& batch, std::span<const PackedImage> packed,
                                                     const RunQuantities& q, bool patchify,
                                                     const ImageOutputSpec& binding);
Result<ImageOutputTensor> build_original_size_output(const PreparedBatch& batch, const ImageOutputSpec& binding);
Result<ImageOutputTensor> build_transformed_size_output(const PreparedBatch& batch, const ImageOutputSpec& binding);
Result<void> check_pixel_shape(std::string_view name, std::span<const std::int64_t> produced,
                               std::span<const std::int64_t> declared);
Result<ImageTensorData> convert_pixel_values(std::vector<float> values, ImageOutputDtype dtype, std::string_view name);
Result<ImageTensorData> convert_output_values(std::vector<std::int64_t> values, ImageOutputDtype dtype,
                                              std::string_view name);
std::uint16_t f32_to_f16_bits(float value);
std::uint16_t f32_to_bf16_bits(float value);
// "[4, 1176]"
std::string shape_text(std::span<const std::int64_t> shape);

}  // namespace corvane::media
