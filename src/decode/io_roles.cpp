/*
 * Checks the port roles a decoder's metadata declares against the inputs and outputs the ONNX
 * Runtime session exposes, and turns them into a DecoderIoRoles record. resolve_decoder_io runs
 * the checks in a fixed order and stops at the first failure: single named ports, KV pairs,
 * cross-attention KV lists, fixed replace-state pairs, then the position program. The anonymous
 * helpers look up ports by exact name and build errors that list the graph's real port names. KV
 * pair names are stored in the roles before state pairs are checked, so the two sets can be kept
 * apart. check_position_input_shape is public, with its own declaration in the header.
 */
#include "decode/io_roles.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/kv_names.hpp"

namespace corvane::decode {
namespace {

// Linear scan that returns the first port whose name matches exactly, or null when none does. If
// names repeat, only the first is ever found. The pointer points into `ports` and is valid only
// while that vector lives.
const ort::IoInfo* find_port(const std::vector<ort::IoInfo>& ports, const std::string& name) {
    for (const auto& p : ports)
        if (p.name == name) return &p;
    return nullptr;
}

// Succeeds when the graph has an input with this name. Otherwise the error names the metadata key
// (for example "io.token_input") and lists every graph input, so a misspelt port shows next to the
// real ones.
Result<void> require_input(const ort::OrtSession& s, std::string_view key, const std::string& name) {
    if (find_port(s.inputs(), name)) return {};
    return fail("{} declares input '{}' but the graph does not expose it; graph inputs: {}", key, name,
                quoted_list(s.input_names()));
}

Result<void> require_output(const ort::OrtSession& s, std::string_view key, const std::string& name) {
    if (find_port(s.outputs(), name)) return {};
    return fail("{} declares output '{}' but the graph does not expose it; graph outputs: {}", key, name,
                quoted_list(s.output_names()));
}

// Compares dimension by dimension, treating any value below 1 as a dynamic wildcard. For example,
// [1,-1,8] against [1,32,8] matches, while [1,4,8] against [1,32,8] fails at axis 1. Different
// ranks never match.
bool shapes_compatible(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] >= 1 && b[i] >= 1 && a[i] != b[i]) return false;
    return true;
}

// Checks one replace-state pair against the graph. It also records the pair's names in seen_inputs
// and seen_outputs, which the caller shares across all pairs so that duplicates are caught. An
// absent init or update defaults to "zeros" or "replace", which are the only values accepted.
Result<void> check_state_pair(const ort::OrtSession& s, const LoopStatePair& pair,
                              const std::set<std::string>& kv_ports, std::set<std::string>& seen_inputs,
                              std::set<std::string>& seen_outputs) {
    const auto& in = pair.input;
    const auto& out = pair.output;
    auto init = pair.init.value_or("zeros");
    if (init != "zeros")
        return fail("state pair '{}'=>'{}' declares unsupported init '{}'; supported initializers: zeros", in, out,
                    init);
    auto update = pair.update.value_or("replace");
    if (update != "replace")
        return fail("state pair '{}'=>'{}' declares unsupported update '{}'; supported updates: replace", in, out,
                    update);
    // insert().second is false when the name is already in the set, so a second pair reusing the
    // same input or output fails here.
    if (!seen_inputs.insert(in).second) return fail("state_pairs declares input '{}' more than once", in);
    if (!seen_outputs.insert(out).second) return fail("state_pairs declares output '{}' more than once", out);
    // kv_ports holds both the past and the present name of every KV pair, so a state port may not
    // also serve as either side of a KV pair.
    if (kv_ports.contains(in) || kv_ports.contains(out))
        return fail(
            "state pair '{}'=>'{}' overlaps declared KV ports; fixed replace-state and KV cache ports must be separate",
            in, out);
    CORVANE_TRY(require_input(s, "state_pairs", in));
    CORVANE_TRY(require_output(s, "state_pairs", out));
    // Both dereferences are valid because the two require_ calls above return early when either
    // port is missing.
    const auto& input = *find_port(s.inputs(), in);
    const auto& output = *find_port(s.outputs(), out);
    if (input.element_type != output.element_type)
        return fail(
            "state pair '{}'=>'{}' has incompatible dtypes: input {}, output {}; replace-state ports must match", in,
            out, ort::to_string(input.element_type), ort::to_string(output.element_type));
    if (!shapes_compatible(input.dims, output.dims))
        return fail(
            "state pair '{}'=>'{}' has incompatible shapes: input {}, output {}; replace-state ports must match", in,
            out, dims_text(input.dims), dims_text(output.dims));
    // shapes_compatible lets wildcards through, but zero-filling needs a concrete size. So any
    // dynamic or non-positive input dim is rejected here. Only the input's dims are tested; the
    // output only has to be compatible with them.
    if (std::any_of(input.dims.begin(), input.dims.end(), [](auto d) { return d < 1; }))
        return fail(
            "state input '{}' has dynamic or invalid shape {}; zero initialization requires every fixed-state "
            "dimension to be concrete and positive",
            in, dims_text(input.dims));
    using T = ort::TensorElementType;
    auto t = input.element_type;
    if (t != T::Float32 && t != T::Float16 && t != T::BFloat16 && t != T::Int64)
        return fail(
            "state input '{}' has unsupported zero-initialization dtype {}; supported dtypes: Float32, Float16, "
            "BFloat16, Int64",
            in, ort::to_string(t));
    return {};
}

