// Turns a pipeline's strategy into its plan. Every strategy has one loop model (the decoder, the
// outer decoder, the denoiser, the single-pass model); every other component is placed by its
// run_on phase: prompt_only components form the prologue, run once in dataflow order before the
// loop; every_step components run inside each decoder step (only the autoregressive strategy hosts
// them); final_only components run once after the loop; on_demand ones only when a caller asks.
// A component without a declared phase is every_step if it is the loop model, prompt_only
// otherwise. A composite strategy becomes the plan of the first nested or autoregressive stage it
// contains, and a plain composite only when all its stages are single-pass.
#include "pipeline/plan.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/try.hpp"
#include "pipeline/admission.hpp"

namespace corvane::pipeline {
namespace md = metadata;
namespace {

using K = md::PipelineStrategyKind::Kind;
using Phase = md::RunOn::Kind;

// A component's run_on, defaulting to every_step for the loop component and prompt_only otherwise.
md::RunOn phase_of(const md::PipelineSpec& spec, const std::string& component, const std::string& loop_component) {
    auto it = spec.phases.find(component);
    if (it != spec.phases.end()) return it->second.run_on;
    // Only `kind` is set here, and only to EveryStep or PromptOnly, so a component missing from
    // spec.phases can never reach the Other branch that calls unsupported_phase.
    md::RunOn run_on;
    run_on.kind = component == loop_component ? Phase::EveryStep : Phase::PromptOnly;
    return run_on;
}

// Reports the raw phase text kept in `other`, which is the only place an unrecognised run_on value
// survives parsing.
std::unexpected<Error> unsupported_phase(const md::RunOn& run_on, const std::string& component) {
    return fail("unsupported phase '{}' for pipeline component '{}'", run_on.other, component);
}

// The phases a strategy cannot host, each with the refusal naming the offending component in its
// one "{}"; an empty refusal means the strategy runs components in that phase.
struct PhaseRefusals {
    // For example, autoregressive_plan passes `{}`, leaving both fields empty, so that strategy
    // accepts every_step and final_only components alike.
    std::string_view every_step;
    std::string_view final_only;
};

// Component names per phase, each in topological order; loop models and on_demand components
// appear in none of the three lists.
struct PhaseLists {
    std::vector<std::string> prologue;
    std::vector<std::string> every_step;
    std::vector<std::string> final_only;
};

// Sorts every component but `skipped` (the loop's own models) by the phase it runs in. Each list
// keeps dataflow order, so a component runs after the components that feed it; on_demand
// components run only when asked and join no list.
Result<PhaseLists> sort_by_phase(const md::PipelineSpec& spec, const std::string& loop_component,
                                 const std::vector<std::string>& skipped, PhaseRefusals refusals) {
    // A dataflow cycle fails here before any component is placed, so a caller never receives a
    // partially sorted set of lists.
    const auto order = CORVANE_TRY(topological_component_order(spec));
    PhaseLists lists;
    for (const auto& c : order) {
        // Loop models are positioned by the strategy itself rather than by phase; the nested
        // strategy skips outer, inner and the pre-embedder, the others skip just their one model.
        if (std::find(skipped.begin(), skipped.end(), c) != skipped.end()) continue;
        auto run_on = phase_of(spec, c, loop_component);
        switch (run_on.kind) {
            case Phase::PromptOnly: lists.prologue.push_back(c); break;
            case Phase::EveryStep:
                // fmt::runtime is needed because the refusal text is picked at run time; each
                // refusal must hold exactly one "{}" for the component name, or formatting fails.
                if (!refusals.every_step.empty()) return fail(fmt::runtime(refusals.every_step), c);
                lists.every_step.push_back(c);
                break;
            case Phase::FinalOnly:
                if (!refusals.final_only.empty()) return fail(fmt::runtime(refusals.final_only), c);
                lists.final_only.push_back(c);
                break;
            case Phase::OnDemand: break;
            case Phase::Other: return unsupported_phase(run_on, c);
        }
    }
    return lists;
}

// The decoder is both the loop component (so a phaseless decoder defaults to every_step) and the
// only skipped name, so it never lands in a phase list even if its declared phase says
// prompt_only.
Result<AutoregressivePlan> autoregressive_plan(const md::PipelineSpec& spec, const std::string& decoder) {
    if (!spec.models.contains(decoder)) return fail("pipeline decoder '{}' is not declared in models", decoder);
    auto phases = CORVANE_TRY(sort_by_phase(spec, decoder, {decoder}, {}));
    AutoregressivePlan plan;
    plan.decoder = decoder;
    plan.prologue_components = std::move(phases.prologue);
    plan.every_step_components = std::move(phases.every_step);
    plan.final_components = std::move(phases.final_only);
    plan.dataflow = spec.dataflow;
    plan.component_gates = component_gate_map(spec);
    return plan;
}

// The first edge from component `from` to component `to`; unparsable endpoints never match.
const md::DataflowEdge* find_edge(const md::PipelineSpec& spec, const std::string& from, const std::string& to) {
    for (const auto& edge : spec.dataflow) {
        auto f = split_endpoint(edge.from);
        auto t = split_endpoint(edge.to);
        // Direction matters: an edge from `to` into `from` does not satisfy the lookup, and only
        // the first matching edge in dataflow order is returned.
        if (f && t && f->first == from && t->first == to) return &edge;
    }
    return nullptr;
}

// The empty-string fallback is not reached from nested_plan, which only passes ends of edges that
// find_edge has already split.
std::string port_of(const std::string& endpoint) {
    auto split = split_endpoint(endpoint);
    return split ? std::string(split->second) : std::string();
}

// Checks run in a fixed order (presence, declaration in models, distinctness, counts, then
// bindings), so the first failing rule is the one reported.
Result<NestedAutoregressivePlan> nested_plan(const md::PipelineSpec& spec, const md::PipelineStrategy& n) {
    if (!n.outer) return fail("nested_autoregressive strategy is missing its 'outer' decoder");
    if (!n.inner) return fail("nested_autoregressive strategy is missing its 'inner' decoder");
    const std::string& outer = *n.outer;
    const std::string& inner = *n.inner;
    if (!spec.models.contains(outer))
        return fail("nested_autoregressive outer decoder '{}' is not declared in models", outer);
    if (!spec.models.contains(inner))
        return fail("nested_autoregressive inner decoder '{}' is not declared in models", inner);
    // Outer and inner must differ because both are skipped loop models and each is bound through
    // its own side of the hidden edge.
    if (outer == inner)
        return fail("nested_autoregressive 'outer' and 'inner' must be distinct decoders (both '{}')", outer);
    if (!n.num_code_groups) return fail("nested_autoregressive strategy is missing 'num_code_groups'");
    if (*n.num_code_groups == 0) return fail("nested_autoregressive 'num_code_groups' must be greater than zero");
    if (!n.max_tokens) return fail("nested_autoregressive strategy is missing 'max_tokens' (max audio frames)");
    if (*n.max_tokens == 0) return fail("nested_autoregressive 'max_tokens' (max frames) must be greater than zero");
    // Any first outer-to-inner edge is accepted as the hidden binding whatever its port names; the
    // message only shows the expected shape.
    const md::DataflowEdge* hidden = find_edge(spec, outer, inner);
    if (!hidden)
        return fail(
            "nested_autoregressive needs a per-frame hidden binding: a dataflow edge "
            "'{}.last_hidden_state -> {}.inputs_embeds'",
            outer, inner);
    NestedAutoregressivePlan plan;
    plan.outer = outer;
    plan.inner = inner;
    // For an edge "a.h -> b.e", hidden_output becomes "h" (outer's output port) and hidden_input
    // becomes "e" (inner's input port).
    plan.hidden_output = port_of(hidden->from);
    plan.hidden_input = port_of(hidden->to);
    // Holds the pre-embedder's name so the prefill-embedder checks can compare against it and so
    // it can join the skipped loop models.
    std::optional<std::string> pre;
    if (n.pre_embedder) {
        const std::string& p = n.pre_embedder->component;
        if (!spec.models.contains(p))
            return fail("nested_autoregressive pre_embedder '{}' is not declared in models", p);
        if (p == outer || p == inner)
            return fail("nested_autoregressive pre_embedder '{}' must be distinct from the outer/inner decoders", p);
        // The pre-embedder must feed the outer decoder directly; the first such edge supplies both
        // of the ports stored below.
        const md::DataflowEdge* feed = find_edge(spec, p, outer);
        if (!feed)
            return fail(
                "nested_autoregressive pre_embedder '{}' needs a per-step feed: a dataflow edge "
                "'{}.<output> -> {}.inputs_embeds'",
                p, p, outer);
        // Stores the outer decoder's input port before the pre-embedder's output port, then the
        // frame-codes and text-embed input names exactly as the strategy declares them.
        plan.pre_embedder = NestedPreEmbedder{p, port_of(feed->to), port_of(feed->from),
                                              n.pre_embedder->frame_codes_input, n.pre_embedder->text_embed_input};
        pre = p;
    }
    if (n.prefill_embedder) {
        const std::string& q = n.prefill_embedder->component;
        if (!spec.models.contains(q))
            return fail("nested_autoregressive prefill_embedder '{}' is not declared in models", q);
        if (q == outer || q == inner)
            return fail("nested_autoregressive prefill_embedder '{}' must be distinct from the outer/inner decoders",
                        q);
        // Both this check and the next one fail, so a prefill embedder is accepted only together
        // with a pre_embedder that has a different name.
        if (pre && q == *pre)
            return fail("nested_autoregressive prefill_embedder '{}' must be distinct from the pre_embedder", q);
        if (!pre)
            return fail(
                "nested_autoregressive prefill_embedder '{}' requires a 'pre_embedder' (frames >= 1 thread its "
                "trailing-text vectors through the pre-embedder)",
                q);
        // Unlike the pre-embedder, no dataflow edge is required here; the prefill embedder's port
        // names come straight from the strategy.
        plan.prefill_embedder =
            NestedPrefillEmbedder{q, n.prefill_embedder->prompt_input, n.prefill_embedder->prefill_output,
                                  n.prefill_embedder->trailing_output};
    }
    // The prefill embedder is left out of the skipped models, so sort_by_phase places it by its
    // own run_on (prompt_only when it declares none).
    std::vector<std::string> loop_models{outer, inner};
    if (pre) loop_models.push_back(*pre);
    // Outer is passed as the loop component for phase defaults; every_step is refused for all
    // non-loop components, while final_only remains allowed.
    auto phases = CORVANE_TRY(sort_by_phase(
        spec, outer, loop_models,
        {.every_step = "nested_autoregressive component '{}' declares run_on: every_step, but only the outer/inner "
                       "decoders may run inside the nested loop"}));
    // No every_step list is stored: the refusal above guarantees it would be empty.
    plan.prologue_components = std::move(phases.prologue);
    plan.final_components = std::move(phases.final_only);
    plan.dataflow = spec.dataflow;
    plan.component_gates = component_gate_map(spec);
    plan.num_code_groups = *n.num_code_groups;
    plan.max_tokens = *n.max_tokens;
    return plan;
}

Result<SinglePassPlan> single_pass_plan(const md::PipelineSpec& spec, const md::PipelineStrategy& s) {
    if (!s.model) return fail("single_pass strategy is missing its 'model' component");
    if (!spec.models.contains(*s.model)) return fail("pipeline model '{}' is not declared in models", *s.model);
    constexpr std::string_view kRefused =
        "component '{}' declares a run_on phase unsupported by a single_pass pipeline (only prompt_only / "
        "on_demand components are allowed)";
    // Passing the same text for both fields refuses every_step and final_only, leaving only
    // prompt_only components in the prologue and on_demand ones unlisted.
    auto phases = CORVANE_TRY(sort_by_phase(spec, *s.model, {*s.model}, {kRefused, kRefused}));
    SinglePassPlan plan;
    plan.model = *s.model;
    plan.prologue_components = std::move(phases.prologue);
    plan.dataflow = spec.dataflow;
    plan.component_gates = component_gate_map(spec);
    return plan;
}

Result<IterativePlan> iterative_plan(const md::PipelineSpec& spec, const md::PipelineStrategy& s,
                                     const SchedulerRegistry& registry) {
    if (!s.denoiser) return fail("iterative strategy is missing its 'denoiser' component");
    const std::string& denoiser = *s.denoiser;
    if (!spec.models.contains(denoiser)) return fail("pipeline denoiser '{}' is not declared in models", denoiser);
    if (!s.num_steps) return fail("iterative strategy is missing 'num_steps'");
    if (*s.num_steps == 0) return fail("iterative strategy 'num_steps' must be greater than zero");
    // start_step defaults to 0 and must stay below num_steps; e.g. num_steps 20 allows start
    // values 0 through 19, and 20 fails.
    const std::uint64_t start = s.start_step.value_or(0);
    if (start >= *s.num_steps)
        return fail("iterative strategy 'start_step' ({}) must be less than 'num_steps' ({})", start, *s.num_steps);
    const auto scheduler_spec = strategy_scheduler(s);
    // A scale of exactly 1.0 counts as no guidance; written as `!(x == 1.0F)`, a NaN scale also
    // counts as guidance, since NaN compares unequal.
    const bool guidance = s.guidance_scale && !(*s.guidance_scale == 1.0F);
    // A masked_diffusion scheduler is exempt from naming cfg_conditioning_input when guidance is
    // on.
    const bool masked = scheduler_spec && scheduler_spec->kind == "masked_diffusion";
    if (guidance && !s.cfg_conditioning_input && !masked)
        return fail(
            "classifier-free guidance (guidance_scale != 1.0) requires 'cfg_conditioning_input' naming the "
            "denoiser conditioning port to zero on the unconditional pass");
    IterativePlan plan;
    // Unlike find_edge, any malformed endpoint here fails the whole plan. Denoiser self-edges
    // become loop ports; e.g. "d.x_out -> d.x_in" yields output "x_out" carried into input "x_in".
    for (const auto& edge : spec.dataflow) {
        auto from = CORVANE_TRY(parse_endpoint(edge.from));
        auto to = CORVANE_TRY(parse_endpoint(edge.to));
        if (from.first == denoiser && to.first == denoiser) plan.loop_ports.push_back({from.second, to.second});
    }
    // Runs only after all loop ports are collected, because the conflict can come from any
    // self-edge in the dataflow.
    if (guidance && s.cfg_conditioning_input) {
        for (const auto& port : plan.loop_ports) {
            if (port.input == *s.cfg_conditioning_input)
                return fail(
                    "cfg_conditioning_input '{}' must not also be a loop-carried input port: the unconditional "
                    "conditioning override would clobber the loop sample",
                    *s.cfg_conditioning_input);
        }
    }
    // every_step is refused here; final_only components are accepted and later stored as
    // final_components.
    auto phases = CORVANE_TRY(sort_by_phase(
        spec, denoiser, {denoiser},
        {.every_step = "component '{}' declares run_on: every_step, but running a non-denoiser component inside the "
                       "iterative loop is not yet supported"}));
    plan.prologue_components = std::move(phases.prologue);
    plan.final_components = std::move(phases.final_only);
    plan.timestep_input = s.timestep_input;
    plan.timesteps = s.timesteps;
    plan.cfg_conditioning_input = s.cfg_conditioning_input;
    plan.guidance_scale = s.guidance_scale;
    // The scheduler is built only when the strategy names one, and it receives the full num_steps
    // rather than num_steps minus start_step.
    if (scheduler_spec) {
        auto scheduler = CORVANE_TRY(build_scheduler(registry, *scheduler_spec, *s.num_steps));
        plan.scheduler = std::move(scheduler);
    }
    plan.scheduler_spec = scheduler_spec;
    plan.denoiser = denoiser;
    plan.dataflow = spec.dataflow;
    plan.scheduler_registry = registry;
    plan.component_gates = component_gate_map(spec);
    plan.num_steps = *s.num_steps;
    plan.start_step = start;
    return plan;
}

// Reached from build only when no stage holds a nested or autoregressive strategy; no phase sort
// runs, so the plan lists just stage names and models in declared order.
Result<CompositePlan> composite_plan(const md::PipelineSpec& spec, const md::PipelineStrategy& s) {
    if (s.stages.empty()) return fail("composite pipeline strategy declares no stages");
    CompositePlan plan;
    std::set<std::string> names;
    for (const auto& stage : s.stages) {
        // Set insertion reports a duplicate through `.second`, so the second stage to reuse a name
        // is the one named in the error.
        if (!names.insert(stage.name).second) return fail("composite stage name '{}' is not unique", stage.name);
        const auto& kind = stage.strategy->kind;
        // From build, stages containing an autoregressive or nested strategy at any depth were
        // routed away first, so the decoder cases here are met by a nested composite stage that
        // holds neither.
        switch (kind.kind) {
            case K::SinglePass: break;
            case K::Iterative:
                return fail("composite iterative stage '{}' is not yet supported (single-pass stages only)",
                            stage.name);
            case K::Autoregressive:
            case K::Composite:
            case K::NestedAutoregressive:
                return fail(
                    "composite stage '{}' has an unsupported nested strategy kind for a non-autoregressive "
                    "composite",
                    stage.name);
            case K::Other:
                return fail("composite stage '{}' has unsupported strategy kind '{}'", stage.name, kind.other);
        }
        if (!stage.strategy->model) return fail("composite stage '{}' (single_pass) is missing 'model'", stage.name);
        if (!spec.models.contains(*stage.strategy->model))
            return fail("composite stage '{}' model '{}' is not declared in models", stage.name,
                        *stage.strategy->model);
        // primary_component returns the last stage's model; the empty-stages check above keeps
        // that back() call valid.
        plan.stages.push_back({stage.name, *stage.strategy->model});
    }
    plan.dataflow = spec.dataflow;
    plan.component_gates = component_gate_map(spec);
    return plan;
}

// Lifts one plan kind into the variant; an error from the specific builder passes through
// unchanged via CORVANE_TRY.
template <typename T>
Result<PipelinePlan> wrap(Result<T> plan) {
    return PipelinePlan{CORVANE_TRY(std::move(plan))};
}

// Prints "(none)" for an empty list so describe lines never end blank; e.g. {"a","b"} gives "a,
// b".
std::string names(const std::vector<std::string>& list) {
    return list.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(list, ", "));
}

}  // namespace

