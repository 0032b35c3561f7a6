#include <gtest/gtest.h>

#include <string>

#include "../metadata/temp_dir.hpp"
#include "genai/reader.hpp"
#include "genai/vision.hpp"

using namespace corvane;
using namespace corvane::genai;
using corvane::metadata::testing::TempDir;

namespace {

GenAiVision vision_section(std::uint64_t patch = 14, std::uint64_t merge = 2) {
    GenAiVision v;
    v.patch_size = patch;
    v.spatial_merge_size = merge;
    v.inputs.pixel_values = "pixel_values";
    v.inputs.image_grid_thw = "image_grid_thw";
    return v;
}

const GraphPort kPixels{"pixel_values", "float32", {std::nullopt, 1176}};
const GraphPort kGrid{"image_grid_thw", "int64", {std::nullopt, 3}};

std::vector<ProcessorTransform> transforms_of(const std::string& list) {
    auto config = parse_processor_config(R"({"processor": {"transforms": )" + list + "}}");
    EXPECT_TRUE(config) << config.error().to_string();
    return config ? config->processor.transforms : std::vector<ProcessorTransform>{};
}

std::string op(std::string_view type, std::string_view attrs = "") {
    std::string out = R"({"operation": {"type": ")" + std::string(type) + "\"";
    if (!attrs.empty()) out += R"(, "attrs": {)" + std::string(attrs) + "}";
    return out + "}}";
}

const std::string kDecode = op("DecodeImage");
const std::string kRgb = op("ConvertRGB");
const std::string kResize = op("Resize", R"("width": 448, "height": 448, "smart_resize": 0)");
const std::string kRescale = op("Rescale", R"("rescale_factor": 0.00392156862745098)");
const std::string kNormalize = op("Normalize", R"("mean": [0.5, 0.25, 0.125], "std": [0.5, 0.5, 0.5])");
const std::string kPatch = op("PatchImage", R"("patch_size": 14, "temporal_patch_size": 2, "merge_size": 2)");

std::string list(std::initializer_list<std::string> ops) {
    std::string out = "[";
    for (const auto& o : ops) out += (out.size() > 1 ? "," : "") + o;
    return out + "]";
}

// The preprocessing document, or the missing fact.
std::string translated(const std::string& ops, const GenAiVision& vision = vision_section()) {
    auto result = translate_processor_transforms(transforms_of(ops), vision, kPixels, kGrid);
    if (!result) {
        EXPECT_EQ(result.error().kind, GenAiConfigError::Kind::MissingSemantics);
        return result.error().detail;
    }
    return result->dump();
}

std::string transforms_json(const std::string& ops) {
    auto result = translate_processor_transforms(transforms_of(ops), vision_section(), kPixels, kGrid);
    if (!result) return result.error().detail;
    return result->find("image")->find("transforms")->dump();
}

}  // namespace

TEST(GenAiProcessorTranslation, QwenProcessorList) {
    EXPECT_EQ(
        translated(list({kDecode, kRgb, kResize, kRescale, kNormalize, kPatch})),
        R"({"image":{"transforms":[{"op":"decode_rgb"},{"op":"resize","size":{"width":448,"height":448},"mode":"stretch"},{"op":"rescale","scale":0.00392156862745098},{"op":"normalize","mean":[0.5,0.25,0.125],"std":[0.5,0.5,0.5]},{"op":"patchify","patch_size":14,"temporal_patch_size":2,"merge_size":2,"channel_order":"channels_first","flatten":true}],"outputs":[{"name":"pixel_values","content":"pixels","dtype":"float32"},{"name":"image_grid_thw","content":"grid_dimensions","dtype":"int64"}]}})");
}

