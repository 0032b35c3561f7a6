// Pipeline validation: every problem, in the fixed order, and the pipeline loader.
#include <gtest/gtest.h>

#include "metadata/document.hpp"
#include "metadata/pipeline_validation.hpp"
#include "temp_dir.hpp"

namespace corvane::metadata {
namespace {

// The problems validation reports for a pipeline section written as JSON ("ok" when none).
std::string problems_of(std::string_view pipeline) {
    // Places the section under a top-level pipeline key and reads it with the full document
    // reader. A read failure gets a prefix, so it cannot be mistaken for a validation message.
    auto doc = InferenceMetadata::from_json_str("{\"pipeline\": " + std::string(pipeline) + "}");
    if (!doc) return "read error: " + doc.error().to_string();
    // The pipeline member is dereferenced without a check. Every case supplies a pipeline key, and
    // validation then runs on that section alone.
    auto valid = validate_pipeline(*doc->pipeline);
    if (valid) return "ok";
    // The joined problem text is compared whole, so both the wording and the order of problems are
    // part of each expectation.
    return valid.error().to_string();
}

// Components shared by most cases. The components a, b and c give dataflow edges known endpoints,
// and unet gives iterative strategies a denoiser that exists.
const char* kModels = R"("models": {"a": {"filename": "a.onnx", "type": "t"}, "b": {"filename": "b.onnx", "type": "t"},
                                    "c": {"filename": "c.onnx", "type": "t"}, "unet": {"filename": "u.onnx", "type": "t"}})";

// rest is pasted after the shared models inside one object, so it must be comma-separated members
// with no leading comma.
std::string with_models(std::string_view rest) { return "{" + std::string(kModels) + ", " + std::string(rest) + "}"; }

// A cycle is printed as the path from its start back to the first repeated component: a->b, b->c,
// c->b prints a -> b -> c -> b. With edges b->a then a->b the path still starts at a, so its start
// does not follow edge order. A self-edge on the iterative denoiser (unet.noise_pred to
// unet.sample under an iterative stage) is accepted. The same self-edge on a, which is not the
// denoiser, is the cycle a -> a.
TEST(PipelineValidation, Problems) {
    // By the expectations, model problems come first, then edge problems edge by edge with source
    // checks before destination checks, then phases, then the strategy, and a cycle comes last.
    // Names are not trimmed: "   " counts as an empty name, a filename of one space or a type of a
    // tab counts as undeclared, and " a" is an unknown component. Stage paths embed the raw stage
    // name, as in stages[ ] and stages[]. Three edges into b.y give two duplicate-destination
    // problems, one for each edge after the first.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"models": {}, "strategy": {"kind": "autoregressive"}})",
         R"(invalid pipeline spec: ["pipeline.models must contain at least one component", "strategy.decoder is required"])"},
        {with_models(R"("strategy": {"kind": "autoregressive", "decoder": "a"})"), "ok"},
        {R"({"models": {"vision.enc": {"filename": "v", "type": "t"}, "   ": {"filename": "f", "type": "t"},
                        "x": {"filename": " ", "type": "\t"}},
             "dataflow": [{"from": "vision.enc.out", "to": "x.in"}], "strategy": {"kind": "other"}})",
         "invalid pipeline spec: [\"pipeline model names must not be empty\", \"pipeline model name must not contain "
         "'.': "
         "vision.enc\", \"pipeline model x must declare a filename\", \"pipeline model x must declare a type\", "
         "\"dataflow edge source references unknown component: vision.enc.out\"]"},
        {with_models(R"("dataflow": [{"from": "decoder", "to": ".logits"}, {"from": "ghost.", "to": "a."}],
                        "strategy": {"kind": "x"})"),
         "invalid pipeline spec: [\"dataflow edge source must be component.port: decoder\", "
         "\"dataflow edge destination must be component.port: .logits\", "
         "\"dataflow edge source references unknown component: ghost.\", \"dataflow edge source has an empty port: "
         "ghost.\", "
         "\"dataflow edge destination has an empty port: a.\"]"},
        {with_models(
             R"("dataflow": [{"from": "a.x", "to": "b.y"}, {"from": "a.z", "to": "b.y"}, {"from": "c.w", "to": "b.y"}],
                        "strategy": {"kind": "x"})"),
         "invalid pipeline spec: [\"dataflow has multiple edges into the same destination port: b.y\", "
         "\"dataflow has multiple edges into the same destination port: b.y\"]"},
        {with_models(
             R"("dataflow": [{"from": "a.o", "to": "b.i"}, {"from": "b.o", "to": "c.i"}, {"from": "c.o", "to": "b.j"}],
                        "strategy": {"kind": "x"})"),
         "invalid pipeline spec: [\"pipeline dataflow contains a cycle: a -> b -> c -> b\"]"},
        {with_models(
             R"("dataflow": [{"from": "b.o", "to": "a.i"}, {"from": "a.o", "to": "b.i"}], "strategy": {"kind": "x"})"),
         "invalid pipeline spec: [\"pipeline dataflow contains a cycle: a -> b -> a\"]"},
        {with_models(R"("dataflow": [{"from": "unet.noise_pred", "to": "unet.sample"}],
                        "strategy": {"kind": "composite", "stages": [{"name": "s", "strategy": {"kind": "iterative", "denoiser": "unet"}}]})"),
         "ok"},
        {with_models(
             R"("dataflow": [{"from": "a.noise_pred", "to": "a.sample"}], "strategy": {"kind": "iterative", "denoiser": "unet"})"),
         "invalid pipeline spec: [\"pipeline dataflow contains a cycle: a -> a\"]"},
        {with_models(
             R"("strategy": {"kind": "iterative", "denoiser": "unet", "num_steps": 4, "timesteps": [1, 2, 3, 4, 5]})"),
         "invalid pipeline spec: [\"strategy.timesteps has 5 entries but num_steps is 4\"]"},
        {with_models(R"("strategy": {"kind": "iterative", "denoiser": "ghost", "num_steps": 4})"),
         "invalid pipeline spec: [\"strategy.denoiser references unknown component: ghost\"]"},
        {with_models(R"("strategy": {"kind": "composite"})"),
         "invalid pipeline spec: [\"strategy.stages must contain at least one stage\"]"},
        {with_models(
             R"("strategy": {"kind": "composite", "stages": [{"name": " ", "strategy": {"kind": "nested_autoregressive"}}]})"),
         "invalid pipeline spec: [\"strategy.stages contains a stage with an empty name\", \"strategy.stages[ ].outer "
         "is required\", "
         "\"strategy.stages[ ].inner is required\", \"strategy.stages[ ].num_code_groups is required\"]"},
        {with_models(
             R"("strategy": {"kind": "composite", "stages": [{"name": "prefill", "strategy": {"kind": "autoregressive"}},
                        {"name": "", "strategy": {"kind": "single_pass", "model": " a"}}]})"),
         "invalid pipeline spec: [\"strategy.stages[prefill].decoder is required\", \"strategy.stages contains a stage "
         "with an "
         "empty name\", \"strategy.stages[].model references unknown component:  a\"]"},
        {with_models(
             R"("strategy": {"kind": "nested_autoregressive", "outer": "a", "inner": "b", "num_code_groups": 0})"),
         "invalid pipeline spec: [\"strategy.num_code_groups must be at least 1\"]"},
        {with_models(
             R"("strategy": {"kind": "whatever"}, "phases": {"ghost": {"run_on": "always"}, "a": {"run_on": "always"}})"),
         "invalid pipeline spec: [\"phase references unknown component: ghost\"]"},
        {R"({"models": {"x": {"filename": "x", "type": "t"}}, "dataflow": [{"from": "x.a", "to": "x.b"}, {"from": "x.c", "to": "y\"q.d"}],
             "phases": {"p\n": {"run_on": "always"}}, "strategy": {"kind": "single_pass"}})",
         "invalid pipeline spec: [\"dataflow edge destination references unknown component: y\\\"q.d\", "
         "\"phase references unknown component: p\\n\", \"strategy.model is required\", \"pipeline dataflow contains a "
         "cycle: x -> x\"]"},
    };
    // Any failing comparison carries the pipeline text, which identifies the failing row of the
    // table.
    for (const auto& [pipeline, expected] : cases) EXPECT_EQ(problems_of(pipeline), expected) << pipeline;
}