// Dispatches on the top-level strategy kind; for a composite, a nested strategy anywhere wins over
// an autoregressive stage, and plain composite is the last resort.
Result<PipelinePlan> PipelinePlan::build(const md::PipelineSpec& spec, const SchedulerRegistry& registry) {
    const auto& s = spec.strategy;
    switch (s.kind.kind) {
        case K::NestedAutoregressive: return wrap(nested_plan(spec, s));
        case K::Composite: {
            // The nested search walks stages depth-first, so a nested strategy in a later stage
            // still takes precedence over an autoregressive stage earlier in the list.
            if (const auto* nested = find_nested_strategy(s)) return wrap(nested_plan(spec, *nested));
            for (const auto& stage : s.stages) {
                // The first stage (depth-first) with a decoder determines the plan; the plan is
                // then built from the whole spec with that decoder, and stage boundaries are not
                // kept.
                if (auto decoder = find_stage_decoder(stage)) return wrap(autoregressive_plan(spec, *decoder));
            }
            return wrap(composite_plan(spec, s));
        }
        case K::Autoregressive:
            // Top-level autoregressive requires `decoder`, unlike a stage, whose missing decoder
            // is simply skipped by find_stage_decoder.
            if (!s.decoder) return fail("autoregressive strategy is missing its 'decoder' component");
            return wrap(autoregressive_plan(spec, *s.decoder));
        case K::Iterative: return wrap(iterative_plan(spec, s, registry));
        case K::SinglePass: return wrap(single_pass_plan(spec, s));
        case K::Other: break;
    }
    return fail("unsupported pipeline strategy kind '{}'", s.kind.other);
}

