// Per-request pipeline pieces: optional-input fallbacks, value coercion, phase runs and the
// routed decoder step.
#include "pipeline/pipeline_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <new>

#include "base/try.hpp"
#include "decode/kv_names.hpp"
#include "decode/profile.hpp"
#include "decode/tensor_ops.hpp"
#include "engine/collections.hpp"
#include "engine/error.hpp"
#include "pipeline/pipeline_engine.hpp"
#include "pipeline/plan.hpp"

namespace corvane::pipeline {
namespace {

using ort::TensorElementType;

// Looks up the component in the engine spec and returns a pointer into its optional IO block.
// Returns nullptr when the component is unknown or declares no IO, so callers treat both cases the
// same way.
const metadata::ModelIoSpec* io_of(const PipelineEngine& engine, const std::string& component) {
    const auto& models = engine.spec().models;
    auto it = models.find(component);
    if (it == models.end() || !it->second.io) return nullptr;
    return &*it->second.io;
}

// Linear search over the session's graph inputs by exact name. The first match is returned, and
// nullptr if no input has that name.
const ort::IoInfo* graph_input(const ort::OrtSession& session, const std::string& name) {
    for (const auto& input : session.inputs())
        if (input.name == name) return &input;
    return nullptr;
}

std::string label_of(const std::string& component, const std::string& input) { return component + "." + input; }

// These three types can be converted into one another by going through f32; coerce_value and
// zero_fallback depend on this set.
bool is_float_type(TensorElementType t) {
    return t == TensorElementType::Float32 || t == TensorElementType::Float16 || t == TensorElementType::BFloat16;
}

// Multiplies the dimensions into an element count and builds a zero tensor of that shape. For
// example, dims {2, 3} give count 6 and shape [2, 3], while empty dims give count 1 and a scalar
// shape. Only Int64 and the float types are supported; float targets are built from f32 zeros and
// converted to the graph's dtype.
Result<ort::OrtTensor> zero_fallback(const ort::IoInfo& input, const std::vector<std::uint64_t>& dims) {
    std::uint64_t count = 1;
    ort::OrtTensor::Shape shape;
    for (auto d : dims) {
        // The message prints the value reinterpreted as signed, so any dimension above INT64_MAX
        // shows up as negative.
        if (d > static_cast<std::uint64_t>(INT64_MAX))
            return fail("negative tensor dimension {}", static_cast<std::int64_t>(d));
        // Stores the product back into count and returns true on overflow, so a huge shape fails
        // before anything is allocated.
        if (__builtin_mul_overflow(count, d, &count)) return fail("fallback tensor element count overflow");
        shape.push_back(static_cast<std::int64_t>(d));
    }
    if (!is_float_type(input.element_type) && input.element_type != TensorElementType::Int64)
        return fail("zero fallback materialization does not support graph input dtype {}",
                    ort::to_string(input.element_type));
    // Allocating the zero vector can throw for very large counts; both exceptions are turned into
    // failures rather than being passed up.
    try {
        if (input.element_type == TensorElementType::Int64) {
            return CORVANE_TRY(ort::OrtTensor::from_i64(std::vector<std::int64_t>(count, 0), std::move(shape)));
        }
        std::vector<float> zeros(count, 0.0F);
        return CORVANE_TRY(ort::OrtTensor::from_f32_as(zeros, std::move(shape), input.element_type));
    } catch (const std::bad_alloc&) {
        return fail("failed to allocate a fallback tensor of {} elements", count);
    } catch (const std::length_error&) {
        return fail("failed to allocate a fallback tensor of {} elements", count);
    }
}

}  // namespace

// Formats dimensions such as {1, 4, 8} as "[1, 4, 8]"; an empty span gives "[]".
std::string shape_text(std::span<const std::int64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// Rejects negative values, which graph inputs use for dynamic dimensions. The first binding of a
// symbol wins and rebinding it to the same value does nothing. For example, if "batch" is bound to
// 1 and later asked to bind to 2, the call fails and both values are named in the error.
Result<void> bind_fallback_symbol(FallbackSymbols& symbols, const std::string& symbol, std::int64_t value,
                                  const std::string& label) {
    if (value < 0)
        return fail("cannot resolve fallback shape symbol '{}' for '{}' from dynamic dimension {}", symbol, label,
                    value);
    auto [it, inserted] = symbols.emplace(symbol, value);
    if (!inserted && it->second != value)
        return fail("conflicting values for fallback shape symbol '{}': {} and {} while resolving '{}'", symbol,
                    it->second, value, label);
    return {};
}

// Chooses among three messages. If the input is optional and its presence key is in keys, it
// should have come from the request or a routed source. If it is optional and the key is absent,
// the fallback was missing or invalid. Any other input is required. A null keys pointer is treated
// as no keys present.
Error missing_pipeline_input_error(const PipelineEngine& engine, const std::string& component, const std::string& input,
                                   const PresenceKeys* keys) {
    const auto label = label_of(component, input);
    if (const auto* io = io_of(engine, component)) {
        auto it = io->optional_inputs.find(input);
        if (it != io->optional_inputs.end()) {
            const auto& key = it->second.presence;
            if (keys && keys->contains(key))
                return Error(
                    fmt::format("missing optional-but-present pipeline input '{}' for presence key '{}'", label, key));
            return Error(fmt::format(
                "missing or invalid fallback for absent optional pipeline input '{}' (presence key '{}')", label, key));
        }
    }
    return Error(fmt::format("missing required pipeline input '{}'", label));
}

// Works in two passes over every optional input of every component that declares IO. The first
// pass checks that the presence keys agree with the supplied tensors and binds shape symbols. The
// second pass fills each absent input that has no tensor with zeros, using the symbols bound in
// the first pass. The updated map is returned by value.
Result<TensorMap> apply_optional_inputs(const PipelineEngine& engine, TensorMap tensors, const PresenceKeys& keys) {
    if (keys.contains("")) return fail("pipeline request presence keys must be non-empty");
    FallbackSymbols symbols;
    const auto& spec = engine.spec();
    const auto& plan = engine.plan();
    // Only the first edge into the endpoint is considered here, whether or not its source is
    // gated. PhaseView::active_edge_into instead skips edges whose source is inactive.
    auto first_edge_into = [&](const std::string& label) -> const metadata::DataflowEdge* {
        for (const auto& edge : spec.dataflow)
            if (edge.to == label) return &edge;
        return nullptr;
    };
    for (const auto& [component, model] : spec.models) {
        if (!model.io) continue;
        const auto* session = engine.component(component);
        if (!session) return fail("pipeline component '{}' was not loaded", component);
        for (const auto& [input, optional] : model.io->optional_inputs) {
            const auto label = label_of(component, input);
            const auto& key = optional.presence;
            const auto* edge = first_edge_into(label);
            const ort::OrtTensor* found = nullptr;
            std::string found_name;
            // A tensor supplied at the destination endpoint takes priority over one found at the
            // edge's source.
            if (auto it = tensors.find(label); it != tensors.end()) {
                found = &it->second, found_name = label;
            } else if (edge) {
                if (auto src = tensors.find(edge->from); src != tensors.end())
                    found = &src->second, found_name = edge->from;
            }
            const bool present = keys.contains(key);
            // A present key with no tensor is allowed only when an edge leads into the input and
            // its source component will run, meaning it is ungated or its gate key is present. If
            // endpoint_component yields nothing for the source, source_runs stays false and the
            // call fails.
            if (present && !found) {
                bool source_runs = false;
                if (edge) {
                    if (auto from = endpoint_component(edge->from)) {
                        auto gate = plan.component_gate(*from);
                        source_runs = !gate || keys.contains(*gate);
                    }
                }
                if (!source_runs)
                    return fail(
                        "missing optional-but-present pipeline input '{}' for presence key '{}': supply the "
                        "destination endpoint or an active routed source",
                        label, key);
            }
            // Supplying a tensor, either directly or at the edge source, for a key declared absent
            // is treated as a contradiction.
            if (!present && found)
                return fail("pipeline input '{}' is associated with presence key '{}' but that key was declared absent",
                            found_name, key);
            const auto* graph = graph_input(*session, input);
            if (!graph) return fail("optional pipeline input '{}' is not exposed by its ONNX graph", label);
            const auto& shape = optional.absent.shape;
            // The declared absent shape must have the same rank as the graph input, because
            // symbols are bound position by position below.
            if (graph->dims.size() != shape.size())
                return fail(
                    "invalid fallback for optional pipeline input '{}': declared rank {} does not match graph rank {}",
                    label, shape.size(), graph->dims.size());
            // A fixed graph size binds the symbol directly. A dynamic graph size binds it from the
            // supplied tensor, but only when the key is present and a tensor was found. Otherwise
            // the symbol is left for other inputs to bind.
            for (std::size_t m = 0; m < shape.size(); ++m) {
                if (shape[m].is_fixed()) continue;
                const auto& symbol = shape[m].as_symbol();
                if (graph->dims[m] >= 0) {
                    CORVANE_TRY(bind_fallback_symbol(symbols, symbol, graph->dims[m], label));
                } else if (present && found) {
                    // The supplied tensor may be the edge source's tensor, so its rank is checked
                    // before it is indexed by m.
                    if (found->shape().size() != graph->dims.size())
                        return fail("pipeline input '{}' has rank {}, expected {} from its optional-input contract",
                                    label, found->shape().size(), graph->dims.size());
                    CORVANE_TRY(bind_fallback_symbol(symbols, symbol, found->shape()[m], label));
                }
            }
        }
    }
    // The cast cannot wrap, because bind_fallback_symbol rejects negative values.
    std::unordered_map<std::string, std::uint64_t> resolved_symbols;
    for (const auto& [symbol, value] : symbols) resolved_symbols.emplace(symbol, static_cast<std::uint64_t>(value));
    for (const auto& [component, model] : spec.models) {
        if (!model.io) continue;
        const auto* session = engine.component(component);
        if (!session) return fail("pipeline component '{}' was not loaded", component);
        for (const auto& [input, optional] : model.io->optional_inputs) {
            const auto label = label_of(component, input);
            // Present keys and inputs already supplied at their endpoint need no fallback. An
            // absent key whose input has a tensor at the edge source was already rejected in the
            // first pass.
            if (keys.contains(optional.presence) || tensors.contains(label)) continue;
            const auto* graph = graph_input(*session, input);
            if (!graph) return fail("optional pipeline input '{}' is not exposed by its ONNX graph", label);
            std::vector<engine::FallbackDim> dims;
            for (const auto& d : optional.absent.shape) {
                // Negative fixed sizes are clamped to 0, which gives a tensor with no elements.
                if (d.is_fixed())
                    dims.emplace_back(static_cast<std::uint64_t>(std::max<std::int64_t>(d.as_fixed(), 0)));
                else
                    dims.emplace_back(d.as_symbol());
            }
            // Turns the mix of fixed sizes and symbols into concrete sizes using the symbols bound
            // in the first pass; any failure is passed straight up.
            auto resolved = CORVANE_TRY(engine::resolve_fallback_shape(dims, resolved_symbols, label));
            auto zero = zero_fallback(*graph, resolved);
            if (!zero) {
                // The shape is copied into signed form only so the error message can show it.
                std::vector<std::int64_t> shown(resolved.begin(), resolved.end());
                return std::unexpected(
                    std::move(zero.error())
                        .context(fmt::format("invalid fallback for optional pipeline input '{}' with "
                                             "dtype {} and shape {}",
                                             label, ort::to_string(graph->element_type), shape_text(shown))));
            }
            tensors.insert_or_assign(label, std::move(*zero));
        }
    }
    return tensors;
}

// Only float-to-float conversions are done, through an f32 round trip; for example, a Float16
// tensor aimed at a Float32 input is read as f32 and rebuilt as Float32. Equal types and any pair
// involving a non-float type get an owned copy with the dtype unchanged.
Result<ort::OrtTensor> coerce_value(const ort::OrtTensor& tensor, TensorElementType target) {
    const auto source = tensor.element_type();
    if (source == target || !is_float_type(source) || !is_float_type(target))
        return decode::copy_to_owned_tensor(tensor);
    const auto values = CORVANE_TRY(tensor.to_f32_vec());
    auto rebuilt = ort::OrtTensor::from_f32_as(values, tensor.shape(), target);
    if (!rebuilt)
        return std::unexpected(
            engine::step_failure(engine::FailureStep::CoerceValue, ort::to_string(target), Error(rebuilt.error())));
    return std::move(*rebuilt);
}

// A component with no gate entry is always active. A gated component is active only when its gate
// key is among the request's keys.
bool PhaseView::active(const std::string& component) const {
    auto it = gates.find(component);
    return it == gates.end() || keys.contains(it->second);
}

// Returns the first edge into the endpoint whose source component is active. An edge whose source
// has no component part counts as active.
const metadata::DataflowEdge* PhaseView::active_edge_into(const std::string& endpoint) const {
    for (const auto& edge : dataflow) {
        if (edge.to != endpoint) continue;
        auto from = endpoint_component(edge.from);
        if (!from || active(*from)) return &edge;
    }
    return nullptr;
}

// Returns nullopt for ungated components and for those whose gate key is present; otherwise it
// returns an error that names the role and the missing key.
std::optional<Error> gated_off_error(const PhaseView& view, std::string_view role, const std::string& component) {
    auto it = view.gates.find(component);
    if (it == view.gates.end() || view.keys.contains(it->second)) return std::nullopt;
    return Error(
        fmt::format("{} '{}' is gated by absent presence key '{}' and cannot execute", role, component, it->second));
}

// For each component with a token input that no dataflow edge feeds and that is not already in the
// map, stores the prompt ids as an int64 tensor of shape [1, len]. For example, prompt {5, 9, 2}
// becomes [[5, 9, 2]] with shape [1, 3]. Any edge, active or not, suppresses seeding.
Result<void> seed_prompt_token_inputs(const PipelineEngine& engine, const std::vector<std::string>& components,
                                      const PhaseView& view, std::span<const std::uint32_t> prompt,
                                      TensorMap& tensors) {
    for (const auto& component : components) {
        const auto* io = io_of(engine, component);
        if (!io || !io->token_input) continue;
        const auto endpoint = label_of(component, *io->token_input);
        const bool fed = std::any_of(view.dataflow.begin(), view.dataflow.end(),
                                     [&](const metadata::DataflowEdge& e) { return e.to == endpoint; });
        if (fed || tensors.contains(endpoint)) continue;
        auto ids = engine::widen_u32_to_i64(prompt);
        tensors.insert_or_assign(endpoint, CORVANE_TRY(ort::OrtTensor::from_i64(
                                               std::move(ids), {1, static_cast<std::int64_t>(prompt.size())})));
    }
    return {};
}

// Walks the graph inputs in session order, so the result lines up with the session's input order.
// Each input is taken from its endpoint tensor, or else from the source of an active edge into it,
// and is then coerced to the dtype the graph expects.
Result<decode::NamedTensors> gather_component_inputs(const PipelineEngine& engine, const std::string& component,
                                                     const ort::OrtSession& session, const PhaseView& view,
                                                     const TensorMap& tensors) {
    decode::NamedTensors out;
    for (const auto& input : session.inputs()) {
        const auto endpoint = label_of(component, input.name);
        const ort::OrtTensor* found = nullptr;
        if (auto it = tensors.find(endpoint); it != tensors.end()) {
            found = &it->second;
        } else if (const auto* edge = view.active_edge_into(endpoint)) {
            if (auto src = tensors.find(edge->from); src != tensors.end()) found = &src->second;
        }
        if (!found) return std::unexpected(missing_pipeline_input_error(engine, component, input.name, &view.keys));
        auto value = CORVANE_TRY(coerce_value(*found, input.element_type));
        out.emplace_back(input.name, std::move(value));
    }
    return out;
}

// Components run in the given order, and each one's outputs are stored as "component.output" so
// that later components can read them through edges. Reordering the list can therefore turn a
// routed input into a missing one. Inactive components are skipped without error.
Result<void> run_phase_components(const PipelineEngine& engine, const std::vector<std::string>& components,
                                  const PhaseView& view, TensorMap& tensors) {
    for (const auto& component : components) {
        if (!view.active(component)) continue;
        const auto* session = engine.component(component);
        if (!session) return fail("pipeline component '{}' was not loaded", component);
        auto inputs = CORVANE_TRY(gather_component_inputs(engine, component, *session, view, tensors));
        std::vector<ort::NamedTensor> named;
        named.reserve(inputs.size());
        // named holds pointers into inputs, which must stay alive until run returns.
        for (const auto& [name, tensor] : inputs) named.push_back({name, &tensor});
        // The profile span covers only the session run, not gathering inputs or storing outputs.
        decode::ProfileSpan span("pipeline.prologue");
        auto outputs = session->run(named);
        span.finish();
        if (!outputs)
            return std::unexpected(
                engine::step_failure(engine::FailureStep::PipelineComponent, component, Error(outputs.error())));
        const auto& names = session->output_names();
        // Outputs are matched to output_names by index; any extra entry on either side is dropped.
        for (std::size_t i = 0; i < names.size() && i < outputs->size(); ++i)
            tensors.insert_or_assign(label_of(component, names[i]), std::move((*outputs)[i]));
    }
    return {};
}

// Picks which tokens to feed and their start position. When the session keeps a KV cache, later
// steps feed only the last token; for example, n = 7 feeds token 6 at start 6. On step 0 with a
// cache, all tokens are fed, starting at n - prompt_length; n = 10 with prompt_length 8 gives
// start 2. Without a cache, every token is fed from start 0.
Result<std::vector<float>> run_pipeline_step(PipelineDecodeContext& context) {
    const std::uint64_t n = context.token_ids.size();
    std::span<const std::uint32_t> fed(context.token_ids);
    std::uint64_t start = 0;
    if (context.session->keeps_kv()) {
        if (context.step > 0) {
            fed = fed.subspan(n - 1);
            start = n - 1;
        } else {
            start = n > context.prompt_length ? n - context.prompt_length : 0;
        }
    }
    std::vector<std::int64_t> wide;
    // The widened ids are built once and shared by every every-step component's token input.
    if (!context.every_step.empty()) wide = engine::widen_u32_to_i64(fed);
    // Each component looks up a routed input by its endpoint first and then by its optional
    // source. The prepared missing_message is reported when neither is found. Outputs go back into
    // context.routed, so later components and the routes below can see them.
    for (const auto& component : context.every_step) {
        decode::NamedTensors inputs;
        inputs.reserve(component.inputs.size() + 1);
        for (const auto& input : component.inputs) {
            auto it = context.routed.find(input.endpoint);
            if (it == context.routed.end() && input.source) it = context.routed.find(*input.source);
            if (it == context.routed.end()) return std::unexpected(Error(input.missing_message));
            auto value = CORVANE_TRY(coerce_value(it->second, input.element_type));
            inputs.emplace_back(input.input, std::move(value));
        }
        // The token tensor is appended after the routed inputs, with shape [1, number of fed
        // tokens].
        if (component.token_input) {
            inputs.emplace_back(*component.token_input, CORVANE_TRY(ort::OrtTensor::from_i64_slice(
                                                            wide, {1, static_cast<std::int64_t>(wide.size())})));
        }
        std::vector<ort::NamedTensor> named;
        named.reserve(inputs.size());
        for (const auto& [name, tensor] : inputs) named.push_back({name, &tensor});
        auto outputs = component.session->run(named);
        if (!outputs)
            return std::unexpected(engine::step_failure(engine::FailureStep::EveryStepComponent, component.component,
                                                        Error(outputs.error())));
        const auto& names = component.session->output_names();
        for (std::size_t i = 0; i < names.size() && i < outputs->size(); ++i)
            context.routed.insert_or_assign(label_of(component.component, names[i]), std::move((*outputs)[i]));
    }
    // Lent, not copied: the map is not changed until the pass has run.
    decode::LentTensors routed;
    routed.reserve(context.routes.size());
    // Routes marked prompt_only are skipped on cached steps after the first. Every other route's
    // source tensor must already be in context.routed, either from the caller or from an
    // every-step component.
    for (const auto& route : context.routes) {
        if (route.prompt_only && context.step > 0 && context.session->keeps_kv()) continue;
        auto it = context.routed.find(route.source);
        if (it == context.routed.end())
            return fail("missing routed pipeline tensor '{}' for decoder input '{}'", route.source, route.port);
        routed.emplace_back(route.port, &it->second);
    }
    // Runs the decoder on the fed tokens and routed tensors, then takes the last logits row from
    // the output the session's roles mark as logits.
    auto outputs = CORVANE_TRY(context.session->forward(*context.decoder, fed, start, routed));
    return decode::last_logits_row(context.decoder->output_names(), outputs, context.session->roles().logits_output);
}

// Tries an exact name match first. When fuzzy is set and there is no exact match, it takes the
// first name containing the wanted name, ignoring case; for example, "logits" matches
// "Output_Logits". A found name whose index is past the end of values is reported as an error.
Result<const ort::OrtTensor*> find_named_output(const std::vector<std::string>& names,
                                                std::span<const ort::OrtTensor> values, const std::string& name,
                                                bool fuzzy) {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < names.size() && !index; ++i)
        if (names[i] == name) index = i;
    if (!index && fuzzy) {
        const auto wanted = lower(name);
        for (std::size_t i = 0; i < names.size() && !index; ++i)
            if (lower(names[i]).find(wanted) != std::string::npos) index = i;
    }
    if (!index) return fail("model did not expose output '{}'", name);
    if (*index >= values.size()) return fail("output '{}' index was out of range", name);
    return &values[*index];
}

namespace {
// The width of the last row for [d0], [d0, d1] (d0 >= 1) and [1, d1, d2] (d1 >= 1); 0 otherwise.
std::int64_t last_row_width(const std::vector<std::int64_t>& s) {
    std::int64_t width = 0;
    if (s.size() == 1)
        width = s[0];
    else if (s.size() == 2 && s[0] >= 1)
        width = s[1];
    else if (s.size() == 3 && s[0] == 1 && s[1] >= 1)
        width = s[2];
    // Dynamic or zero widths fall to 0, which callers treat as an unsupported shape. For example,
    // [1, 5, 32000] gives 32000 and [2, 5, 32000] gives 0.
    return width >= 1 ? width : 0;
}
}  // namespace

// Reads the whole tensor as f32 and takes the last width values as the final row. Because the
// comparison is strict, ties go to the lowest index; for example, row [0.1, 0.7, 0.7] gives 1.
Result<std::uint64_t> argmax_last_logits_row(const ort::OrtTensor& logits) {
    auto values = logits.to_f32_vec();
    if (!values)
        return std::unexpected(engine::step_failure(engine::FailureStep::ReadLogitsTensor, Error(values.error())));
    const auto width = last_row_width(logits.shape());
    // This check keeps the row pointer inside the buffer, for example when the shape is 1-D but
    // the values are shorter than it.
    if (width == 0 || static_cast<std::size_t>(width) > values->size())
        return fail("unsupported logits tensor shape: {}", shape_text(logits.shape()));
    const float* row = values->data() + (values->size() - static_cast<std::size_t>(width));
    std::uint64_t best = 0;
    for (std::int64_t i = 1; i < width; ++i)
        if (row[i] > row[best]) best = static_cast<std::uint64_t>(i);
    return best;
}

// Copies the last row into a new f32 tensor of shape [1, 1, width]. For example, hidden [1, 6,
// 512] yields its final 512 floats.
Result<ort::OrtTensor> last_hidden_state_seed(const ort::OrtTensor& hidden) {
    auto values = hidden.to_f32_vec();
    if (!values)
        return std::unexpected(engine::step_failure(engine::FailureStep::ReadHiddenStateTensor, Error(values.error())));
    const auto width = last_row_width(hidden.shape());
    if (width == 0 || static_cast<std::size_t>(width) > values->size())
        return fail("unsupported hidden-state tensor shape: {}", shape_text(hidden.shape()));
    std::vector<float> last(values->end() - width, values->end());
    auto seed = ort::OrtTensor::from_f32(std::move(last), {1, 1, width});
    if (!seed)
        return std::unexpected(engine::step_failure(engine::FailureStep::BuildInnerSeedEmbedding, Error(seed.error())));
    return std::move(*seed);
}

// Returns the first output whose name does not contain "logits", ignoring case, and that
// decode::is_present_kv_name does not report as a KV name. Returns nullopt when no output
// qualifies.
std::optional<std::string> find_per_code_embedding_output(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("logits") == std::string::npos && !decode::is_present_kv_name(name)) return name;
    }
    return std::nullopt;
}

}  // namespace corvane::pipeline