TEST(GenAiProcessorTranslation, OperationTable) {
    struct Case {
        const char* name;
        std::string ops;
        std::string transforms;
    };
    const Case cases[] = {
        {"decode then rgb: one decode_rgb at the first's place",
         list({kDecode, kRgb, kResize, kRescale, kNormalize, kPatch}), R"([{"op":"decode_rgb"},{"op":"resize",)"},
        {"rgb alone decodes", list({kRgb, kResize, kRescale, kNormalize, kPatch}),
         R"([{"op":"decode_rgb"},{"op":"resize",)"},
        {"resize before decode keeps the order", list({kResize, kDecode, kRescale, kNormalize, kPatch}),
         R"([{"op":"resize","size":{"width":448,"height":448},"mode":"stretch"},{"op":"decode_rgb"},)"},
        {"repeated resize appends twice", list({kDecode, kResize, kResize, kRescale, kNormalize, kPatch}),
         R"([{"op":"decode_rgb"},{"op":"resize","size":{"width":448,"height":448},"mode":"stretch"},{"op":"resize",)"},
        {"width at the u32 limit",
         list({kDecode, op("Resize", R"("width": 4294967295, "height": 1, "smart_resize": 0)"), kRescale, kNormalize,
               kPatch}),
         R"([{"op":"decode_rgb"},{"op":"resize","size":{"width":4294967295,"height":1},"mode":"stretch"},)"},
        {"integer and negative rescale factors are reals",
         list({kDecode, kResize, op("Rescale", R"("rescale_factor": -2)"), kNormalize, kPatch}),
         R"([{"op":"decode_rgb"},{"op":"resize","size":{"width":448,"height":448},"mode":"stretch"},{"op":"rescale","scale":-2.0},)"},
        {"normalize rounds to single precision, empty lists pass",
         list({kDecode, kResize, kRescale, op("Normalize", R"("mean": [], "std": [0.1])"), kPatch}),
         R"([{"op":"decode_rgb"},{"op":"resize","size":{"width":448,"height":448},"mode":"stretch"},{"op":"rescale","scale":0.00392156862745098},{"op":"normalize","mean":[],"std":[0.10000000149011612]},)"},
        {"unlisted attributes are ignored",
         list({kDecode, op("Resize", R"("width": 8, "height": 9, "smart_resize": 0, "interpolation": "CUBIC")"),
               kRescale, kNormalize, kPatch}),
         R"([{"op":"decode_rgb"},{"op":"resize","size":{"width":8,"height":9},"mode":"stretch"},)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = transforms_json(c.ops);
        EXPECT_EQ(got.substr(0, c.transforms.size()), c.transforms) << got;
    }
}

TEST(GenAiProcessorTranslation, MissingSemantics) {
    auto resize = [](std::string attrs) { return op("Resize", attrs); };
    auto patch = [](std::string attrs) { return op("PatchImage", attrs); };
    auto with_resize = [&](std::string r) { return list({kDecode, std::move(r), kRescale, kNormalize, kPatch}); };
    auto with_patch = [&](std::string p) { return list({kDecode, kResize, kRescale, kNormalize, std::move(p)}); };
    struct Case {
        std::string ops;
        const char* message;
    };
    const Case cases[] = {
        {list({kDecode, op("resize"), kRescale}), "processor operation 'resize' has no typed compatibility mapping"},
        {list({op("CenterCrop")}), "processor operation 'CenterCrop' has no typed compatibility mapping"},
        {with_resize(resize(R"("height": 448, "smart_resize": 0)")), "processor Resize.attrs.width"},
        {with_resize(resize(R"("width": 0, "height": 448, "smart_resize": 0)")), "processor Resize.attrs.width"},
        {with_resize(resize(R"("width": 14.0, "height": 448, "smart_resize": 0)")), "processor Resize.attrs.width"},
        {with_resize(resize(R"("width": "448", "height": 448, "smart_resize": 0)")), "processor Resize.attrs.width"},
        {with_resize(resize(R"("width": 448, "height": -1, "smart_resize": 0)")), "processor Resize.attrs.height"},
        {with_resize(resize(R"("width": 4294967296, "height": 448, "smart_resize": 0)")),
         "processor Resize.attrs.width fits in u32"},
        {with_resize(resize(R"("width": 448, "height": 1e10, "smart_resize": 0)")), "processor Resize.attrs.height"},
        {with_resize(resize(R"("width": 448, "height": 448, "smart_resize": 1)")),
         "processor Resize.attrs.smart_resize=false; smart resize is not representable by the runtime's "
         "stretch/crop/pad resize modes"},
        {with_resize(resize(R"("width": 448, "height": 448, "smart_resize": false)")),
         "processor Resize.attrs.smart_resize must be the numeric flag 0 or 1"},
        {with_resize(resize(R"("width": 448, "height": 448)")),
         "processor Resize.attrs.smart_resize must be the numeric flag 0 or 1"},
        {with_resize(resize(R"("width": 448, "height": 448, "smart_resize": 2)")),
         "processor Resize.attrs.smart_resize must be the numeric flag 0 or 1"},
        {list({kDecode, kResize, op("Rescale"), kNormalize, kPatch}), "processor Rescale.attrs.rescale_factor"},
        {list({kDecode, kResize, op("Rescale", R"("rescale_factor": "1/255")"), kNormalize, kPatch}),
         "processor Rescale.attrs.rescale_factor"},
        {list({kDecode, kResize, kRescale, op("Normalize", R"("std": [1])"), kPatch}),
         "processor Normalize.attrs.mean"},
        {list({kDecode, kResize, kRescale, op("Normalize", R"("mean": [1, "2"], "std": [1])"), kPatch}),
         "processor Normalize.attrs.mean"},
        {list({kDecode, kResize, kRescale, op("Normalize", R"("mean": [1], "std": 1)"), kPatch}),
         "processor Normalize.attrs.std"},
        {with_patch(patch(R"("temporal_patch_size": 2, "merge_size": 2)")), "processor PatchImage.attrs.patch_size"},
        {with_patch(patch(R"("patch_size": 14, "temporal_patch_size": 0, "merge_size": 2)")),
         "processor PatchImage.attrs.temporal_patch_size"},
        {with_patch(patch(R"("patch_size": 14, "temporal_patch_size": 2)")), "processor PatchImage.attrs.merge_size"},
        {with_patch(patch(R"("patch_size": 16, "temporal_patch_size": 2, "merge_size": 2)")),
         "processor PatchImage patch_size (16) must match model.vision.patch_size (14)"},
        {with_patch(patch(R"("patch_size": 14, "temporal_patch_size": 2, "merge_size": 4)")),
         "processor PatchImage merge_size (4) must match model.vision.spatial_merge_size (2)"},
        {list({kDecode, kResize, kNormalize, kPatch}), "processor transform program operation 'rescale'"},
        {list({kDecode, kResize, kPatch}), "processor transform program operation 'rescale'"},
        {list({kResize, kRescale, kNormalize, kPatch}), "processor transform program operation 'decode_rgb'"},
        {list({kDecode, kResize, kRescale, kNormalize}), "processor transform program operation 'patchify'"},
        {"[]", "processor transform program operation 'decode_rgb'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ops);
        EXPECT_EQ(translated(c.ops), c.message);
    }

    const auto complete = list({kDecode, kResize, kRescale, kNormalize, kPatch});
    GenAiVision blank = vision_section();
    blank.inputs.pixel_values = " \t";
    EXPECT_EQ(translated(complete, blank), "model.vision.inputs.pixel_values");
    GenAiVision no_grid = vision_section();
    no_grid.inputs.image_grid_thw.reset();
    EXPECT_EQ(translated(complete, no_grid), "model.vision.inputs.image_grid_thw");
}

TEST(GenAiProcessorTranslation, ExecutabilityCheck) {
    auto metadata_of = [](const std::string& ops) {
        auto preprocessing = translate_processor_transforms(transforms_of(ops), vision_section(), kPixels, kGrid);
        EXPECT_TRUE(preprocessing) << preprocessing.error().detail;
        JsonValue root{JsonValue::Object{}};
        root.set("schema_version", "v1");
        root.set("preprocessing", std::move(*preprocessing));
        auto md = read_metadata_document(root);
        EXPECT_TRUE(md) << md.error().to_string();
        return std::move(*md);
    };
    const std::string prefix = "synthesized image preprocessing program is not executable by ImagePreprocessor: ";
    auto check = [&](const std::string& ops, const GraphPort& pixels = kPixels) {
        auto r = check_image_program_executable(metadata_of(ops), pixels);
        return r ? std::string("ok") : r.error().detail;
    };
    EXPECT_EQ(check(list({kDecode, kResize, kRescale, kNormalize, kPatch})), "ok");
    EXPECT_EQ(check(list({kDecode, kResize, kResize, kRescale, kNormalize, kPatch})).substr(0, prefix.size()), prefix);
    EXPECT_EQ(check(list({kResize, kDecode, kRescale, kNormalize, kPatch})).substr(0, prefix.size()), prefix);
    EXPECT_EQ(
        check(list({kDecode, kResize, kRescale, kNormalize, kPatch}), GraphPort{"pixel_values", "float32", {-5, 1176}}),
        "vision pixel input 'pixel_values' dimension -5 fits in i64");
    auto none = check_image_program_executable(metadata::InferenceMetadata{}, kPixels);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().detail, "synthesized typed image preprocessing program");
}

TEST(GenAiProcessorTranslation, CompositeStrategy) {
    EXPECT_EQ(
        build_composite_strategy(std::string("encoder")).dump(),
        R"({"kind":"composite","stages":[{"name":"encode","run_on":"prompt_only","strategy":{"kind":"single_pass","model":"encoder"}},{"name":"decode","run_on":"every_step","strategy":{"kind":"autoregressive","decoder":"decoder"}}]})");
    EXPECT_EQ(
        build_composite_strategy(std::nullopt).dump(),
        R"({"kind":"composite","stages":[{"name":"decode","run_on":"every_step","strategy":{"kind":"autoregressive","decoder":"decoder"}}]})");
}

namespace {

// A complete package on disk; the graph ports are given by the test.
struct VisionPackage {
    TempDir dir;
    explicit VisionPackage(bool share_buffer = false) {
        dir.write("genai_config.json", std::string(R"({"model": {
            "context_length": 256, "vocab_size": 32, "image_token_id": 31,
            "decoder": {"filename": "decoder.onnx", "num_attention_heads": 2, "num_key_value_heads": 1,
                "num_hidden_layers": 1,
                "inputs": {"inputs_embeds": "inputs_embeds", "attention_mask": "attention_mask",
                    "position_ids": "position_ids", "past_key_names": "past_key_values.%d.key",
                    "past_value_names": "past_key_values.%d.value"},
                "outputs": {"logits": "logits", "present_key_names": "present.%d.key",
                    "present_value_names": "present.%d.value"}},
            "embedding": {"filename": "embedding.onnx", "inputs": {"input_ids": "input_ids",
                "image_features": "image_features"}, "outputs": {"inputs_embeds": "inputs_embeds"}},
            "vision": {"filename": "vision.onnx", "config_filename": "processor_config.json",
                "spatial_merge_size": 2, "patch_size": 14,
                "inputs": {"pixel_values": "pixel_values", "image_grid_thw": "image_grid_thw"},
                "outputs": {"image_features": "image_features"}}},
            "search": {"past_present_share_buffer": )") +
                                           (share_buffer ? "true" : "false") + "}}");
        dir.write("config.json", R"({"model_type": "qwen2_5_vl", "vision_config": {"depth": 32},
            "text_config": {"hidden_size": 16, "rope_parameters": {"rope_type": "default", "mrope_section": [16, 24, 24]}}})");
        dir.write("processor_config.json", R"({"processor": {"transforms": )" +
                                               list({kDecode, kRgb, kResize, kRescale, kNormalize, kPatch}) + "}}");
    }
};

VisionPipelinePorts ports(std::string kv_dtype = "float32", bool state = false) {
    VisionPipelinePorts p;
    p.vision.inputs = {kPixels, kGrid};
    p.vision.outputs = {{"image_features", "float32", {std::nullopt, 16}}};
    p.embedding.inputs = {{"input_ids", "int64", {1, std::nullopt}}, {"image_features", "float32", {std::nullopt, 16}}};
    p.embedding.outputs = {{"inputs_embeds", "float32", {1, std::nullopt, 16}}};
    p.decoder.inputs = {{"inputs_embeds", "float32", {1, std::nullopt, 16}},
                        {"attention_mask", "int64", {1, std::nullopt}},
                        {"position_ids", "int64", {3, 1, std::nullopt}},
                        {"past_key_values.0.key", kv_dtype, {1, 1, std::nullopt, 16}},
                        {"past_key_values.0.value", kv_dtype, {1, 1, std::nullopt, 16}}};
    p.decoder.outputs = {{"logits", "float32", {1, std::nullopt, 32}},
                         {"present.0.key", kv_dtype, {1, 1, std::nullopt, 16}},
                         {"present.0.value", kv_dtype, {1, 1, std::nullopt, 16}}};
    if (state) {
        p.decoder.inputs.push_back({"past_key_values.conv", "float32", {1, 4}});
        p.decoder.outputs.push_back({"present.conv", "float32", {1, 4}});
    }
    return p;
}

metadata::InferenceMetadata synthesized(const VisionPackage& package, const VisionPipelinePorts& p) {
    auto result = synthesize_pipeline_metadata(package.dir.path(), p);
    EXPECT_TRUE(result.has_value());
    if (!result || !*result) {
        ADD_FAILURE() << (result ? result->error().to_string() : "nothing");
        return {};
    }
    return std::move(**result);
}

}  // namespace