// Every plan kind carries component_gates, so the visitor reads the field without caring about the
// alternative; components without a gate yield nullopt.
std::optional<std::string> PipelinePlan::component_gate(const std::string& component) const {
    const ComponentGates& gates =
        std::visit([](const auto& p) -> const ComponentGates& { return p.component_gates; }, value);
    auto it = gates.find(component);
    if (it == gates.end()) return std::nullopt;
    return it->second;
}

std::string_view PipelinePlan::kind_name() const {
    // The array is indexed by value.index(), so its order must follow the alternative order of the
    // plan variant, the same order primary_component's visitor lists.
    static constexpr std::string_view kNames[] = {"autoregressive", "nested_autoregressive", "single_pass", "iterative",
                                                  "composite"};
    return kNames[value.index()];
}

const std::string& PipelinePlan::primary_component() const {
    struct Visitor {
        const std::string& operator()(const AutoregressivePlan& p) const { return p.decoder; }
        const std::string& operator()(const NestedAutoregressivePlan& p) const { return p.outer; }
        const std::string& operator()(const SinglePassPlan& p) const { return p.model; }
        const std::string& operator()(const IterativePlan& p) const { return p.denoiser; }
        const std::string& operator()(const CompositePlan& p) const { return p.stages.back().model; }
    };
    return std::visit(Visitor{}, value);
}

