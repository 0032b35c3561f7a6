// Package admission: a pipeline package is checked against its own graphs when it loads, so that a
// request never meets a port the sidecar promised but the graphs lack. The rules, in order:
// - every component's graph is readable and names all its inputs and outputs with tensor types;
// - every dataflow edge joins a real producer output (or one the strategy generates, such as a
//   decoder's output_ids) to a real consumer input of the same dtype and rank, and a dtype the edge
//   declares names that same type; a denoiser's loop edges (its output fed back to its own input
//   through the scheduler) are exempt;
// - declared zero fallbacks of optional inputs match the graph input's rank and static dims;
// - each image preprocessing output binds exactly one component input of its declared dtype, and
//   a vision pipeline's encoder inputs are all fed;
// - every graph input has exactly one source: a dataflow edge, an initializer, the engine itself
//   (tokens, masks, positions, KV and loop state), preprocessing, or the request; and a source that
//   runs only when a presence key is given feeds only a consumer gated on, or falling back on,
//   that same key.
// Each refusal says what is wrong and how to fix the package.
#include "pipeline/admission.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/try.hpp"
#include "onnx/declared_ports.hpp"
#include "onnx/onnx_model.hpp"

namespace corvane::pipeline {
namespace md = metadata;
namespace {

// Indexed by element-type code, as dtype_display_name reads entry code directly, so code 7 prints
// as int64 and 16 as bfloat16. The 27 entries cover codes 0 through 26.
constexpr std::array<std::string_view, 27> kDisplayNames = {
    "undefined", "float32",    "uint8",       "int8",          "uint16",          "int16",       "int32",
    "int64",     "string",     "bool",        "float16",       "float64",         "uint32",      "uint64",
    "complex64", "complex128", "bfloat16",    "float8_e4m3fn", "float8_e4m3fnuz", "float8_e5m2", "float8_e5m2fnuz",
    "uint4",     "int4",       "float4_e2m1", "float8_e8m0",   "uint2",           "int2"};

struct Alias {
    std::string_view name;
    std::int32_t code;
};
// Spellings parse_dtype_name accepts, already lowercase. Several share one code, so "f16", "fp16"
// and "float16" all give 10. No entry maps to 0, so "undefined" cannot be parsed.
constexpr Alias kAliases[] = {{"f32", 1},
                              {"fp32", 1},
                              {"float", 1},
                              {"float32", 1},
                              {"u8", 2},
                              {"uint8", 2},
                              {"i8", 3},
                              {"int8", 3},
                              {"u16", 4},
                              {"uint16", 4},
                              {"i16", 5},
                              {"int16", 5},
                              {"i32", 6},
                              {"int32", 6},
                              {"i64", 7},
                              {"int64", 7},
                              {"string", 8},
                              {"bool", 9},
                              {"boolean", 9},
                              {"f16", 10},
                              {"fp16", 10},
                              {"float16", 10},
                              {"f64", 11},
                              {"fp64", 11},
                              {"double", 11},
                              {"float64", 11},
                              {"u32", 12},
                              {"uint32", 12},
                              {"u64", 13},
                              {"uint64", 13},
                              {"complex64", 14},
                              {"complex128", 15},
                              {"bf16", 16},
                              {"bfloat16", 16},
                              {"fp8_e4m3fn", 17},
                              {"float8_e4m3fn", 17},
                              {"fp8_e4m3fnuz", 18},
                              {"float8_e4m3fnuz", 18},
                              {"fp8_e5m2", 19},
                              {"float8_e5m2", 19},
                              {"fp8_e5m2fnuz", 20},
                              {"float8_e5m2fnuz", 20},
                              {"u4", 21},
                              {"uint4", 21},
                              {"i4", 22},
                              {"int4", 22},
                              {"fp4_e2m1", 23},
                              {"float4_e2m1", 23},
                              {"fp8_e8m0", 24},
                              {"float8_e8m0", 24},
                              {"u2", 25},
                              {"uint2", 25},
                              {"i2", 26},
                              {"int2", 26}};

// Builds the refusal for a component whose graph cannot be used, naming the component in both the
// problem and the remedy, together with the model path.
std::unexpected<Error> reject_component(std::string_view component, std::string_view problem,
                                        const std::filesystem::path& path) {
    return fail(
        "package admission rejected component '{}': {} at model path '{}'. How to fix: regenerate the package "
        "with a valid ONNX graph and native sidecar for component '{}'",
        component, problem, path.string(), component);
}

// Shared refusal shape, "subject: problem. How to fix: remedy", used by most checks after graph
// inspection.
std::unexpected<Error> reject(std::string_view subject, std::string_view problem, std::string_view remedy) {
    return fail("package admission rejected {}: {}. How to fix: {}", subject, problem, remedy);
}

// Compares the extension after lowercasing each byte, so ".TextProto" also counts; every other
// extension goes to the binary loader.
bool is_textproto(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".textproto";
}

// What admission collects from the strategy tree (composite strategies are walked stage by stage).
struct StrategyFacts {
    // Ports a strategy produces without a graph output, so a dataflow edge may start from them.
    std::map<std::pair<std::string, std::string>, PortSpec> generated;  // (component, port)
    // runtime_bound gives these components their attention mask, position ids and positions input.
    // bind_inputs refuses their unsourced inputs instead of treating them as request-fed.
    std::set<std::string> decoders;
    // Only denoisers with a scheduler; their self edges skip the dtype and rank checks.
    std::set<std::string> loop_denoisers;
    std::set<std::string> stateful;  // endpoints the engine feeds from the strategy's own ports
};

void walk_strategy(const md::PipelineStrategy& s, StrategyFacts& facts) {
    using K = md::PipelineStrategyKind::Kind;
    switch (s.kind.kind) {
        case K::Autoregressive:
            if (s.decoder) {
                facts.decoders.insert(*s.decoder);
                // The generated output_ids is code 7 with two unknown dims, so any consumer must
                // be a rank-2 int64 input.
                facts.generated.emplace(std::pair{*s.decoder, std::string("output_ids")},
                                        PortSpec{7, {std::nullopt, std::nullopt}});
            }
            break;
        case K::NestedAutoregressive:
            if (s.outer) {
                facts.decoders.insert(*s.outer);
                // output_codes is also code 7, but with three unknown dims.
                facts.generated.emplace(std::pair{*s.outer, std::string("output_codes")},
                                        PortSpec{7, {std::nullopt, std::nullopt, std::nullopt}});
            }
            // The inner decoder is registered as a decoder but gets no generated port.
            if (s.inner) facts.decoders.insert(*s.inner);
            if (s.pre_embedder) {
                // These endpoints are fed by the engine, so bind_inputs counts them as one runtime
                // source.
                facts.stateful.insert(s.pre_embedder->component + "." + s.pre_embedder->frame_codes_input);
                if (s.pre_embedder->text_embed_input)
                    facts.stateful.insert(s.pre_embedder->component + "." + *s.pre_embedder->text_embed_input);
            }
            if (s.prefill_embedder)
                facts.stateful.insert(s.prefill_embedder->component + "." + s.prefill_embedder->prompt_input);
            break;
        case K::Iterative:
            if (s.denoiser) {
                // Only a denoiser with a scheduler config or kind (see strategy_scheduler) counts
                // as looping; without one, its self edges are checked like any other edge.
                if (strategy_scheduler(s)) facts.loop_denoisers.insert(*s.denoiser);
                if (s.timestep_input) facts.stateful.insert(*s.denoiser + "." + *s.timestep_input);
            }
            break;
        case K::Composite:
            // Stages are walked depth first and in order, so the facts of all stages merge;
            // emplace keeps the first generated spec when two stages name the same port.
            for (const auto& stage : s.stages) walk_strategy(*stage.strategy, facts);
            break;
        default: break;
    }
}

// Ends admission with std::logic_error rather than a refusal when a component with io metadata is
// missing from the inspected map.
const ComponentPorts& inspected(const std::map<std::string, ComponentPorts>& ports, const std::string& name) {
    auto it = ports.find(name);
    if (it == ports.end()) throw std::logic_error("pipeline component '" + name + "' was not inspected");
    return it->second;
}

// Returns null for an unknown component or port and leaves the refusal to the caller; `input`
// selects which side is searched.
const PortSpec* find_port(const std::map<std::string, ComponentPorts>& ports, std::string_view component,
                          std::string_view port, bool input) {
    auto c = ports.find(std::string(component));
    if (c == ports.end()) return nullptr;
    const auto& side = input ? c->second.inputs : c->second.outputs;
    auto p = side.find(std::string(port));
    return p == side.end() ? nullptr : &p->second;
}

Result<void> check_edges(const md::PipelineSpec& spec, const std::map<std::string, ComponentPorts>& ports,
                         const StrategyFacts& facts) {
    // Edges are checked in declaration order and the first failure is returned. Each edge goes
    // through endpoint syntax, producer, consumer, loop exemption, dtype, rank and declared dtype,
    // in that order.
    for (const auto& edge : spec.dataflow) {
        auto from = split_endpoint(edge.from);
        if (!from)
            return fail(
                "package admission rejected endpoint '{}': expected component.port. Regenerate the native "
                "sidecar with exact component.port dataflow endpoints",
                edge.from);
        auto to = split_endpoint(edge.to);
        if (!to)
            return fail(
                "package admission rejected endpoint '{}': expected component.port. Regenerate the native "
                "sidecar with exact component.port dataflow endpoints",
                edge.to);
        const PortSpec* producer = find_port(ports, from->first, from->second, false);
        // A graph output takes precedence; the strategy's generated ports are consulted only when
        // the graph has no output of that name.
        if (!producer) {
            auto g = facts.generated.find({std::string(from->first), std::string(from->second)});
            if (g != facts.generated.end()) producer = &g->second;
        }
        if (!producer)
            return reject(edge.from, fmt::format("dataflow source '{}' is not an ONNX graph output", edge.from),
                          fmt::format("regenerate the native sidecar so {} names a real producer output", edge.from));
        const PortSpec* consumer = find_port(ports, to->first, to->second, true);
        if (!consumer)
            return reject(edge.to, fmt::format("dataflow destination '{}' is not an ONNX graph input", edge.to),
                          fmt::format("regenerate the native sidecar so {} names a real consumer input", edge.to));
        // A denoiser's loop edge is carried by the scheduler step, not copied as it is, so its two
        // ends are not held to one dtype and rank; only their existence is checked.
        if (from->first == to->first && facts.loop_denoisers.contains(std::string(from->first))) continue;
        // On a mismatch, the edge's declared dtype text is only quoted in the message; it is
        // parsed only once both ends agree.
        if (producer->elem_type != consumer->elem_type) {
            const std::string declared = edge.dtype ? fmt::format(", metadata declares '{}'", *edge.dtype) : "";
            return reject(
                edge.to,
                fmt::format("dataflow edge '{} -> {}' has incompatible dtypes: producer is {}, consumer is {}{}",
                            edge.from, edge.to, dtype_display_name(producer->elem_type),
                            dtype_display_name(consumer->elem_type), declared),
                fmt::format("regenerate the native sidecar or graphs so {} and {} use the same dtype", edge.from,
                            edge.to));
        }
        if (producer->rank() != consumer->rank()) {
            return reject(
                edge.to,
                fmt::format("dataflow edge '{} -> {}' has incompatible ranks: producer rank {}, consumer rank {}",
                            edge.from, edge.to, producer->rank(), consumer->rank()),
                fmt::format("regenerate the native sidecar or add an explicit transform so {} matches {}", edge.from,
                            edge.to));
        }
        // Reached only when producer and consumer share a type, so comparing with the producer
        // covers both ends: "FP16" passes between two code-10 ports, while "fp32" is refused.
        if (edge.dtype) {
            auto declared = parse_dtype_name(*edge.dtype);
            if (!declared)
                return reject(edge.to,
                              fmt::format("dataflow edge '{} -> {}' declares unsupported dtype '{}'", edge.from,
                                          edge.to, *edge.dtype),
                              "regenerate the native sidecar with the producer's canonical tensor dtype");
            if (*declared != producer->elem_type)
                return reject(edge.to,
                              fmt::format("dataflow edge '{} -> {}' declares dtype '{}', but both graphs use {}",
                                          edge.from, edge.to, *edge.dtype, dtype_display_name(producer->elem_type)),
                              "regenerate the native sidecar so the edge dtype matches both graph ports");
        }
    }
    return {};
}

Result<void> check_optional_inputs(const md::PipelineSpec& spec, const std::map<std::string, ComponentPorts>& ports) {
    for (const auto& [c, component] : spec.models) {
        // Only components with io metadata can declare optional inputs, and each one must name a
        // real graph input.
        if (!component.io) continue;
        const auto& cp = inspected(ports, c);
        for (const auto& [i, optional] : component.io->optional_inputs) {
            const std::string e = c + "." + i;
            auto input = cp.inputs.find(i);
            if (input == cp.inputs.end())
                return reject(
                    e, fmt::format("optional input '{}' is not an ONNX graph input of component '{}'", e, c),
                    "regenerate the native sidecar so optional_inputs names a retained ONNX GraphProto input");
            const auto& shape = optional.absent.shape;
            // The fallback shape must have exactly the graph input's rank.
            if (shape.size() != input->second.rank())
                return reject(e,
                              fmt::format("optional zero fallback rank {} does not match ONNX graph input rank {}",
                                          shape.size(), input->second.rank()),
                              fmt::format("regenerate the native sidecar so optional_inputs.{}.absent.shape has {} "
                                          "dimensions",
                                          i, input->second.rank()));
            for (std::size_t k = 0; k < shape.size(); ++k) {
                const auto& graph_dim = input->second.dims[k];
                // A dim is compared only when both sides are fixed. Against graph dims [1, ?,
                // 768], fallback [1, 5, 768] passes, and [1, 5, 512] is refused at dimension 2.
                if (!shape[k].is_fixed() || !graph_dim || shape[k].as_fixed() == *graph_dim) continue;
                return reject(
                    e,
                    fmt::format("optional zero fallback dimension {} is {}, but the ONNX graph input requires "
                                "static dimension {}",
                                k, shape[k].as_fixed(), *graph_dim),
                    fmt::format("regenerate the native sidecar so optional_inputs.{}.absent.shape matches the "
                                "retained ONNX graph input",
                                i));
            }
        }
    }
    return {};
}

Result<std::set<std::string>> resolve_preprocessing(const md::ImagePreprocessingProgram& image,
                                                    const std::map<std::string, ComponentPorts>& ports) {
    std::set<std::string> bound;
    // Resolves each image output to one component.port, and returns the bound set for check_vision
    // and bind_inputs.
    for (const auto& output : image.outputs) {
        const std::string& n = output.name;
        std::optional<std::string> endpoint;
        // A dotted name must match an existing input exactly; it is never retried as a bare name.
        if (auto split = split_endpoint(n)) {
            if (find_port(ports, split->first, split->second, true)) endpoint = n;
        } else {
            // A bare name is searched among the inputs of every inspected component; two matches
            // are ambiguous, and none leaves it unresolved.
            std::vector<std::string> candidates;
            for (const auto& [c, cp] : ports) {
                if (cp.inputs.contains(n)) candidates.push_back(c + "." + n);
            }
            if (candidates.size() > 1)
                return reject(
                    n,
                    fmt::format("preprocessing endpoint '{}' is ambiguous across {} ONNX inputs", n, candidates.size()),
                    "regenerate the native sidecar with an exact component.port preprocessing output");
            if (candidates.size() == 1) endpoint = candidates.front();
        }
        if (!endpoint) {
            // An unresolved output marked optional is skipped; an absent optional flag counts as
            // required.
            if (output.optional.value_or(false)) continue;
            return reject(
                n,
                fmt::format("required preprocessing.image output '{}' does not resolve to an ONNX component input", n),
                fmt::format("regenerate the native sidecar so preprocessing output '{}' names an exact "
                            "component.port",
                            n));
        }
        // The dtype is parsed only after resolution, so an optional output that resolves nowhere
        // is never checked.
        auto declared = parse_dtype_name(output.dtype);
        if (!declared)
            return reject(
                *endpoint,
                fmt::format("preprocessing.image output '{}' declares unsupported dtype '{}'", n, output.dtype),
                "regenerate the native sidecar with a supported tensor dtype");
        auto split = split_endpoint(*endpoint);
        // Looks the input up again from the resolved endpoint in order to compare its element
        // type.
        const PortSpec* input = find_port(ports, split->first, split->second, true);
        if (*declared != input->elem_type)
            return reject(
                *endpoint,
                fmt::format("preprocessing.image output '{}' declares {}, but {} expects {}", n,
                            dtype_display_name(*declared), *endpoint, dtype_display_name(input->elem_type)),
                fmt::format("regenerate the native sidecar so preprocessing output '{}' matches {}", n, *endpoint));
        // A second output reaching an input that is already bound is refused, whether it was named
        // exactly or by bare name.
        if (!bound.insert(*endpoint).second)
            return reject(*endpoint, "multiple preprocessing.image outputs bind the same ONNX input",
                          "regenerate the native sidecar so every preprocessing output binds a unique component.port");
    }
    return bound;
}

Result<void> check_vision(const md::PipelineSpec& spec, const std::map<std::string, ComponentPorts>& ports,
                          const StrategyFacts& facts, const std::set<std::string>& preprocessing_bound) {
    // Decoders with bound image preprocessing but no pipeline.vision are refused. The message
    // names the lexicographically first bound endpoint, because the set is ordered.
    if (!facts.decoders.empty() && !spec.vision && !preprocessing_bound.empty())
        return reject(*preprocessing_bound.begin(),
                      "the image preprocessing endpoint is incomplete: preprocessing.image is declared for an "
                      "autoregressive pipeline, but pipeline.vision has no prompt expansion program",
                      "regenerate the native sidecar with a pipeline.vision expansion contract that matches the "
                      "preprocessing program");
    if (!spec.vision) return {};
    for (const auto& [c, component] : spec.models) {
        // Only vision_encoder components that were inspected are checked. Each of their inputs
        // must come from preprocessing or from some dataflow edge; initializers and runtime
        // sources do not count here.
        if (component.type != "vision_encoder") continue;
        auto cp = ports.find(c);
        if (cp == ports.end()) continue;
        for (const auto& [i, port] : cp->second.inputs) {
            const std::string e = c + "." + i;
            const bool fed = preprocessing_bound.contains(e) ||
                             std::any_of(spec.dataflow.begin(), spec.dataflow.end(),
                                         [&](const md::DataflowEdge& edge) { return edge.to == e; });
            if (!fed)
                return reject(e,
                              "the declared image modality endpoint cannot be constructed: pipeline.vision is present, "
                              "but preprocessing.image does not bind this required ONNX input",
                              fmt::format("regenerate the native sidecar with preprocessing.image output '{}' and a "
                                          "matching vision expansion program",
                                          e));
        }
    }
    return {};
}

// Collects the endpoints the engine fills itself. These are the strategy's stateful ports plus,
// for every component with io metadata, its token, KV, cross KV and loop-state inputs; mask,
// position ids and the spec's positions input are added only for decoders.
std::set<std::string> runtime_bound(const md::PipelineSpec& spec, const StrategyFacts& facts) {
    std::set<std::string> out = facts.stateful;
    for (const auto& [c, component] : spec.models) {
        if (!component.io) continue;
        const auto& io = *component.io;
        const bool decoder = facts.decoders.contains(c);
        auto add = [&](const std::string& port) { out.insert(c + "." + port); };
        if (io.token_input) add(*io.token_input);
        if (decoder && io.attention_mask_input) add(*io.attention_mask_input);
        if (decoder && io.position_ids_input) add(*io.position_ids_input);
        for (const auto& name : io.kv_inputs.value_or(md::Strings{})) add(name);
        for (const auto& name : io.cross_kv_inputs.value_or(md::Strings{})) add(name);
        for (const auto& pair : io.state_pairs.value_or(std::vector<md::LoopStatePair>{})) add(pair.input);
        // spec.positions names one port, which is added under the name of each decoder that has io
        // metadata.
        if (decoder && spec.positions) add(spec.positions->input);
    }
    return out;
}

Result<void> bind_inputs(const md::PipelineSpec& spec, const std::map<std::string, ComponentPorts>& ports,
                         const StrategyFacts& facts, const std::set<std::string>& runtime,
                         const std::set<std::string>& preprocessing_bound) {
    for (const auto& [c, cp] : ports) {
        auto model = spec.models.find(c);
        const md::ModelIoSpec* io = model != spec.models.end() && model->second.io ? &*model->second.io : nullptr;
        auto own_phase = spec.phases.find(c);
        // Counts the sources of each graph input across dataflow edges, initializers, runtime
        // feeds and preprocessing; exactly one is required.
        for (const auto& [i, port] : cp.inputs) {
            const std::string e = c + "." + i;
            std::size_t count = 0;
            // Each edge to the same endpoint counts separately, so two edges into one input are
            // refused as ambiguous.
            for (const auto& edge : spec.dataflow) count += edge.to == e ? 1 : 0;
            count += cp.initialized_inputs.contains(i) ? 1 : 0;
            count += runtime.contains(e) ? 1 : 0;
            count += preprocessing_bound.contains(e) ? 1 : 0;
            const md::OptionalInputSpec* optional = nullptr;
            if (io) {
                auto it = io->optional_inputs.find(i);
                if (it != io->optional_inputs.end()) optional = &it->second;
            }
            // An input nothing declares is taken to come with the request, except on a decoder with io
            // metadata, whose inputs the engine feeds in full; a declared optional input counts as
            // bound by its fallback.
            if (count == 0 && (!(facts.decoders.contains(c) && io) || optional)) count = 1;
            if (count == 0)
                return reject(
                    e,
                    "required ONNX graph input is unbound: no external, generated, stateful, default, "
                    "preprocessing, or dataflow source is declared for this port",
                    fmt::format("regenerate the native sidecar so {} is fed by exactly one declared source", e));
            if (count >= 2)
                return reject(
                    e, "required ONNX graph input has multiple binding sources, so execution would be ambiguous",
                    fmt::format("regenerate the native sidecar so {} is fed by exactly one external, generated, "
                                "stateful, default, or dataflow source",
                                e));
            // A gated source only runs when its presence key is in the request; its consumer must then
            // be gated on the same key or have a fallback for when the key is absent.
            for (const auto& edge : spec.dataflow) {
                if (edge.to != e) continue;
                auto source = split_endpoint(edge.from);
                // check_edges runs first and already refuses malformed endpoints, so this skip
                // only guards the lookup.
                if (!source) continue;
                auto phase = spec.phases.find(std::string(source->first));
                if (phase == spec.phases.end() || !phase->second.when_present) continue;
                const std::string& k = *phase->second.when_present;
                // The consumer's own phase key must equal the source's key; a consumer gated on a
                // different key still fails.
                const bool gated = own_phase != spec.phases.end() && own_phase->second.when_present == k;
                const bool fallback = optional && optional->presence == k;
                if (gated || fallback) continue;
                return reject(e,
                              fmt::format("dataflow source '{}' is unavailable when presence key '{}' is absent, but "
                                          "required destination '{}' has no matching fallback or component gate",
                                          edge.from, k, e),
                              fmt::format("declare optional_inputs.{} with presence '{}', gate component '{}' with the "
                                          "same key, or provide an always-available source",
                                          i, k, c));
            }
        }
    }
    return {};
}

}  // namespace

// Codes outside 0..26 print as "undefined", and so does code 0 through its table entry.
std::string_view dtype_display_name(std::int32_t code) {
    if (code < 0 || code >= static_cast<std::int32_t>(kDisplayNames.size())) return "undefined";
    return kDisplayNames[static_cast<std::size_t>(code)];
}

// Trims ASCII white space, lowercases ASCII letters, then looks for an exact alias: " FP16\n"
// gives 10, while "float 16" or "half" give nullopt.
std::optional<std::int32_t> parse_dtype_name(std::string_view name) {
    auto is_space = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    };
    while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    std::string lower(name);
    for (auto& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (const auto& alias : kAliases) {
        if (alias.name == lower) return alias.code;
    }
    return std::nullopt;
}

// Splits at the first dot: "a.b" gives ("a", "b") and "a.b.c" gives ("a", "b.c"), while "x", ".x"
// and "x." give nullopt.
std::optional<std::pair<std::string_view, std::string_view>> split_endpoint(std::string_view endpoint) {
    auto dot = endpoint.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == endpoint.size()) return std::nullopt;
    return std::pair{endpoint.substr(0, dot), endpoint.substr(dot + 1)};
}

