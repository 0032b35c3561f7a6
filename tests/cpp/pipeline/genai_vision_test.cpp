// GenAI vision-language packages loaded as pipelines: the complete fixture package and one broken
// package per missing or inconsistent fact.
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/engine_config.hpp"
#include "genai/error.hpp"
#include "pipeline/package.hpp"
#include "pipeline/pipeline_engine.hpp"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;

// Resolves a fixture package inside the genai_vision folder of the directory named by
// CORVANE_FIXTURES_DIR, which must be set.
fs::path fixture(const std::string& name) {
    return fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "genai_vision" / name;
}

// The loader's own wording for a fact it checks before the synthesis.
std::string loader_fact(const fs::path& dir, std::string_view fact) {
    // Used for Loader cases, where the directory itself appears in the message, unlike the
    // synthesis wording, which names no directory.
    return "Invalid argument: cannot synthesize compatibility pipeline metadata for " + dir.string() +
           ": missing required semantics: " + std::string(fact) +
           ". Why: compatibility loading uses only explicit genai_config.json, config.json, processor-config, and ONNX "
           "graph facts; it never guesses from model.type or a model name. How to fix: regenerate the package with "
           "native inference_metadata.json (preferred), or export a complete compatibility package that declares the "
           "missing facts";
}

// The synthesis's wording around a fact.
std::string synthesis_fact(std::string_view payload) {
    // Takes the wording from GenAiConfigError::missing_semantics so that Exact cases follow it,
    // adding only the "Invalid argument: " prefix.
    return "Invalid argument: " + genai::GenAiConfigError::missing_semantics(std::string(payload)).to_string();
}

}  // namespace

// qwen_vl has no inference metadata file, so its metadata is synthesized with three components,
// two image preprocessing outputs, position sections {2, 3, 3} and the package's tokenizer, and
// the engine must then load it with the Ort decode backend.
TEST(GenAiVisionPackage, LoadsAsAdmittedPipeline) {
    auto package = load_pipeline_package(fixture("qwen_vl"));
    ASSERT_TRUE(package) << package.error().to_string();
    EXPECT_FALSE(package->metadata_file.has_value());
    EXPECT_EQ(package->component_models.size(), 3u);
    EXPECT_EQ(package->component_models.at("vision_encoder"), fixture("qwen_vl") / "vision.onnx");
    ASSERT_TRUE(package->preprocessing && package->preprocessing->image);
    EXPECT_EQ(package->preprocessing->image->outputs.size(), 2u);
    ASSERT_TRUE(package->pipeline.positions.has_value());
    EXPECT_EQ(package->pipeline.positions->sections, (std::vector<std::uint64_t>{2, 3, 3}));
    EXPECT_EQ(package->default_tokenizer, fixture("qwen_vl") / "tokenizer.json");

    engine::EngineConfig config;
    config.decode_backend = engine::EngineDecodeBackend::Ort;
    auto engine = PipelineEngine::load(fixture("qwen_vl"), config);
    ASSERT_TRUE(engine) << engine.error().to_string();
}

// Without the image presence key the vision encoder is skipped and the embedding model takes zero image
// rows; the fixture decoder's first answer is the prompt's largest text position (3 for four tokens).
// Naming the key without image tensors fails on the encoder's missing input.
TEST(GenAiVisionPackage, TextOnlyPromptSkipsTheVisionEncoder) {
    engine::EngineConfig config;
    config.decode_backend = engine::EngineDecodeBackend::Ort;
    auto engine = PipelineEngine::load(fixture("qwen_vl"), config);
    ASSERT_TRUE(engine) << engine.error().to_string();
    engine::GenerateOptions options;
    options.greedy = true;
    options.max_new_tokens = 3;
    // Four prompt tokens with greedy decoding and three new tokens, so exactly three ids come back
    // and the first one can be pinned.
    const engine::GenerationRequest request{engine::PromptInput::tokens({3, 7, 5, 9}), options};

    // The run state has no presence keys, so the image branch stays off; second holds the run's
    // named tensors.
    auto text_only = (*engine)->generate_autoregressive(PipelineRunState::create(request), nullptr);
    ASSERT_TRUE(text_only) << text_only.error().to_string();
    ASSERT_EQ(text_only->first.token_ids.size(), 3u);
    EXPECT_EQ(text_only->first.token_ids[0], 3u);
    EXPECT_FALSE(text_only->second.contains("vision_encoder.image_features"));
    // The zero fallback for image_features has 0 rows of width 16.
    EXPECT_EQ(text_only->second.at("embedding.image_features").shape(), (ort::OrtTensor::Shape{0, 16}));

    // Adding 'image' turns the vision encoder on, but the request carries no pixel tensors, so
    // generate fails on the encoder's pixel_values input.
    auto keyed = PipelineRunState::create(request);
    keyed.presence_keys.insert("image");
    auto failed = (*engine)->generate(std::move(keyed), nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "missing required pipeline input 'vision_encoder.pixel_values'");
}