// Emits one human-readable line per fact, with labels padded so values align, and adds gate lines
// after the kind-specific lines.
std::vector<std::string> PipelinePlan::describe() const {
    std::vector<std::string> out;
    auto gates = [&](const ComponentGates& g) {
        for (const auto& [c, key] : g) out.push_back(fmt::format("gate:     {} when {}", c, key));
    };
    if (const auto* p = std::get_if<AutoregressivePlan>(&value)) {
        out.push_back("decoder:  " + p->decoder);
        out.push_back("prologue: " + names(p->prologue_components));
        out.push_back("every step: " + names(p->every_step_components));
        out.push_back("final:    " + names(p->final_components));
        gates(p->component_gates);
    } else if (const auto* p = std::get_if<NestedAutoregressivePlan>(&value)) {
        // For outer "a", inner "b" and edge "a.h -> b.e", this prints "outer:    a (h -> b.e)".
        out.push_back(fmt::format("outer:    {} ({} -> {}.{})", p->outer, p->hidden_output, p->inner, p->hidden_input));
        out.push_back("inner:    " + p->inner);
        if (p->pre_embedder) out.push_back("pre-embedder: " + p->pre_embedder->component);
        if (p->prefill_embedder) out.push_back("prefill embedder: " + p->prefill_embedder->component);
        out.push_back("prologue: " + names(p->prologue_components));
        out.push_back("final:    " + names(p->final_components));
        out.push_back(fmt::format("code groups: {}, max frames: {}", p->num_code_groups, p->max_tokens));
        gates(p->component_gates);
    } else if (const auto* p = std::get_if<SinglePassPlan>(&value)) {
        out.push_back("model:    " + p->model);
        out.push_back("prologue: " + names(p->prologue_components));
        gates(p->component_gates);
    } else if (const auto* p = std::get_if<IterativePlan>(&value)) {
        out.push_back("denoiser: " + p->denoiser);
        out.push_back("prologue: " + names(p->prologue_components));
        out.push_back("final:    " + names(p->final_components));
        std::vector<std::string> loops;
        // Each loop port prints as "output -> input", matching the self-edge it was collected
        // from.
        for (const auto& port : p->loop_ports) loops.push_back(port.output + " -> " + port.input);
        out.push_back("loop ports: " + names(loops));
        out.push_back(fmt::format("steps:    {} (start {})", p->num_steps, p->start_step));
        out.push_back("scheduler: " + (p->scheduler_spec ? p->scheduler_spec->kind : std::string("(none)")));
        gates(p->component_gates);
    } else if (const auto* p = std::get_if<CompositePlan>(&value)) {
        for (const auto& stage : p->stages) out.push_back(fmt::format("stage:    {} ({})", stage.name, stage.model));
        gates(p->component_gates);
    }
    return out;
}

