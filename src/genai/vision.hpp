#pragma once
// Vision-language packages: the three-model pipeline (vision encoder, embedding model, decoder) with
// its typed image program and multi-axis positions, synthesised only from facts the package declares
// and checked against the actual graph ports.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "genai/config.hpp"
#include "genai/processor_config.hpp"
#include "genai/synthesis.hpp"
#include "metadata/document.hpp"

namespace corvane::genai {

// The ports of the three graphs, in pipeline order.
struct VisionPipelinePorts {
    ModelGraphPorts vision;
    ModelGraphPorts embedding;
    ModelGraphPorts decoder;
};

// None without genai_config.json, with an encoder section, or with none of embedding, vision and
// speech; else the vision pipeline metadata or the first missing fact.
std::optional<GenAiResult<metadata::InferenceMetadata>> synthesize_pipeline_metadata(const std::filesystem::path& dir,
                                                                                     const VisionPipelinePorts& ports);
// Reads config.json and the processor configuration from `dir`.
GenAiResult<metadata::InferenceMetadata> synthesize_vision_pipeline(const GenAiConfig& config,
                                                                    const std::filesystem::path& dir,
                                                                    const VisionPipelinePorts& ports);

// The processor's operations as the `preprocessing` object {image: {transforms, outputs}}; the ports
// are the vision inputs named by model.vision.inputs.pixel_values and image_grid_thw.
GenAiResult<JsonValue> translate_processor_transforms(const std::vector<ProcessorTransform>& transforms,
                                                      const GenAiVision& vision, const GraphPort& pixel_values,
                                                      const GraphPort& image_grid_thw);
// Compiles the metadata's image program against the pixel port's dims; the preprocessor is dropped.
GenAiResult<void> check_image_program_executable(const metadata::InferenceMetadata& metadata,
                                                 const GraphPort& pixel_values);

// Whether the text holds anything but Unicode white space.
bool has_non_space(std::string_view text);

}  // namespace corvane::genai
