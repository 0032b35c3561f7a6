/*
 * Exercises pipeline package admission: each test loads a fixture package's inference metadata,
 * maps each declared component to its graph file, may edit the spec, and then compares the
 * admission verdict as a string. Package gathers the spec, the optional preprocessing and the
 * component paths in one place. Its admit() turns success into the marker "(admitted)" and failure
 * into the error text, so one EXPECT_EQ covers both outcomes. rejected() rebuilds the three-part
 * rejection message so expected texts stay short. The rule table runs each case on a fresh copy of
 * the "vlm" fixture, and later tests cover loop denoisers, text-format graphs with initializers,
 * and graphs that cannot be loaded.
 */
#include "pipeline/admission.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "metadata/loader.hpp"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;
namespace md = metadata;

// Resolves a fixture package inside the "pipelines" folder of the directory named by
// CORVANE_FIXTURES_DIR, so that variable must be set whenever these tests run.
fs::path package_dir(const std::string& name) {
    return fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "pipelines" / name;
}

// Fields are public so that test cases can edit the spec, the preprocessing or a component path
// directly before calling admit().
struct Package {
    md::PipelineSpec spec;
    std::optional<md::PreprocessingSpec> preprocessing;
    ComponentMap components;

    // Each model entry's filename is resolved against the package directory and keyed by its
    // component name, so components starts out with one path per entry of spec.models.
    explicit Package(const std::string& name) {
        auto doc = md::load_inference_metadata(package_dir(name) / "inference_metadata.json");
        EXPECT_TRUE(doc) << doc.error().to_string();
        spec = *doc->pipeline;
        preprocessing = doc->preprocessing;
        for (const auto& [c, component] : spec.models) components[c] = package_dir(name) / component.filename;
    }
    // Collapses the result into one string, the literal marker on success and the error's full
    // text otherwise, so tests compare whole messages rather than only a pass or fail.
    std::string admit() const {
        auto r = admit_pipeline_package(spec, preprocessing, components);
        return r ? std::string("(admitted)") : r.error().to_string();
    }
};

// Builds the expected rejection text from subject, problem and remedy; for example,
// rejected("a.b", "bad", "redo") gives "package admission rejected a.b: bad. How to fix: redo".
std::string rejected(const std::string& subject, const std::string& problem, const std::string& remedy) {
    return "package admission rejected " + subject + ": " + problem + ". How to fix: " + remedy;
}

// Builds an optional input keyed by a presence name, whose absent fallback is a Zeros tensor of
// the given shape; admission compares this shape's rank and static dimensions with the graph
// input.
md::OptionalInputSpec optional_input(std::string presence, std::vector<md::Representation> shape) {
    return md::OptionalInputSpec{std::move(presence),
                                 md::AbsentInputSpec{md::AbsentInputKind::Zeros, std::move(shape)}};
}

// Pins name parsing: surrounding spaces and letter case are ignored and aliases such as "boolean",
// "fp8_e8m0" and "i2" are accepted, while "" and "half" yield nullopt; display names map codes
// back, with 0 shown as "undefined".
TEST(PipelineAdmission, ElementTypeNames) {
    EXPECT_EQ(parse_dtype_name(" FP16 "), 10);
    EXPECT_EQ(parse_dtype_name("Float"), 1);
    EXPECT_EQ(parse_dtype_name("boolean"), 9);
    EXPECT_EQ(parse_dtype_name("fp8_e8m0"), 24);
    EXPECT_EQ(parse_dtype_name("i2"), 26);
    EXPECT_EQ(parse_dtype_name(""), std::nullopt);
    EXPECT_EQ(parse_dtype_name("half"), std::nullopt);
    EXPECT_EQ(dtype_display_name(0), "undefined");
    EXPECT_EQ(dtype_display_name(16), "bfloat16");
    EXPECT_EQ(dtype_display_name(26), "int2");
}

