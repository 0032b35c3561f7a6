/*
 * Checks how pipeline strategies parsed from YAML drive input binding. It covers the depth-first
 * search for a max_tokens value, binding of an audio input_features tensor (its mel bins, frames
 * and pipeline count), and the exact error text for a wrong element type, duplicate inputs or an
 * unsupported mel-bin count. The last test loads fixture directories through LoadedModel::load. It
 * expects a vision pipeline to get only an image processor, a speech pipeline only an audio input,
 * and a plain encoder-decoder neither.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "media/processor.hpp"
#include "metadata/document.hpp"
#include "server/hosting/loaded_model.hpp"
#include "server/hosting/pipeline_inputs.hpp"

using namespace corvane;
using namespace corvane::server;
namespace fs = std::filesystem;
using T = ort::TensorElementType;

namespace {

// Wraps the strategy snippet in a minimal pipeline document whose only model is a decoder named d,
// so strategies that name d resolve. If parsing fails, it records a test failure and returns a
// default-constructed strategy so the caller still gets a value.
metadata::PipelineStrategy strategy(const std::string& yaml) {
    auto doc = metadata::InferenceMetadata::from_yaml_str(
        "pipeline: {models: {d: {filename: d.onnx, type: decoder}}, strategy: " + yaml + "}");
    // The streamed message is evaluated only on failure; it is empty when the document parsed but
    // has no pipeline.
    EXPECT_TRUE(doc && doc->pipeline) << (doc ? "" : doc.error().to_string());
    return doc && doc->pipeline ? doc->pipeline->strategy : metadata::PipelineStrategy{};
}

// Returns "bound" on any successful binding, including one that bound nothing, and the error text
// otherwise, so each table case compares one string.
std::string audio_error(const std::vector<media::ComponentInput>& inputs) {
    auto bound = bind_audio_input(inputs, strategy("{kind: autoregressive, decoder: d}"));
    return bound ? std::string("bound") : bound.error().to_string();
}

}  // namespace

TEST(PipelineInputs, FirstStrategyMaxTokensWalksStagesDepthFirst) {
    // With no max_tokens anywhere, the result is nullopt rather than zero.
    EXPECT_EQ(first_strategy_max_tokens(strategy("{kind: autoregressive, decoder: d, max_tokens: 7}")), 7u);
    EXPECT_EQ(first_strategy_max_tokens(strategy("{kind: autoregressive, decoder: d}")), std::nullopt);
    // The first stage's own strategy is examined before its nested stages, and before the second stage.
    EXPECT_EQ(first_strategy_max_tokens(strategy(
                  "{kind: composite, stages: [{name: a, strategy: {kind: composite, stages: [{name: b, strategy: "
                  "{kind: single_pass, model: d, max_tokens: 3}}]}}, {name: c, strategy: {kind: single_pass, "
                  "model: d, max_tokens: 9}}]}")),
              3u);
}

TEST(PipelineInputs, AudioInputBinding) {
    // A decoder-only input list has no input_features, so binding succeeds with nothing bound: the
    // outer result holds a value and the inner optional is empty.
    EXPECT_EQ(audio_error({{"decoder", "input_ids", T::Int64, {1, -1}}}), "bound");
    auto none = bind_audio_input(std::vector<media::ComponentInput>{{"decoder", "input_ids", T::Int64, {1, -1}}},
                                 strategy("{kind: autoregressive, decoder: d}"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    const std::vector<media::ComponentInput> one{{"decoder", "input_ids", T::Int64, {1, -1}},
                                                 {"encoder", "input_features", T::Float32, {-1, 128, -1}}};
    // The encoder input's batch and frame dims are dynamic (-1). The test expects 128 mel bins
    // from the declared middle dim, 3000 frames for the dynamic frame dim, and a pipeline_count
    // equal to max_tokens 448.
    auto bound = bind_audio_input(one, strategy("{kind: autoregressive, decoder: d, max_tokens: 448}"));
    ASSERT_TRUE(bound && *bound) << (bound ? "none" : bound.error().to_string());
    // The bound name joins the component and the input as "component.input".
    EXPECT_EQ((*bound)->name, "encoder.input_features");
    EXPECT_EQ((*bound)->n_mels, 128u);
    EXPECT_EQ((*bound)->frames, 3000u);
    EXPECT_EQ((*bound)->pipeline_count, 448u);

    struct Case {
        std::vector<media::ComponentInput> inputs;
        std::string message;
    };
    // Each case fails for one reason: a Float16 element type, two components both declaring
    // input_features, or a mel-bin count other than 80 or 128.
    const std::vector<Case> cases{
        {{{"encoder", "input_features", T::Float16, {1, 80, 3000}}},
         "audio input 'encoder.input_features' must be Float32, but the model declares Float16"},
        {{{"a", "input_features", T::Float32, {1, 80, 3000}}, {"b", "input_features", T::Float32, {1, 80, 3000}}},
         "pipeline declares multiple input_features inputs"},
        {{{"encoder", "input_features", T::Float32, {1, 64, 3000}}},
         "audio input 'encoder.input_features' must declare 80 or 128 mel bins, got 64"},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_error(c.inputs), c.message);
}

TEST(PipelineInputs, MediaPipelinesLoadWithTheirBindings) {
    const auto root = fs::path(CORVANE_FIXTURES_DIR);
    LoadSettings settings;
    settings.max_queue_depth = 4;

    // The speech fixture below is expected to give 80 mel bins, 100 frames and a pipeline count of
    // 4, unlike the defaults seen with the inline 128-bin case.
    auto vision = LoadedModel::load({"v", root / "media_pipelines" / "vision_chat", true}, settings);
    ASSERT_TRUE(vision) << vision.error().to_string();
    ASSERT_TRUE((*vision)->image_processor);
    ASSERT_EQ((*vision)->image_processor->endpoints.size(), 1u);
    EXPECT_EQ((*vision)->image_processor->endpoints[0].model_input_name, "vision.pixel_values");
    EXPECT_EQ((*vision)->image_processor->preprocessor.pixel_shape, (std::vector<std::int64_t>{1, 3, 4, 4}));
    EXPECT_FALSE((*vision)->audio_input);

    auto speech = LoadedModel::load({"s", root / "media_pipelines" / "speech", true}, settings);
    ASSERT_TRUE(speech) << speech.error().to_string();
    EXPECT_FALSE((*speech)->image_processor);
    ASSERT_TRUE((*speech)->audio_input);
    EXPECT_EQ((*speech)->audio_input->name, "encoder.input_features");
    EXPECT_EQ((*speech)->audio_input->n_mels, 80u);
    EXPECT_EQ((*speech)->audio_input->frames, 100u);
    EXPECT_EQ((*speech)->audio_input->pipeline_count, 4u);

    auto plain = LoadedModel::load({"e", root / "pipelines" / "encdec", true}, settings);
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_FALSE((*plain)->image_processor);
    EXPECT_FALSE((*plain)->audio_input);
}