// A full scheduler_config wins; otherwise a bare scheduler kind becomes a spec with only its kind
// set, and neither means no scheduler.
std::optional<md::SchedulerSpec> strategy_scheduler(const md::PipelineStrategy& strategy) {
    if (strategy.scheduler_config) return strategy.scheduler_config;
    if (strategy.scheduler) {
        md::SchedulerSpec spec;
        spec.kind = *strategy.scheduler;
        return spec;
    }
    return std::nullopt;
}

// Loads the graph, as text for .textproto and binary otherwise. It refuses unnamed inputs, unnamed
// outputs and untyped inputs, records input types and dims from declared_ports, and reads outputs
// from the loaded graph.
Result<ComponentPorts> inspect_pipeline_component(std::string_view component, const std::filesystem::path& path) {
    std::optional<onnx::OnnxModel> model;
    if (is_textproto(path)) {
        auto text = read_file(path);
        if (!text)
            return reject_component(
                component, fmt::format("the ONNX textproto could not be read: {}", text.error().to_string()), path);
        auto parsed = onnx::OnnxModel::from_textproto(*text);
        if (!parsed)
            return reject_component(
                component, fmt::format("the ONNX textproto could not be parsed: {}", parsed.error().to_string()), path);
        model.emplace(std::move(*parsed));
    } else {
        auto loaded = onnx::OnnxModel::from_file(path);
        if (!loaded)
            return reject_component(
                component, fmt::format("the ONNX model could not be loaded: {}", loaded.error().to_string()), path);
        model.emplace(std::move(*loaded));
    }
    auto declared = onnx::declared_ports(*model);
    if (!declared)
        return reject_component(
            component,
            fmt::format("the retained ONNX protobuf could not be inspected: {}", declared.error().to_string()), path);
    if (!declared->has_graph) return reject_component(component, "the retained ONNX protobuf has no graph", path);
    // Both name loops run before any type check, so unnamed ports are reported first.
    for (const auto& input : declared->inputs) {
        if (input.name.empty())
            return fail(
                "package admission rejected component '{}': an ONNX graph input is unnamed at model path '{}', "
                "so the pipeline cannot bind it. How to fix: regenerate the graph with explicit input names and "
                "a matching native sidecar",
                component, path.string());
    }
    for (const auto& name : declared->output_names) {
        if (name.empty())
            return fail(
                "package admission rejected component '{}': an ONNX graph output is unnamed at model path '{}', "
                "so dataflow cannot reference it. How to fix: regenerate the graph with explicit output names "
                "and a matching native sidecar",
                component, path.string());
    }
    ComponentPorts ports;
    // Initialized inputs stay in the input map and are marked as well, so bind_inputs counts the
    // initializer as one source.
    const std::set<std::string> initializers(declared->initializer_names.begin(), declared->initializer_names.end());
    for (const auto& input : declared->inputs) {
        if (initializers.contains(input.name)) ports.initialized_inputs.insert(input.name);
        if (!input.tensor_type)
            return reject_component(
                component, fmt::format("ONNX graph input '{}' does not declare a tensor type", input.name), path);
        // 1..26: the tensor element types ONNX defines, float32 through int2.
        if (input.elem_type < 1 || input.elem_type > 26)
            return reject_component(
                component,
                fmt::format("ONNX graph input '{}' declares unsupported tensor dtype {}", input.name, input.elem_type),
                path);
        // With a repeated input name, the last declaration wins.
        ports.inputs.insert_or_assign(input.name, PortSpec{input.elem_type, input.dims});
    }
    const auto& graph = model->graph;
    for (auto id : graph.outputs()) {
        const auto& value = graph.value(id);
        if (!value.name) throw std::logic_error("loaded graph output without a name");
        PortSpec port{onnx::to_code(value.dtype), {}};
        for (const auto& dim : value.dims) {
            // An unknown dim is stored as nullopt but still counts toward the rank that
            // check_edges compares.
            port.dims.push_back(dim.is_known() ? std::optional<std::int64_t>(static_cast<std::int64_t>(dim.value))
                                               : std::nullopt);
        }
        ports.outputs.insert_or_assign(*value.name, std::move(port));
    }
    return ports;
}

