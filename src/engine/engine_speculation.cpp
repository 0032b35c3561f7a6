// The engine's default speculation method and the checks of its target that need no head.
#include <algorithm>

#include "decode/kv_names.hpp"
#include "engine/engine.hpp"

namespace corvane::engine {
namespace {

const ort::IoInfo* find_output(const ort::OrtSession& session, std::string_view name) {
    for (const auto& info : session.outputs())
        if (info.name == name) return &info;
    return nullptr;
}

bool last_dim_is(const ort::IoInfo& info, std::uint64_t size) {
    return !info.dims.empty() && info.dims.back() >= 1 && static_cast<std::uint64_t>(info.dims.back()) == size;
}

Result<void> check_mtp_target(const ort::OrtSession& decoder, const MtpHeadSpec& head) {
    if (auto r = validate_mtp_proposer_spec(head); !r) return r;
    if (head.kv_mode == MtpKvMode::AcceptedPrefix)
        return fail("MTP kv_mode accepted_prefix is declared but not executable: the frozen Merrow contract does not "
                    "define correction-token/cache alignment");
    const auto& name = head.spec.target_hidden_output;
    const auto* out = find_output(decoder, name);
    if (out == nullptr) return fail("MTP target model must expose hidden-state output '{}'", name);
    using T = ort::TensorElementType;
    if (out->element_type != T::Float32 && out->element_type != T::Float16 && out->element_type != T::BFloat16)
        return fail("MTP target hidden-state output '{}' must be Float32, Float16, or BFloat16, got {}", name,
                    ort::to_string(out->element_type));
    const bool bshc = head.target_hidden_layout == MtpHiddenLayout::Bshc;
    std::int64_t hidden = -1;
    if (bshc && out->dims.size() == 4 && out->dims[2] == static_cast<std::int64_t>(head.hc_mult)) hidden = out->dims[3];
    if (!bshc && out->dims.size() == 3) hidden = out->dims[2];
    if (hidden < 1 || static_cast<std::uint64_t>(hidden) != head.spec.hidden_size)
        return fail("MTP target hidden-state output '{}' shape {} does not match configured {} with hc_mult {} and "
                    "hidden size {}",
                    name, decode::dims_text(out->dims), bshc ? "Bshc" : "Bsh", head.hc_mult, head.spec.hidden_size);
    return {};
}

Result<void> check_float32_target(const ort::OrtSession& decoder, const std::string& name, std::uint64_t size,
                                  std::string_view who, std::string_view size_label) {
    const auto* out = find_output(decoder, name);
    if (out == nullptr) return fail("{} target model must expose hidden-state output '{}'", who, name);
    if (out->element_type != ort::TensorElementType::Float32)
        return fail("{} target hidden-state output '{}' must be Float32, got {}", who, name,
                    ort::to_string(out->element_type));
    if (!last_dim_is(*out, size))
        return fail("{} target hidden-state output '{}' shape {} does not end in configured {} {}", who, name,
                    decode::dims_text(out->dims), size_label, size);
    return {};
}

}  // namespace

MtpHeadSpec mtp_proposer_from_spec(const MtpSpeculationSpec& spec) {
    MtpHeadSpec head;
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
                                                      const ort::OrtSession& decoder) {
    const auto& v = configured.value;
    if (std::holds_alternative<SpeculationMethod::Off>(v))
        return has_draft ? SpeculationMethod{SpeculationMethod::DraftModel{}} : configured;
    if (const auto* lookup = std::get_if<SpeculationMethod::PromptLookup>(&v);
        lookup && (lookup->ngram == 0 || lookup->max_tokens == 0))
        return fail("prompt-lookup ngram and max_tokens must be greater than zero");
    if (const auto* mtp = std::get_if<MtpSpeculationSpec>(&v)) {
        if (auto r = check_mtp_target(decoder, mtp_proposer_from_spec(*mtp)); !r) return std::unexpected(r.error());
    } else if (const auto* eagle = std::get_if<Eagle3SpeculationSpec>(&v)) {
        if (auto r = validate_eagle3_spec(*eagle); !r) return std::unexpected(r.error());
        for (const auto& name : eagle->target_hidden_outputs)
            if (auto r = check_float32_target(decoder, name, eagle->hidden_size, "EAGLE-3", "hidden size"); !r)
                return std::unexpected(r.error());
    } else if (const auto* shared = std::get_if<SharedKvSpeculationSpec>(&v)) {
        if (auto r = validate_shared_kv_spec(*shared); !r) return std::unexpected(r.error());
        if (auto r = check_float32_target(decoder, shared->target_hidden_output, shared->backbone_hidden_size,
                                          "shared-KV proposer", "backbone hidden size");
            !r)
            return std::unexpected(r.error());
    }
    return configured;
}

}  // namespace corvane::engine
