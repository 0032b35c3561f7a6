// The engine's default speculation method and the checks of its target that need no head.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/kv_names.hpp"
#include "engine/debug_form.hpp"
#include "engine/engine.hpp"
#include "metadata/speculator.hpp"

namespace corvane::engine {
namespace {

// Matches exact, case-sensitive names against the session's declared outputs and returns a pointer
// into that list.
const ort::IoInfo* find_output(const ort::OrtSession& session, std::string_view name) {
    for (const auto& info : session.outputs())
        if (info.name == name) return &info;
    return nullptr;
}

bool last_dim_is(const ort::IoInfo& info, std::uint64_t size) {
    // A dynamic or unknown last dimension, below 1, never matches, so these checks need a static
    // size in the model.
    return !info.dims.empty() && info.dims.back() >= 1 && static_cast<std::uint64_t>(info.dims.back()) == size;
}

Result<void> check_mtp_target(const ort::OrtSession& decoder, const MtpHeadSpec& head) {
    // Spec validation runs before any shape check, and its error is returned unchanged.
    if (auto r = validate_mtp_proposer_spec(head); !r) return r;
    // accepted_prefix passes validation but is refused here, so a head with that mode is never
    // accepted as a target.
    if (head.kv_mode == MtpKvMode::AcceptedPrefix)
        return fail(
            "MTP kv_mode accepted_prefix is declared but not executable: the frozen Merrow contract does not "
            "define correction-token/cache alignment");
    const auto& name = head.spec.target_hidden_output;
    const auto* out = find_output(decoder, name);
    if (out == nullptr) return fail("MTP target model must expose hidden-state output '{}'", name);
    using T = ort::TensorElementType;
    // MTP targets allow three float types, unlike the Float32-only check used for EAGLE-3 and
    // shared-KV targets.
    if (out->element_type != T::Float32 && out->element_type != T::Float16 && out->element_type != T::BFloat16)
        return fail("MTP target hidden-state output '{}' must be Float32, Float16, or BFloat16, got {}", name,
                    ort::to_string(out->element_type));
    // Bshc needs rank 4 with dims[2] equal to hc_mult and reads the hidden size from dims[3]; Bsh
    // needs rank 3 and reads dims[2]; anything else leaves -1 and fails. Example: Bshc with
    // hc_mult 4 and hidden size 2048 needs shape [?, ?, 4, 2048].
    const bool bshc = head.target_hidden_layout == MtpHiddenLayout::Bshc;
    std::int64_t hidden = -1;
    if (bshc && out->dims.size() == 4 && out->dims[2] == static_cast<std::int64_t>(head.hc_mult)) hidden = out->dims[3];
    if (!bshc && out->dims.size() == 3) hidden = out->dims[2];
    if (hidden < 1 || static_cast<std::uint64_t>(hidden) != head.spec.hidden_size)
        return fail(
            "MTP target hidden-state output '{}' shape {} does not match configured {} with hc_mult {} and "
            "hidden size {}",
            name, decode::dims_text(out->dims), bshc ? "Bshc" : "Bsh", head.hc_mult, head.spec.hidden_size);
    return {};
}

Result<void> check_float32_target(const ort::OrtSession& decoder, const std::string& name, std::uint64_t size,
                                  std::string_view who, std::string_view size_label) {
    // who and size_label only shape the error text.
    const auto* out = find_output(decoder, name);
    if (out == nullptr) return fail("{} target model must expose hidden-state output '{}'", who, name);
    if (out->element_type != ort::TensorElementType::Float32)
        return fail("{} target hidden-state output '{}' must be Float32, got {}", who, name,
                    ort::to_string(out->element_type));
    // Only the last dimension is compared; the rank and the other dimensions are not checked.
    if (!last_dim_is(*out, size))
        return fail("{} target hidden-state output '{}' shape {} does not end in configured {} {}", who, name,
                    decode::dims_text(out->dims), size_label, size);
    return {};
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The MTP proposer that the metadata's speculator section declares, checked against the decoder.
Result<std::optional<MtpHeadSpec>> resolve_mtp_metadata(const metadata::InferenceMetadata& md,
                                                        const std::filesystem::path& dir,
                                                        const ort::OrtSession& decoder) {
    // No speculative section, or a proposal that is not MTP, gives an empty result, so the caller
    // can try other sources.
    if (!md.speculative || md.speculative->proposal_type.kind != metadata::ProposalType::Kind::Mtp)
        return std::optional<MtpHeadSpec>();
    auto spec = metadata::build_metadata_speculator_spec(dir, *md.speculative);
    const auto* mtp = std::get_if<metadata::MtpProposerSpec>(&spec.proposer);
    // Since the metadata declared the MTP kind, any other proposer is an error; an
    // UnknownProposer's own message is passed on.
    if (mtp == nullptr) {
        if (const auto* unknown = std::get_if<metadata::UnknownProposer>(&spec.proposer))
            return fail("Invalid MTP sidecar metadata: {}", unknown->message);
        return fail("MTP metadata resolved to unexpected proposer status {}", to_debug(spec.proposer));
    }
    const auto* logits = find_output(decoder, "logits");
    // The vocabulary size is the last dimension of the "logits" output, so that dimension must be
    // static and at least 1.
    if (logits == nullptr || logits->dims.empty() || logits->dims.back() < 1)
        return fail("MTP metadata requires a target logits output with static vocabulary size");
    auto head = mtp_proposer_from_metadata(*mtp, static_cast<std::uint64_t>(logits->dims.back()));
    // The head built from metadata is checked against the decoder before it is returned.
    CORVANE_TRY(check_mtp_target(decoder, head));
    return std::optional<MtpHeadSpec>(std::move(head));
}

// A shared-KV proposer declared beside the model whose backbone hidden size matches a decoder output.
std::optional<SharedKvSpeculationSpec> detect_shared_kv(const std::filesystem::path& dir,
                                                        const ort::OrtSession& decoder) {
    // No speculator spec, or one whose proposer is not shared-KV, gives nothing.
    auto spec = metadata::load_speculator_spec(dir);
    if (!spec) return std::nullopt;
    const auto* shared = std::get_if<metadata::SharedKvProposerSpec>(&spec->proposer);
    if (shared == nullptr) return std::nullopt;
    // The first decoder output in declared order wins if it is Float32, has no "logits" in its
    // name in any letter case, and ends in the backbone hidden size.
    for (const auto& out : decoder.outputs()) {
        if (out.element_type != ort::TensorElementType::Float32 ||
            lower(out.name).find("logits") != std::string::npos || !last_dim_is(out, shared->backbone_hidden_size))
            continue;
        SharedKvSpeculationSpec result;
        result.model = shared->model.string();
        result.target_hidden_output = out.name;
        result.input_embedding = shared->input_embedding.string();
        // Each shared KV group is copied as its name and its target layers.
        for (const auto& group : shared->shared_kv) result.shared_kv.push_back({group.name, group.target_layers});
        result.backbone_hidden_size = shared->backbone_hidden_size;
        result.vocab_size = shared->vocab_size;
        result.num_speculative_tokens = shared->num_speculative_tokens;
        return result;
    }
    // When no output matches, no shared-KV proposer is detected, and this is not an error.
    return std::nullopt;
}

}  // namespace

Result<std::vector<float>> read_f32_weights(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    // The whole file is read in one pass; a stream that failed to open leaves bytes empty.
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A stream in a failed state that has not reached end of file, as after a failed open, is
    // reported with the errno text.
    if (!in && !in.eof())
        return std::unexpected(
            Error(std::strerror(errno)).context(fmt::format("Failed to read f32 weights from '{}'", path.string())));
    // An empty file passes and yields no weights.
    if (bytes.size() % 4 != 0)
        return fail("f32 weight file '{}' has byte length {}, which is not divisible by 4", path.string(),
                    bytes.size());
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        // Each group of four bytes is assembled little-endian whatever the host order: bytes 00 00
        // 80 3F give bits 0x3F800000, which is 1.0f.
        for (int b = 3; b >= 0; --b)
            bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(b)]);
        out[i] = std::bit_cast<float>(bits);
    }
    return out;
}

