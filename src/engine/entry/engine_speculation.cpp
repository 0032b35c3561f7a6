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
#include "metadata/speculator.hpp"
#include "engine/entry/engine.hpp"
#include "speculative/target_weights.hpp"

namespace corvane::engine {
namespace {

// Does a linear search for an exact name match among the session's declared outputs. Returns a
// pointer into that list, or null when no output has the name, so every caller checks before
// dereferencing.
const ort::IoInfo* find_output(const ort::OrtSession& session, std::string_view name) {
    for (const auto& info : session.outputs())
        if (info.name == name) return &info;
    return nullptr;
}

// True only when there is a last dimension, it is at least 1, and it equals size; any value below
// 1 fails. For example, dims {1, -1, 4096} with size 4096 pass, and {1, -1, -1} fail.
bool last_dim_is(const ort::IoInfo& info, std::uint64_t size) {
    return !info.dims.empty() && info.dims.back() >= 1 && static_cast<std::uint64_t>(info.dims.back()) == size;
}

// Checks the target decoder before any head model is opened. The spec must validate, its KV mode
// must not be AcceptedPrefix, and the named hidden-state output must exist as a float tensor whose
// layout gives exactly the configured hidden size.
Result<void> check_mtp_target(const ort::OrtSession& decoder, const MtpHeadSpec& head) {
    CORVANE_TRY(validate_mtp_proposer_spec(head));
    if (head.kv_mode == MtpKvMode::AcceptedPrefix)
        return fail(
            "MTP kv_mode accepted_prefix is declared but not executable: the frozen Merrow contract does not "
            "define correction-token/cache alignment");
    const auto& name = head.spec.target_hidden_output;
    const auto* out = find_output(decoder, name);
    if (out == nullptr) return fail("MTP target model must expose hidden-state output '{}'", name);
    using T = ort::TensorElementType;
    if (out->element_type != T::Float32 && out->element_type != T::Float16 && out->element_type != T::BFloat16)
        return fail("MTP target hidden-state output '{}' must be Float32, Float16, or BFloat16, got {}", name,
                    ort::to_string(out->element_type));
    // Bshc requires rank 4 with dims[2] equal to hc_mult and reads the hidden size from dims[3];
    // Bsh requires rank 3 and reads dims[2]. For example, Bshc dims {1, -1, 4, 2048} with hc_mult
    // 4 give 2048, while hc_mult 2 leaves -1.
    const bool bshc = head.target_hidden_layout == MtpHiddenLayout::Bshc;
    // -1 means no layout matched; it fails the hidden < 1 test below, as a zero or negative
    // dimension would.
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

// The shared target check for EAGLE-3 and shared-KV heads, which accepts only Float32, not the
// half types MTP allows. who and size_label only shape the error text.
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

std::string lower(std::string_view s) {
    std::string out(s);
    // Goes through unsigned char because passing a negative char to std::tolower is undefined.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The MTP proposer that the metadata's speculator section declares, checked against the decoder.
Result<std::optional<MtpHeadSpec>> resolve_mtp_metadata(const metadata::InferenceMetadata& md,
                                                        const std::filesystem::path& dir,
                                                        const ort::OrtSession& decoder) {
    // An absent speculator section, or one of another proposal kind, yields an empty optional
    // rather than an error, so resolve_speculation can go on to shared-KV detection.
    if (!md.speculative || md.speculative->proposal_type.kind != metadata::ProposalType::Kind::Mtp)
        return std::optional<MtpHeadSpec>();
    auto spec = metadata::build_metadata_speculator_spec(dir, *md.speculative);
    const auto* mtp = std::get_if<metadata::MtpProposerSpec>(&spec.proposer);
    // An UnknownProposer carries its own reason into the error; any other non-MTP alternative is
    // reported in its debug form.
    if (mtp == nullptr) {
        if (const auto* unknown = std::get_if<metadata::UnknownProposer>(&spec.proposer))
            return fail("Invalid MTP sidecar metadata: {}", unknown->message);
        return fail("MTP metadata resolved to unexpected proposer status {}", to_debug(spec.proposer));
    }
    // The vocabulary comes from the last dimension of the output named exactly "logits". It must
    // be a fixed positive size because it becomes the head spec's vocab_size.
    const auto* logits = find_output(decoder, "logits");
    if (logits == nullptr || logits->dims.empty() || logits->dims.back() < 1)
        return fail("MTP metadata requires a target logits output with static vocabulary size");
    auto head = mtp_proposer_from_metadata(*mtp, static_cast<std::uint64_t>(logits->dims.back()));
    // check_mtp_target validates the same spec again when the head is loaded.
    CORVANE_TRY(validate_mtp_proposer_spec(head));
    return std::optional<MtpHeadSpec>(std::move(head));
}

// A shared-KV proposer declared beside the model whose backbone hidden size matches a decoder output.
std::optional<SharedKvSpeculationSpec> detect_shared_kv(const std::filesystem::path& dir,
                                                        const ort::OrtSession& decoder) {
    auto spec = metadata::load_speculator_spec(dir);
    if (!spec) return std::nullopt;
    const auto* shared = std::get_if<metadata::SharedKvProposerSpec>(&spec->proposer);
    if (shared == nullptr) return std::nullopt;
    for (const auto& out : decoder.outputs()) {
        // Skips non-Float32 outputs, outputs whose lower-cased name contains "logits", and outputs
        // not ending in the backbone hidden size. This keeps a logits output whose vocabulary
        // happens to equal the hidden size from being picked.
        if (out.element_type != ort::TensorElementType::Float32 ||
            lower(out.name).find("logits") != std::string::npos || !last_dim_is(out, shared->backbone_hidden_size))
            continue;
        SharedKvSpeculationSpec result;
        result.model = shared->model.string();
        result.target_hidden_output = out.name;
        result.input_embedding = shared->input_embedding.string();
        // Each declared group keeps its name and its target layers.
        for (const auto& group : shared->shared_kv) result.shared_kv.push_back({group.name, group.target_layers});
        result.backbone_hidden_size = shared->backbone_hidden_size;
        result.vocab_size = shared->vocab_size;
        result.num_speculative_tokens = shared->num_speculative_tokens;
        return result;
    }
    return std::nullopt;
}

}  // namespace

// Reads the whole file and takes every 4 bytes as a little-endian float, whatever the host byte
// order. An empty file gives an empty vector.
Result<std::vector<float>> read_f32_weights(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A stream that failed to open is in a failed state without eof, so this reports errno's
    // message with the path as context.
    if (!in && !in.eof())
        return std::unexpected(
            Error(std::strerror(errno)).context(fmt::format("Failed to read f32 weights from '{}'", path.string())));
    // Rejects a partial trailing float. For example, 10 bytes fail, while 8 bytes give 2 floats.
    if (bytes.size() % 4 != 0)
        return fail("f32 weight file '{}' has byte length {}, which is not divisible by 4", path.string(),
                    bytes.size());
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        // Builds the word from byte 3 down to byte 0, so the first byte lands in the low bits. For
        // example, bytes 00 00 80 3F give 0x3F800000, which is 1.0f.
        for (int b = 3; b >= 0; --b)
            bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(b)]);
        out[i] = std::bit_cast<float>(bits);
    }
    return out;
}

