/*
 * Tests that each fixture package under the directory named by CORVANE_FIXTURES_DIR loads through
 * load_pipeline_package and then builds into the expected PipelinePlan. The load must yield the
 * metadata file path, a default tokenizer only for generating kinds, and one component model per
 * declared model. Broken fixtures and a temporary directory grown one file at a time check that
 * each loader failure reports its own message. PipelineEngine::load is then run over the same
 * fixtures to check per-component sessions, tokenizer fallback and refusal of the Native decode
 * backend. Every test reads the fixtures root from the environment, so that variable must be set
 * before the suite runs.
 */
#include "pipeline/package.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pipeline/pipeline_engine.hpp"
#include "pipeline/plan.hpp"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;

// Joins fixture root, "pipelines" and the package name without checking that the directory exists,
// so a wrong name shows up as a load error rather than here.
fs::path package_dir(const std::string& name) {
    return fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "pipelines" / name;
}

// One row per fixture package: its directory name, the expected kind_name() text, the expected
// primary component, and the flattened list that `listed` must return for its plan.
struct Expected {
    const char* package;
    const char* kind;
    std::string primary;
    std::vector<std::string> order;  // the plan's component lists, in their order
};

// Flattens whichever plan alternative is held into one vector so every kind compares against a
// single list. Autoregressive gives prologue, every-step, then final components; nested
// autoregressive and iterative give prologue then final; single-pass gives prologue only;
// composite gives one "stage:model" entry per stage. Any other alternative gives an empty list,
// which is what the "masked" row expects.
std::vector<std::string> listed(const PipelinePlan& plan) {
    std::vector<std::string> out;
    auto add = [&](const std::vector<std::string>& v) { out.insert(out.end(), v.begin(), v.end()); };
    if (const auto* p = std::get_if<AutoregressivePlan>(&plan.value)) {
        add(p->prologue_components), add(p->every_step_components), add(p->final_components);
    } else if (const auto* p = std::get_if<NestedAutoregressivePlan>(&plan.value)) {
        add(p->prologue_components), add(p->final_components);
    } else if (const auto* p = std::get_if<SinglePassPlan>(&plan.value)) {
        add(p->prologue_components);
    } else if (const auto* p = std::get_if<IterativePlan>(&plan.value)) {
        add(p->prologue_components), add(p->final_components);
    } else if (const auto* p = std::get_if<CompositePlan>(&plan.value)) {
        // Stage name and model are joined with a colon, so a stage "encode" running model "first"
        // becomes "encode:first".
        for (const auto& stage : p->stages) out.push_back(stage.name + ":" + stage.model);
    }
    return out;
}

// Each row loads a package, checks the loaded fields, builds its plan and compares kind, primary
// component and component order.
TEST(PipelinePackage, EveryFixturePackageLoadsIntoItsPlan) {
    const std::vector<Expected> cases = {
        {"vlm", "autoregressive", "decoder", {"vision", "embedding"}},
        {"audio", "nested_autoregressive", "outer", {"text"}},
        {"single", "single_pass", "classifier", {"features"}},
        {"diffusion", "iterative", "unet", {"text_encoder", "vae_decoder"}},
        {"masked", "iterative", "llada", {}},
        {"composite", "composite", "second", {"encode:first", "decode:second"}},
    };
    for (const auto& c : cases) {
        // Tags every failure inside the loop with the package name, since all packages share one
        // test.
        SCOPED_TRACE(c.package);
        auto package = load_pipeline_package(package_dir(c.package));
        // ASSERT stops the whole test at the first package that fails to load, so later rows are
        // then not checked.
        ASSERT_TRUE(package) << package.error().to_string();
        EXPECT_EQ(package->metadata_file, package_dir(c.package) / "inference_metadata.json");
        // The generating packages carry a word-level tokenizer.json.
        const bool generates =
            c.kind == std::string("autoregressive") || c.kind == std::string("nested_autoregressive");
        // Only autoregressive and nested autoregressive fixtures carry a default tokenizer; the
        // single-pass and iterative ones must have none.
        EXPECT_EQ(package->default_tokenizer.has_value(), generates);
        // The loader keeps exactly one loaded model entry per model declared in the pipeline spec.
        EXPECT_EQ(package->component_models.size(), package->pipeline.models.size());
        // The scheduler registry is passed because iterative plans build their scheduler while the
        // plan is built.
        auto plan = PipelinePlan::build(package->pipeline, diffusion_scheduler_registry());
        ASSERT_TRUE(plan) << plan.error().to_string();
        EXPECT_EQ(plan->kind_name(), c.kind);
        EXPECT_EQ(plan->primary_component(), c.primary);
        EXPECT_EQ(listed(*plan), c.order);
        // The diffusion and masked rows are iterative, and both fixtures must yield a constructed
        // scheduler.
        if (const auto* it = std::get_if<IterativePlan>(&plan->value)) {
            ASSERT_TRUE(it->scheduler);
        }
    }
}