TEST(GenAiVisionPipeline, CompletePackage) {
    VisionPackage package;
    auto md = synthesized(package, ports());
    EXPECT_EQ(md.required_capabilities, (metadata::Strings{"image_preprocessing_program", "position_program",
                                                           "packed_image_outputs", "multi_axis_positions"}));
    EXPECT_FALSE(md.kv_cache.has_value());
    ASSERT_TRUE(md.model && md.pipeline && md.preprocessing && md.preprocessing->image);
    EXPECT_EQ(md.model->max_sequence_length, 256u);
    EXPECT_EQ(md.model->vocab_size, 32u);
    EXPECT_EQ(md.preprocessing->image->transforms.size(), 5u);
    const auto& p = *md.pipeline;
    ASSERT_EQ(p.models.size(), 3u);
    EXPECT_EQ(p.models.at("vision_encoder").type, "vision_encoder");
    EXPECT_EQ(p.models.at("vision_encoder").filename, "vision.onnx");
    EXPECT_FALSE(p.models.at("vision_encoder").io.has_value());
    EXPECT_EQ(p.models.at("embedding").io->token_input, "input_ids");
    const auto& io = *p.models.at("decoder").io;
    EXPECT_FALSE(io.token_input.has_value());
    EXPECT_EQ(io.inputs_embeds_input, "inputs_embeds");
    EXPECT_EQ(io.attention_mask_input, "attention_mask");
    EXPECT_EQ(io.position_ids_input, "position_ids");
    EXPECT_EQ(io.logits_output, "logits");
    EXPECT_EQ(io.kv_inputs, (metadata::Strings{"past_key_values.0.key", "past_key_values.0.value"}));
    EXPECT_EQ(io.kv_outputs, (metadata::Strings{"present.0.key", "present.0.value"}));
    EXPECT_EQ(io.kv_update, "append");
    EXPECT_FALSE(io.state_pairs.has_value());
    ASSERT_EQ(p.dataflow.size(), 2u);
    EXPECT_EQ(p.dataflow[0].from, "vision_encoder.image_features");
    EXPECT_EQ(p.dataflow[0].to, "embedding.image_features");
    EXPECT_EQ(p.dataflow[0].dtype, "float32");
    EXPECT_EQ(p.dataflow[1].from, "embedding.inputs_embeds");
    EXPECT_EQ(p.dataflow[1].to, "decoder.inputs_embeds");
    ASSERT_EQ(p.strategy.stages.size(), 3u);
    EXPECT_EQ(p.strategy.stages[0].name, "encode_vision");
    EXPECT_EQ(p.strategy.stages[0].strategy->model, "vision_encoder");
    EXPECT_EQ(p.strategy.stages[2].strategy->decoder, "decoder");
    EXPECT_EQ(p.phases.size(), 3u);
    // Only a request with images runs the encoder; without one the embedding gets zero image rows.
    EXPECT_EQ(p.phases.at("vision_encoder").when_present, "image");
    EXPECT_FALSE(p.phases.at("embedding").when_present.has_value());
    EXPECT_FALSE(p.phases.at("decoder").when_present.has_value());
    const auto& optional = p.models.at("embedding").io->optional_inputs;
    ASSERT_EQ(optional.size(), 1u);
    EXPECT_EQ(optional.at("image_features").presence, "image");
    EXPECT_EQ(optional.at("image_features").absent.shape,
              (std::vector<metadata::Representation>{metadata::Representation::fixed(0),
                                                     metadata::Representation::fixed(16)}));
    EXPECT_TRUE(io.optional_inputs.empty());
    ASSERT_TRUE(p.vision && p.positions);
    EXPECT_EQ(p.vision->image_placeholder_token_id, 31);
    EXPECT_EQ(p.vision->image_token_id, 31);
    EXPECT_EQ(p.vision->token_count_source, "from_grid");
    EXPECT_EQ(p.vision->placeholder_per_image, true);
    EXPECT_EQ(p.positions->input, "position_ids");
    EXPECT_EQ(p.positions->rank, 3u);
    EXPECT_EQ(p.positions->axes, (metadata::Strings{"temporal", "height", "width"}));
    EXPECT_EQ(p.positions->sections, (std::vector<std::uint64_t>{16, 24, 24}));
    EXPECT_EQ(p.positions->dtype, "int64");
    EXPECT_EQ(p.positions->continuation, "from_grid");
    EXPECT_EQ(p.positions->processor_summaries, (metadata::Strings{"image_grid_thw"}));
}