// Turns sidecar metadata into a head spec whose embedding and LM-head weights both name
// initializers inside the target model. The caller supplies the vocabulary, taken from the
// decoder's logits shape.
MtpHeadSpec mtp_proposer_from_metadata(const metadata::MtpProposerSpec& spec, std::uint64_t vocab_size) {
    MtpHeadSpec head;
    head.spec.head_model = spec.model.string();
    head.spec.target_hidden_output = spec.target_hidden_output;
    head.spec.embedding_weights = spec.embedding_initializer;
    head.spec.lm_head_weights = spec.lm_head_initializer;
    head.spec.vocab_size = vocab_size;
    head.spec.hidden_size = spec.target_hidden_size;
    head.spec.num_speculative_tokens = spec.num_speculative_tokens;
    head.spec.option = false;
    head.mtp_hidden_output = spec.mtp_hidden_output;
    // An empty state output name leaves mtp_state_output at its default instead of storing an
    // empty name.
    if (!spec.mtp_state_output.empty()) head.mtp_state_output = spec.mtp_state_output;
    head.hc_mult = spec.hc_mult;
    head.target_hidden_layout = spec.target_hidden_layout;
    head.kv_mode = spec.kv_mode;
    head.embedding = MtpWeightSource{MtpWeightSource::Initializer{spec.embedding_initializer}};
    head.lm_head = MtpWeightSource{MtpWeightSource::Initializer{spec.lm_head_initializer}};
    return head;
}