// Repeatedly picks the first remaining component, in spec.models iteration order, that has no
// incoming edge from another remaining component. E.g. models a, b, c with "b.x -> a.y" gives b,
// a, c.
Result<std::vector<std::string>> topological_component_order(const md::PipelineSpec& spec) {
    std::vector<std::string> remaining;
    for (const auto& [name, component] : spec.models) remaining.push_back(name);
    std::vector<std::string> result;
    auto is_remaining = [&](std::string_view name) {
        return std::find(remaining.begin(), remaining.end(), name) != remaining.end();
    };
    while (!remaining.empty()) {
        std::optional<std::size_t> pick;
        for (std::size_t k = 0; k < remaining.size() && !pick; ++k) {
            const std::string& r = remaining[k];
            bool blocked = false;
            for (const auto& edge : spec.dataflow) {
                auto to = split_endpoint(edge.to);
                // Edges whose target end does not split into component and port are ignored when
                // blocking.
                if (!to || to->first != r) continue;
                auto from = split_endpoint(edge.from);
                // Self-edges never block, so denoiser loop ports are not cycles; an edge with an
                // unsplittable source end blocks its target permanently, which surfaces as the
                // cycle error.
                if (!from || (from->first != r && is_remaining(from->first))) {
                    blocked = true;
                    break;
                }
            }
            if (!blocked) pick = k;
        }
        // If a full scan finds no unblocked component, every remaining one waits on another
        // remaining one, which is reported as a cycle.
        if (!pick) return fail("pipeline dataflow contains a cycle");
        result.push_back(std::move(remaining[*pick]));
        // Erasing by position keeps the relative order of the rest, so ties keep resolving in
        // model order.
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(*pick));
    }
    return result;
}

