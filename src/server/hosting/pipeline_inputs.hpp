#pragma once
// The media bindings of a pipeline model, read from its components' graph inputs at load time: the
// image processor of a typed image program and the log-mel input of a speech encoder.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "media/audio.hpp"
#include "media/processor.hpp"
#include "metadata/records.hpp"
#include "ort/session.hpp"

namespace corvane::server {

struct PipelineMediaBindings {
    std::shared_ptr<const media::ImageProcessor> image_processor;  // null without an image program
    std::optional<media::AudioInputSpec> audio_input;
};

// Every graph input of the components, components in name order, inputs in graph order.
std::vector<media::ComponentInput> component_inputs(
    const std::map<std::string, std::unique_ptr<ort::OrtSession>>& sessions);

// The inputs with exactly this (unqualified) name, in the same order.
std::vector<const media::ComponentInput*> find_inputs_by_name(std::span<const media::ComponentInput> inputs,
                                                              std::string_view name);

// The first `max_tokens` set in a depth-first, pre-order walk of the strategy's stages.
std::optional<std::uint64_t> first_strategy_max_tokens(const metadata::PipelineStrategy& strategy);

// The one Float32 `input_features` input as the model's audio input; none without one.
Result<std::optional<media::AudioInputSpec>> bind_audio_input(std::span<const media::ComponentInput> inputs,
                                                              const metadata::PipelineStrategy& strategy);

// The image processor (only with `preprocessing.image`) and the audio input of a pipeline.
Result<PipelineMediaBindings> bind_pipeline_media(const metadata::PipelineSpec& spec,
                                                  const std::optional<metadata::PreprocessingSpec>& preprocessing,
                                                  std::span<const media::ComponentInput> inputs);

}  // namespace corvane::server