// Wraps an explicitly configured MTP spec in fixed defaults and takes both weights from files at
// the spec's paths.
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

namespace {

// Opens the model with the loader's environment and options. The error from a failed open is kept
// under the given message.
Result<std::shared_ptr<const ort::OrtSession>> open_head(const HeadLoader& loader, const std::string& path,
                                                         std::string_view failure) {
    auto session = ort::OrtSession::from_model_file(loader.env, path, loader.options);
    if (!session) return fail_with(session.error(), "{}", failure);
    return std::make_shared<const ort::OrtSession>(std::move(*session));
}

// A read error from read_f32_weights passes through unwrapped; a rejection by
// embedder_weights_from_vec is wrapped with the failure message.
Result<std::shared_ptr<const speculative::EmbeddingMatrix>> embedding_from_file(const std::string& path,
                                                                                std::uint64_t vocab,
                                                                                std::uint64_t hidden,
                                                                                std::string_view failure) {
    auto values = CORVANE_TRY(read_f32_weights(path));
    auto matrix = speculative::embedder_weights_from_vec(std::move(values), vocab, hidden);
    if (!matrix) return fail_with(matrix.error(), "{}", failure);
    return std::make_shared<const speculative::EmbeddingMatrix>(std::move(*matrix));
}

// The target is checked first, so a bad decoder fails before the head model is opened. The head is
// then probed to confirm its hidden size, and last the weights are loaded, from the decoder's
// initializers or from two files.
Result<MtpSetup> load_mtp_head(const ort::OrtSession& decoder, MtpHeadSpec head, const HeadLoader& loader) {
    CORVANE_TRY(check_mtp_target(decoder, head));
    auto session = CORVANE_TRY(open_head(loader, head.spec.head_model, "Failed to load MTP head"));
    // This same config is stored in the returned setup, so proposers built later use exactly the
    // settings probed here.
    speculative::MtpHeadConfig config{
        head.mtp_hidden_output, head.mtp_state_output, 1,
        head.hc_mult,           head.spec.option,      head.target_hidden_layout == MtpHiddenLayout::Bshc};
    auto probe = speculative::MtpHead::create(session, config);
    if (!probe) return fail_with(probe.error(), "Failed to inspect MTP head");
    const auto head_hidden = static_cast<std::uint64_t>(probe->io().hidden_size);
    if (head_hidden != head.spec.hidden_size)
        return fail("MTP head hidden size {} does not match configured target hidden size {}", head_hidden,
                    head.spec.hidden_size);
    // Both weights must come from the same kind of source. Two initializers are read from the
    // decoder model file, exactly one initializer is an error, and otherwise both are taken as
    // File sources.
    const auto* emb_init = std::get_if<MtpWeightSource::Initializer>(&head.embedding.value);
    const auto* lm_init = std::get_if<MtpWeightSource::Initializer>(&head.lm_head.value);
    speculative::MtpTargetWeights weights;
    if (emb_init && lm_init) {
        auto inits = CORVANE_TRY(speculative::load_target_initializers(loader.decoder_model, emb_init->name,
                                                                       lm_init->name, head.spec.hidden_size));
        // The initializers must agree with the vocabulary derived from the decoder's logits
        // output.
        if (inits.vocab != head.spec.vocab_size)
            return fail("MTP target initializer vocabulary {} does not match configured vocabulary {}", inits.vocab,
                        head.spec.vocab_size);
        weights.embedding = std::move(inits.embedding);
        weights.lm_head = std::move(inits.lm_head);
        weights.lm_head_vocab_major = inits.lm_head_vocab_major;
    } else if (emb_init || lm_init) {
        return fail("MTP embedding_weights and lm_head_weights must both use files or both use target initializers");
    } else {
        const auto& emb_path = std::get<MtpWeightSource::File>(head.embedding.value).path;
        const auto& lm_path = std::get<MtpWeightSource::File>(head.lm_head.value).path;
        // From files, the embedding is shaped vocab by hidden, while the LM head is built from
        // hidden and vocab in that order.
        auto emb = CORVANE_TRY(embedding_from_file(emb_path.string(), head.spec.vocab_size, head.spec.hidden_size,
                                                   "Invalid MTP embedding weights"));
        auto lm_values = CORVANE_TRY(read_f32_weights(lm_path));
        auto lm =
            speculative::lm_head_weights_from_vec(std::move(lm_values), head.spec.hidden_size, head.spec.vocab_size);
        if (!lm) return fail_with(lm.error(), "Invalid MTP LM-head weights");
        weights.embedding = std::move(emb);
        weights.lm_head = std::make_shared<const speculative::LmHeadMatrix>(std::move(*lm));
    }
    return MtpSetup{std::move(head), std::move(session), std::move(config), std::move(weights)};
}

// Validates the spec, requires every listed target hidden output to be Float32 and to end in the
// hidden size, then opens and probes the head.
Result<Eagle3Setup> load_eagle3_head(const ort::OrtSession& decoder, const Eagle3SpeculationSpec& spec,
                                     const HeadLoader& loader) {
    CORVANE_TRY(validate_eagle3_spec(spec));
    for (const auto& name : spec.target_hidden_outputs)
        CORVANE_TRY(check_float32_target(decoder, name, spec.hidden_size, "EAGLE-3", "hidden size"));
    auto session = CORVANE_TRY(open_head(loader, spec.head_model, "Failed to load EAGLE-3 head"));
    auto probe = speculative::probe_eagle3_head(*session);
    if (!probe) return fail_with(probe.error(), "Failed to inspect EAGLE-3 head");
    // An error means inspection failed; an empty inner value means the model lacks EAGLE-3 I/O
    // altogether.
    if (!*probe) return fail("configured EAGLE-3 head model does not expose EAGLE-3 head I/O");
    const auto& io = **probe;
    if (static_cast<std::uint64_t>(io.hidden_size) != spec.hidden_size)
        return fail("EAGLE-3 head hidden size {} does not match configured target hidden size {}", io.hidden_size,
                    spec.hidden_size);
    // The fused input must be three target hidden states side by side; for example, hidden 4096
    // requires fused 12288.
    if (io.fused_hidden_size != 3 * io.hidden_size)
        return fail("EAGLE-3 head fused hidden size {} does not match three target layers totaling {}",
                    io.fused_hidden_size, 3 * io.hidden_size);
    // The draft vocabulary may be smaller than the target's but never larger, and the embedding
    // below still uses the full target vocabulary.
    if (static_cast<std::uint64_t>(io.vocab_size) > spec.vocab_size)
        return fail("EAGLE-3 draft vocabulary {} exceeds target embedding vocabulary {}", io.vocab_size,
                    spec.vocab_size);
    auto emb = CORVANE_TRY(embedding_from_file(spec.embedding_weights, spec.vocab_size, spec.hidden_size,
                                               "Invalid EAGLE-3 embedding weights"));
    return Eagle3Setup{spec, std::move(session), io, std::move(emb), spec.option};
}

// Uses the same order as EAGLE-3 loading. After the probe, hidden size and vocabulary must match
// exactly, and every configured shared_kv group name must be among the model's group names.
Result<SharedKvSetup> load_shared_kv_proposer(const ort::OrtSession& decoder, const SharedKvSpeculationSpec& spec,
                                              const HeadLoader& loader) {
    CORVANE_TRY(validate_shared_kv_spec(spec));
    CORVANE_TRY(check_float32_target(decoder, spec.target_hidden_output, spec.backbone_hidden_size,
                                     "shared-KV proposer", "backbone hidden size"));
    auto session = CORVANE_TRY(open_head(loader, spec.model, "Failed to load shared-KV proposer model"));
    auto probe = speculative::probe_shared_kv_proposer_io(*session);
    if (!probe) return fail_with(probe.error(), "Failed to inspect shared-KV proposer model");
    if (!*probe) return fail("configured shared-KV proposer model does not expose proposer I/O");
    const auto& io = **probe;
    if (io.hidden != spec.backbone_hidden_size)
        return fail("shared-KV proposer hidden size {} does not match configured backbone hidden size {}", io.hidden,
                    spec.backbone_hidden_size);
    if (io.vocab != spec.vocab_size)
        return fail("shared-KV proposer vocabulary {} does not match configured vocab size {}", io.vocab,
                    spec.vocab_size);
    for (const auto& group : spec.shared_kv)
        if (std::ranges::find(io.group_names, group.name) == io.group_names.end())
            return fail("shared-KV proposer model does not expose shared_kv group '{}'", group.name);
    auto emb = CORVANE_TRY(embedding_from_file(spec.input_embedding, spec.vocab_size, spec.backbone_hidden_size,
                                               "Invalid shared-KV proposer input embedding weights"));
    return SharedKvSetup{spec, std::move(session), io, std::move(emb)};
}

// On a load failure the partly filled setup is dropped and only the error returns.
Result<SpeculationSetup> with_mtp(const ort::OrtSession& decoder, MtpHeadSpec head, const HeadLoader& loader) {
    SpeculationSetup setup;
    setup.method = SpeculationMethod{head.spec};
    auto mtp = CORVANE_TRY(load_mtp_head(decoder, std::move(head), loader));
    setup.mtp = std::move(mtp);
    return setup;
}

Result<SpeculationSetup> with_shared_kv(const ort::OrtSession& decoder, const SharedKvSpeculationSpec& spec,
                                        const HeadLoader& loader) {
    SpeculationSetup setup;
    setup.method = SpeculationMethod{spec};
    auto shared = CORVANE_TRY(load_shared_kv_proposer(decoder, spec, loader));
    setup.shared_kv = std::move(shared);
    return setup;
}

}  // namespace

