/*
 * Builds and drives a multi-token-prediction draft head on an ONNX Runtime session.
 * MtpHead::create checks the graph's ports and dtypes and records their names. step binds the
 * embeddings, hidden states, optional mask and positions and the past KV, runs the session, then
 * splits the outputs into a hidden output, an optional recurrent state and present KV that is kept
 * for the next step; rewind trims that cache. MtpTargetWeights takes the embedding and lm-head
 * from either a shared matrix or a target initializer. MtpProposer chains steps, embedding each
 * newest token and keeping the arg-max of the projected logits.
 */
#include "speculative/mtp.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/try.hpp"

namespace corvane::speculative {
namespace {

using ort::OrtError;
using ort::TensorElementType;

// Exact, case-sensitive match, unlike find_head_io; it is used for the output names the config
// spells out.
const ort::IoInfo* find_exact(const std::vector<ort::IoInfo>& infos, const std::string& name) {
    for (const auto& info : infos)
        if (info.name == name) return &info;
    return nullptr;
}

// These dtypes apply to the embeddings, hidden states and outputs. pair_head_kv limits KV tensors
// separately, to Float32 or Float16.
bool is_activation_type(TensorElementType t) {
    return t == TensorElementType::Float32 || t == TensorElementType::Float16 || t == TensorElementType::BFloat16;
}

}  // namespace

// Checks run in this order: hc_mult, the ports, a static non-zero hidden size, one shared dtype,
// the optional state output, KV pairing, then the hidden_states rank. The binding is created only
// after all of them pass.
ort::OrtResult<MtpHead> MtpHead::create(std::shared_ptr<const ort::OrtSession> session, MtpHeadConfig config) {
    // step multiplies the embeddings length by hc_mult to get the expected hidden_states length,
    // so a zero is refused up front.
    if (config.hc_mult == 0) return invalid_head("MTP hc_mult must be greater than zero");
    const auto* embeds = find_head_io(session->inputs(), "inputs_embeds");
    const auto* hidden = find_head_io(session->inputs(), "hidden_states");
    const auto* output = find_exact(session->outputs(), config.mtp_hidden_output);
    if (embeds == nullptr || hidden == nullptr || output == nullptr)
        return invalid_head(
            "model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden output)");
    // The last embeds dim is the hidden size that step uses to split flat input into positions. A
    // negative (dynamic) value would leave that size unknown.
    if (embeds->dims.empty() || embeds->dims.back() < 0)
        return invalid_head("inputs_embeds must have a static hidden dimension");
    // Every step divides by the hidden size: a head that declares 0 cannot run.
    if (embeds->dims.back() == 0)
        return invalid_head(fmt::format(
            "MTP head inputs_embeds '{}' declares a hidden size of 0; the hidden size must be greater than zero",
            embeds->name));
    // step builds both inputs with io_.activation_type, so the two inputs and the hidden output
    // must all share that one dtype.
    if (!is_activation_type(embeds->element_type) || hidden->element_type != embeds->element_type ||
        output->element_type != embeds->element_type)
        return invalid_head(fmt::format(
            "MTP activation inputs/output must share Float32, Float16, or BFloat16 dtype; got embeds={}, hidden={}, "
            "output={}",
            ort::to_string(embeds->element_type), ort::to_string(hidden->element_type),
            ort::to_string(output->element_type)));
    MtpHeadIo io;
    // When no state output is configured, step reuses the hidden output as the state, which it
    // accepts only when hc_mult is 1.
    if (config.mtp_state_output) {
        const auto* state = find_exact(session->outputs(), *config.mtp_state_output);
        if (state == nullptr)
            return invalid_head(fmt::format("MTP recurrent state output '{}' was not found", *config.mtp_state_output));
        if (state->element_type != embeds->element_type)
            return invalid_head(
                fmt::format("MTP recurrent state output '{}' dtype {} does not match activation dtype {}", state->name,
                            ort::to_string(state->element_type), ort::to_string(embeds->element_type)));
        io.state_output = state->name;
    }
    // A head with no KV pairs is accepted. Nothing is then cached, and kv_geometry leaves the
    // heads, head dim and layers at 0.
    auto pairs = CORVANE_TRY(pair_head_kv(*session, "MTP"));
    io.kv_pairs = std::move(pairs);
    const auto geometry = kv_geometry(io.kv_pairs);
    io.kv_heads = geometry.kv_heads;
    io.head_dim = geometry.head_dim;
    io.num_layers = geometry.num_layers;
    io.kv_element_type = geometry.kv_element_type;
    // These inputs are optional: step builds a mask or position tensor only when its name is
    // recorded here.
    if (const auto* mask = find_head_io(session->inputs(), "attention_mask")) io.attention_mask = mask->name;
    if (const auto* positions = find_head_io(session->inputs(), "position_ids")) io.position_ids = positions->name;
    io.hidden_size = embeds->dims.back();
    io.activation_type = embeds->element_type;
    io.inputs_embeds = embeds->name;
    io.hidden_states = hidden->name;
    io.hidden_output = output->name;
    io.hidden_states_rank = hidden->dims.size();
    // BSHC hidden_states are shaped [batch, seq, hc_mult, hidden]; the legacy layout is [batch,
    // seq, hidden].
    if (config.bshc && io.hidden_states_rank != 4)
        return invalid_head(
            fmt::format("MTP hidden_states input must be rank 4 for BSHC, got rank {}", io.hidden_states_rank));
    if (!config.bshc && io.hidden_states_rank != 3)
        return invalid_head(
            fmt::format("legacy MTP hidden_states input must be rank 3, got rank {}", io.hidden_states_rank));
    auto binding = CORVANE_TRY(ort::IoBinding::create(*session));
    return MtpHead(std::move(session), std::move(io), std::move(binding), std::move(config));
}

ort::OrtResult<void> MtpHead::bind_kv_inputs() {
    return bind_head_kv_inputs(binding_, io_.kv_pairs, kv_cache_, config_.stateless, "MTP");
}

// The input spans are flat row-major data. With hidden 4, hc_mult 4 and batch 1, 8 embedding
// floats give s = 2 positions. hidden_states must then hold 32 floats, shaped [1, 2, 4, 4] under
// BSHC.
ort::OrtResult<std::pair<std::vector<float>, std::vector<float>>> MtpHead::step(std::span<const float> inputs_embeds,
                                                                                std::span<const float> hidden_states,
                                                                                std::int64_t position) {
    const auto h = static_cast<std::uint64_t>(io_.hidden_size);
    if (inputs_embeds.empty() || inputs_embeds.size() % h != 0)
        return invalid_head(
            fmt::format("inputs_embeds length {} must be a non-zero multiple of hidden {}", inputs_embeds.size(), h));
    const std::uint64_t s = inputs_embeds.size() / h;
    std::uint64_t state_len = 0;
    // The multiply is checked so that a huge embeddings length cannot wrap around and make a short
    // hidden_states span look valid.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(inputs_embeds.size()), config_.hc_mult, &state_len))
        return invalid_head("MTP hidden state length overflow");
    if (hidden_states.size() != state_len)
        return invalid_head(fmt::format("hidden_states length {} must equal inputs_embeds length {} * hc_mult {}",
                                        hidden_states.size(), inputs_embeds.size(), config_.hc_mult));
    const auto batch = static_cast<std::int64_t>(config_.batch_size);
    const auto seq = static_cast<std::int64_t>(s);
    auto embeds =
        CORVANE_TRY(ort::OrtTensor::from_f32_as(inputs_embeds, {batch, seq, io_.hidden_size}, io_.activation_type));
    ort::OrtTensor::Shape hidden_shape =
        config_.bshc ? ort::OrtTensor::Shape{batch, seq, static_cast<std::int64_t>(config_.hc_mult), io_.hidden_size}
                     : ort::OrtTensor::Shape{batch, seq, io_.hidden_size};
    auto hidden = CORVANE_TRY(ort::OrtTensor::from_f32_as(hidden_states, std::move(hidden_shape), io_.activation_type));
    // The mask covers every position the head attends to. With 10 cached positions and s = 2 it is
    // [batch, 12] in stateful mode and [batch, 2] when stateless. The position ids cover only the
    // s new tokens, counting up from `position`.
    const std::uint64_t total = config_.stateless ? s : cached_len_ + s;
    std::optional<ort::OrtTensor> mask, positions;
    if (io_.attention_mask) {
        auto m = CORVANE_TRY(ones_mask(config_.batch_size, total));
        mask.emplace(std::move(m));
    }
    if (io_.position_ids) {
        auto p = CORVANE_TRY(position_rows(config_.batch_size, position, s));
        positions.emplace(std::move(p));
    }
    // The binding is reused across steps, so it is cleared before this step's tensors are bound.
    CORVANE_TRY(binding_.clear());
    CORVANE_TRY(binding_.bind_input(io_.inputs_embeds, std::move(embeds)));
    CORVANE_TRY(binding_.bind_input(io_.hidden_states, std::move(hidden)));
    if (mask) CORVANE_TRY(binding_.bind_input(*io_.attention_mask, std::move(*mask)));
    if (positions) CORVANE_TRY(binding_.bind_input(*io_.position_ids, std::move(*positions)));
    // The past KV is what the previous step stored, or empty tensors on the first step and in
    // stateless mode.
    CORVANE_TRY(bind_kv_inputs());
    CORVANE_TRY(bind_outputs_to_cpu(binding_, *session_));
    CORVANE_TRY(session_->run_with_binding(binding_));
    auto outputs = CORVANE_TRY(binding_.output_tensors());

    std::optional<std::vector<float>> hidden_out, state_out;
    HeadKvCache next;
    const auto& names = session_->output_names();
    // Each output tensor is paired with the session output name at the same index. An output that
    // is not the hidden output, the state or a present KV is dropped.
    for (std::size_t i = 0; i < outputs.size() && i < names.size(); ++i) {
        const auto& name = names[i];
        auto& tensor = outputs[i];
        if (name == io_.hidden_output) {
            auto values = CORVANE_TRY(tensor.to_f32_vec());
            hidden_out = std::move(values);
        } else if (io_.state_output && name == *io_.state_output) {
            auto values = CORVANE_TRY(tensor.to_f32_vec());
            state_out = std::move(values);
        } else {
            for (const auto& pair : io_.kv_pairs)
                if (pair.present_output == name) {
                    next[pair.past_input] = std::make_shared<ort::OrtTensor>(std::move(tensor));
                    break;
                }
        }
    }
    // This step's present tensors replace the whole cache, and cached_len_ advances, before the
    // outputs are checked below. Stateless mode keeps neither.
    if (!config_.stateless) {
        kv_cache_ = std::move(next);
        cached_len_ = total;
    }
    if (!hidden_out) return invalid_head(fmt::format("MTP head did not produce '{}'", config_.mtp_hidden_output));
    // With hc_mult 1 the state is as wide as the hidden output, so the hidden output doubles as
    // the next state.
    if (!state_out) {
        if (config_.hc_mult != 1)
            return invalid_head(fmt::format("MTP head did not produce recurrent state '{}' for hc_mult {}",
                                            config_.mtp_state_output.value_or("mtp_state"), config_.hc_mult));
        state_out = *hidden_out;
    }
    // Both outputs must be exactly as long as their matching inputs, so the state can be fed
    // straight back into the next step.
    if (hidden_out->size() != inputs_embeds.size())
        return invalid_head(
            fmt::format("MTP hidden output length {} != expected {}", hidden_out->size(), inputs_embeds.size()));
    if (state_out->size() != hidden_states.size())
        return invalid_head(
            fmt::format("MTP state output length {} != expected {}", state_out->size(), hidden_states.size()));
    return std::pair{std::move(*hidden_out), std::move(*state_out)};
}

// After a reset, the next step binds empty past tensors and its mask length starts again from 0.
void MtpHead::reset() {
    kv_cache_.clear();
    cached_len_ = 0;
}

// Shortens the cache to its first `length` positions. Stateless mode holds no tensors, so only the
// count changes, and a length of 0 is a full reset.
ort::OrtResult<void> MtpHead::rewind(std::uint64_t length) {
    if (length > cached_len_)
        return invalid_head(fmt::format("cannot rewind MTP cache from {} to larger length {}", cached_len_, length));
    if (config_.stateless) {
        cached_len_ = length;
        return {};
    }
    if (length == 0) {
        reset();
        return {};
    }
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return invalid_head("rewind length exceeds i64");
    HeadKvCache next;
    for (const auto& pair : io_.kv_pairs) {
        auto it = kv_cache_.find(pair.past_input);
        // Every pair must have a cached tensor; a partial cache is an error, not a shorter rewind.
        if (it == kv_cache_.end()) return invalid_head(fmt::format("missing MTP KV tensor '{}'", pair.past_input));
        ort::OrtTensor::Shape shape = it->second->shape();
        if (shape.size() <= pair.sequence_axis)
            return invalid_head(fmt::format("MTP KV tensor '{}' has rank {}, which has no sequence axis {}",
                                            pair.past_input, shape.size(), pair.sequence_axis));
        // Every axis before the sequence axis must be 1, so the first `length` positions form a
        // leading block of the buffer that a reshaped alias can cover. A [1, 1, 12, 64] tensor
        // rewound to 10 becomes a [1, 1, 10, 64] alias of it.
        for (std::size_t d = 0; d < pair.sequence_axis; ++d)
            if (shape[d] != 1) return invalid_head("MTP KV rewind requires a leading batch of 1");
        shape[pair.sequence_axis] = static_cast<std::int64_t>(length);
        auto view = CORVANE_TRY(ort::OrtTensor::alias_with_shape(it->second, std::move(shape)));
        next[pair.past_input] = std::make_shared<ort::OrtTensor>(std::move(view));
    }
    kv_cache_ = std::move(next);
    cached_len_ = length;
    return {};
}

// The embedding is either a shared matrix or a target initializer; for an initializer, the column
// count is the hidden size.
std::uint64_t MtpTargetWeights::embedding_hidden() const {
    if (const auto* m = std::get_if<std::shared_ptr<const EmbeddingMatrix>>(&embedding)) return (*m)->hidden_size();
    return std::get<TargetInitializerTensor>(embedding).cols;
}

std::uint64_t MtpTargetWeights::vocab() const {
    if (const auto* m = std::get_if<std::shared_ptr<const LmHeadMatrix>>(&lm_head)) return (*m)->vocab;
    const auto& t = std::get<TargetInitializerTensor>(lm_head);
    // A vocab-major initializer stores one row per token, so its rows give the vocab size;
    // otherwise its columns do. A [V, H] table with lm_head_vocab_major gives V.
    return lm_head_vocab_major ? t.rows : t.cols;
}

Result<void> MtpTargetWeights::embed(std::uint32_t token, std::span<float> out) const {
    if (const auto* m = std::get_if<std::shared_ptr<const EmbeddingMatrix>>(&embedding)) return (*m)->embed(token, out);
    return embed_from_target_initializer(std::get<TargetInitializerTensor>(embedding), token, out);
}

Result<void> MtpTargetWeights::project(std::span<const float> hidden, std::span<float> logits) const {
    if (const auto* m = std::get_if<std::shared_ptr<const LmHeadMatrix>>(&lm_head))
        return project_lm_head_matrix(**m, hidden, logits);
    return project_lm_head_target_initializer(std::get<TargetInitializerTensor>(lm_head), lm_head_vocab_major, hidden,
                                              logits);
}

// The head's hidden size must equal the target embedding width, because propose embeds each token
// into an h-float buffer that step reads as one position.
Result<MtpProposer> MtpProposer::create(std::shared_ptr<const ort::OrtSession> session, MtpHeadConfig config,
                                        MtpTargetWeights weights, bool accepted_prefix) {
    auto head = MtpHead::create(std::move(session), std::move(config));
    if (!head) return fail_with(head.error(), "Failed to create MTP decode session");
    const auto h = static_cast<std::uint64_t>(head->io().hidden_size);
    if (h != weights.embedding_hidden())
        return fail("MTP head hidden size {} does not match target embedding hidden size {}", h,
                    weights.embedding_hidden());
    return MtpProposer(std::move(*head), std::move(weights), accepted_prefix);
}

Result<Proposal> MtpProposer::propose(const ProposerContext& context) {
    if (context.last_hidden_state.empty()) return fail("MTP proposer requires the target model's last hidden state");
    if (!context.greedy_next_token) return fail("MTP proposer requires the target model's greedy next token");
    const auto h = static_cast<std::uint64_t>(head_.io().hidden_size);
    const std::uint64_t hc = head_.config().hc_mult;
    std::uint64_t width = 0;
    if (__builtin_mul_overflow(h, hc, &width)) return fail("MTP HC state width overflow");
    // The target state must be hc_mult times the hidden size wide; with hc_mult 4 and hidden 4096
    // that is 16384 floats.
    if (context.last_hidden_state.size() != width)
        return fail("target_hidden length {} != hc_mult {} * hidden {}", context.last_hidden_state.size(), hc, h);
    // Without accepted_prefix, every proposal starts again from an empty cache. With it, the cache
    // is not reset and only step 0 is allowed.
    if (!accepted_prefix_)
        head_.reset();
    else if (context.step != 0)
        return fail(
            "MTP accepted_prefix KV reuse is not enabled: the frozen Merrow contract does not define "
            "correction-token/cache alignment");
    // The greedy token is always the first draft id, so k = 0 or 1 yields just that token. With k
    // = 3 the loop runs twice, and the ids become [greedy, t1, t2].
    const std::uint64_t n = std::max<std::uint64_t>(context.k, 1);
    Proposal proposal;
    proposal.ids.push_back(*context.greedy_next_token);
    std::vector<float> state(context.last_hidden_state.begin(), context.last_hidden_state.end());
    std::vector<float> embedding(h);
    std::vector<float> logits(weights_.vocab());
    // Each pass embeds the newest id, steps the head, projects its hidden output to logits and
    // appends their arg-max. The step's state output then becomes the next pass's state.
    for (std::uint64_t i = 0; context.k > 1 && proposal.ids.size() < n; ++i) {
        CORVANE_TRY(weights_.embed(proposal.ids.back(), embedding));
        // Position i is the session length plus i: with 20 session tokens the first head step runs
        // at 20 and the next at 21.
        std::uint64_t position = 0;
        if (__builtin_add_overflow(static_cast<std::uint64_t>(context.session_tokens.size()), i, &position) ||
            position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("MTP position exceeds i64");
        auto step = head_.step(embedding, state, static_cast<std::int64_t>(position));
        if (!step) return fail_with(step.error(), "MTP proposal step failed");
        CORVANE_TRY(weights_.project(step->first, logits));
        auto token = head_argmax(logits);
        if (!token) return fail("lm-head produced empty logits");
        // A Proposal holds u32 ids, so an index beyond that range is refused rather than
        // truncated.
        if (*token > std::numeric_limits<std::uint32_t>::max()) return fail("MTP token id exceeds u32 range");
        proposal.ids.push_back(static_cast<std::uint32_t>(*token));
        state = std::move(step->second);
    }
    return proposal;
}

}  // namespace corvane::speculative
