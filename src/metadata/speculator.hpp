#pragma once
// Speculator proposer specifications: finding a model directory's speculator section and turning
// it into a validated proposer specification with resolved paths and default tensor names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "metadata/records.hpp"

namespace corvane::metadata {

enum class ProposerKind { Eagle3, PEagle, Mtp, DFlash };

struct SharedKvProposerSpec {
    std::filesystem::path model;
    std::uint64_t num_speculative_tokens = 0;
    std::uint64_t backbone_hidden_size = 0;
    std::uint64_t vocab_size = 0;
    std::string projected_state_output;
    std::string logits_output;
    std::filesystem::path input_embedding;
    std::vector<SharedKvGroup> shared_kv;
    ModelIoSpec io;
};

struct MtpProposerSpec {
    std::filesystem::path model;
    std::uint64_t num_speculative_tokens = 0;
    std::string target_hidden_output;
    MtpHiddenLayout target_hidden_layout = MtpHiddenLayout::Bshc;
    std::uint64_t target_hidden_size = 0;
    std::uint64_t hc_mult = 0;
    std::string mtp_hidden_output;
    std::string mtp_state_output;
    MtpKvMode kv_mode = MtpKvMode::ProposalLocal;
    std::string embedding_initializer;
    std::string lm_head_initializer;
};

// A recognised proposer kind this runtime does not run yet.
struct NotYetSupported {
    ProposerKind kind;
};
// An unknown proposal type (its text) or a failed check (its message).
struct UnknownProposer {
    std::string message;
};

using ProposerStatus = std::variant<SharedKvProposerSpec, MtpProposerSpec, NotYetSupported, UnknownProposer>;

struct SpeculatorSpec {
    std::filesystem::path model_dir;
    std::optional<SpeculatorVerifier> verifier;
    ProposerStatus proposer;
    ProposalType proposal_type;
    std::uint64_t num_speculative_tokens = 4;
    bool from_config_json = false;
};

// Validates a speculator section for the proposer kind it names. Never fails: problems are
// reported through the `UnknownProposer` status.
SpeculatorSpec build_speculator_spec(const std::filesystem::path& model_dir, SpeculatorConfig config,
                                     bool from_config_json);

// build_speculator_spec for a section that did not come from config.json.
SpeculatorSpec build_metadata_speculator_spec(const std::filesystem::path& model_dir, SpeculatorConfig config);

// The speculator of a model directory: the first metadata file that exists, loads and has a
// `speculative` section, else the `speculator_config` of config.json; none when neither has one.
// Unreadable or unparsable files are passed over silently.
std::optional<SpeculatorSpec> load_speculator_spec(const std::filesystem::path& model_dir);

// The roles a shared-KV proposer uses when its section has no `io`.
ModelIoSpec default_shared_kv_roles(const SpeculatorConfig& config);

}  // namespace corvane::metadata