// A method configured as Off tries, in order: a draft model, MTP from metadata, then a shared-KV
// proposer found beside the model, and otherwise stays Off. Explicit head methods are loaded here;
// prompt lookup is only checked; any other method passes through unchanged.
Result<SpeculationSetup> resolve_speculation(const SpeculationMethod& configured, bool has_draft,
                                             const metadata::InferenceMetadata& md, const std::filesystem::path& dir,
                                             const ort::OrtSession& decoder, const HeadLoader& loader) {
    const auto& v = configured.value;
    if (std::holds_alternative<SpeculationMethod::Off>(v)) {
        // A draft model returns before the metadata is read, so a bad MTP sidecar cannot block
        // draft speculation.
        if (has_draft) return SpeculationSetup{SpeculationMethod{SpeculationMethod::DraftModel{}}, {}, {}, {}};
        // Metadata that declares MTP but is invalid fails resolution rather than falling back to
        // shared-KV detection.
        auto mtp = CORVANE_TRY(resolve_mtp_metadata(md, dir, decoder));
        if (mtp) return with_mtp(decoder, std::move(*mtp), loader);
        if (auto shared = detect_shared_kv(dir, decoder)) return with_shared_kv(decoder, *shared, loader);
        return SpeculationSetup{configured, {}, {}, {}};
    }
    if (const auto* lookup = std::get_if<SpeculationMethod::PromptLookup>(&v);
        lookup && (lookup->ngram == 0 || lookup->max_tokens == 0))
        return fail("prompt-lookup ngram and max_tokens must be greater than zero");
    if (const auto* mtp = std::get_if<MtpSpeculationSpec>(&v))
        return with_mtp(decoder, mtp_proposer_from_spec(*mtp), loader);
    if (const auto* eagle = std::get_if<Eagle3SpeculationSpec>(&v)) {
        auto setup = CORVANE_TRY(load_eagle3_head(decoder, *eagle, loader));
        // The EAGLE-3 setup takes the third slot, and the configured method is kept as given.
        return SpeculationSetup{configured, {}, std::move(setup), {}};
    }
    if (const auto* shared = std::get_if<SharedKvSpeculationSpec>(&v)) return with_shared_kv(decoder, *shared, loader);
    return SpeculationSetup{configured, {}, {}, {}};
}

