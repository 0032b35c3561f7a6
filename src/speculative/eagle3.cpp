/*
 * Finds and runs an EAGLE-3 draft head, then uses it to propose tokens. Discovery looks up the
 * head's five Float32 tensors by name, checks their widths, pairs its KV inputs with its outputs
 * and records the geometry. `probe_eagle3_head` reports only those sizes, while
 * `Eagle3Head::create` also builds an IoBinding that every step reuses. `Eagle3Head::step` runs
 * one forward pass and returns the last row of draft logits and of next hidden; unless stateless,
 * it keeps the present KV for the next step. `Eagle3Proposer::propose` fuses three target hidden
 * states, starts from the target's greedy token and chains steps until it has k ids.
 */
#include "speculative/eagle3.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/try.hpp"

namespace corvane::speculative {
namespace {

using ort::OrtError;

// The last `width` values of an output read as Float32.
ort::OrtResult<std::vector<float>> last_row(const ort::OrtTensor& tensor, std::uint64_t width) {
    auto values = CORVANE_TRY(tensor.f32_data());
    const std::uint64_t count = values.size();
    // Testing width first avoids a modulo by zero, and an empty output fails because count <
    // width. For example, count 12 with width 4 returns elements 8 to 11, the final position of
    // the last batch row.
    if (width == 0 || count < width || count % width != 0)
        return invalid_head(
            fmt::format("EAGLE-3 output length {} is not a positive multiple of width {}", count, width));
    return std::vector<float>(values.end() - static_cast<std::ptrdiff_t>(width), values.end());
}

}  // namespace

ort::OrtResult<std::optional<Eagle3HeadIo>> discover_eagle3_head_io(const ort::OrtSession& session) {
    const auto* embeds = find_head_io(session.inputs(), "inputs_embeds");
    const auto* fused = find_head_io(session.inputs(), "fused_hidden");
    const auto* recycled = find_head_io(session.inputs(), "recycled_hidden");
    const auto* logits = find_head_io(session.outputs(), "draft_logits");
    const auto* next = find_head_io(session.outputs(), "next_hidden");
    // A missing name gives an empty optional rather than an error. Callers can then tell a model
    // that is not an EAGLE-3 head from a malformed one.
    if (!embeds || !fused || !recycled || !logits || !next) return std::optional<Eagle3HeadIo>();
    for (const auto* info : {embeds, fused, recycled, logits, next})
        if (info->element_type != ort::TensorElementType::Float32)
            return invalid_head(fmt::format("EAGLE-3 tensor '{}' must be Float32, got {}", info->name,
                                            ort::to_string(info->element_type)));
    // recycled_hidden and next_hidden must share this width because each step's next_hidden is fed
    // back as the following step's recycled_hidden.
    if (embeds->dims.empty() || embeds->dims.back() < 1)
        return invalid_head("inputs_embeds must have a static hidden dimension");
    const std::int64_t h = embeds->dims.back();
    for (const auto* info : {recycled, next})
        if (info->dims.empty() || info->dims.back() != h)
            return invalid_head("EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match");
    if (fused->dims.empty() || fused->dims.back() < 1)
        return invalid_head("fused_hidden must have a static last dimension");
    if (logits->dims.empty() || logits->dims.back() < 1)
        return invalid_head("draft_logits must have a static vocabulary dimension");
    auto pairs = CORVANE_TRY(pair_head_kv(session, "EAGLE-3"));
    Eagle3HeadIo io;
    io.kv_pairs = std::move(pairs);
    io.hidden_size = h;
    io.fused_hidden_size = fused->dims.back();
    io.vocab_size = logits->dims.back();
    const auto geometry = kv_geometry(io.kv_pairs);
    io.kv_heads = geometry.kv_heads;
    io.head_dim = geometry.head_dim;
    io.num_layers = geometry.num_layers;
    io.kv_element_type = geometry.kv_element_type;
    io.inputs_embeds = embeds->name;
    io.fused_hidden = fused->name;
    io.recycled_hidden = recycled->name;
    io.draft_logits = logits->name;
    io.next_hidden = next->name;
    // The mask and position inputs are optional; step builds those tensors only when a name was
    // found here.
    if (const auto* mask = find_head_io(session.inputs(), "attention_mask")) io.attention_mask = mask->name;
    if (const auto* positions = find_head_io(session.inputs(), "position_ids")) io.position_ids = positions->name;
    return std::optional<Eagle3HeadIo>(std::move(io));
}

ort::OrtResult<std::optional<Eagle3HeadInfo>> probe_eagle3_head(const ort::OrtSession& session) {
    auto io = CORVANE_TRY(discover_eagle3_head_io(session));
    if (!io) return std::optional<Eagle3HeadInfo>();
    const auto& d = *io;
    return std::optional<Eagle3HeadInfo>(Eagle3HeadInfo{d.hidden_size, d.fused_hidden_size, d.vocab_size, d.kv_heads,
                                                        d.head_dim, d.num_layers, d.kv_element_type});
}

ort::OrtResult<Eagle3Head> Eagle3Head::create(std::shared_ptr<const ort::OrtSession> session, std::uint64_t batch_size,
                                              bool stateless) {
    auto io = CORVANE_TRY(discover_eagle3_head_io(*session));
    if (!io)
        return invalid_head(
            "model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, draft_logits, and "
            "next_hidden)");
    // The binding is created once and reused by each step, which clears it before rebinding.
    auto binding = CORVANE_TRY(ort::IoBinding::create(*session));
    return Eagle3Head(std::move(session), std::move(*io), std::move(binding), batch_size, stateless);
}

ort::OrtResult<std::pair<std::vector<float>, std::vector<float>>> Eagle3Head::step(
    std::span<const float> inputs_embeds, std::span<const float> fused_hidden, std::span<const float> recycled_hidden,
    std::int64_t position) {
    const auto h = static_cast<std::uint64_t>(io_.hidden_size);
    const auto f = static_cast<std::uint64_t>(io_.fused_hidden_size);
    // s is the sequence length taken from inputs_embeds. With h = 4096 and 8192 floats, s = 2, so
    // recycled_hidden must also hold 8192 floats and fused_hidden must hold f * 2.
    if (inputs_embeds.empty() || inputs_embeds.size() % h != 0)
        return invalid_head(
            fmt::format("inputs_embeds length {} must be a non-zero multiple of hidden {}", inputs_embeds.size(), h));
    const std::uint64_t s = inputs_embeds.size() / h;
    if (recycled_hidden.size() != inputs_embeds.size())
        return invalid_head("recycled_hidden length must match inputs_embeds length");
    if (fused_hidden.size() != f * s)
        return invalid_head(
            fmt::format("fused_hidden length {} != sequence {} * fused hidden {}", fused_hidden.size(), s, f));
    const auto batch = static_cast<std::int64_t>(batch_size_);
    const auto seq = static_cast<std::int64_t>(s);
    auto embeds = CORVANE_TRY(ort::OrtTensor::from_f32_slice(inputs_embeds, {batch, seq, io_.hidden_size}));
    auto fused = CORVANE_TRY(ort::OrtTensor::from_f32_slice(fused_hidden, {batch, seq, io_.fused_hidden_size}));
    auto recycled = CORVANE_TRY(ort::OrtTensor::from_f32_slice(recycled_hidden, {batch, seq, io_.hidden_size}));
    // A stateful head's mask spans the cached positions plus the new ones. For example, 3 cached
    // and 1 new gives a mask of 4 ones. A stateless head covers only the s new positions.
    const std::uint64_t total = stateless_ ? s : cached_len_ + s;
    std::optional<ort::OrtTensor> mask, positions;
    if (io_.attention_mask) {
        auto m = CORVANE_TRY(ones_mask(batch_size_, total));
        mask.emplace(std::move(m));
    }
    if (io_.position_ids) {
        auto p = CORVANE_TRY(position_rows(batch_size_, position, s));
        positions.emplace(std::move(p));
    }
    // Clearing drops the previous step's tensors so that no stale input or output stays bound.
    CORVANE_TRY(binding_.clear());
    CORVANE_TRY(binding_.bind_input(io_.inputs_embeds, std::move(embeds)));
    CORVANE_TRY(binding_.bind_input(io_.fused_hidden, std::move(fused)));
    CORVANE_TRY(binding_.bind_input(io_.recycled_hidden, std::move(recycled)));
    if (mask) CORVANE_TRY(binding_.bind_input(*io_.attention_mask, std::move(*mask)));
    if (positions) CORVANE_TRY(binding_.bind_input(*io_.position_ids, std::move(*positions)));
    CORVANE_TRY(bind_head_kv_inputs(binding_, io_.kv_pairs, kv_cache_, stateless_, "EAGLE-3"));
    CORVANE_TRY(bind_outputs_to_cpu(binding_, *session_));
    CORVANE_TRY(session_->run_with_binding(binding_));
    auto outputs = CORVANE_TRY(binding_.output_tensors());

    std::optional<std::vector<float>> logits, next;
    HeadKvCache cache;
    const auto& names = session_->output_names();
    // Outputs are matched to names by index, up to the shorter list. Each present KV tensor is
    // stored under its paired past input name, so the next step binds it as past.
    for (std::size_t i = 0; i < outputs.size() && i < names.size(); ++i) {
        const auto& name = names[i];
        auto& tensor = outputs[i];
        if (name == io_.draft_logits) {
            auto row = CORVANE_TRY(last_row(tensor, static_cast<std::uint64_t>(io_.vocab_size)));
            logits = std::move(row);
        } else if (name == io_.next_hidden) {
            auto row = CORVANE_TRY(last_row(tensor, h));
            next = std::move(row);
        } else {
            for (const auto& pair : io_.kv_pairs)
                if (pair.present_output == name) {
                    cache[pair.past_input] = std::make_shared<ort::OrtTensor>(std::move(tensor));
                    break;
                }
        }
    }
    // A stateful head replaces its whole cache with this step's present tensors and advances
    // cached_len_ to total. This happens before the logits and hidden outputs are checked.
    if (!stateless_) {
        kv_cache_ = std::move(cache);
        cached_len_ = total;
    }
    // Both required outputs must have appeared among the returned tensors; only their final rows
    // are returned.
    if (!logits) return invalid_head("EAGLE-3 head did not produce draft_logits");
    if (!next) return invalid_head("EAGLE-3 head did not produce next_hidden");
    return std::pair{std::move(*logits), std::move(*next)};
}

// Clearing the cache and the length makes the next step start from position zero of the head's own
// KV.
void Eagle3Head::reset() {
    kv_cache_.clear();
    cached_len_ = 0;
}

// The embedding matrix writes h floats per token into the step's inputs_embeds, so its hidden size
// must equal the head's.
Result<Eagle3Proposer> Eagle3Proposer::create(std::shared_ptr<const ort::OrtSession> session, std::uint64_t batch_size,
                                              bool stateless, std::shared_ptr<const EmbeddingMatrix> embedding) {
    auto head = Eagle3Head::create(std::move(session), batch_size, stateless);
    if (!head) return fail_with(head.error(), "Failed to create EAGLE-3 decode session");
    const auto h = static_cast<std::uint64_t>(head->io().hidden_size);
    if (h != embedding->hidden_size())
        return fail("EAGLE-3 head hidden size {} does not match target embedding hidden size {}", h,
                    embedding->hidden_size());
    return Eagle3Proposer(std::move(*head), std::move(embedding));
}

Result<Proposal> Eagle3Proposer::propose(const ProposerContext& context) {
    // The proposer needs both the target's hidden states and its greedy next token; without either
    // it cannot start a chain.
    if (context.hidden_states.empty()) return fail("EAGLE-3 proposer requires low/middle/high target hidden states");
    if (!context.greedy_next_token) return fail("EAGLE-3 proposer requires the target model's greedy next token");
    const auto h = static_cast<std::uint64_t>(head_.io().hidden_size);
    const auto f = static_cast<std::uint64_t>(head_.io().fused_hidden_size);
    const auto& states = context.hidden_states;
    // The head needs exactly three states, each of width h. They are concatenated in the given
    // order, and the total must equal the head's fused width; for example, h = 4096 requires f =
    // 12288.
    bool three = states.size() == 3;
    for (const auto& state : states) three = three && state.size() == h;
    if (!three) return fail("EAGLE-3 requires exactly three target hidden states of width {}", h);
    std::vector<float> fused;
    fused.reserve(3 * h);
    for (const auto& state : states) fused.insert(fused.end(), state.begin(), state.end());
    if (fused.size() != f)
        return fail("fused target hidden length {} != EAGLE-3 head fused hidden {}", fused.size(), f);
    // The target's last hidden state is used when present; otherwise the third fused state is used
    // as the first recycled input.
    std::vector<float> recycled =
        !context.last_hidden_state.empty()
            ? std::vector<float>(context.last_hidden_state.begin(), context.last_hidden_state.end())
            : states[2];
    if (recycled.size() != h) return fail("EAGLE-3 recycled target hidden length {} != hidden {}", recycled.size(), h);
    // The reset on every proposal makes the head's KV cover only this chain, never earlier cycles.
    head_.reset();
    // The greedy token is always the first id, so k of 0 or 1 returns it alone without running the
    // head. With k = 4, the loop runs three steps.
    const std::uint64_t n = std::max<std::uint64_t>(context.k, 1);
    Proposal proposal;
    proposal.ids.push_back(*context.greedy_next_token);
    std::vector<float> embedding(h);
    for (std::uint64_t i = 0; proposal.ids.size() < n; ++i) {
        // Each step embeds the most recently proposed id, so the chain feeds on its own guesses.
        CORVANE_TRY(embedding_->embed(proposal.ids.back(), embedding));
        std::uint64_t position = 0;
        // The position is the session length plus the step index. For example, 100 session tokens
        // at i = 0 gives position 100, and it must fit in int64 before the cast.
        if (__builtin_add_overflow(static_cast<std::uint64_t>(context.session_tokens.size()), i, &position) ||
            position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("EAGLE-3 position exceeds i64");
        auto step = head_.step(embedding, fused, recycled, static_cast<std::int64_t>(position));
        if (!step) return fail_with(step.error(), "EAGLE-3 proposal step failed");
        // The draft token is the head's argmax over its logits row. An empty row fails, and an id
        // above the 32-bit range is rejected before narrowing.
        auto token = head_argmax(step->first);
        if (!token) return fail("EAGLE-3 head produced empty draft logits");
        if (*token > std::numeric_limits<std::uint32_t>::max()) return fail("EAGLE-3 token id exceeds u32 range");
        proposal.ids.push_back(static_cast<std::uint32_t>(*token));
        // The head's next_hidden becomes the recycled input of the following step, while fused
        // stays fixed for the whole chain.
        recycled = std::move(step->second);
    }
    return proposal;
}

}  // namespace corvane::speculative