// Checks the position program against the io block and the graph. When io.position_ids_input is
// set, it must name the same port as p.input; when it is unset, there is nothing to compare
// against.
Result<void> check_positions(const ort::OrtSession& s, const ModelIoSpec& io, const PositionProgram& p) {
    if (p.rank < 1) return fail("pipeline.positions.rank must be at least 1");
    if (io.position_ids_input && *io.position_ids_input != p.input)
        return fail(
            "pipeline.positions.input '{}' does not match decoder io.position_ids_input '{}'; declare the same "
            "graph port in both metadata sections",
            p.input, *io.position_ids_input);
    // Axis labels are optional, but when present there must be exactly `rank` of them. For
    // example, rank 3 with two labels fails.
    if (p.axes && p.axes->size() != p.rank)
        return fail(
            "pipeline.positions declares rank {} but {} axis labels {}; provide exactly one label per position axis",
            p.rank, p.axes->size(), quoted_list(*p.axes));
    if (p.sections && std::any_of(p.sections->begin(), p.sections->end(), [](auto v) { return v < 1; }))
        return fail("pipeline.positions.sections must contain only positive section sizes");
    auto dtype = p.dtype.value_or("int64");
    if (dtype != "int64")
        return fail(
            "pipeline.positions declares dtype '{}', but the engine currently supports generated position tensors "
            "only as int64",
            dtype);
    // An absent continuation means "linear_increment". Any of the three listed values passes.
    auto continuation = p.continuation.value_or("linear_increment");
    if (continuation != "linear_increment" && continuation != "carry_max" && continuation != "from_grid")
        return fail(
            "pipeline.positions declares unsupported continuation '{}'; supported continuations: linear_increment, "
            "carry_max, from_grid",
            continuation);
    const auto* input = find_port(s.inputs(), p.input);
    if (!input)
        return fail("pipeline.positions declares input '{}' but the decoder graph does not expose it; graph inputs: {}",
                    p.input, quoted_list(s.input_names()));
    // Generated positions are int64 only, so the graph port must also be Int64 before its shape is
    // checked.
    if (input->element_type != ort::TensorElementType::Int64)
        return fail("input '{}' must be Int64, got {}", p.input, ort::to_string(input->element_type));
    return check_position_input_shape(*input, p.rank);
}

}  // namespace

// Rank 1 needs a two-axis tensor [batch, sequence]. Any higher rank needs three axes [rank, batch,
// sequence], whose leading dim must equal rank unless it is dynamic. For rank 3: [3,-1,-1] passes,
// [4,1,-1] fails on the leading axis, and [3,2,-1] fails on batch.
Result<void> check_position_input_shape(const ort::IoInfo& input, std::uint64_t rank) {
    std::size_t batch_axis = 0;
    if (rank == 1) {
        if (input.dims.size() != 2)
            return fail("position input '{}' has shape {}, but metadata rank {} requires tensor shape {}", input.name,
                        dims_text(input.dims), rank, "[batch, sequence]");
    } else {
        if (input.dims.size() != 3)
            return fail("position input '{}' has shape {}, but metadata rank {} requires tensor shape {}", input.name,
                        dims_text(input.dims), rank, fmt::format("[{}, batch, sequence]", rank));
        if (input.dims[0] >= 1 && static_cast<std::uint64_t>(input.dims[0]) != rank)
            return fail("position input '{}' has leading axis dimension {}, but pipeline.positions.rank is {}",
                        input.name, input.dims[0], rank);
        batch_axis = 1;
    }
    // A batch dim of 1 or a dynamic one (below 1) passes. Only a fixed value above 1 is rejected.
    if (input.dims[batch_axis] > 1)
        return fail("position input '{}' has batch dimension {}, but the decode engine currently runs batch size 1",
                    input.name, input.dims[batch_axis]);
    return {};
}

