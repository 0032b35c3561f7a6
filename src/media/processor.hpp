#pragma once
// A vision model's image input binding: the compiled program, the endpoints its outputs feed and the
// contract that expands each image placeholder of a prompt into that image's run of tokens.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "media/outputs.hpp"
#include "media/program.hpp"
#include "metadata/records.hpp"
#include "ort/tensor.hpp"

namespace corvane::media {

inline constexpr std::uint64_t kMaxPrefillTokens = 1'048'576;

enum class TokenCountSource : std::uint32_t { PerTile = 0, PerPatch = 1, FromGrid = 2 };

struct ImageExpansionContract {
    std::optional<std::int64_t> row_separator_token_id;
    std::optional<std::int64_t> column_separator_token_id;
    std::int64_t placeholder_token_id = 0;
    std::int64_t image_token_id = 0;
    std::uint64_t tokens_per_unit = 0;
    TokenCountSource source = TokenCountSource::PerTile;
    ThumbnailOrder thumbnail_order = ThumbnailOrder::None;
};

struct ImageProcessorEndpoint {
    std::string output_name;
    std::string model_input_name;
    std::string content;
    std::vector<std::int64_t> expected_shape;  // negative: any size
    ort::TensorElementType expected_type = ort::TensorElementType::Float32;
};

struct ImageProcessor {
    ImagePreprocessor preprocessor;
    std::optional<ImageExpansionContract> expansion;
    std::vector<ImageProcessorEndpoint> endpoints;

    static Result<ImageProcessor> create(std::vector<ImageProcessorEndpoint> endpoints,
                                         std::span<const std::int64_t> pixel_shape,
                                         const metadata::ImagePreprocessingProgram& program,
                                         const metadata::PipelineVisionConfig& vision);

    // The prompt with every placeholder replaced by its image's tokens, within `budget` tokens.
    Result<std::vector<std::uint32_t>> expand_placeholders(std::span<const std::uint32_t> prompt,
                                                           std::span<const ImageExpansionSummary> summaries,
                                                           ThumbnailOrder thumbnail_order, std::uint64_t budget) const;

    // A prompt sent without images may hold neither placeholders nor image tokens: typed into the
    // text, they would reach the model as image positions with no image behind them.
    Result<void> check_no_image_tokens(std::span<const std::uint32_t> prompt) const;

    // Decodes the encoded images (format from the bytes) and runs the program over them.
    Result<ImageOutputBundle> preprocess_images(std::span<const std::vector<std::uint8_t>> encoded) const;
};

// "None", "Prepend", "Append"
std::string_view to_string(ThumbnailOrder order);
ort::TensorElementType tensor_element_type(ImageOutputDtype dtype);

}  // namespace corvane::media

namespace corvane::media {

// One graph input of an inspected pipeline component.
struct ComponentInput {
    std::string component;
    std::string name;
    ort::TensorElementType type = ort::TensorElementType::Float32;
    std::vector<std::int64_t> dims;
};

// The image dtype words of output bindings: float32/fp32, float16/fp16/half, bfloat16/bf16, int64,
// int32, int8, uint8, bool (exact case).
std::optional<ort::TensorElementType> image_dtype_element_type(std::string_view word);

// Resolves every output binding of the program to one component input ("component.input", or an
// unqualified input name found in exactly one component) and builds the processor. `inputs` lists
// components in name order, inputs in graph order.
Result<ImageProcessor> bind_image_processor(const metadata::ImagePreprocessingProgram& program,
                                            const std::optional<metadata::PipelineVisionConfig>& vision,
                                            std::span<const ComponentInput> inputs);

}  // namespace corvane::media