// Each broken fixture must fail to load, and its message is compared by prefix. The
// "broken_unreadable" text ends at a colon, so whatever the ONNX loader appends after it is not
// pinned.
TEST(PipelinePackage, BrokenPackagesFailWithTheirMessage) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"broken_missing_endpoint",
         "Invalid argument: package admission rejected decoder.inputs_embedz: dataflow destination "
         "'decoder.inputs_embedz' is not an ONNX graph input. How to fix: regenerate the native sidecar so "
         "decoder.inputs_embedz names a real consumer input"},
        {"broken_two_sources",
         "Invalid argument: package admission rejected decoder.inputs_embeds: required ONNX graph input has multiple "
         "binding sources, so execution would be ambiguous. How to fix: regenerate the native sidecar so "
         "decoder.inputs_embeds is fed by exactly one external, generated, stateful, default, or dataflow source"},
        {"broken_cycle",
         "Invalid argument: Parse error: invalid pipeline spec: [\"pipeline dataflow contains a cycle: classifier -> "
         "features -> classifier\"]"},
        {"broken_unreadable",
         "Invalid argument: package admission rejected component 'classifier': the ONNX model could not be loaded: "},
        {"broken_dtype",
         "Invalid argument: package admission rejected embedding.image_features: dataflow edge 'vision.image_embeds -> "
         "embedding.image_features' has incompatible dtypes: producer is float16, consumer is float32. How to fix: "
         "regenerate the native sidecar or graphs so vision.image_embeds and embedding.image_features use the same "
         "dtype"},
    };
    for (const auto& [name, message] : cases) {
        auto package = load_pipeline_package(package_dir(name));
        ASSERT_FALSE(package) << name;
        EXPECT_TRUE(package.error().to_string().starts_with(message)) << package.error().to_string();
    }
}

// Walks the loader's checks in order by adding one file at a time to a temporary directory:
// missing directory, empty directory, an empty genai_config.json, a model path that leaves the
// directory, then a missing tokenizer. Each added file gets past the previous check. The process
// id in the name keeps concurrent runs from sharing the directory.
TEST(PipelinePackage, DirectoryAndPathErrors) {
    const fs::path dir = fs::temp_directory_path() / ("corvane_package_" + std::to_string(::getpid()));
    EXPECT_EQ(load_pipeline_package(dir).error().to_string(),
              "Invalid argument: model directory does not exist: " + dir.string());
    fs::create_directories(dir);
    auto none = load_pipeline_package(dir);
    EXPECT_EQ(
        none.error().to_string(),
        "IO error: pipeline metadata not found in " + dir.string() +
            "; expected inference_metadata.{yaml,yml,json} or a complete genai_config.json compatibility package");
    // The temporary ofstream is destroyed at the end of the statement, so the file is closed and
    // flushed before the next load reads it.
    std::ofstream(dir / "genai_config.json") << "{}";
    EXPECT_TRUE(load_pipeline_package(dir).error().to_string().starts_with(
        "Invalid argument: failed to parse genai_config.json: missing field `model`"))
        << load_pipeline_package(dir).error().to_string();
    // Once inference_metadata.yaml exists, the loader reports the model path rather than the
    // genai_config.json error, so the YAML metadata is read in preference to the compatibility
    // file.
    std::ofstream(dir / "inference_metadata.yaml") << R"(pipeline:
  models:
    a: {filename: ../x.onnx, type: t}
  strategy: {kind: single_pass, model: a}
)";
    EXPECT_EQ(load_pipeline_package(dir).error().to_string(),
              "Invalid argument: pipeline model path must be relative to the model directory without '..': ../x.onnx");
    // Copying a real ONNX graph under the declared name lets the model pass admission, so the next
    // failure is the missing tokenizer file.
    fs::copy_file(package_dir("single") / "features.onnx", dir / "a.onnx");
    // Opening the ofstream truncates the earlier YAML, so only this spec is read.
    std::ofstream(dir / "inference_metadata.yaml") << R"(pipeline:
  models:
    a: {filename: a.onnx, type: t, tokenizer: tok.json}
  strategy: {kind: single_pass, model: a}
)";
    EXPECT_EQ(load_pipeline_package(dir).error().to_string(),
              "IO error: component tokenizer file not found: " + (dir / "tok.json").string());
    fs::remove_all(dir);
}

