// Prompt chunks of one batch row: a pass over that row alone, its KV written in place through views
// of the row's part of the batch caches.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "decode/batch_runner.hpp"
#include "decode/kv_copy.hpp"
#include "decode/kv_names.hpp"
#include "decode/profile.hpp"

namespace corvane::decode {

using ort::invalid_argument;
using ort::OrtResult;
using ort::OrtTensor;

OrtResult<OrtTensor> BatchRunner::prefill_row(std::size_t, std::span<const std::int64_t>,
                                              std::span<const std::int64_t>) {
    return invalid_argument("this batched decoder takes one token per pass");
}

bool takes_token_chunks(const ort::OrtSession& session) {
    for (const auto& input : session.inputs()) {
        if (token_input_role(input.name) != TokenInput::InputIds) continue;
        return input.dims.size() == 2 && input.dims[1] < 0;
    }
    return false;
}

OrtResult<OrtTensor> last_position_logits(const OrtTensor& logits) {
    const auto& shape = logits.shape();
    if (!detail::is_float_kv(logits.element_type()) || shape.size() != 3 || shape[0] != 1 || shape[1] < 1)
        return invalid_argument(fmt::format("expected logits [1, S, V], got {} {}",
                                            ort::to_string(logits.element_type()), dims_text(shape)));
    const auto vocab = static_cast<std::size_t>(shape[2]);
    const auto first = static_cast<std::size_t>(shape[1] - 1) * vocab;
    std::vector<float> row(vocab);
    if (logits.element_type() == ort::TensorElementType::Float32) {
        auto data = logits.data_ptr();
        if (!data) return std::unexpected(data.error());
        std::memcpy(row.data(), static_cast<const float*>(*data) + first, vocab * sizeof(float));
    } else {
        auto all = logits.to_f32_vec();
        if (!all) return std::unexpected(all.error());
        std::copy_n(all->begin() + static_cast<std::ptrdiff_t>(first), vocab, row.begin());
    }
    return OrtTensor::from_f32(std::move(row), {1, 1, shape[2]});
}

// One pass over the row's slot: the caches' slot entries are bound as [1, MAX_LEN, KV_DIM] views, as
// input and output in place, or with the output in the alternate's entry, copied back afterwards,
// while the runner is in handle-swap mode.
OrtResult<void> StaticCacheBatch::run_prefill(std::size_t slot, std::span<const std::int64_t> tokens,
                                              std::span<const std::int64_t> positions, std::uint64_t length,
                                              std::optional<OrtTensor>& logits) {
    if (!prefill_binding_) {
        auto binding = ort::IoBinding::create(*session_);
        if (!binding) return std::unexpected(binding.error());
        prefill_binding_.emplace(std::move(*binding));
    }
    auto& binding = *prefill_binding_;
    auto n = static_cast<std::int64_t>(tokens.size());
    const std::int64_t write = static_cast<std::int64_t>(length);
    const std::int64_t nonpad = write + n;
    std::vector<ort::SharedTensor> in_views, out_views;
    std::vector<ort::capi::OrtValue*> known;
    OrtResult<void> outcome;
    {
        ProfileSpan span("ort.bind_inputs");
        auto ids = detail::shared_i64(tokens, {1, n});
        if (!ids) return std::unexpected(ids.error());
        ort::SharedTensor pos;
        if (layout_.has_position_ids) {
            auto p = detail::shared_i64(positions, {1, n});
            if (!p) return std::unexpected(p.error());
            pos = std::move(*p);
        }
        auto write_t = detail::shared_i64({&write, 1}, {1});
        if (!write_t) return std::unexpected(write_t.error());
        auto nonpad_t = detail::shared_i64({&nonpad, 1}, {1});
        if (!nonpad_t) return std::unexpected(nonpad_t.error());
        for (const auto& b : buffers_) {
            auto in = detail::batch_entry_view(b.buffer, batch_, slot);
            if (!in) return std::unexpected(in.error());
            in_views.push_back(*in);
            if (handle_swap_) {
                if (!b.alternate)
                    return invalid_argument(
                        fmt::format("missing static-cache alternate buffer for '{}'", b.output_name));
                auto out = detail::batch_entry_view(b.alternate, batch_, slot);
                if (!out) return std::unexpected(out.error());
                out_views.push_back(*out);
            } else {
                out_views.push_back(*in);
            }
            known.push_back(out_views.back()->value());
        }
        if (auto inputs = bind_inputs(binding, {*ids, pos, *write_t, *nonpad_t}, in_views); !inputs) return inputs;
        for (const auto& output : session_->outputs()) {
            auto it = std::find_if(buffers_.begin(), buffers_.end(),
                                   [&](const auto& b) { return b.output_name == output.name; });
            auto bound =
                it == buffers_.end()
                    ? binding.bind_output_to_device(output.name, cpu_)
                    : binding.bind_output(output.name, out_views[static_cast<std::size_t>(it - buffers_.begin())]);
            if (!bound) return bound;
        }
    }
    {
        ProfileSpan span("ort.session_run");
        outcome = session_->run_with_binding(binding);
    }
    if (outcome) {
        ProfileSpan span("ort.extract_outputs");
        auto read = read_static_cache_logits(*session_, binding, known);
        if (!read)
            outcome = std::unexpected(read.error());
        else
            logits.emplace(std::move(*read));
        if (outcome && handle_swap_)
            for (std::size_t i = 0; i < in_views.size(); ++i) {
                auto from = out_views[i]->data_ptr();
                auto to = in_views[i]->data_ptr();
                if (!from || !to) return std::unexpected(!from ? from.error() : to.error());
                std::memcpy(*to, *from, in_views[i]->element_count() * ort::element_size(in_views[i]->element_type()));
            }
    }
    // The views must not keep the caches borrowed.
    if (auto c = binding.clear(); !c && outcome) return c;
    return outcome;
}

OrtResult<OrtTensor> StaticCacheBatch::prefill_row(std::size_t row, std::span<const std::int64_t> tokens,
                                                   std::span<const std::int64_t> positions) {
    if (auto c = table_.check(row); !c) return std::unexpected(c.error());
    if (!chunks_) return BatchRunner::prefill_row(row, tokens, positions);
    if (tokens.empty()) return invalid_argument("prefill requires at least one token");
    if (layout_.has_position_ids && positions.size() != tokens.size())
        return invalid_argument("position_ids length must match input_ids length");
    if (!table_.active(row)) return invalid_argument(fmt::format("prefill row {} is not active", row));
    auto slot = row_to_slot_[row];
    if (!slot) return invalid_argument(fmt::format("active row {} is not assigned to a physical slot", row));
    if (auto room = check_room(row, tokens.size()); !room) return std::unexpected(room.error());
    const std::uint64_t length = table_.length(row);
    std::optional<OrtTensor> logits;
    auto ran =
        run_or_swap("static-cache prefill", [&] { return run_prefill(*slot, tokens, positions, length, logits); });
    if (!ran) return std::unexpected(ran.error());
    table_.set_length(row, length + tokens.size());
    return last_position_logits(*logits);
}

}  // namespace corvane::decode