// Compares token text id by id over the larger vocabulary. Ids past the end of one side count as
// differing unless both sides give the same value. Counts every difference and reports the lowest
// differing id.
Result<void> check_draft_vocabulary(const text::Tokenizer& model, const text::Tokenizer& draft) {
    const std::size_t span = std::max(model.vocab_size(), draft.vocab_size());
    std::size_t differing = 0;
    std::optional<std::uint32_t> first;
    for (std::size_t i = 0; i < span; ++i) {
        const auto id = static_cast<std::uint32_t>(i);
        if (model.id_to_token(id) == draft.id_to_token(id)) continue;
        ++differing;
        if (!first) first = id;
    }
    if (differing == 0) return {};
    // Quotes a token with fmt's debug escaping, or writes "no token" when the id has no text.
    auto spelled = [](const std::optional<std::string>& token) {
        return token ? fmt::format("{:?}", *token) : std::string("no token");
    };
    return fail(
        "draft model vocabulary differs from the model's: {} of {} ids stand for other tokens (the draft's "
        "vocabulary has {} ids, the model's {}); the first is id {}: {} in the draft, {} in the model",
        differing, span, draft.vocab_size(), model.vocab_size(), *first, spelled(draft.id_to_token(*first)),
        spelled(model.id_to_token(*first)));
}