// Table-driven: each case edits a fresh vlm package and gives the exact admission message, or
// "(dtype)" when only the incompatible-dtypes phrase has to appear.
TEST(PipelineAdmission, RuleTable) {
    struct Case {
        const char* name;
        std::function<void(Package&)> edit;
        std::string expected;
    };
    // Shared head of a remedy text; the preprocessing-without-vision case appends its own tail to
    // it.
    const std::string vision_dtype_remedy = "regenerate the native sidecar with a pipeline.vision expansion contract";
    const std::vector<Case> cases = {
        {"fixture as written", [](Package&) {}, "(admitted)"},
        {"producer float16, consumer float32",
         [](Package& p) { p.components["vision"] = package_dir("broken_dtype") / "vision.onnx"; },
         rejected(
             "embedding.image_features",
             "dataflow edge 'vision.image_embeds -> embedding.image_features' has incompatible dtypes: producer is "
             "float16, consumer is float32",
             "regenerate the native sidecar or graphs so vision.image_embeds and embedding.image_features use the "
             "same dtype")},
        {"declared dtype named in the dtype message",
         [](Package& p) {
             // Swaps in the broken_dtype vision graph, whose image_embeds output the expected
             // message reports as float16 against a float32 consumer.
             p.components["vision"] = package_dir("broken_dtype") / "vision.onnx";
             // Declaring a dtype on the edge adds a "metadata declares" clause to the same
             // message, and the declared name 'f16' is quoted as written rather than normalized.
             p.spec.dataflow[0].dtype = "f16";
         },
         rejected(
             "embedding.image_features",
             "dataflow edge 'vision.image_embeds -> embedding.image_features' has incompatible dtypes: producer is "
             "float16, consumer is float32, metadata declares 'f16'",
             "regenerate the native sidecar or graphs so vision.image_embeds and embedding.image_features use the "
             "same dtype")},
        {"endpoint without a dot", [](Package& p) { p.spec.dataflow[1].to = "decoder"; },
         "package admission rejected endpoint 'decoder': expected component.port. Regenerate the native sidecar with "
         "exact component.port dataflow endpoints"},
        {"source not an output", [](Package& p) { p.spec.dataflow[0].from = "vision.nope"; },
         rejected("vision.nope", "dataflow source 'vision.nope' is not an ONNX graph output",
                  "regenerate the native sidecar so vision.nope names a real producer output")},
        {"destination not an input", [](Package& p) { p.spec.dataflow[1].to = "decoder.inputs_embedz"; },
         rejected("decoder.inputs_embedz", "dataflow destination 'decoder.inputs_embedz' is not an ONNX graph input",
                  "regenerate the native sidecar so decoder.inputs_embedz names a real consumer input")},
        {"ranks", [](Package& p) { p.spec.dataflow[0].from = "embedding.inputs_embeds"; },
         rejected(
             "embedding.image_features",
             "dataflow edge 'embedding.inputs_embeds -> embedding.image_features' has incompatible ranks: producer "
             "rank 3, consumer rank 2",
             "regenerate the native sidecar or add an explicit transform so embedding.inputs_embeds matches "
             "embedding.image_features")},
        {"unsupported edge dtype", [](Package& p) { p.spec.dataflow[1].dtype = "half"; },
         rejected("decoder.inputs_embeds",
                  "dataflow edge 'embedding.inputs_embeds -> decoder.inputs_embeds' declares unsupported dtype 'half'",
                  "regenerate the native sidecar with the producer's canonical tensor dtype")},
        {"edge dtype differs from the graphs", [](Package& p) { p.spec.dataflow[1].dtype = "float16"; },
         rejected("decoder.inputs_embeds",
                  "dataflow edge 'embedding.inputs_embeds -> decoder.inputs_embeds' declares dtype 'float16', but both "
                  "graphs use float32",
                  "regenerate the native sidecar so the edge dtype matches both graph ports")},
        {"generated output_ids source",
         [](Package& p) {
             // With the embedding's token input cleared, input_ids can take the decoder's
             // generated output_ids through an edge without a second source, so the package
             // admits.
             p.spec.models["embedding"].io->token_input.reset();
             p.spec.dataflow.push_back({"decoder.output_ids", "embedding.input_ids", {}, {}});
         },
         "(admitted)"},
        {"token input with an edge is ambiguous",
         [](Package& p) {
             // input_ids keeps its token-input binding and also gets an edge from logits; the case
             // only requires the incompatible-dtypes phrase to appear in the verdict.
             p.spec.dataflow.push_back({"decoder.logits", "embedding.input_ids", {}, {}});
         },
         "(dtype)"},
        {"runtime-bound plus edge", [](Package& p) { p.spec.models["decoder"].io->token_input = "inputs_embeds"; },
         rejected("decoder.inputs_embeds",
                  "required ONNX graph input has multiple binding sources, so execution would be ambiguous",
                  "regenerate the native sidecar so decoder.inputs_embeds is fed by exactly one external, generated, "
                  "stateful, default, or dataflow source")},
        {"decoder input without source", [](Package& p) { p.spec.models["decoder"].io->attention_mask_input.reset(); },
         rejected("decoder.attention_mask",
                  "required ONNX graph input is unbound: no external, generated, stateful, default, preprocessing, or "
                  "dataflow source is declared for this port",
                  "regenerate the native sidecar so decoder.attention_mask is fed by exactly one declared source")},
        {"optional input fills an unbound decoder input",
         [](Package& p) {
             // Clearing the attention mask binding leaves that input unbound unless an optional
             // input supplies a rank-2 Zeros fallback (1 x S) that agrees with the graph.
             auto& io = *p.spec.models["decoder"].io;
             io.attention_mask_input.reset();
             io.optional_inputs["attention_mask"] =
                 optional_input("mask", {md::Representation::fixed(1), md::Representation::symbol("S")});
         },
         "(admitted)"},
        {"optional input not in the graph",
         [](Package& p) { p.spec.models["decoder"].io->optional_inputs["nope"] = optional_input("k", {}); },
         rejected("decoder.nope", "optional input 'decoder.nope' is not an ONNX graph input of component 'decoder'",
                  "regenerate the native sidecar so optional_inputs names a retained ONNX GraphProto input")},
        {"optional fallback rank",
         [](Package& p) {
             // A rank-1 fallback against a rank-2 graph input is rejected on rank alone, before
             // any dimension is compared.
             p.spec.models["decoder"].io->optional_inputs["attention_mask"] =
                 optional_input("k", {md::Representation::fixed(1)});
         },
         rejected("decoder.attention_mask", "optional zero fallback rank 1 does not match ONNX graph input rank 2",
                  "regenerate the native sidecar so optional_inputs.attention_mask.absent.shape has 2 dimensions")},
        {"optional fallback static dimension",
         [](Package& p) {
             // Rank agrees, but dimension 0 is fixed at 2 where the graph fixes it at 1, and the
             // message names that dimension and both values.
             p.spec.models["decoder"].io->optional_inputs["attention_mask"] =
                 optional_input("k", {md::Representation::fixed(2), md::Representation::fixed(7)});
         },
         rejected(
             "decoder.attention_mask",
             "optional zero fallback dimension 0 is 2, but the ONNX graph input requires static dimension 1",
             "regenerate the native sidecar so optional_inputs.attention_mask.absent.shape matches the retained ONNX "
             "graph input")},
        {"gated source without fallback", [](Package& p) { p.spec.phases["vision"].when_present = "image"; },
         rejected("embedding.image_features",
                  "dataflow source 'vision.image_embeds' is unavailable when presence key 'image' is absent, but "
                  "required destination 'embedding.image_features' has no matching fallback or component gate",
                  "declare optional_inputs.image_features with presence 'image', gate component 'embedding' with the "
                  "same key, or provide an always-available source")},
        {"gated source with a matching fallback",
         [](Package& p) {
             // Gating vision on 'image' makes its image_embeds output conditional; an optional
             // image_features with the same presence key and an N x 48 zero fallback covers the
             // absent case.
             p.spec.phases["vision"].when_present = "image";
             p.spec.models["embedding"].io->optional_inputs["image_features"] =
                 optional_input("image", {md::Representation::symbol("N"), md::Representation::fixed(48)});
         },
         "(admitted)"},
        {"vision without preprocessing", [](Package& p) { p.preprocessing.reset(); },
         rejected("vision.pixel_values",
                  "the declared image modality endpoint cannot be constructed: pipeline.vision is present, but "
                  "preprocessing.image does not bind this required ONNX input",
                  "regenerate the native sidecar with preprocessing.image output 'vision.pixel_values' and a matching "
                  "vision expansion program")},
        {"vision encoder input without a source and no vision section",
         [](Package& p) {
             // With neither preprocessing nor a vision section, vision.pixel_values needs no
             // preprocessing binding and admission succeeds.
             p.preprocessing.reset();
             p.spec.vision.reset();
         },
         "(admitted)"},
        {"preprocessing without vision", [](Package& p) { p.spec.vision.reset(); },
         rejected(
             "vision.pixel_values",
             "the image preprocessing endpoint is incomplete: preprocessing.image is declared for an autoregressive "
             "pipeline, but pipeline.vision has no prompt expansion program",
             vision_dtype_remedy + " that matches the preprocessing program")},
        {"ambiguous preprocessing output",
         [](Package& p) {
             // Copying the vision component under a second name with type image_encoder yields two
             // graphs with a pixel_values input, so the bare preprocessing output name matches
             // both of them.
             p.spec.models["vision2"] = p.spec.models["vision"];
             p.spec.models["vision2"].type = "image_encoder";
             p.components["vision2"] = p.components["vision"];
         },
         rejected("pixel_values", "preprocessing endpoint 'pixel_values' is ambiguous across 2 ONNX inputs",
                  "regenerate the native sidecar with an exact component.port preprocessing output")},
        {"exact preprocessing endpoint",
         [](Package& p) {
             p.spec.models["vision2"] = p.spec.models["vision"];
             p.spec.models["vision2"].type = "image_encoder";
             p.components["vision2"] = p.components["vision"];
             // Qualifying the preprocessing output as component.port picks one of the two inputs
             // and removes the ambiguity.
             p.preprocessing->image->outputs[0].name = "vision.pixel_values";
         },
         "(admitted)"},
        {"unresolved required output", [](Package& p) { p.preprocessing->image->outputs[0].name = "pixels"; },
         rejected("pixels", "required preprocessing.image output 'pixels' does not resolve to an ONNX component input",
                  "regenerate the native sidecar so preprocessing output 'pixels' names an exact component.port")},
        {"unresolved optional output",
         [](Package& p) {
             // An optional preprocessing output that resolves to no input is tolerated; only
             // required outputs have to resolve.
             auto extra = p.preprocessing->image->outputs[0];
             extra.name = "image_sizes";
             extra.optional = true;
             p.preprocessing->image->outputs.push_back(extra);
         },
         "(admitted)"},
        {"unsupported preprocessing dtype", [](Package& p) { p.preprocessing->image->outputs[0].dtype = "rgb"; },
         rejected("vision.pixel_values", "preprocessing.image output 'pixel_values' declares unsupported dtype 'rgb'",
                  "regenerate the native sidecar with a supported tensor dtype")},
        {"preprocessing dtype mismatch", [](Package& p) { p.preprocessing->image->outputs[0].dtype = "uint8"; },
         rejected("vision.pixel_values",
                  "preprocessing.image output 'pixel_values' declares uint8, but vision.pixel_values expects float32",
                  "regenerate the native sidecar so preprocessing output 'pixel_values' matches vision.pixel_values")},
        {"two outputs bind one input",
         [](Package& p) {
             // A second output naming the same exact endpoint binds vision.pixel_values twice.
             auto extra = p.preprocessing->image->outputs[0];
             extra.name = "vision.pixel_values";
             p.preprocessing->image->outputs.push_back(extra);
         },
         rejected("vision.pixel_values", "multiple preprocessing.image outputs bind the same ONNX input",
                  "regenerate the native sidecar so every preprocessing output binds a unique component.port")},
    };
    // Each case builds its own Package, so no edit carries over into the next case.
    for (const auto& c : cases) {
        Package p("vlm");
        c.edit(p);
        const auto got = p.admit();
        if (c.expected == "(dtype)") {
            EXPECT_TRUE(got.find("incompatible dtypes") != std::string::npos) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

// The diffusion fixture admits as written; with the timestep input released from the strategy, an
// edge from a rank-4 output into a rank-1 input still admits, and the rank check only rejects it
// once the scheduler config is removed.
TEST(PipelineAdmission, LoopDenoiserEdgesSkipTypeChecks) {
    Package p("diffusion");
    EXPECT_EQ(p.admit(), "(admitted)");
    // noise_pred (rank 4) into timestep (rank 1): accepted on the loop denoiser.
    p.spec.strategy.timestep_input.reset();
    p.spec.dataflow.push_back({"unet.noise_pred", "unet.timestep", {}, {}});
    EXPECT_EQ(p.admit(), "(admitted)");
    // Without a scheduler the denoiser is no loop denoiser.
    p.spec.strategy.scheduler_config.reset();
    // admit() runs twice here, once for the check and once for the failure text, and both runs see
    // the same spec.
    EXPECT_NE(p.admit().find("has incompatible ranks"), std::string::npos) << p.admit();
}

TEST(PipelineAdmission, TextFormatComponentsAndInitializers) {
    // A temp directory named with the process id keeps concurrent test processes from writing the
    // same files.
    const fs::path dir = fs::temp_directory_path() / ("corvane_admission_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path text = dir / "biased.TEXTPROTO";
    // A one-node Add graph whose bias input also has an initializer, so inspection should report
    // bias as initialized.
    std::ofstream(text) << R"(ir_version: 8
opset_import { domain: "" version: 17 }
graph {
  name: "biased"
  node { input: "x" input: "bias" output: "y" op_type: "Add" }
  initializer { name: "bias" data_type: 1 dims: 1 dims: 8 float_data: [1, 2, 3, 4, 5, 6, 7, 8] }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 8 } } } } }
  input { name: "bias" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 8 } } } } }
  output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 8 } } } } }
}
)";
    // The upper-case .TEXTPROTO name is read as a text graph; y comes back with element code 1 as
    // written in elem_type and static shape 1 x 8.
    auto ports = inspect_pipeline_component("biased", text);
    ASSERT_TRUE(ports) << ports.error().to_string();
    EXPECT_EQ(ports->initialized_inputs, (std::set<std::string>{"bias"}));
    EXPECT_EQ(ports->outputs.at("y"), (PortSpec{1, {1, 8}}));

    Package p("single");
    // The component is registered in the spec and in the component map, since admission takes
    // graph paths from the map.
    p.spec.models["biased"] = md::PipelineComponentSpec{"biased.TEXTPROTO", "adapter", {}, {}, {}};
    p.components["biased"] = text;
    EXPECT_EQ(p.admit(), "(admitted)");
    // An input with a default that is also fed by an edge is ambiguous.
    p.spec.dataflow.push_back({"features.features", "biased.bias", {}, {}});
    EXPECT_EQ(p.admit(), rejected("biased.bias",
                                  "required ONNX graph input has multiple binding sources, so execution "
                                  "would be ambiguous",
                                  "regenerate the native sidecar so biased.bias is fed by exactly one external, "
                                  "generated, stateful, default, or dataflow source"));

    // An .onnx file holding text fails as a binary model.
    const fs::path fake = dir / "fake.onnx";
    // The same text bytes under an .onnx name are parsed as a binary model, so inspection fails at
    // the load step.
    fs::copy_file(text, fake, fs::copy_options::overwrite_existing);
    auto binary = inspect_pipeline_component("fake", fake);
    ASSERT_FALSE(binary);
    EXPECT_TRUE(binary.error().to_string().starts_with(
        "package admission rejected component 'fake': the ONNX model could not be loaded: "))
        << binary.error().to_string();
    // Cleanup is reached only when no ASSERT above has ended the test early.
    fs::remove_all(dir);
}

TEST(PipelineAdmission, UnreadableComponent) {
    // The classifier graph in broken_unreadable cannot be loaded; the message names the component,
    // carries the loader's reason in the middle and ends with the full model path and a remedy.
    Package p("broken_unreadable");
    const auto path = package_dir("broken_unreadable") / "classifier.onnx";
    const auto got = p.admit();
    EXPECT_TRUE(
        got.starts_with("package admission rejected component 'classifier': the ONNX model could not be loaded: "))
        << got;
    EXPECT_TRUE(got.ends_with(" at model path '" + path.string() +
                              "'. How to fix: regenerate the package with a valid ONNX graph and native sidecar for "
                              "component 'classifier'"))
        << got;
    // A textproto path that does not exist fails at the read step, whose wording differs from a
    // load failure.
    auto missing = inspect_pipeline_component("m", package_dir("single") / "missing.textproto");
    EXPECT_TRUE(missing.error().to_string().starts_with(
        "package admission rejected component 'm': the ONNX textproto could not be read: "));
}

}  // namespace
}  // namespace corvane::pipeline
