// Diagnostic forms of the speculator proposer records that the engine's load reports.
#include "engine/debug_form.hpp"

#include "base/debug_text.hpp"

namespace corvane::engine {
namespace {

using debug_form::list;
using debug_form::optional;
using debug_form::record;

// Every string field in the records below goes through debug_quoted, so names print quoted.
std::string q(std::string_view text) { return debug_quoted(text); }
// A path prints as its string() form, quoted the same way as text.
std::string path(const std::filesystem::path& p) { return debug_quoted(p.string()); }
// Integers print in decimal with no quotes.
std::string n(std::uint64_t value) { return std::to_string(value); }

// A present value is quoted before it is handed to optional. An absent one passes nullopt, so
// optional chooses how to show the empty case.
std::string opt_text(const std::optional<std::string>& text, bool alt) {
    return optional(text ? std::optional<std::string>(q(*text)) : std::nullopt, alt);
}

std::string texts(const std::vector<std::string>& items, bool alt) {
    std::vector<std::string> quoted;
    for (const auto& item : items) quoted.push_back(q(item));
    return list(quoted, alt);
}

// Nests two layers: each string is quoted, the quoted strings are wrapped as a list, and that list
// is wrapped as an optional. The same alt flag goes to both wrappers.
std::string opt_texts(const std::optional<metadata::Strings>& items, bool alt) {
    return optional(items ? std::optional<std::string>(texts(*items, alt)) : std::nullopt, alt);
}

// A two-way mapping: any value other than TokenIds prints as InputsEmbeds.
std::string to_debug(metadata::SequenceInputKind kind) {
    return kind == metadata::SequenceInputKind::TokenIds ? "TokenIds" : "InputsEmbeds";
}
// Likewise, any value other than Owned prints as Shared.
std::string to_debug(metadata::KvOwnership ownership) {
    return ownership == metadata::KvOwnership::Owned ? "Owned" : "Shared";
}

// A fixed dimension prints its number unquoted inside a Fixed tuple. A symbolic dimension prints
// its name quoted inside a Symbol tuple. This tuple call takes no alt argument.
std::string to_debug(const metadata::Representation& dim) {
    return dim.is_fixed() ? debug_form::tuple("Fixed", std::to_string(dim.as_fixed()))
                          : debug_form::tuple("Symbol", q(dim.as_symbol()));
}

std::string to_debug(const metadata::LoopStatePair& pair, bool alt) {
    return record("LoopStatePair",
                  {{"input", q(pair.input)},
                   {"output", q(pair.output)},
                   {"init", opt_text(pair.init, alt)},
                   {"update", opt_text(pair.update, alt)}},
                  alt);
}

// Only absent.shape is read here. The absent kind always prints as the literal Zeros.
std::string to_debug(const metadata::OptionalInputSpec& spec, bool alt) {
    std::vector<std::string> shape;
    for (const auto& dim : spec.absent.shape) shape.push_back(to_debug(dim));
    const std::string absent = record("AbsentInputSpec", {{"kind", "Zeros"}, {"shape", list(shape, alt)}}, alt);
    return record("OptionalInputSpec", {{"presence", q(spec.presence)}, {"absent", absent}}, alt);
}

std::string to_debug(const metadata::SharedKvGroup& group, bool alt) {
    std::vector<std::string> layers;
    // Target layer indices print as plain decimal numbers.
    for (auto layer : group.target_layers) layers.push_back(n(layer));
    return record("SharedKvGroup",
                  {{"name", q(group.name)},
                   {"target_layers", list(layers, alt)},
                   {"key_input", opt_text(group.key_input, alt)},
                   {"value_input", opt_text(group.value_input, alt)},
                   {"target_key_input", opt_text(group.target_key_input, alt)},
                   {"target_value_input", opt_text(group.target_value_input, alt)}},
                  alt);
}

// Works for any E that has a one-argument to_debug overload, such as the enum helpers above. A
// present value prints as that overload's name.
template <typename E>
std::string opt_enum(const std::optional<E>& value, bool alt) {
    return optional(value ? std::optional<std::string>(to_debug(*value)) : std::nullopt, alt);
}

}  // namespace

// The switch names four kinds. Any other value falls through to the empty string.
std::string to_debug(metadata::ProposerKind kind) {
    switch (kind) {
        case metadata::ProposerKind::Eagle3: return "Eagle3";
        case metadata::ProposerKind::PEagle: return "PEagle";
        case metadata::ProposerKind::Mtp: return "Mtp";
        case metadata::ProposerKind::DFlash: return "DFlash";
    }
    return "";
}

std::string to_debug(const metadata::ModelIoSpec& io, bool alt) {
    // This stays nullopt unless io.state_pairs is set, so optional receives the absent case
    // directly rather than an empty list.
    std::optional<std::string> state_pairs;
    if (io.state_pairs) {
        std::vector<std::string> pairs;
        for (const auto& pair : *io.state_pairs) pairs.push_back(to_debug(pair, alt));
        state_pairs = list(pairs, alt);
    }
    std::vector<std::pair<std::string, std::string>> optional_inputs;
    // Each key is quoted and paired with its spec's record, then handed to map in the iteration
    // order of io.optional_inputs.
    for (const auto& [name, spec] : io.optional_inputs) optional_inputs.emplace_back(q(name), to_debug(spec, alt));
    return record("ModelIoSpec",
                  {{"sequence_source", opt_enum(io.sequence_source, alt)},
                   {"kv_ownership", opt_enum(io.kv_ownership, alt)},
                   {"token_input", opt_text(io.token_input, alt)},
                   {"inputs_embeds_input", opt_text(io.inputs_embeds_input, alt)},
                   {"attention_mask_input", opt_text(io.attention_mask_input, alt)},
                   {"position_ids_input", opt_text(io.position_ids_input, alt)},
                   {"logits_output", opt_text(io.logits_output, alt)},
                   {"hidden_output", opt_text(io.hidden_output, alt)},
                   {"kv_inputs", opt_texts(io.kv_inputs, alt)},
                   {"kv_outputs", opt_texts(io.kv_outputs, alt)},
                   {"encoder_hidden_states_input", opt_text(io.encoder_hidden_states_input, alt)},
                   {"cross_kv_inputs", opt_texts(io.cross_kv_inputs, alt)},
                   {"cross_kv_outputs", opt_texts(io.cross_kv_outputs, alt)},
                   {"kv_update", opt_text(io.kv_update, alt)},
                   {"state_pairs", optional(state_pairs, alt)},
                   {"optional_inputs", debug_form::map(optional_inputs, alt)}},
                  alt);
}

std::string to_debug(const metadata::MtpProposerSpec& spec, bool alt) {
    return record("MtpProposerSpec",
                  {{"model", path(spec.model)},
                   {"num_speculative_tokens", n(spec.num_speculative_tokens)},
                   {"target_hidden_output", q(spec.target_hidden_output)},
                   {"target_hidden_layout", to_debug(spec.target_hidden_layout)},
                   {"target_hidden_size", n(spec.target_hidden_size)},
                   {"hc_mult", n(spec.hc_mult)},
                   {"mtp_hidden_output", q(spec.mtp_hidden_output)},
                   {"mtp_state_output", q(spec.mtp_state_output)},
                   {"kv_mode", to_debug(spec.kv_mode)},
                   {"embedding_initializer", q(spec.embedding_initializer)},
                   {"lm_head_initializer", q(spec.lm_head_initializer)}},
                  alt);
}

std::string to_debug(const metadata::SharedKvProposerSpec& spec, bool alt) {
    std::vector<std::string> groups;
    // Groups print in the order they appear in spec.shared_kv.
    for (const auto& group : spec.shared_kv) groups.push_back(to_debug(group, alt));
    return record("SharedKvProposerSpec",
                  {{"model", path(spec.model)},
                   {"num_speculative_tokens", n(spec.num_speculative_tokens)},
                   {"backbone_hidden_size", n(spec.backbone_hidden_size)},
                   {"vocab_size", n(spec.vocab_size)},
                   {"projected_state_output", q(spec.projected_state_output)},
                   {"logits_output", q(spec.logits_output)},
                   {"input_embedding", path(spec.input_embedding)},
                   {"shared_kv", list(groups, alt)},
                   {"io", to_debug(spec.io, alt)}},
                  alt);
}

// Each alternative prints inside a tuple tagged with its kind. The final else branch reads
// value.message, so every alternative other than the three named ones must have a message member,
// or this does not compile.
std::string to_debug(const metadata::ProposerStatus& status, bool alt) {
    return std::visit(
        [&](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, metadata::SharedKvProposerSpec>) {
                return debug_form::tuple("SharedKv", to_debug(value, alt), alt);
            } else if constexpr (std::is_same_v<T, metadata::MtpProposerSpec>) {
                return debug_form::tuple("Mtp", to_debug(value, alt), alt);
            } else if constexpr (std::is_same_v<T, metadata::NotYetSupported>) {
                // Only the kind is shown, through the ProposerKind overload above.
                return debug_form::tuple("NotYetSupported", to_debug(value.kind), alt);
            } else {
                return debug_form::tuple("Unknown", q(value.message), alt);
            }
        },
        status);
}

}  // namespace corvane::engine