// Which directories the command line runs as pipelines: a pipeline section, or a GenAI package with
// vision and embedding sections; a GenAI config that does not read stays on the single-model road.
TEST(GenAiVisionPackage, WhichDirectoriesLoadAsPipelines) {
    const fs::path fixtures(std::getenv("CORVANE_FIXTURES_DIR"));
    // A temp directory keyed by process id, holding a genai_config.json whose model.decoder is a
    // number, which the parse step rejects.
    const fs::path dir = fs::temp_directory_path() / ("corvane_genai_road_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    { std::ofstream(dir / "genai_config.json") << R"({"model": {"decoder": 3}})"; }
    struct Case {
        fs::path dir;
        bool pipeline;
        bool genai_vision;
    };
    // Each row gives whether the directory runs as a pipeline and whether it is a GenAI vision
    // package; the package without image_token_id still counts as both, so neither check depends
    // on that key.
    const Case cases[] = {
        {fixture("qwen_vl"), true, true},
        {fixture("broken") / "no_image_token_id", true, true},
        {fixtures / "genai_packages" / "llama_gqa", false, false},
        {fixtures / "pipelines" / "vlm", true, false},
        {fixtures / "basic", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        EXPECT_EQ(loads_as_pipeline(c.dir), c.pipeline);
        auto vision = is_genai_vision_package(c.dir);
        ASSERT_TRUE(vision) << vision.error().to_string();
        EXPECT_EQ(*vision, c.genai_vision);
    }
    // The unparseable config is not a pipeline, while is_genai_vision_package returns the parse
    // error instead of false.
    EXPECT_FALSE(loads_as_pipeline(dir));
    auto unreadable = is_genai_vision_package(dir);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().to_string().starts_with("Invalid argument: failed to parse genai_config.json: "))
        << unreadable.error().to_string();
    fs::remove_all(dir);
}

TEST(GenAiVisionPackage, ComponentPorts) {
    // Ports come back in declaration order; the third input is int64 position_ids shaped 3 x 1 x a
    // dimension with no fixed value.
    auto ports = inspect_component_ports(fixture("qwen_vl") / "decoder.onnx", "decoder");
    ASSERT_TRUE(ports) << ports.error().to_string();
    ASSERT_EQ(ports->inputs.size(), 5u);
    EXPECT_EQ(ports->inputs[2], (genai::GraphPort{"position_ids", "int64", {3, 1, std::nullopt}}));
    ASSERT_EQ(ports->outputs.size(), 3u);
    EXPECT_EQ(ports->outputs[0].name, "logits");
    EXPECT_EQ(ports->outputs[0].dtype, "float32");

    // A graph path that does not exist fails with the component label and the path in the message.
    auto missing = inspect_component_ports(fixture("qwen_vl") / "absent.onnx", "vision");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("Invalid argument: failed to inspect vision ONNX graph at " +
                                                        (fixture("qwen_vl") / "absent.onnx").string() +
                                                        " while synthesizing compatibility pipeline metadata: "))
        << missing.error().to_string();
}

