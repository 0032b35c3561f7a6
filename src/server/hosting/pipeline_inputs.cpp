/*
 * Turns a pipeline's opened component sessions into a flat list of graph inputs and binds media to
 * them. The image processor is built from the preprocessing spec and the vision section. The audio
 * input is the one named input_features, if any, and must be Float32. bind_pipeline_media is the
 * entry point, fed by component_inputs.
 */
#include "server/hosting/pipeline_inputs.hpp"

#include "base/try.hpp"

namespace corvane::server {

// Components come in map order, sorted by name, and each component's inputs in the order its
// session reports them.
std::vector<media::ComponentInput> component_inputs(
    const std::map<std::string, std::unique_ptr<ort::OrtSession>>& sessions) {
    std::vector<media::ComponentInput> out;
    for (const auto& [component, session] : sessions) {
        for (const ort::IoInfo& input : session->inputs())
            out.push_back({component, input.name, input.element_type, input.dims});
    }
    return out;
}

// Returns pointers into inputs, valid only while the storage behind the span lives.
std::vector<const media::ComponentInput*> find_inputs_by_name(std::span<const media::ComponentInput> inputs,
                                                              std::string_view name) {
    std::vector<const media::ComponentInput*> out;
    for (const auto& input : inputs)
        if (input.name == name) out.push_back(&input);
    return out;
}

// Depth-first: the strategy's own max_tokens wins; otherwise the first stage, in order, that
// yields one supplies it.
std::optional<std::uint64_t> first_strategy_max_tokens(const metadata::PipelineStrategy& strategy) {
    if (strategy.max_tokens) return strategy.max_tokens;
    for (const auto& stage : strategy.stages) {
        if (auto found = first_strategy_max_tokens(*stage.strategy)) return found;
    }
    return std::nullopt;
}

Result<std::optional<media::AudioInputSpec>> bind_audio_input(std::span<const media::ComponentInput> inputs,
                                                              const metadata::PipelineStrategy& strategy) {
    const auto found = find_inputs_by_name(inputs, "input_features");
    if (found.empty()) return std::nullopt;
    // No match means no audio input; exactly one is bound; two or more are ambiguous and fail the
    // load.
    if (found.size() > 1) return fail("pipeline declares multiple input_features inputs");
    const media::ComponentInput& input = *found.front();
    const std::string qualified = input.component + "." + input.name;
    if (input.type != ort::TensorElementType::Float32)
        return fail("audio input '{}' must be Float32, but the model declares {}", qualified,
                    ort::to_string(input.type));
    return CORVANE_TRY(
        media::AudioInputSpec::from_model_input(qualified, input.dims, first_strategy_max_tokens(strategy)));
}

Result<PipelineMediaBindings> bind_pipeline_media(const metadata::PipelineSpec& spec,
                                                  const std::optional<metadata::PreprocessingSpec>& preprocessing,
                                                  std::span<const media::ComponentInput> inputs) {
    PipelineMediaBindings out;
    // An image processor is bound only when preprocessing declares an image section; the audio
    // binding is always attempted.
    if (preprocessing && preprocessing->image) {
        auto processor = CORVANE_TRY(media::bind_image_processor(*preprocessing->image, spec.vision, inputs));
        out.image_processor = std::make_shared<const media::ImageProcessor>(std::move(processor));
    }
    auto audio = CORVANE_TRY(bind_audio_input(inputs, spec.strategy));
    out.audio_input = std::move(audio);
    return out;
}

}  // namespace corvane::server