// Without an io block, this returns default roles with explicit_io false, unless a position
// program was given, because validating that program needs the block. With a block, it checks
// every declared port and fills the roles.
Result<DecoderIoRoles> resolve_decoder_io(const ort::OrtSession& session, const ModelIoSpec* io,
                                          const PositionProgram* positions) {
    DecoderIoRoles roles;
    if (!io) {
        if (positions)
            return fail(
                "pipeline.positions requires an explicit decoder io block so its position input can be validated");
        return roles;
    }
    // Each entry pairs a metadata key with a pointer to its optional name. Only names that are set
    // get checked, and the key appears in the error message.
    for (auto [key, name] :
         {std::pair{"io.token_input", &io->token_input}, std::pair{"io.inputs_embeds_input", &io->inputs_embeds_input},
          std::pair{"io.attention_mask_input", &io->attention_mask_input},
          std::pair{"io.position_ids_input", &io->position_ids_input},
          std::pair{"io.encoder_hidden_states_input", &io->encoder_hidden_states_input}})
        if (*name) CORVANE_TRY(require_input(session, key, **name));
    for (auto [key, name] :
         {std::pair{"io.logits_output", &io->logits_output}, std::pair{"io.hidden_output", &io->hidden_output}})
        if (*name) CORVANE_TRY(require_output(session, key, **name));

    // KV inputs and outputs are paired by index, so both lists must be declared together and have
    // equal length. kv_pairs receives (inputs[i], outputs[i]) in declared order, but only after
    // every name has been found in the graph.
    if (io->kv_inputs.has_value() != io->kv_outputs.has_value())
        return fail("io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)");
    if (io->kv_inputs) {
        if (io->kv_inputs->size() != io->kv_outputs->size())
            return fail("io.kv_inputs ({}) and io.kv_outputs ({}) must have equal length for positional pairing",
                        io->kv_inputs->size(), io->kv_outputs->size());
        for (const auto& name : *io->kv_inputs) CORVANE_TRY(require_input(session, "io.kv_inputs", name));
        for (const auto& name : *io->kv_outputs) CORVANE_TRY(require_output(session, "io.kv_outputs", name));
        for (std::size_t i = 0; i < io->kv_inputs->size(); ++i)
            roles.kv_pairs.emplace_back((*io->kv_inputs)[i], (*io->kv_outputs)[i]);
    }
    // kv_update is checked only for an allowed value; it is not stored in the roles.
    if (io->kv_update && *io->kv_update != "append" && *io->kv_update != "shared_buffer")
        return fail("io.kv_update declares unsupported update '{}'; supported KV updates: append, shared_buffer",
                    *io->kv_update);

    const char* cross_in = "io.cross_kv_inputs";
    const char* cross_out = "io.cross_kv_outputs";
    if (io->cross_kv_inputs.has_value() != io->cross_kv_outputs.has_value())
        return fail("{} and {} must be declared together for positional pairing", cross_in, cross_out);
    // Cross-attention KV lists are checked for existence and equal length, but they are not stored
    // in the roles.
    if (io->cross_kv_inputs) {
        if (io->cross_kv_inputs->size() != io->cross_kv_outputs->size())
            return fail("{} ({}) and {} ({}) must have equal length for positional pairing", cross_in,
                        io->cross_kv_inputs->size(), cross_out, io->cross_kv_outputs->size());
        for (const auto& name : *io->cross_kv_inputs) CORVANE_TRY(require_input(session, cross_in, name));
        for (const auto& name : *io->cross_kv_outputs) CORVANE_TRY(require_output(session, cross_out, name));
    }

    // kv_ports is built from the kv_pairs resolved above. If no KV lists were declared, it is
    // empty and the overlap check can never fail.
    if (io->state_pairs) {
        std::set<std::string> kv_ports, seen_inputs, seen_outputs;
        for (const auto& [past, present] : roles.kv_pairs) {
            kv_ports.insert(past);
            kv_ports.insert(present);
        }
        for (const auto& pair : *io->state_pairs) {
            CORVANE_TRY(check_state_pair(session, pair, kv_ports, seen_inputs, seen_outputs));
            roles.state_pairs.emplace_back(pair.input, pair.output);
        }
    }
    if (positions) CORVANE_TRY(check_positions(session, *io, *positions));

    roles.token_input = io->token_input;
    roles.inputs_embeds_input = io->inputs_embeds_input;
    roles.attention_mask_input = io->attention_mask_input;
    // A position program's input takes precedence over io.position_ids_input. check_positions has
    // already required the two to agree when both are set.
    roles.position_input = positions ? std::optional(positions->input) : io->position_ids_input;
    roles.logits_output = io->logits_output;
    roles.hidden_output = io->hidden_output;
    roles.explicit_io = true;
    return roles;
}

}  // namespace corvane::decode