// The zero fallback of the embedding's image features: no image rows, the feature size as declared by
// the embedding graph, else by the vision output, else a symbol a graph dimension must bind.
TEST(GenAiVisionPipeline, ImageFeaturesFallbackShape) {
    using Dims = std::vector<std::optional<std::int64_t>>;
    const auto n = [](std::int64_t v) { return metadata::Representation::fixed(v); };
    struct Case {
        Dims embedding;
        Dims vision;
        std::vector<metadata::Representation> shape;
    };
    const Case cases[] = {
        {{std::nullopt, 16}, {std::nullopt, 16}, {n(0), n(16)}},
        {{std::nullopt, std::nullopt}, {std::nullopt, 24}, {n(0), n(24)}},
        {{std::nullopt, std::nullopt},
         {std::nullopt, std::nullopt},
         {n(0), metadata::Representation::symbol("image_feature_size")}},
        {{1, std::nullopt, 16}, {1, std::nullopt, 16}, {n(1), n(0), n(16)}},
        {{std::nullopt, std::nullopt, 16}, {std::nullopt, std::nullopt, 16}, {n(1), n(0), n(16)}},
        {{std::nullopt}, {std::nullopt}, {n(0)}},
    };
    VisionPackage package;
    for (const auto& c : cases) {
        auto p = ports();
        p.vision.outputs[0].dims = c.vision;
        p.embedding.inputs[1].dims = c.embedding;
        auto md = synthesized(package, p);
        ASSERT_TRUE(md.pipeline);
        EXPECT_EQ(md.pipeline->models.at("embedding").io->optional_inputs.at("image_features").absent.shape, c.shape)
            << c.embedding.size();
    }
}

