/*
 * Finds and checks the I/O of a shared-KV draft model, runs single steps of it, and drafts
 * proposals with it. discover_shared_kv_proposer_io reads the session's inputs and outputs into a
 * SharedKvHeadIo, and SharedKvHead::create keeps that with an IoBinding. SharedKvHead::step turns
 * the joined embedding-and-state rows and the per-group K/V slices into tensors, binds and runs
 * them, and returns the last logits row and the last projected_state row.
 * SharedKvProposer::propose builds the slices from the target's gathered KV with
 * build_shared_kv_slices. propose_over then chains steps, feeding each step's projected_state into
 * the next step's input row.
 */
#include "speculative/shared_kv.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/try.hpp"
#include "speculative/head_io.hpp"

namespace corvane::speculative {
namespace {

using ort::OrtError;
using ort::TensorElementType;

// Returns the first entry, in session order, whose name plays the role, or null when none does.
const ort::IoInfo* first_playing(const std::vector<ort::IoInfo>& infos, std::string_view role) {
    for (const auto& info : infos)
        if (matches_io_role(info.name, role)) return &info;
    return nullptr;
}

// Reads one dimension for the group layout; an absent axis, or a size that is not positive
// (dynamic or zero), counts as 1.
std::uint64_t dim_or_one(const std::vector<std::int64_t>& dims, std::size_t axis) {
    return dims.size() > axis && dims[axis] > 0 ? static_cast<std::uint64_t>(dims[axis]) : 1;
}

}  // namespace

bool matches_io_role(std::string_view name, std::string_view role) { return matches_head_io_name(name, role); }

// Returns none, not an error, when a role is missing or the session has an mtp_hidden output. It
// returns an error only when the session looks like a shared-KV proposer but breaks a dtype, rank,
// pairing or width rule.
ort::OrtResult<std::optional<SharedKvHeadIo>> discover_shared_kv_proposer_io(const ort::OrtSession& session) {
    const auto none = std::optional<SharedKvHeadIo>();
    const auto* embeds = first_playing(session.inputs(), "inputs_embeds");
    const auto* logits = first_playing(session.outputs(), "logits");
    const auto* projected = first_playing(session.outputs(), "projected_state");
    // An mtp_hidden output marks an MTP head, so such a session is never taken as shared-KV, even
    // when it has every other role.
    if (first_playing(session.outputs(), "mtp_hidden") != nullptr) return none;
    if (!embeds || !logits || !projected) return none;
    for (const auto* info : {embeds, logits, projected})
        if (info->element_type != TensorElementType::Float32 && info->element_type != TensorElementType::Float16)
            return invalid_head(fmt::format("shared-KV proposer tensor '{}' must be Float32 or Float16, got {}",
                                            info->name, ort::to_string(info->element_type)));
    // The inputs_embeds dtype sets the activation type that every shared_kv input must share and
    // that step converts its inputs to.
    const auto activation = embeds->element_type;
    // Sorted maps, so groups come out ordered by lowercased name; a repeated group name keeps its
    // first input, because emplace does not overwrite.
    std::map<std::string, const ort::IoInfo*> keys, values;
    for (const auto& input : session.inputs()) {
        const std::string l = lower(input.name);
        if (!l.starts_with("shared_kv.")) continue;
        std::optional<std::string> group;
        bool is_key = false;
        // Strips the 10-character prefix and the 4-character suffix, so 'shared_kv.full.key' gives
        // group 'full'; the value branch strips the 6 characters of '.value' instead.
        if (l.size() >= 14 && l.ends_with(".key")) {
            group = l.substr(10, l.size() - 14);
            is_key = true;
        } else if (l.size() >= 16 && l.ends_with(".value")) {
            group = l.substr(10, l.size() - 16);
        }
        if (!group) continue;
        if (input.element_type != activation)
            return invalid_head(fmt::format("shared_kv input '{}' must match the assistant activation dtype {}, got {}",
                                            input.name, ort::to_string(activation),
                                            ort::to_string(input.element_type)));
        if (input.dims.size() != 4)
            return invalid_head(
                fmt::format("shared_kv input '{}' must be rank 4 [B, kv_heads, kv_len, head_dim], got {}", input.name,
                            dims_text(input.dims)));
        (is_key ? keys : values).emplace(*group, &input);
    }
    SharedKvHeadIo io;
    for (const auto& [name, key] : keys) {
        auto value = values.find(name);
        if (value == values.end())
            return invalid_head(
                fmt::format("shared_kv group '{}' has a key input without a matching value input", name));
        // kv_heads comes from axis 1 and head_dim from axis 3 of the key input; the value input's
        // dims are not read.
        io.groups.push_back({name, key->name, value->second->name, dim_or_one(key->dims, 1), dim_or_one(key->dims, 3)});
    }
    // This second pass catches value inputs that have no key, which the loop over keys cannot see.
    for (const auto& [name, value] : values)
        if (!keys.contains(name))
            return invalid_head(
                fmt::format("shared_kv group '{}' has a value input without a matching key input", name));
    // A session with no complete key/value group is not treated as a shared-KV proposer.
    if (io.groups.empty()) return none;
    if (projected->dims.empty() || projected->dims.back() < 1)
        return invalid_head("projected_state must have a static hidden dimension");
    io.hidden = static_cast<std::uint64_t>(projected->dims.back());
    if (embeds->dims.empty() || embeds->dims.back() < 1)
        return invalid_head("inputs_embeds must have a static last dimension");
    io.inputs_embeds_width = static_cast<std::uint64_t>(embeds->dims.back());
    // The input row is a token embedding followed by a hidden state, so its width must be twice
    // projected_state's hidden size; for example, hidden 2048 needs width 4096.
    if (io.inputs_embeds_width != 2 * io.hidden)
        return invalid_head(fmt::format("inputs_embeds width {} must be 2 * projected_state hidden {}",
                                        io.inputs_embeds_width, io.hidden));
    if (logits->dims.empty() || logits->dims.back() < 1)
        return invalid_head("logits must have a static vocabulary dimension");
    io.vocab = static_cast<std::uint64_t>(logits->dims.back());
    io.activation_type = activation;
    io.inputs_embeds = embeds->name;
    io.logits = logits->name;
    io.projected_state = projected->name;
    // The mask and position inputs are optional; step binds them only when they are found here.
    if (const auto* mask = first_playing(session.inputs(), "attention_mask")) io.attention_mask = mask->name;
    if (const auto* positions = first_playing(session.inputs(), "position_ids")) io.position_ids = positions->name;
    return std::optional<SharedKvHeadIo>(std::move(io));
}

// Runs the same discovery, reduced to sizes, dtype and group names, for callers that only inspect
// the layout.
ort::OrtResult<std::optional<SharedKvProposerLayout>> probe_shared_kv_proposer_io(const ort::OrtSession& session) {
    auto io = CORVANE_TRY(discover_shared_kv_proposer_io(session));
    if (!io) return std::optional<SharedKvProposerLayout>();
    SharedKvProposerLayout layout{io->hidden, io->vocab, io->inputs_embeds_width, io->activation_type, {}};
    for (const auto& group : io->groups) layout.group_names.push_back(group.name);
    return std::optional<SharedKvProposerLayout>(std::move(layout));
}

// Widens the whole output to f32 and keeps the final row, the one for the last fed position. For
// example, 3 rows at vocab 32000 hold 96000 values, and the result is values 64000 to 95999.
ort::OrtResult<std::vector<float>> last_output_row(const ort::OrtTensor& tensor, std::uint64_t width) {
    auto values = CORVANE_TRY(tensor.to_f32_vec());
    const std::uint64_t count = values.size();
    // Testing width first keeps the modulo from dividing by zero.
    if (width == 0 || count == 0 || count % width != 0)
        return invalid_head(
            fmt::format("shared-KV proposer output length {} is not a positive multiple of width {}", count, width));
    return std::vector<float>(values.end() - static_cast<std::ptrdiff_t>(width), values.end());
}

ort::OrtResult<SharedKvHead> SharedKvHead::create(std::shared_ptr<const ort::OrtSession> session) {
    auto io = CORVANE_TRY(discover_shared_kv_proposer_io(*session));
    if (!io)
        return invalid_head(
            "model is not a shared-KV proposer (needs inputs_embeds + shared_kv.* inputs and logits + projected_state "
            "outputs, without mtp_hidden)");
    auto binding = CORVANE_TRY(ort::IoBinding::create(*session));
    return SharedKvHead(std::move(session), std::move(*io), std::move(binding));
}

ort::OrtResult<std::pair<std::vector<float>, std::vector<float>>> SharedKvHead::step(
    std::span<const float> inputs, std::int64_t position, std::span<const SharedKvSlice> slices) {
    const std::uint64_t width = io_.inputs_embeds_width;
    // Each row of inputs is one position of `width` values; s rows make an inputs_embeds tensor of
    // shape [1, s, width] in the activation dtype.
    if (inputs.empty() || inputs.size() % width != 0)
        return invalid_head(
            fmt::format("inputs_embeds length {} must be a non-zero multiple of width {}", inputs.size(), width));
    const auto s = static_cast<std::int64_t>(inputs.size() / width);
    auto embeds =
        CORVANE_TRY(ort::OrtTensor::from_f32_as(inputs, {1, s, static_cast<std::int64_t>(width)}, io_.activation_type));
    std::vector<std::pair<ort::OrtTensor, ort::OrtTensor>> group_tensors;
    std::uint64_t longest = 0;
    // Every graph group needs a slice with the same name and the same kv_heads and head_dim;
    // slices with other names are ignored.
    for (const auto& group : io_.groups) {
        const auto slice =
            std::find_if(slices.begin(), slices.end(), [&](const auto& x) { return x.name == group.name; });
        if (slice == slices.end())
            return invalid_head(fmt::format("missing shared_kv input for group '{}'", group.name));
        if (slice->kv_heads != group.kv_heads || slice->head_dim != group.head_dim)
            return invalid_head(fmt::format("shared_kv group '{}' provided [{}, _, {}] but graph expects [{}, _, {}]",
                                            group.name, slice->kv_heads, slice->head_dim, group.kv_heads,
                                            group.head_dim));
        std::uint64_t expected = 0;
        // Computes kv_heads * kv_len * head_dim with overflow checks; key and value must each hold
        // exactly that many floats, so 8 heads, 100 positions and 64 dims need 51200.
        const bool overflow = __builtin_mul_overflow(slice->kv_heads, slice->kv_len, &expected) ||
                              __builtin_mul_overflow(expected, slice->head_dim, &expected);
        if (overflow || slice->key.size() != expected || slice->value.size() != expected)
            return invalid_head(
                fmt::format("shared_kv group '{}' key/value length must be kv_heads {} * kv_len {} * head_dim {} = {}",
                            group.name, slice->kv_heads, slice->kv_len, slice->head_dim, expected));
        const ort::OrtTensor::Shape shape{1, static_cast<std::int64_t>(slice->kv_heads),
                                          static_cast<std::int64_t>(slice->kv_len),
                                          static_cast<std::int64_t>(slice->head_dim)};
        auto key = CORVANE_TRY(ort::OrtTensor::from_f32_as(slice->key, shape, io_.activation_type));
        auto value = CORVANE_TRY(ort::OrtTensor::from_f32_as(slice->value, shape, io_.activation_type));
        group_tensors.emplace_back(std::move(key), std::move(value));
        // The mask is sized by the longest kv_len among the groups, so one mask serves groups of
        // unequal length.
        longest = std::max(longest, slice->kv_len);
    }
    std::optional<ort::OrtTensor> mask, positions;
    if (io_.attention_mask) {
        auto m = CORVANE_TRY(ones_mask(1, longest));
        mask.emplace(std::move(m));
    }
    if (io_.position_ids) {
        // Positions are built from `position` for the s fed rows.
        auto p = CORVANE_TRY(position_rows(1, position, static_cast<std::uint64_t>(s)));
        positions.emplace(std::move(p));
    }
    CORVANE_TRY(binding_.clear());
    CORVANE_TRY(binding_.bind_input(io_.inputs_embeds, std::move(embeds)));
    if (mask) CORVANE_TRY(binding_.bind_input(*io_.attention_mask, std::move(*mask)));
    if (positions) CORVANE_TRY(binding_.bind_input(*io_.position_ids, std::move(*positions)));
    for (std::size_t g = 0; g < io_.groups.size(); ++g) {
        CORVANE_TRY(binding_.bind_input(io_.groups[g].key_input, std::move(group_tensors[g].first)));
        CORVANE_TRY(binding_.bind_input(io_.groups[g].value_input, std::move(group_tensors[g].second)));
    }
    CORVANE_TRY(bind_outputs_to_cpu(binding_, *session_));
    CORVANE_TRY(session_->run_with_binding(binding_));
    auto outputs = CORVANE_TRY(binding_.output_tensors());
    std::optional<std::vector<float>> logits, projected;
    const auto& names = session_->output_names();
    // Outputs are matched to roles by index against the session's output names; outputs with other
    // names are skipped.
    for (std::size_t i = 0; i < outputs.size() && i < names.size(); ++i) {
        if (names[i] == io_.logits) {
            auto row = CORVANE_TRY(last_output_row(outputs[i], io_.vocab));
            logits = std::move(row);
        } else if (names[i] == io_.projected_state) {
            auto row = CORVANE_TRY(last_output_row(outputs[i], io_.hidden));
            projected = std::move(row);
        }
    }
    if (!logits) return invalid_head("shared-KV proposer did not produce logits");
    if (!projected) return invalid_head("shared-KV proposer did not produce projected_state");
    return std::pair{std::move(*logits), std::move(*projected)};
}

Result<SharedKvProposer> SharedKvProposer::create(std::shared_ptr<const ort::OrtSession> session,
                                                  std::shared_ptr<const Embedder> embedder,
                                                  std::vector<SharedKvGroupSource> groups) {
    auto head = SharedKvHead::create(std::move(session));
    if (!head) return fail_with(head.error(), "Failed to create shared-KV proposer decode session");
    // The embedder fills the first `hidden` values of each input row, so its width must equal the
    // head's hidden size.
    if (embedder->hidden_size() != head->io().hidden)
        return fail("shared-KV proposer embedding hidden size {} != backbone hidden size {}", embedder->hidden_size(),
                    head->io().hidden);
    return SharedKvProposer(std::move(*head), std::move(embedder), std::move(groups));
}

Result<Proposal> SharedKvProposer::propose(const ProposerContext& context) {
    // Without gathered target KV no slices are built, and propose_over then fails, since it needs
    // either target_kv or slices.
    if (context.target_kv == nullptr) return propose_over(context, {});
    auto slices = CORVANE_TRY(build_shared_kv_slices(groups_, *context.target_kv));
    return propose_over(context, slices);
}

// Drafts over k steps. Step 0 feeds the last context token's embedding with the target's hidden
// state and drops its arg-max, because the target's greedy token already leads the proposal. Each
// later step feeds the previous token with the previous projected_state and appends its arg-max.
// With k = 3 the ids are [greedy, t1, t2].
Result<Proposal> SharedKvProposer::propose_over(const ProposerContext& context, std::span<const SharedKvSlice> slices) {
    if (context.last_hidden_state.empty())
        return fail("shared-KV proposer requires the target model's last hidden state");
    if (!context.greedy_next_token) return fail("shared-KV proposer requires the target model's greedy next token");
    if (context.target_kv == nullptr && slices.empty())
        return fail("shared-KV proposer requires target shared-KV slices");
    const std::uint64_t hidden = head_.io().hidden;
    if (context.last_hidden_state.size() != hidden)
        return fail("target_hidden length {} != shared-KV proposer hidden {}", context.last_hidden_state.size(),
                    hidden);
    if (context.session_tokens.empty()) return fail("shared-KV proposer requires at least one context token");
    // p is the index of the last context token; every step of this proposal is given that same
    // position.
    const std::uint64_t p = context.session_tokens.size() - 1;
    if (p > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("shared-KV proposer position exceeds i64");
    Proposal proposal;
    proposal.ids.push_back(*context.greedy_next_token);
    std::uint32_t current = context.session_tokens.back();
    // state starts as the target's last hidden state and is replaced by each step's
    // projected_state row.
    std::vector<float> state(context.last_hidden_state.begin(), context.last_hidden_state.end());
    // x holds [embedding of current | state], 2 * hidden floats, which matches
    // inputs_embeds_width.
    std::vector<float> x(2 * hidden);
    for (std::uint64_t i = 0; i < context.k; ++i) {
        CORVANE_TRY(embedder_->embed(current, std::span<float>(x).first(hidden)));
        std::copy(state.begin(), state.end(), x.begin() + static_cast<std::ptrdiff_t>(hidden));
        auto step = head_.step(x, static_cast<std::int64_t>(p), slices);
        if (!step) return fail_with(step.error(), "shared-KV proposer proposal step failed");
        auto token = head_argmax(step->first);
        if (!token) return fail("shared-KV proposer proposal step failed: {}", "logits were empty");
        if (*token > std::numeric_limits<std::uint32_t>::max())
            return fail("shared-KV proposer token id exceeds u32 range");
        state = std::move(step->second);
        if (i == 0) {
            current = *context.greedy_next_token;
        } else {
            proposal.ids.push_back(static_cast<std::uint32_t>(*token));
            current = static_cast<std::uint32_t>(*token);
        }
    }
    return proposal;
}

// Builds one slice per spec group, in spec order, from that group's last listed target layer; each
// slice's kv_len is the gathered sequence's token count.
Result<std::vector<SharedKvSlice>> build_shared_kv_slices(std::span<const SharedKvGroupSource> groups,
                                                          const kv::GatheredKv& gathered) {
    std::vector<SharedKvSlice> slices;
    for (const auto& group : groups) {
        if (group.target_layers.empty()) return fail("shared_kv group '{}' has no target layers", group.name);
        const std::uint64_t layer = group.target_layers.back();
        // A layer index past the gathered layers fails the whole build rather than skipping the
        // group.
        if (layer >= gathered.layers.size())
            return fail("shared_kv group '{}' references target layer {} but only {} layers exist", group.name, layer,
                        gathered.layers.size());
        const auto& source = gathered.layers[layer];
        slices.push_back({group.name, source.k, source.v, source.num_kv_heads, source.head_dim, gathered.count});
    }
    return slices;
}

}  // namespace corvane::speculative
