// From speculative-decoding metadata to a proposer description. A proposal type this build cannot
// run, or a description missing a field it needs, yields a status that says so (UnknownProposer,
// NotYetSupported) instead of an error: the road that wants a proposer decides what the status means
// (the MTP road refuses the model with its message; shared-KV detection passes over it).
#include "metadata/speculator.hpp"

#include <fmt/format.h>

#include "metadata/loader.hpp"

namespace corvane::metadata {

namespace {

// An empty `path` yields the model directory itself; a relative one is appended to it, and an
// absolute one replaces it, as std::filesystem's operator/ does.
std::filesystem::path join_to_model_dir(const std::filesystem::path& model_dir, const std::string& path) {
    if (path.empty()) return model_dir;
    return model_dir / path;
}

// For example, missing("mtp", "model") gives "mtp metadata is missing `model`", the message that
// build_mtp and build_shared_kv put into UnknownProposer.
std::string missing(std::string_view kind, std::string_view field) {
    return fmt::format("{} metadata is missing `{}`", kind, field);
}

// Checks run in order and the first failure returns its message, so a section lacking both `model`
// and `lm_head` reports only `model`. An empty model path and a zero `target_hidden_size` or
// `hc_mult` count as missing. `c` is taken by non-const reference because the embedding and
// lm_head names are moved out of it.
ProposerStatus build_mtp(const std::filesystem::path& model_dir, SpeculatorConfig& c) {
    if (!c.model || c.model->empty()) return UnknownProposer{missing("mtp", "model")};
    if (!c.target_hidden_size || *c.target_hidden_size == 0)
        return UnknownProposer{missing("mtp", "target_hidden_size")};
    if (!c.hc_mult || *c.hc_mult == 0) return UnknownProposer{missing("mtp", "hc_mult")};
    if (!c.embedding) return UnknownProposer{missing("mtp", "embedding")};
    if (c.embedding->name.empty()) return UnknownProposer{"mtp metadata `embedding.name` must not be empty"};
    if (!c.lm_head) return UnknownProposer{missing("mtp", "lm_head")};
    if (c.lm_head->name.empty()) return UnknownProposer{"mtp metadata `lm_head.name` must not be empty"};
    // The count must be non-zero here; build_shared_kv copies it without this check.
    if (c.num_speculative_tokens == 0) {
        return UnknownProposer{"mtp metadata `num_speculative_tokens` must be greater than zero"};
    }
    MtpProposerSpec spec;
    spec.model = join_to_model_dir(model_dir, *c.model);
    spec.num_speculative_tokens = c.num_speculative_tokens;
    // Unset tensor names and modes fall back to fixed defaults, so the spec always holds a
    // concrete name for every role.
    spec.target_hidden_output = c.target_hidden_output.value_or("hidden_states");
    spec.target_hidden_layout = c.target_hidden_layout.value_or(MtpHiddenLayout::Bshc);
    spec.target_hidden_size = *c.target_hidden_size;
    spec.hc_mult = *c.hc_mult;
    spec.mtp_hidden_output = c.mtp_hidden_output.value_or("mtp_hidden");
    spec.mtp_state_output = c.mtp_state_output.value_or("mtp_state");
    spec.kv_mode = c.kv_mode.value_or(MtpKvMode::ProposalLocal);
    // These moves empty the section's names; build_speculator_spec afterwards reads only the
    // verifier, proposal type and token count, so nothing reads these names again.
    spec.embedding_initializer = std::move(c.embedding->name);
    spec.lm_head_initializer = std::move(c.lm_head->name);
    return spec;
}

// The size and path fields are checked only for presence, so an empty `model` or a zero
// `vocab_size` passes. Binding groups and `io` roles are then checked, and the first failure
// returns its message.
ProposerStatus build_shared_kv(const std::filesystem::path& model_dir, SpeculatorConfig& c) {
    if (!c.model) return UnknownProposer{missing("shared_kv", "model")};
    if (!c.backbone_hidden_size) return UnknownProposer{missing("shared_kv", "backbone_hidden_size")};
    if (!c.vocab_size) return UnknownProposer{missing("shared_kv", "vocab_size")};
    if (!c.input_embedding) {
        return UnknownProposer{
            "shared_kv metadata is missing `input_embedding` (target input-token embedding table required to "
            "build the assistant's inputs_embeds)"};
    }
    if (c.shared_kv.empty()) return UnknownProposer{"shared_kv metadata declares no `shared_kv` binding groups"};
    // Each group must list at least one target layer; the first group without any is named in the
    // message.
    for (const auto& group : c.shared_kv) {
        if (group.target_layers.empty()) {
            return UnknownProposer{fmt::format("shared_kv group '{}' lists no `target_layers`", group.name)};
        }
    }
    // With no `io` in the section, default_shared_kv_roles supplies one that always passes the
    // source, ownership and input checks below. It still fails the output check if the section
    // sets both `logits_output` and `projected_state_output` to empty strings.
    ModelIoSpec io = c.io ? *c.io : default_shared_kv_roles(c);
    if (io.sequence_source != SequenceInputKind::InputsEmbeds) {
        return UnknownProposer{"shared_kv metadata `io.sequence_source` must be `inputs_embeds`"};
    }
    if (io.kv_ownership != KvOwnership::Shared) {
        return UnknownProposer{"shared_kv metadata `io.kv_ownership` must be `shared`"};
    }
    if (!io.inputs_embeds_input || io.inputs_embeds_input->empty()) {
        return UnknownProposer{"shared_kv metadata is missing `io.inputs_embeds_input`"};
    }
    // A role set to an empty string counts as absent, so {logits_output: "", hidden_output: "h"}
    // passes on the hidden role alone.
    bool has_logits = io.logits_output && !io.logits_output->empty();
    bool has_hidden = io.hidden_output && !io.hidden_output->empty();
    if (!has_logits && !has_hidden) {
        return UnknownProposer{
            "shared_kv metadata must declare at least one output role: `io.logits_output` or `io.hidden_output`"};
    }
    SharedKvProposerSpec spec;
    spec.model = join_to_model_dir(model_dir, *c.model);
    spec.num_speculative_tokens = c.num_speculative_tokens;
    spec.backbone_hidden_size = *c.backbone_hidden_size;
    spec.vocab_size = *c.vocab_size;
    spec.projected_state_output = c.projected_state_output.value_or("projected_state");
    spec.logits_output = c.logits_output.value_or("logits");
    spec.input_embedding = join_to_model_dir(model_dir, *c.input_embedding);
    // The groups are moved rather than copied; the section is not read again after this.
    spec.shared_kv = std::move(c.shared_kv);
    spec.io = std::move(io);
    return spec;
}

}  // namespace

// Input names are fixed. The output names follow the section's own `logits_output` and
// `projected_state_output`, so with no `io` the spec's output names and its `io` roles agree.
ModelIoSpec default_shared_kv_roles(const SpeculatorConfig& config) {
    ModelIoSpec io;
    io.sequence_source = SequenceInputKind::InputsEmbeds;
    io.kv_ownership = KvOwnership::Shared;
    io.inputs_embeds_input = "inputs_embeds";
    io.attention_mask_input = "attention_mask";
    io.position_ids_input = "position_ids";
    io.logits_output = config.logits_output.value_or("logits");
    io.hidden_output = config.projected_state_output.value_or("projected_state");
    return io;
}

// `config` is taken by value so the builders can move fields out of it. Eagle3, PEagle and DFlash
// become NotYetSupported without any field checks. An unrecognised type becomes UnknownProposer
// carrying its original text. Verifier, proposal type and token count are copied whatever status
// the proposer ends with.
SpeculatorSpec build_speculator_spec(const std::filesystem::path& model_dir, SpeculatorConfig config,
                                     bool from_config_json) {
    using K = ProposalType::Kind;
    SpeculatorSpec spec;
    spec.model_dir = model_dir;
    switch (config.proposal_type.kind) {
        case K::Eagle3: spec.proposer = NotYetSupported{ProposerKind::Eagle3}; break;
        case K::PEagle: spec.proposer = NotYetSupported{ProposerKind::PEagle}; break;
        case K::DFlash: spec.proposer = NotYetSupported{ProposerKind::DFlash}; break;
        case K::Other: spec.proposer = UnknownProposer{config.proposal_type.other}; break;
        case K::Mtp: spec.proposer = build_mtp(model_dir, config); break;
        case K::SharedKv: spec.proposer = build_shared_kv(model_dir, config); break;
    }
    // These moves come after the switch because the builders read the section first and move only
    // other fields.
    spec.verifier = std::move(config.verifier);
    spec.proposal_type = std::move(config.proposal_type);
    spec.num_speculative_tokens = config.num_speculative_tokens;
    spec.from_config_json = from_config_json;
    return spec;
}

SpeculatorSpec build_metadata_speculator_spec(const std::filesystem::path& model_dir, SpeculatorConfig config) {
    return build_speculator_spec(model_dir, std::move(config), false);
}

// Metadata file names are tried in the order of kMetadataFileNames. The error_code form of exists
// makes a file whose status cannot be read count as absent instead of throwing. A file that fails
// to load or has no `speculative` section moves the search on to the next name. config.json is
// consulted only when no metadata file yields a section.
std::optional<SpeculatorSpec> load_speculator_spec(const std::filesystem::path& model_dir) {
    for (const char* name : kMetadataFileNames) {
        auto path = model_dir / name;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        auto doc = load_inference_metadata(path);
        if (!doc || !doc->speculative) continue;
        return build_speculator_spec(model_dir, std::move(*doc->speculative), false);
    }
    // Without our own metadata file, a Hugging Face config.json may carry the speculator section.
    auto text = read_utf8_file(model_dir / "config.json");
    // A missing or unreadable config.json ends the search with no speculator.
    if (!text) return std::nullopt;
    auto config = HuggingFaceModelConfig::from_json_str(*text);
    if (!config || !config->speculator_config) return std::nullopt;
    // Marked true so later steps can tell this section came from config.json.
    return build_speculator_spec(model_dir, std::move(*config->speculator_config), true);
}

}  // namespace corvane::metadata