TEST(GenAiVisionPackage, EachMissingFact) {
    // Loader wraps the fact with loader_fact and the directory, Exact with synthesis_fact, Other
    // compares the whole text, and Prefix checks only the start and the usual tail because the
    // parser's detail in between varies.
    enum class Kind { Loader, Exact, Prefix, Other };
    struct Case {
        const char* package;
        Kind kind;
        std::string fact;
    };
    // The trailing slash lets a package name be appended to form the paths quoted inside messages.
    const std::string broken = (fixture("broken")).string() + "/";
    // Shared start for the cases whose transform order the image preprocessor refuses to execute.
    const std::string not_executable =
        "synthesized image preprocessing program is not executable by ImagePreprocessor: ";
    const Case cases[] = {
        {"no_vision", Kind::Loader, "model.vision in genai_config.json"},
        {"no_embedding", Kind::Loader, "model.embedding in genai_config.json"},
        {"blank_vision_filename", Kind::Loader, "model.vision.filename"},
        {"no_embedding_filename", Kind::Loader, "model.embedding.filename"},
        {"no_decoder_filename", Kind::Loader, "model.decoder.filename"},
        {"escaping_vision_filename", Kind::Other,
         "Invalid argument: model.vision.filename path must be relative to the model directory without '..': "
         "../vision.onnx"},
        {"no_config_filename", Kind::Exact, "model.vision.config_filename"},
        {"no_config_json", Kind::Prefix, "config.json at " + broken + "no_config_json/config.json could not be read: "},
        {"missing_processor_file", Kind::Prefix,
         "processor config declared by model.vision.config_filename at " + broken +
             "missing_processor_file/preprocessor.json could not be read: "},
        {"processor_without_root", Kind::Prefix,
         "processor config declared by model.vision.config_filename at " + broken +
             "processor_without_root/processor_config.json is not valid for compatibility conversion: missing field "
             "`processor`"},
        {"no_pixel_values", Kind::Exact, "model.vision.inputs.pixel_values"},
        {"no_image_grid_thw", Kind::Exact, "model.vision.inputs.image_grid_thw"},
        {"no_vision_image_features", Kind::Exact, "model.vision.outputs.image_features"},
        {"no_embedding_input_ids", Kind::Exact, "model.embedding.inputs.input_ids"},
        {"no_embedding_image_features", Kind::Exact, "model.embedding.inputs.image_features"},
        {"no_embedding_inputs_embeds", Kind::Exact, "model.embedding.outputs.inputs_embeds"},
        {"no_decoder_inputs_embeds", Kind::Exact, "model.decoder.inputs.inputs_embeds"},
        {"no_attention_mask", Kind::Exact, "model.decoder.inputs.attention_mask"},
        {"no_position_ids", Kind::Exact, "model.decoder.inputs.position_ids"},
        {"no_logits", Kind::Exact, "model.decoder.outputs.logits"},
        {"no_image_token_id", Kind::Exact, "model.image_token_id"},
        {"no_share_buffer", Kind::Exact, "search.past_present_share_buffer"},
        {"zero_merge_size", Kind::Exact, "model.vision.spatial_merge_size must be greater than zero"},
        {"no_patch_size", Kind::Exact, "model.vision.patch_size must be greater than zero"},
        {"pixel_values_trailing_space", Kind::Exact, "vision ONNX input 'pixel_values '"},
        {"unknown_vision_output", Kind::Exact, "vision ONNX output 'image_embeds'"},
        {"unknown_embedding_input", Kind::Exact, "embedding ONNX input 'vision_features'"},
        {"unknown_embedding_output", Kind::Exact, "embedding ONNX output 'embeds'"},
        {"unknown_decoder_input", Kind::Exact, "decoder ONNX input 'mask'"},
        {"unknown_decoder_output", Kind::Exact, "decoder ONNX output 'lm_logits'"},
        {"vision_features_float16", Kind::Exact,
         "vision image-features dataflow dtype agreement: 'image_features' is float16, but 'image_features' is "
         "float32"},
        {"embeds_float16", Kind::Exact,
         "embedding-to-decoder dataflow dtype agreement: 'inputs_embeds' is float16, but 'inputs_embeds' is float32"},
        {"position_rank_2", Kind::Exact,
         "decoder position input rank 3 required by the declared image_grid_thw processor summary (got rank 2)"},
        {"no_mrope_section", Kind::Exact,
         "config.json text_config.rope_parameters.mrope_section for the multi-axis position input"},
        {"two_mrope_sections", Kind::Exact, "position section count (2) does not match the ONNX position rank (3)"},
        {"zero_mrope_section", Kind::Exact,
         "config.json text_config.rope_parameters.mrope_section entries must be greater than zero"},
        {"negative_mrope_section", Kind::Prefix,
         "config.json at " + broken +
             "negative_mrope_section/config.json is not valid for compatibility conversion: invalid value: "},
        {"no_past_key_names", Kind::Exact, "model.decoder.inputs.past_key_names"},
        {"lowercase_resize", Kind::Exact, "processor operation 'resize' has no typed compatibility mapping"},
        {"smart_resize", Kind::Exact,
         "processor Resize.attrs.smart_resize=false; smart resize is not representable by the runtime's "
         "stretch/crop/pad resize modes"},
        {"boolean_smart_resize", Kind::Exact, "processor Resize.attrs.smart_resize must be the numeric flag 0 or 1"},
        {"wide_resize", Kind::Exact, "processor Resize.attrs.width fits in u32"},
        {"fractional_rescale", Kind::Exact, "processor Rescale.attrs.rescale_factor"},
        {"normalize_without_std", Kind::Exact, "processor Normalize.attrs.std"},
        {"patch_size_16", Kind::Exact, "processor PatchImage patch_size (16) must match model.vision.patch_size (14)"},
        {"merge_size_4", Kind::Exact,
         "processor PatchImage merge_size (4) must match model.vision.spatial_merge_size (2)"},
        {"no_rescale", Kind::Exact, "processor transform program operation 'rescale'"},
        {"no_rescale_or_normalize", Kind::Exact, "processor transform program operation 'rescale'"},
        {"no_transforms", Kind::Exact, "processor transform program operation 'decode_rgb'"},
        {"repeated_resize", Kind::Prefix, not_executable},
        {"resize_first", Kind::Prefix, not_executable},
        {"unknown_decoder_input_ids", Kind::Exact, "decoder ONNX input 'input_ids'"},
        {"unknown_decoder_input_ids_and_smart_resize", Kind::Exact,
         "processor Resize.attrs.smart_resize=false; smart resize is not representable by the runtime's "
         "stretch/crop/pad resize modes"},
        {"unnamed_vision_output", Kind::Other,
         "Invalid argument: vision ONNX graph has an unnamed output; compatibility loading requires explicit "
         "graph-port names"},
    };
    // Each case must be an existing directory that fails to load; an ASSERT failure here ends the
    // whole test, not just the one case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        const fs::path dir = fixture("broken") / c.package;
        ASSERT_TRUE(fs::is_directory(dir));
        auto package = load_pipeline_package(dir);
        ASSERT_FALSE(package);
        const std::string got = package.error().to_string();
        switch (c.kind) {
            case Kind::Loader: EXPECT_EQ(got, loader_fact(dir, c.fact)); break;
            case Kind::Exact: EXPECT_EQ(got, synthesis_fact(c.fact)); break;
            case Kind::Other: EXPECT_EQ(got, c.fact); break;
            // Prefix cases must start with the synthesis wrapper followed by the fact and end with
            // the usual tail, while the middle depends on the underlying error.
            case Kind::Prefix: {
                const std::string prefix =
                    "Invalid argument: cannot synthesize compatibility pipeline metadata: missing required "
                    "semantics: " +
                    c.fact;
                EXPECT_TRUE(got.starts_with(prefix)) << got << "\nexpected start: " << prefix;
                EXPECT_TRUE(got.ends_with("declares the missing facts")) << got;
                break;
            }
        }
    }
}

}  // namespace corvane::pipeline