// Takes the last dimension of the first output that is_logits_name accepts and that has a fixed
// positive size. Without such an output, the tokenizer's vocabulary size is used.
std::uint64_t draft_id_limit(const ort::OrtSession& decoder, const text::Tokenizer& tokenizer) {
    for (const auto& out : decoder.outputs())
        if (decode::is_logits_name(out.name) && !out.dims.empty() && out.dims.back() >= 1)
            return static_cast<std::uint64_t>(out.dims.back());
    return tokenizer.vocab_size();
}

// Each branch needs both the matching method alternative and a loaded setup of that kind, and
// builds a new proposer on each call. A method without its loaded head falls through to the error.
EngineResult<std::unique_ptr<speculative::Proposer>> Engine::create_head_proposer(
    const SpeculationMethod& method) const {
    const auto& v = method.value;
    if (std::holds_alternative<MtpSpeculationSpec>(v) && mtp_) {
        // The final flag is true only when the stored KV mode is AcceptedPrefix.
        auto proposer = CORVANE_TRY(speculative::MtpProposer::create(mtp_->session, mtp_->head_config, mtp_->weights,
                                                                     mtp_->spec.kv_mode == MtpKvMode::AcceptedPrefix));
        return std::make_unique<speculative::MtpProposer>(std::move(proposer));
    }
    if (std::holds_alternative<Eagle3SpeculationSpec>(v) && eagle3_) {
        auto proposer = CORVANE_TRY(
            speculative::Eagle3Proposer::create(eagle3_->session, 1, eagle3_->stateless, eagle3_->embedding));
        return std::make_unique<speculative::Eagle3Proposer>(std::move(proposer));
    }
    if (std::holds_alternative<SharedKvSpeculationSpec>(v) && shared_kv_) {
        std::vector<speculative::SharedKvGroupSource> groups;
        // Group sources are rebuilt from the stored spec on each call.
        for (const auto& group : shared_kv_->spec.shared_kv) groups.push_back({group.name, group.target_layers});
        auto proposer = CORVANE_TRY(
            speculative::SharedKvProposer::create(shared_kv_->session, shared_kv_->embedding, std::move(groups)));
        return std::make_unique<speculative::SharedKvProposer>(std::move(proposer));
    }
    return fail("no proposer head is loaded for this speculation method");
}

}  // namespace corvane::engine