TEST(GenAiVisionPipeline, SharedBufferAndStatePairs) {
    VisionPackage package(true);
    auto md = synthesized(package, ports("float16", true));
    ASSERT_TRUE(md.kv_cache && md.pipeline);
    EXPECT_EQ(md.kv_cache->native_dtype, "float16");
    const auto& io = *md.pipeline->models.at("decoder").io;
    EXPECT_EQ(io.kv_update, "shared_buffer");
    ASSERT_TRUE(io.state_pairs.has_value());
    ASSERT_EQ(io.state_pairs->size(), 1u);
    EXPECT_EQ((*io.state_pairs)[0].input, "past_key_values.conv");
    EXPECT_EQ(md.required_capabilities.back(), "loop_carried_state");
}

TEST(GenAiVisionPipeline, WhichPackagesItHandles) {
    TempDir empty;
    EXPECT_FALSE(synthesize_pipeline_metadata(empty.path(), {}).has_value());
    struct Case {
        const char* config;
        const char* result;
    };
    const Case cases[] = {
        {R"({"model": {"decoder": {}}})", "nothing"},
        {R"({"model": {"decoder": {}, "encoder": {}, "vision": {}, "embedding": {}}})", "nothing"},
        {R"({"model": {"decoder": {}, "speech": {}}})", "model.vision"},
        {R"({"model": {"decoder": {}, "vision": {}}})", "model.embedding"},
        {R"({"model": {"decoder": {}, "vision": {}, "embedding": {"filename": "e.onnx"}}})", "model.vision.filename"},
        {R"({"model": {"decoder": {}, "vision": {"filename": "v.onnx"}, "embedding": {"filename": "e.onnx"}}})",
         "model.decoder.filename"},
        {R"({"model": {"decoder": 3}})", "failed to parse genai_config.json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        TempDir dir;
        dir.write("genai_config.json", c.config);
        auto result = synthesize_pipeline_metadata(dir.path(), {});
        std::string got = !result   ? "nothing"
                          : *result ? "metadata"
                          : result->error().kind == GenAiConfigError::Kind::MissingSemantics
                              ? result->error().detail
                              : result->error().to_string();
        EXPECT_EQ(got.substr(0, std::string_view(c.result).size()), c.result);
    }
}