MtpHeadSpec mtp_proposer_from_metadata(const metadata::MtpProposerSpec& spec, std::uint64_t vocab_size) {
    MtpHeadSpec head;
    // Both weight sources are set to the metadata's initializer names, not to files.
    head.spec.head_model = spec.model.string();
    head.spec.target_hidden_output = spec.target_hidden_output;
    head.spec.embedding_weights = spec.embedding_initializer;
    head.spec.lm_head_weights = spec.lm_head_initializer;
    // vocab_size comes from the caller, from the target's logits, and not from the metadata spec.
    head.spec.vocab_size = vocab_size;
    head.spec.hidden_size = spec.target_hidden_size;
    head.spec.num_speculative_tokens = spec.num_speculative_tokens;
    head.spec.option = false;
    head.mtp_hidden_output = spec.mtp_hidden_output;
    // An empty state-output name leaves the field at its default.
    if (!spec.mtp_state_output.empty()) head.mtp_state_output = spec.mtp_state_output;
    head.hc_mult = spec.hc_mult;
    head.target_hidden_layout = spec.target_hidden_layout;
    head.kv_mode = spec.kv_mode;
    head.embedding = MtpWeightSource{MtpWeightSource::Initializer{spec.embedding_initializer}};
    head.lm_head = MtpWeightSource{MtpWeightSource::Initializer{spec.lm_head_initializer}};
    return head;
}

