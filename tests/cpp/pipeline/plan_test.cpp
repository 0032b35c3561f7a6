/*
 * Tests PipelinePlan::build on hand-made PipelineSpec values rather than fixture packages. Small
 * helpers declare components, dataflow edges, phases and composite stages, and each test builds
 * with the diffusion scheduler registry. It then reads the plan alternative chosen for the
 * strategy kind and checks its component lists, gates, loop ports and embedder fields. The free
 * helpers topological_component_order, parse_endpoint and endpoint_component are checked directly.
 * The error table edits one valid base spec per case and compares the full build message, which
 * also pins which check fires first when several could.
 */
#include "pipeline/plan.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace corvane::pipeline {
namespace {

namespace md = metadata;
using Kind = md::PipelineStrategyKind;

// Sets only the kind, parsed from text, and leaves every other strategy field unset so each test
// fills in just what it needs. Unrecognised text such as "Iterative" or "warp" is kept and later
// reported verbatim by build.
md::PipelineStrategy strategy(const char* kind) {
    md::PipelineStrategy s;
    s.kind = Kind::from_text(kind);
    return s;
}

// Declares each component as "<name>.onnx" of type "t" with its other fields empty, and each edge
// from a (from, to) pair of endpoint strings. emplace keeps the first entry if a name repeats.
md::PipelineSpec spec_with(std::vector<std::string> components, md::PipelineStrategy s,
                           std::vector<std::pair<std::string, std::string>> edges = {}) {
    md::PipelineSpec spec;
    for (auto& c : components) spec.models.emplace(c, md::PipelineComponentSpec{c + ".onnx", "t", {}, {}, {}});
    for (auto& [from, to] : edges) spec.dataflow.push_back({from, to, {}, {}});
    spec.strategy = std::move(s);
    return spec;
}

// Sets or replaces a component's run_on phase and optional gate key. run_on is parsed from text,
// so an unknown value such as "sometimes" reaches build and is rejected there.
void phase(md::PipelineSpec& spec, const std::string& c, const char* run_on, std::optional<std::string> key = {}) {
    spec.phases[c] = md::PhaseConfig{md::RunOn::from_text(run_on), std::move(key)};
}

// Wraps a nested strategy in the Box a composite stage holds.
md::PipelineStrategyStage stage(std::string name, md::PipelineStrategy s) {
    md::PipelineStrategyStage st;
    st.name = std::move(name);
    st.strategy = md::Box<md::PipelineStrategy>(std::move(s));
    return st;
}

// Returns "(built)" on success so a test can compare a single string whether it expects success or
// a specific error.
std::string build_error(const md::PipelineSpec& spec) {
    auto plan = PipelinePlan::build(spec, diffusion_scheduler_registry());
    return plan ? std::string("(built)") : plan.error().to_string();
}

// The decoder appears in no phase list. vision has no phase and lands in the prologue. embed runs
// every step behind gate "image", detok runs only at the end, and the on_demand tool is in no list
// at all.
TEST(PipelinePlan, AutoregressiveListsByPhaseInTopologicalOrder) {
    auto s = strategy("autoregressive");
    s.decoder = "decoder";
    auto spec = spec_with({"vision", "embed", "decoder", "detok", "tool"}, s,
                          {{"vision.out", "embed.image"}, {"embed.out", "decoder.inputs_embeds"}});
    phase(spec, "embed", "every_step", "image");
    phase(spec, "detok", "final_only");
    phase(spec, "tool", "on_demand");
    auto plan = PipelinePlan::build(spec, diffusion_scheduler_registry());
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto& ar = std::get<AutoregressivePlan>(plan->value);
    EXPECT_EQ(ar.decoder, "decoder");
    EXPECT_EQ(ar.prologue_components, (std::vector<std::string>{"vision"}));
    EXPECT_EQ(ar.every_step_components, (std::vector<std::string>{"embed"}));
    EXPECT_EQ(ar.final_components, (std::vector<std::string>{"detok"}));
    // component_gate returns the key given with the phase, and nullopt for a component without a
    // phase entry.
    EXPECT_EQ(plan->component_gate("embed"), "image");
    EXPECT_EQ(plan->component_gate("vision"), std::nullopt);
    EXPECT_EQ(plan->primary_component(), "decoder");
    EXPECT_EQ(plan->kind_name(), "autoregressive");
}

TEST(PipelinePlan, TopologicalOrder) {
    auto s = strategy("autoregressive");
    s.decoder = "a";
    // Without edges: byte-wise, so Z before a.
    EXPECT_EQ(*topological_component_order(spec_with({"a", "Z", "b"}, s)), (std::vector<std::string>{"Z", "a", "b"}));
    // Smallest ready name first; self edges and edges from unknown components do not block.
    auto chain = spec_with({"a", "b", "c"}, s, {{"c.x", "a.y"}, {"b.x", "b.y"}, {"ghost.x", "b.z"}, {"nodot", "x.y"}});
    // Trace: c.x -> a.y makes a wait for c; the self edge on b is ignored. ghost is not declared,
    // so its edge blocks nothing, and "nodot" feeds x, which is not a component. b and c start
    // ready, and the smallest ready name goes first: b, then c, which frees a, giving b, c, a.
    EXPECT_EQ(*topological_component_order(chain), (std::vector<std::string>{"b", "c", "a"}));
    // a and b each feed the other, so neither ever becomes ready and the order fails.
    auto cycle = spec_with({"a", "b"}, s, {{"a.x", "b.y"}, {"b.x", "a.y"}});
    EXPECT_EQ(topological_component_order(cycle).error().to_string(), "pipeline dataflow contains a cycle");
    // An unparsable source blocks its destination for good.
    auto blocked = spec_with({"a"}, s, {{"nodot", "a.y"}});
    EXPECT_EQ(topological_component_order(blocked).error().to_string(), "pipeline dataflow contains a cycle");
}

TEST(PipelinePlan, Endpoints) {
    // Only the first dot splits the endpoint, so the port keeps any later dots.
    EXPECT_EQ(*parse_endpoint("vision.pixel.values"), (std::pair<std::string, std::string>{"vision", "pixel.values"}));
    // An empty component, an empty port and a missing dot are each rejected; endpoint_component
    // returns empty for the same strings.
    for (const char* bad : {".x", "x.", "x"}) {
        EXPECT_EQ(parse_endpoint(bad).error().to_string(),
                  std::string("pipeline endpoint must be component.port: ") + bad);
        EXPECT_FALSE(endpoint_component(bad));
    }
    EXPECT_EQ(*endpoint_component("a.b.c"), "a");
}

// The plan alternative follows the stage kinds. A composite with a nested autoregressive stage
// becomes a NestedAutoregressivePlan, one with an autoregressive stage that names a decoder
// becomes an AutoregressivePlan, and only single-pass stages give a CompositePlan.
TEST(PipelinePlan, CompositeBranches) {
    // A nested stage wins over everything else.
    auto nested = strategy("nested_autoregressive");
    nested.outer = "outer";
    nested.inner = "inner";
    nested.num_code_groups = 2;
    nested.max_tokens = 4;
    auto single = strategy("single_pass");
    single.model = "outer";
    auto comp = strategy("composite");
    comp.stages = {stage("first", single), stage("second", nested)};
    auto spec = spec_with({"outer", "inner"}, comp, {{"outer.h", "inner.inputs_embeds"}});
    auto plan = PipelinePlan::build(spec, diffusion_scheduler_registry());
    ASSERT_TRUE(plan) << plan.error().to_string();
    // std::get throws if the plan holds another alternative, which fails the test.
    const auto& n = std::get<NestedAutoregressivePlan>(plan->value);
    // The hidden ports are the port halves of the edge outer.h -> inner.inputs_embeds.
    EXPECT_EQ(n.hidden_output, "h");
    EXPECT_EQ(n.hidden_input, "inputs_embeds");

    // An autoregressive stage with a decoder gives an autoregressive plan over every component.
    auto ar = strategy("autoregressive");
    ar.decoder = "inner";
    comp.stages = {stage("first", single), stage("text", ar)};
    spec.strategy = comp;
    plan = PipelinePlan::build(spec, diffusion_scheduler_registry());
    ASSERT_TRUE(plan);
    // With "inner" as decoder, the other declared component "outer" has no phase and so falls into
    // the prologue.
    EXPECT_EQ(std::get<AutoregressivePlan>(plan->value).prologue_components, (std::vector<std::string>{"outer"}));

    // Single-pass stages only.
    auto second = strategy("single_pass");
    second.model = "inner";
    comp.stages = {stage("a", single), stage("b", second)};
    spec.strategy = comp;
    plan = PipelinePlan::build(spec, diffusion_scheduler_registry());
    ASSERT_TRUE(plan);
    EXPECT_EQ(std::get<CompositePlan>(plan->value).stages,
              (std::vector<CompositeStage>{{"a", "outer"}, {"b", "inner"}}));
    EXPECT_EQ(plan->primary_component(), "inner");
}

// Each case starts from a fresh valid autoregressive spec, applies one edit and expects the exact
// build message. The base declares outer.h -> inner.inputs_embeds first and pre.e ->
// outer.inputs_embeds second. Edits that erase dataflow[0] or redirect dataflow[1] rely on that
// order to remove the nested hidden binding or the pre-embedder feed.
TEST(PipelinePlan, StrategyErrors) {
    struct Case {
        const char* name;
        std::function<void(md::PipelineSpec&)> edit;
        std::string message;
    };
    auto base = [] {
        auto s = strategy("autoregressive");
        s.decoder = "dec";
        return spec_with({"dec", "enc", "outer", "inner", "pre", "fill"}, s,
                         {{"outer.h", "inner.inputs_embeds"}, {"pre.e", "outer.inputs_embeds"}});
    };
    // Replaces the strategy with a complete nested one (4 code groups, 8 max tokens) that builds
    // against the base edges, so each case can break exactly one field.
    auto nested = [](md::PipelineSpec& spec) {
        auto n = strategy("nested_autoregressive");
        n.outer = "outer";
        n.inner = "inner";
        n.num_code_groups = 4;
        n.max_tokens = 8;
        spec.strategy = n;
    };
    // A minimal valid iterative strategy on denoiser "dec" with 4 steps and no scheduler or
    // guidance.
    auto iterative = [](md::PipelineSpec& spec) {
        auto s = strategy("iterative");
        s.denoiser = "dec";
        s.num_steps = 4;
        spec.strategy = s;
    };
    const std::vector<Case> cases = {
        {"ar no decoder", [](auto& s) { s.strategy.decoder.reset(); },
         "autoregressive strategy is missing its 'decoder' component"},
        {"ar unknown decoder", [](auto& s) { s.strategy.decoder = "x"; },
         "pipeline decoder 'x' is not declared in models"},
        {"unknown phase", [](auto& s) { phase(s, "enc", "sometimes"); },
         "unsupported phase 'sometimes' for pipeline component 'enc'"},
        {"other kind", [](auto& s) { s.strategy.kind = Kind::from_text("Iterative"); },
         "unsupported pipeline strategy kind 'Iterative'"},
        {"nested no outer",
         [&](auto& s) {
             nested(s);
             s.strategy.outer.reset();
         },
         "nested_autoregressive strategy is missing its 'outer' decoder"},
        {"nested no inner",
         [&](auto& s) {
             nested(s);
             s.strategy.inner.reset();
         },
         "nested_autoregressive strategy is missing its 'inner' decoder"},
        {"nested unknown outer",
         [&](auto& s) {
             nested(s);
             s.strategy.outer = "o";
         },
         "nested_autoregressive outer decoder 'o' is not declared in models"},
        {"nested unknown inner",
         [&](auto& s) {
             nested(s);
             s.strategy.inner = "i";
         },
         "nested_autoregressive inner decoder 'i' is not declared in models"},
        {"nested same",
         [&](auto& s) {
             nested(s);
             s.strategy.inner = "outer";
         },
         "nested_autoregressive 'outer' and 'inner' must be distinct decoders (both 'outer')"},
        {"nested no groups",
         [&](auto& s) {
             nested(s);
             s.strategy.num_code_groups.reset();
         },
         "nested_autoregressive strategy is missing 'num_code_groups'"},
        {"nested zero groups",
         [&](auto& s) {
             nested(s);
             s.strategy.num_code_groups = 0;
         },
         "nested_autoregressive 'num_code_groups' must be greater than zero"},
        {"nested no frames",
         [&](auto& s) {
             nested(s);
             s.strategy.max_tokens.reset();
         },
         "nested_autoregressive strategy is missing 'max_tokens' (max audio frames)"},
        {"nested zero frames",
         [&](auto& s) {
             nested(s);
             s.strategy.max_tokens = 0;
         },
         "nested_autoregressive 'max_tokens' (max frames) must be greater than zero"},
        {"nested no hidden edge",
         [&](auto& s) {
             nested(s);
             // Erasing the first edge removes outer -> inner, the per-frame hidden binding the
             // nested loop requires.
             s.dataflow.erase(s.dataflow.begin());
         },
         "nested_autoregressive needs a per-frame hidden binding: a dataflow edge 'outer.last_hidden_state -> "
         "inner.inputs_embeds'"},
        {"nested pre unknown",
         [&](auto& s) {
             nested(s);
             s.strategy.pre_embedder = md::PreEmbedderSpec{"p", "codes", {}};
         },
         "nested_autoregressive pre_embedder 'p' is not declared in models"},
        {"nested pre is decoder",
         [&](auto& s) {
             nested(s);
             s.strategy.pre_embedder = md::PreEmbedderSpec{"inner", "codes", {}};
         },
         "nested_autoregressive pre_embedder 'inner' must be distinct from the outer/inner decoders"},
        {"nested pre feeds inner only",
         [&](auto& s) {
             nested(s);
             // Redirecting the second edge to inner means no edge from pre reaches
             // outer.inputs_embeds, so the pre-embedder has no per-step feed.
             s.dataflow[1].to = "inner.other";
             s.strategy.pre_embedder = md::PreEmbedderSpec{"pre", "codes", {}};
         },
         "nested_autoregressive pre_embedder 'pre' needs a per-step feed: a dataflow edge 'pre.<output> -> "
         "outer.inputs_embeds'"},
        {"nested fill without pre",
         [&](auto& s) {
             nested(s);
             // A prefill embedder is declared without any pre_embedder.
             s.strategy.prefill_embedder = md::PrefillEmbedderSpec{"fill", "p", "o", "t"};
         },
         "nested_autoregressive prefill_embedder 'fill' requires a 'pre_embedder' (frames >= 1 thread its "
         "trailing-text vectors through the pre-embedder)"},
        {"nested fill is pre",
         [&](auto& s) {
             nested(s);
             s.strategy.pre_embedder = md::PreEmbedderSpec{"pre", "codes", {}};
             s.strategy.prefill_embedder = md::PrefillEmbedderSpec{"pre", "p", "o", "t"};
         },
         "nested_autoregressive prefill_embedder 'pre' must be distinct from the pre_embedder"},
        {"nested fill unknown",
         [&](auto& s) {
             nested(s);
             s.strategy.prefill_embedder = md::PrefillEmbedderSpec{"q", "p", "o", "t"};
         },
         "nested_autoregressive prefill_embedder 'q' is not declared in models"},
        {"nested fill is decoder",
         [&](auto& s) {
             nested(s);
             s.strategy.prefill_embedder = md::PrefillEmbedderSpec{"outer", "p", "o", "t"};
         },
         "nested_autoregressive prefill_embedder 'outer' must be distinct from the outer/inner decoders"},
        {"nested every step",
         [&](auto& s) {
             nested(s);
             // enc is neither decoder, so it may not run every step inside the nested loop.
             phase(s, "enc", "every_step");
         },
         "nested_autoregressive component 'enc' declares run_on: every_step, but only the outer/inner decoders may run "
         "inside the nested loop"},
        {"single no model", [](auto& s) { s.strategy = strategy("single_pass"); },
         "single_pass strategy is missing its 'model' component"},
        {"single unknown",
         [](auto& s) {
             s.strategy = strategy("single_pass");
             s.strategy.model = "m";
         },
         "pipeline model 'm' is not declared in models"},
        {"single final",
         [](auto& s) {
             s.strategy = strategy("single_pass");
             s.strategy.model = "dec";
             // single_pass accepts only prompt_only and on_demand phases, so a final_only
             // component is refused.
             phase(s, "enc", "final_only");
         },
         "component 'enc' declares a run_on phase unsupported by a single_pass pipeline (only prompt_only / on_demand "
         "components are allowed)"},
        {"iter no denoiser",
         [&](auto& s) {
             iterative(s);
             s.strategy.denoiser.reset();
         },
         "iterative strategy is missing its 'denoiser' component"},
        {"iter unknown",
         [&](auto& s) {
             iterative(s);
             s.strategy.denoiser = "u";
         },
         "pipeline denoiser 'u' is not declared in models"},
        {"iter no steps",
         [&](auto& s) {
             iterative(s);
             s.strategy.num_steps.reset();
         },
         "iterative strategy is missing 'num_steps'"},
        {"iter zero steps",
         [&](auto& s) {
             iterative(s);
             s.strategy.num_steps = 0;
         },
         "iterative strategy 'num_steps' must be greater than zero"},
        {"iter start",
         [&](auto& s) {
             iterative(s);
             // start_step must be strictly below num_steps; 4 of 4 fails while 3 would pass.
             s.strategy.start_step = 4;
         },
         "iterative strategy 'start_step' (4) must be less than 'num_steps' (4)"},
        {"iter guidance",
         [&](auto& s) {
             iterative(s);
             // Any guidance scale other than 1.0 needs cfg_conditioning_input.
             s.strategy.guidance_scale = 7.5F;
         },
         "classifier-free guidance (guidance_scale != 1.0) requires 'cfg_conditioning_input' naming the denoiser "
         "conditioning port to zero on the unconditional pass"},
        {"iter nan guidance",
         [&](auto& s) {
             iterative(s);
             // NaN compares unequal to 1.0, so it counts as guidance and fails the same way.
             s.strategy.guidance_scale = std::nanf("");
         },
         "classifier-free guidance (guidance_scale != 1.0) requires 'cfg_conditioning_input' naming the denoiser "
         "conditioning port to zero on the unconditional pass"},
        {"iter bad endpoint",
         [&](auto& s) {
             iterative(s);
             // "dec." has an empty port, and the endpoint parser's message surfaces unchanged from
             // the iterative build.
             s.dataflow.push_back({"dec.", "dec.x", {}, {}});
         },
         "pipeline endpoint must be component.port: dec."},
        {"iter cfg loop",
         [&](auto& s) {
             iterative(s);
             // The denoiser feeding its own "cond" port makes cond loop-carried, so it cannot also
             // be the conditioning input zeroed for the unconditional pass.
             s.dataflow.push_back({"dec.out", "dec.cond", {}, {}});
             s.strategy.guidance_scale = 3.0F;
             s.strategy.cfg_conditioning_input = "cond";
         },
         "cfg_conditioning_input 'cond' must not also be a loop-carried input port: the unconditional conditioning "
         "override would clobber the loop sample"},
        {"iter every step",
         [&](auto& s) {
             iterative(s);
             // In an iterative pipeline only the denoiser may run every step.
             phase(s, "enc", "every_step");
         },
         "component 'enc' declares run_on: every_step, but running a non-denoiser component inside the iterative loop "
         "is not yet supported"},
        {"iter scheduler error",
         [&](auto& s) {
             iterative(s);
             // The scheduler factory's own range check runs during build, and its message passes
             // through unchanged.
             s.strategy.scheduler_config = md::SchedulerSpec{};
             s.strategy.scheduler_config->kind = "ddim";
             s.strategy.num_steps = 2000;
         },
         "scheduler num_steps (2000) must be in 1..=1000"},
        {"composite empty", [](auto& s) { s.strategy = strategy("composite"); },
         "composite pipeline strategy declares no stages"},
        {"composite dup",
         [](auto& s) {
             auto one = strategy("single_pass");
             one.model = "enc";
             s.strategy = strategy("composite");
             // Two stages named "x" are refused even though both are valid on their own.
             s.strategy.stages = {stage("x", one), stage("x", one)};
         },
         "composite stage name 'x' is not unique"},
        {"composite iterative",
         [](auto& s) {
             s.strategy = strategy("composite");
             // The iterative stage is refused before its own fields are checked, since no denoiser
             // is set here.
             s.strategy.stages = {stage("loop", strategy("iterative"))};
         },
         "composite iterative stage 'loop' is not yet supported (single-pass stages only)"},
        {"composite ar without decoder",
         [](auto& s) {
             s.strategy = strategy("composite");
             // Without a decoder, an autoregressive stage does not make the composite
             // autoregressive, and it is then refused as a nested kind.
             s.strategy.stages = {stage("text", strategy("autoregressive"))};
         },
         "composite stage 'text' has an unsupported nested strategy kind for a non-autoregressive composite"},
        {"composite other",
         [](auto& s) {
             s.strategy = strategy("composite");
             s.strategy.stages = {stage("odd", strategy("warp"))};
         },
         "composite stage 'odd' has unsupported strategy kind 'warp'"},
        {"composite no model",
         [](auto& s) {
             s.strategy = strategy("composite");
             s.strategy.stages = {stage("one", strategy("single_pass"))};
         },
         "composite stage 'one' (single_pass) is missing 'model'"},
        {"composite unknown model",
         [](auto& s) {
             auto one = strategy("single_pass");
             one.model = "zz";
             s.strategy = strategy("composite");
             s.strategy.stages = {stage("one", one)};
         },
         "composite stage 'one' model 'zz' is not declared in models"},
    };
    // Each case edits a fresh copy of base(), so no edit carries over into the next case.
    for (const auto& c : cases) {
        auto spec = base();
        c.edit(spec);
        EXPECT_EQ(build_error(spec), c.message) << c.name;
    }
}

// The self edge unet.out -> unet.sample becomes the one loop port (output "out" fed back to input
// "sample"). unet.out -> vae.latent goes to another component and is not loop-carried. text, with
// no phase, is the prologue and vae runs at the end.
TEST(PipelinePlan, IterativePlanWithScheduler) {
    auto s = strategy("iterative");
    s.denoiser = "unet";
    s.num_steps = 10;
    s.start_step = 2;
    s.guidance_scale = 1.0F;  // no guidance: no conditioning input needed
    s.scheduler_config = md::SchedulerSpec{};
    s.scheduler_config->kind = "dpmpp_2m";
    auto spec = spec_with({"text", "unet", "vae"}, s,
                          {{"text.h", "unet.cond"}, {"unet.out", "unet.sample"}, {"unet.out", "vae.latent"}});
    phase(spec, "vae", "final_only");
    auto plan = PipelinePlan::build(spec, diffusion_scheduler_registry());
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto& it = std::get<IterativePlan>(plan->value);
    EXPECT_EQ(it.loop_ports, (std::vector<LoopPort>{{"out", "sample"}}));
    EXPECT_EQ(it.prologue_components, (std::vector<std::string>{"text"}));
    EXPECT_EQ(it.final_components, (std::vector<std::string>{"vae"}));
    EXPECT_EQ(it.start_step, 2U);
    ASSERT_TRUE(it.scheduler);
    EXPECT_TRUE(it.scheduler->debug_text().starts_with("Dpmpp2m {"));
    // The registry has five factories, one per scheduler kind it can build.
    EXPECT_EQ(it.scheduler_registry.factories.size(), 5U);

    // Guidance with masked diffusion needs no conditioning input; the scheduler text alone names it.
    spec.strategy.guidance_scale = 7.5F;
    spec.strategy.scheduler_config->kind = "masked_diffusion";
    spec.strategy.scheduler_config->mask_token_id = 3;
    EXPECT_EQ(build_error(spec), "(built)");
    // Dropping scheduler_config and naming a scheduler by its bare kind still builds one, recorded
    // in scheduler_spec with that kind.
    spec.strategy.scheduler_config.reset();
    spec.strategy.scheduler = "euler";
    spec.strategy.guidance_scale.reset();
    plan = PipelinePlan::build(spec, diffusion_scheduler_registry());
    ASSERT_TRUE(plan);
    EXPECT_EQ(std::get<IterativePlan>(plan->value).scheduler_spec->kind, "euler");
    spec.strategy.scheduler = "lms";
    // An unregistered kind fails, and the message goes on to list the registered kinds.
    EXPECT_TRUE(build_error(spec).starts_with("unknown scheduler kind 'lms' (registered: "));
    // Without a scheduler the plan has none.
    spec.strategy.scheduler.reset();
    plan = PipelinePlan::build(spec, diffusion_scheduler_registry());
    ASSERT_TRUE(plan);
    EXPECT_FALSE(std::get<IterativePlan>(plan->value).scheduler);
}

// Checks the nested plan's derived fields. outer.hidden -> inner.embeds is the hidden binding, and
// pre.e -> outer.embeds supplies the pre-embedder's feed ports. inner.codes -> vocoder.codes feeds
// the final vocoder, gated by "audio".
TEST(PipelinePlan, NestedPlanFields) {
    auto n = strategy("nested_autoregressive");
    n.outer = "outer";
    n.inner = "inner";
    n.num_code_groups = 8;
    n.max_tokens = 100;
    n.pre_embedder = md::PreEmbedderSpec{"pre", "codes", std::string("text")};
    n.prefill_embedder = md::PrefillEmbedderSpec{"fill", "prompt", "prefill", "trailing"};
    auto spec =
        spec_with({"outer", "inner", "pre", "fill", "vocoder"}, n,
                  {{"outer.hidden", "inner.embeds"}, {"pre.e", "outer.embeds"}, {"inner.codes", "vocoder.codes"}});
    phase(spec, "vocoder", "final_only", "audio");
    auto plan = PipelinePlan::build(spec, diffusion_scheduler_registry());
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto& p = std::get<NestedAutoregressivePlan>(plan->value);
    // outer, inner and pre run inside the nested loop and are left out of the prologue, so only
    // the prefill embedder "fill" is listed.
    EXPECT_EQ(p.prologue_components, (std::vector<std::string>{"fill"}));
    EXPECT_EQ(p.final_components, (std::vector<std::string>{"vocoder"}));
    // feed_input is outer's port on the pre -> outer edge and feed_output is pre's port;
    // text_embed_input comes from the third PreEmbedderSpec field.
    EXPECT_EQ(p.pre_embedder->feed_input, "embeds");
    EXPECT_EQ(p.pre_embedder->feed_output, "e");
    EXPECT_EQ(p.pre_embedder->text_embed_input, "text");
    EXPECT_EQ(p.prefill_embedder->trailing_output, "trailing");
    EXPECT_EQ(p.num_code_groups, 8U);
    EXPECT_EQ(p.max_tokens, 100U);
    EXPECT_EQ(plan->component_gate("vocoder"), "audio");
}

}  // namespace
}  // namespace corvane::pipeline