Result<void> admit_pipeline_package(const md::PipelineSpec& spec,
                                    const std::optional<md::PreprocessingSpec>& preprocessing,
                                    const ComponentMap& components) {
    // Every component is inspected before any cross-component check, and the first failing
    // component stops admission.
    std::map<std::string, ComponentPorts> ports;
    for (const auto& [name, path] : components) {
        auto inspected_ports = CORVANE_TRY(inspect_pipeline_component(name, path));
        ports.emplace(name, std::move(inspected_ports));
    }
    StrategyFacts facts;
    // Facts must exist before check_edges, which needs the generated ports and the loop denoisers.
    walk_strategy(spec.strategy, facts);
    CORVANE_TRY(check_edges(spec, ports, facts));
    CORVANE_TRY(check_optional_inputs(spec, ports));
    std::set<std::string> preprocessing_bound;
    // Without an image program the bound set stays empty, so only dataflow edges can feed vision
    // encoder inputs.
    if (preprocessing && preprocessing->image) {
        auto bound = CORVANE_TRY(resolve_preprocessing(*preprocessing->image, ports));
        preprocessing_bound = std::move(bound);
    }
    CORVANE_TRY(check_vision(spec, ports, facts, preprocessing_bound));
    const auto runtime = runtime_bound(spec, facts);
    // Runs last because it needs the runtime and preprocessing sets, and because it relies on
    // check_edges having already refused malformed endpoints.
    return bind_inputs(spec, ports, facts, runtime, preprocessing_bound);
}

}  // namespace corvane::pipeline