MtpHeadSpec mtp_proposer_from_spec(const MtpSpeculationSpec& spec) {
    MtpHeadSpec head;
    // An explicit spec gets fixed settings: hidden output "mtp_hidden", hc_mult 1, Bsh layout,
    // proposal-local KV, and weights read from the spec's files.
    head.spec = spec;
    head.mtp_hidden_output = "mtp_hidden";
    head.hc_mult = 1;
    head.target_hidden_layout = MtpHiddenLayout::Bsh;
    head.kv_mode = MtpKvMode::ProposalLocal;
    head.embedding = MtpWeightSource{MtpWeightSource::File{spec.embedding_weights}};
    head.lm_head = MtpWeightSource{MtpWeightSource::File{spec.lm_head_weights}};
    return head;
}

Result<SpeculationMethod> resolve_default_speculation(const SpeculationMethod& configured, bool has_draft,
                                                      const metadata::InferenceMetadata& md,
                                                      const std::filesystem::path& dir,
                                                      const ort::OrtSession& decoder) {
    const auto& v = configured.value;
    // With speculation Off, sources are tried in order: a draft model, then MTP metadata, then a
    // detected shared-KV proposer; if none applies, Off is returned unchanged.
    if (std::holds_alternative<SpeculationMethod::Off>(v)) {
        if (has_draft) return SpeculationMethod{SpeculationMethod::DraftModel{}};
        // An MTP metadata error stops resolution instead of falling through to shared-KV
        // detection.
        auto mtp = CORVANE_TRY(resolve_mtp_metadata(md, dir, decoder));
        // Only the head's MtpSpeculationSpec goes into the returned method; the layout fields
        // taken from metadata are not carried along.
        if (mtp) return SpeculationMethod{mtp->spec};
        if (auto shared = detect_shared_kv(dir, decoder)) {
            // The detected output is rechecked with the same Float32 and last-dimension test used
            // for an explicitly configured shared-KV proposer.
            if (auto r = check_float32_target(decoder, shared->target_hidden_output, shared->backbone_hidden_size,
                                              "shared-KV proposer", "backbone hidden size");
                !r)
                return std::unexpected(r.error());
            return SpeculationMethod{std::move(*shared)};
        }
        return configured;
    }
    // Explicit settings are checked and then returned unchanged; prompt lookup needs both ngram
    // and max_tokens above zero.
    if (const auto* lookup = std::get_if<SpeculationMethod::PromptLookup>(&v);
        lookup && (lookup->ngram == 0 || lookup->max_tokens == 0))
        return fail("prompt-lookup ngram and max_tokens must be greater than zero");
    // An explicit MTP spec is checked with the fixed settings from mtp_proposer_from_spec, so its
    // target must be a rank-3 Bsh output.
    if (const auto* mtp = std::get_if<MtpSpeculationSpec>(&v)) {
        CORVANE_TRY(check_mtp_target(decoder, mtp_proposer_from_spec(*mtp)));
    } else if (const auto* eagle = std::get_if<Eagle3SpeculationSpec>(&v)) {
        CORVANE_TRY(validate_eagle3_spec(*eagle));
        // Every EAGLE-3 target output must be Float32 and end in the configured hidden size.
        for (const auto& name : eagle->target_hidden_outputs)
            CORVANE_TRY(check_float32_target(decoder, name, eagle->hidden_size, "EAGLE-3", "hidden size"));
    } else if (const auto* shared = std::get_if<SharedKvSpeculationSpec>(&v)) {
        CORVANE_TRY(validate_shared_kv_spec(*shared));
        if (auto r = check_float32_target(decoder, shared->target_hidden_output, shared->backbone_hidden_size,
                                          "shared-KV proposer", "backbone hidden size");
            !r)
            return std::unexpected(r.error());
    }
    // Variants without a branch above, such as DraftModel, pass through with no checks.
    return configured;
}

}  // namespace corvane::engine