// Loads every fixture through PipelineEngine with the ORT backend and checks sessions, tokenizers
// and the decoder session. It then checks that the Native backend is refused and that admission
// errors arrive with a wrapping prefix.
TEST(PipelineEngine, LoadsPlansWithSessions) {
    engine::EngineConfig config;
    config.decode_backend = engine::EngineDecodeBackend::Ort;
    for (const char* name : {"vlm", "audio", "diffusion", "masked", "single", "composite"}) {
        SCOPED_TRACE(name);
        auto loaded = PipelineEngine::load(package_dir(name), config);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        // `loaded` holds a pointer-like engine, hence the double dereference.
        const auto& e = **loaded;
        EXPECT_EQ(e.primary_component(), e.plan().primary_component());
        // Every model declared in the package must have a loaded component; an undeclared name
        // such as "ghost" must give none.
        for (const auto& [component, spec] : e.components().package.pipeline.models)
            EXPECT_TRUE(e.component(component));
        EXPECT_FALSE(e.component("ghost"));
        const bool generates = std::string_view(name) == "vlm" || std::string_view(name) == "audio";
        // "anything" is not a component, yet a package with a default tokenizer still returns it,
        // so lookup falls back for any name.
        EXPECT_EQ(e.component_tokenizer("anything") != nullptr, generates);
        // Only the autoregressive "vlm" fixture opens a decoder session; nested autoregressive
        // "audio" does not.
        EXPECT_EQ(e.has_decoder_session(), std::string_view(name) == "vlm");
    }
    config.decode_backend = engine::EngineDecodeBackend::Native;
    // The whole error text must equal the shared constant, so the Native refusal carries no added
    // context.
    EXPECT_EQ(PipelineEngine::load(package_dir("vlm"), config).error().to_string(), kPipelineNativeBackendMessage);
    config.decode_backend = engine::EngineDecodeBackend::Auto;
    auto broken = PipelineEngine::load(package_dir("broken_dtype"), config);
    ASSERT_FALSE(broken);
    // Under Auto the admission failure is wrapped with a "Failed to resolve pipeline models: "
    // prefix ahead of the loader's own message.
    EXPECT_TRUE(broken.error().to_string().starts_with(
        "Failed to resolve pipeline models: Invalid argument: package admission rejected"))
        << broken.error().to_string();
}

// Builds a single-pass package in a temporary directory whose classifier names its own tokenizer
// file while features names none. The engine must then hand features the default tokenizer and
// classifier a separate one.
TEST(PipelineEngine, ComponentTokenizersFallBackToTheDefault) {
    const fs::path tokenizer =
        fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "model_dirs" / "plain" / "tokenizer.json";
    // The tokenizer comes from a separately built fixture, so the test is skipped rather than
    // failed when it is absent.
    if (!fs::exists(tokenizer)) GTEST_SKIP() << "tokenizer fixture not built";
    const fs::path dir = fs::temp_directory_path() / ("corvane_tokenizers_" + std::to_string(::getpid()));
    // Removes leftovers from an earlier run with the same process id, since copy would fail on
    // existing files.
    fs::remove_all(dir);
    fs::copy(package_dir("single"), dir);
    fs::copy_file(tokenizer, dir / "tokenizer.json");
    fs::copy_file(tokenizer, dir / "classifier_tokenizer.json");
    // Only classifier declares a tokenizer file; the dataflow edge wires features into classifier
    // as in the fixture.
    std::ofstream(dir / "inference_metadata.yaml") << R"(pipeline:
  models:
    features: {filename: features.onnx, type: encoder}
    classifier: {filename: classifier.onnx, type: classifier, tokenizer: classifier_tokenizer.json}
  dataflow: [{from: features.features, to: classifier.features}]
  strategy: {kind: single_pass, model: classifier}
)";
    // Removing the copied JSON metadata leaves this YAML as the only pipeline metadata in the
    // directory.
    fs::remove(dir / "inference_metadata.json");
    engine::EngineConfig config;
    config.decode_backend = engine::EngineDecodeBackend::Ort;
    auto loaded = PipelineEngine::load(dir, config);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const auto& e = **loaded;
    ASSERT_TRUE(e.components().default_tokenizer);
    // The fallback returns the very same default tokenizer pointer, not a copy; classifier's
    // pointer must be non-null and different.
    EXPECT_EQ(e.component_tokenizer("features"), e.components().default_tokenizer);
    EXPECT_NE(e.component_tokenizer("classifier"), e.components().default_tokenizer);
    EXPECT_TRUE(e.component_tokenizer("classifier"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::pipeline