// The error quotes the endpoint as given, so a caller sees exactly which edge text lacked a
// component.port split.
Result<std::pair<std::string, std::string>> parse_endpoint(std::string_view endpoint) {
    auto split = split_endpoint(endpoint);
    if (!split) return fail("pipeline endpoint must be component.port: {}", endpoint);
    return std::pair{std::string(split->first), std::string(split->second)};
}

Result<std::string> endpoint_component(std::string_view endpoint) {
    auto parsed = CORVANE_TRY(parse_endpoint(endpoint));
    return std::move(parsed.first);
}

// Depth-first over composite stages; the returned pointer refers into `strategy`, so it is valid
// only while that strategy object lives.
const md::PipelineStrategy* find_nested_strategy(const md::PipelineStrategy& strategy) {
    if (strategy.kind.kind == K::NestedAutoregressive) return &strategy;
    if (strategy.kind.kind != K::Composite) return nullptr;
    for (const auto& stage : strategy.stages) {
        if (const auto* found = find_nested_strategy(*stage.strategy)) return found;
    }
    return nullptr;
}

// An autoregressive stage without a decoder yields nullopt, so build moves on to the next stage
// instead of failing.
std::optional<std::string> find_stage_decoder(const md::PipelineStrategyStage& stage) {
    const auto& s = *stage.strategy;
    if (s.kind.kind == K::Autoregressive) return s.decoder;
    if (s.kind.kind != K::Composite) return std::nullopt;
    for (const auto& inner : s.stages) {
        if (auto decoder = find_stage_decoder(inner)) return decoder;
    }
    return std::nullopt;
}

ComponentGates component_gate_map(const md::PipelineSpec& spec) {
    ComponentGates gates;
    for (const auto& [name, phase] : spec.phases) {
        if (phase.when_present) gates.emplace(name, *phase.when_present);
    }
    return gates;
}

}  // namespace corvane::pipeline