// Builds one ring through all n components: each mi feeds the next, and the last feeds m0. The
// single cycle therefore spans 100000 nodes, so a walk that recursed once per node would nest that
// many calls.
TEST(PipelineValidation, DeepChainDoesNotRecurse) {
    PipelineSpec spec;
    // This kind needs no strategy members, which leaves the cycle as the only problem reported.
    spec.strategy.kind = PipelineStrategyKind::from_text("x");
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        spec.models["m" + std::to_string(i)] = PipelineComponentSpec{"f", "t", {}, {}, {}};
        spec.dataflow.push_back(
            DataflowEdge{"m" + std::to_string(i) + ".o", "m" + std::to_string((i + 1) % n) + ".i", {}, {}});
    }
    auto valid = validate_pipeline(spec);
    ASSERT_FALSE(valid);
    ASSERT_EQ(valid.error().problems.size(), 1u);
    // rfind with position 0 is a prefix test, so only the start of the very long cycle path is
    // checked. That start is m0, followed along its edge to m1.
    EXPECT_EQ(valid.error().problems[0].rfind("pipeline dataflow contains a cycle: m0 -> m1 -> ", 0), 0u);
}

TEST(PipelineValidation, LoadPipelineMetadata) {
    testing::TempDir dir;
    // Nothing is written at this path, so loading fails as an I/O error rather than a parse error.
    auto missing = load_pipeline_metadata(dir.path() / "inference_metadata.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_io());

    // A readable document with no pipeline section is reported as a parse error.
    auto no_pipeline = load_pipeline_metadata(dir.write("a.json", "{}"));
    ASSERT_FALSE(no_pipeline);
    EXPECT_EQ(no_pipeline.error().to_string(), "Parse error: metadata has no pipeline section");

    // Validation problems come back as a parse error carrying the same list that validate_pipeline
    // reports.
    auto invalid = load_pipeline_metadata(
        dir.write("b.json", R"({"pipeline": {"models": {}, "strategy": {"kind": "composite"}}})"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().to_string(),
              "Parse error: invalid pipeline spec: [\"pipeline.models must contain at least one component\", "
              "\"strategy.stages must contain at least one stage\"]");

    // An unrecognised required capability does not stop the pipeline from loading. The result
    // exposes the pipeline's models directly.
    auto ok = load_pipeline_metadata(
        dir.write("c.json", "{\"required_capabilities\": [\"unknown\"], \"pipeline\": " +
                                with_models(R"("strategy": {"kind": "single_pass", "model": "c"})") + "}"));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->models.size(), 4u);
}

}  // namespace
}  // namespace corvane::metadata
