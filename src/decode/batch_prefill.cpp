// Prompt chunks of batch rows: a pass over one row, or over a group of rows in neighbouring batch
// entries, their KV written in place through views of those entries of the batch caches.
//
// Padding: a group's rows run as many tokens each, the shorter ones padded on the right (with their
// last token). Each row's lengths in the pass (mask, nonpad length) count its padding as if it were
// real, so the graph places the row's new tokens from its own length on exactly as it would for an
// unpadded chunk; attention is causal, so no real token sees the padding after it. The padding's KV
// lands past the row's length, which counts only the real tokens, and the row's next pass
// overwrites it. Masking the padding out instead would shift the row: GroupQueryAttention takes a
// row's past as its masked length minus the pass's width.
#include <algorithm>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/batch_runner.hpp"
#include "decode/kv_copy.hpp"
#include "decode/kv_names.hpp"
#include "decode/profile.hpp"

namespace corvane::decode {

using ort::invalid_argument;
using ort::OrtResult;
using ort::OrtTensor;

// Runners that accept prompt chunks override this; StaticCacheBatch::prefill_row falls back to it
// when chunks_ is unset.
OrtResult<OrtTensor> BatchRunner::prefill_row(std::size_t, std::span<const std::int64_t>,
                                              std::span<const std::int64_t>) {
    return invalid_argument("this batched decoder takes one token per pass");
}

// Runners that allow group prefills override this.
OrtResult<OrtTensor> BatchRunner::prefill_rows(std::span<const PrefillPart>) {
    return invalid_argument("this batched decoder prefills one row per pass");
}

namespace detail {

// Groups the indices of `entries` into runs of consecutive entry values, in ascending entry order.
// Example: entries {5, 2, 3, 7} sort to indices 1, 2, 0, 3 (values 2, 3, 5, 7), giving runs {1,
// 2}, {0}, {3}. Runs hold indices into `entries`, not the entries. Equal values never share a run,
// because v + 1 != v.
std::vector<std::vector<std::size_t>> entry_runs(std::span<const std::size_t> entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return entries[a] < entries[b]; });
    std::vector<std::vector<std::size_t>> runs;
    for (std::size_t i : order) {
        if (runs.empty() || entries[runs.back().back()] + 1 != entries[i]) runs.emplace_back();
        runs.back().push_back(i);
    }
    return runs;
}

std::size_t longest_part(std::span<const PrefillPart> parts) {
    std::size_t width = 0;
    // The width every row of the pass is padded to; 0 for no parts.
    for (const auto& part : parts) width = std::max(width, part.tokens.size());
    return width;
}

OrtResult<void> check_parts(std::span<const PrefillPart> parts, GroupPrefill mode, std::size_t rows) {
    if (mode == GroupPrefill::None) return invalid_argument("this batched decoder prefills one row per pass");
    if (parts.empty()) return invalid_argument("group prefill requires at least one row");
    std::vector<bool> seen(rows, false);
    for (const auto& part : parts) {
        // The range check has to come before `seen` is indexed, since `seen` holds exactly `rows`
        // flags.
        if (part.row >= rows) return invalid_argument(fmt::format("row {} out of range for batch {}", part.row, rows));
        if (seen[part.row]) return invalid_argument(fmt::format("row {} appears twice in a group prefill", part.row));
        seen[part.row] = true;
        if (part.tokens.empty()) return invalid_argument("prefill requires at least one token");
        // Each part is compared with the first, so one mismatch anywhere rejects the whole group.
        if (mode == GroupPrefill::EqualLengths && part.tokens.size() != parts.front().tokens.size())
            return invalid_argument("this batched decoder prefills rows of equal lengths only in one pass");
    }
    return {};
}

OrtResult<void> copy_position_logits(const OrtTensor& logits, std::size_t entry, std::size_t seq,
                                     std::vector<float>& out, std::size_t at, std::size_t parts) {
    const auto& shape = logits.shape();
    if (!is_float_kv(logits.element_type()) || shape.size() != 3 || entry >= static_cast<std::uint64_t>(shape[0]) ||
        seq >= static_cast<std::uint64_t>(shape[1]))
        return invalid_argument(fmt::format("expected logits [k, S, V] holding entry {} position {}, got {} {}", entry,
                                            seq, ort::to_string(logits.element_type()), dims_text(shape)));
    const auto vocab = static_cast<std::size_t>(shape[2]);
    // The first call sizes `out`; a later call with a different V no longer matches and is
    // rejected.
    if (out.empty()) out.resize(parts * vocab);
    if (out.size() != parts * vocab) return invalid_argument("group prefill logits differ in vocabulary size");
    // Row-major offset: with S = 4 and V = 10, entry 1 position 2 starts at (1 * 4 + 2) * 10 = 60.
    const auto first = (entry * static_cast<std::size_t>(shape[1]) + seq) * vocab;
    float* to = out.data() + at * vocab;
    if (logits.element_type() == ort::TensorElementType::Float32) {
        auto data = CORVANE_TRY(logits.data_ptr());
        std::memcpy(to, static_cast<const float*>(data) + first, vocab * sizeof(float));
        return {};
    }
    // Other float types are converted whole, then the one row is sliced out.
    auto all = CORVANE_TRY(logits.to_f32_vec());
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(first), vocab, to);
    return {};
}

bool logits_keep_positions(const ort::OrtSession& session) {
    // The first output with a logits name decides: true only for rank 3 with any second dimension
    // other than 1.
    for (const auto& output : session.outputs()) {
        if (!is_logits_name(output.name)) continue;
        return output.dims.size() == 3 && output.dims[1] != 1;
    }
    return false;
}

}  // namespace detail

bool takes_token_chunks(const ort::OrtSession& session) {
    // The first input in the InputIds role decides: true only for rank 2 with a negative second
    // dimension, one the model leaves unfixed.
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
    // The last position's row starts at (S - 1) * V: S = 5, V = 10 gives 40. The result is a
    // float32 [1, 1, V] tensor.
    const auto first = static_cast<std::size_t>(shape[1] - 1) * vocab;
    std::vector<float> row(vocab);
    if (logits.element_type() == ort::TensorElementType::Float32) {
        auto data = CORVANE_TRY(logits.data_ptr());
        std::memcpy(row.data(), static_cast<const float*>(data) + first, vocab * sizeof(float));
    } else {
        auto all = CORVANE_TRY(logits.to_f32_vec());
        std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(first), vocab, row.begin());
    }
    return OrtTensor::from_f32(std::move(row), {1, 1, shape[2]});
}

// One pass over slots [first, first + run.size()). The caches' entries are bound as [k, MAX_LEN, KV_DIM]
// views, as input and output in place, or with the output in the alternate's entries, copied back
// afterwards, while the runner is in handle-swap mode.
OrtResult<void> StaticCacheBatch::run_prefill(std::size_t first, std::span<const PrefillPart> parts,
                                              std::span<const std::size_t> run, std::size_t width,
                                              std::span<const std::int64_t> positions,
                                              std::optional<OrtTensor>& logits) {
    // The binding is created on the first pass and reused by every later one.
    if (!prefill_binding_) {
        auto binding = CORVANE_TRY(ort::IoBinding::create(*session_));
        prefill_binding_.emplace(std::move(binding));
    }
    auto& binding = *prefill_binding_;
    const auto k = run.size();
    const auto n = static_cast<std::int64_t>(width);
    std::vector<std::int64_t> ids(k * width), write(k), nonpad(k);
    // Example with width 4, a row of length 10 and tokens a b c: ids a b c c, write 10, nonpad 14.
    for (std::size_t j = 0; j < k; ++j) {
        const auto& part = parts[run[j]];
        auto* row_ids = ids.data() + j * width;
        std::ranges::copy(part.tokens, row_ids);
        std::fill(row_ids + part.tokens.size(), row_ids + width, part.tokens.back());
        write[j] = static_cast<std::int64_t>(table_.length(part.row));
        nonpad[j] = write[j] + n;
    }
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(k), n};
    std::vector<ort::SharedTensor> in_views, out_views;
    std::vector<ort::capi::OrtValue*> known;
    // Run and read failures are held here instead of returned, so the binding is still cleared
    // below.
    OrtResult<void> outcome;
    {
        ProfileSpan span("ort.bind_inputs");
        auto ids_t = CORVANE_TRY(detail::shared_i64(ids, shape));
        ort::SharedTensor pos;
        if (layout_.has_position_ids) {
            auto p = CORVANE_TRY(detail::shared_i64(positions, shape));
            pos = std::move(p);
        }
        auto write_t = CORVANE_TRY(detail::shared_i64(write, {static_cast<std::int64_t>(k)}));
        auto nonpad_t = CORVANE_TRY(detail::shared_i64(nonpad, {static_cast<std::int64_t>(k)}));
        // One view per cache buffer over entries first..first + k; the views are pushed in
        // buffers_ order, which the output binding below relies on when it indexes them.
        for (const auto& b : buffers_) {
            auto in = CORVANE_TRY(detail::batch_entries_view(b.buffer, batch_, first, k));
            in_views.push_back(in);
            // In handle-swap mode the pass writes into the alternate's same entries and leaves the
            // primaries as its input.
            if (handle_swap_) {
                if (!b.alternate)
                    return invalid_argument(
                        fmt::format("missing static-cache alternate buffer for '{}'", b.output_name));
                auto out = CORVANE_TRY(detail::batch_entries_view(b.alternate, batch_, first, k));
                out_views.push_back(out);
            } else {
                out_views.push_back(in);
            }
            // These output values are what read_static_cache_logits is given after the run.
            known.push_back(out_views.back()->value());
        }
        CORVANE_TRY(bind_inputs(binding, {ids_t, pos, write_t, nonpad_t}, in_views));
        // An output named like a cache buffer binds to that buffer's output view, found at the
        // buffer's index; any other output is left for the runtime to place in CPU memory.
        for (const auto& output : session_->outputs()) {
            auto it = std::find_if(buffers_.begin(), buffers_.end(),
                                   [&](const auto& b) { return b.output_name == output.name; });
            CORVANE_TRY(
                it == buffers_.end()
                    ? binding.bind_output_to_device(output.name, cpu_)
                    : binding.bind_output(output.name, out_views[static_cast<std::size_t>(it - buffers_.begin())]));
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
        // The alternates' entries are copied back into the primaries so that the primary caches
        // hold the new KV; the byte count is element count times element size.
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

OrtResult<OrtTensor> StaticCacheBatch::prefill_parts(std::span<const PrefillPart> parts,
                                                     std::span<const std::int64_t> positions) {
    // All rows are padded to the longest part.
    const std::size_t width = detail::longest_part(parts);
    std::vector<std::size_t> slots;
    slots.reserve(parts.size());
    for (const auto& part : parts) {
        // Every row must be active and mapped to a physical slot before any pass runs; slots[i]
        // belongs to parts[i].
        if (!table_.active(part.row)) return invalid_argument(fmt::format("prefill row {} is not active", part.row));
        auto slot = row_to_slot_[part.row];
        if (!slot) return invalid_argument(fmt::format("active row {} is not assigned to a physical slot", part.row));
        // The padding is written too.
        CORVANE_TRY(check_room(part.row, width));
        slots.push_back(*slot);
    }
    // The callback runs one pass over a run of parts whose slots start at `first`, each pass
    // wrapped by run_or_swap.
    return detail::prefill_in_runs(table_, parts, slots, width, positions,
                                   [&](std::size_t first, std::span<const std::size_t> run,
                                       std::span<const std::int64_t> run_positions, std::optional<OrtTensor>& logits) {
                                       return run_or_swap("static-cache prefill", [&] {
                                           return run_prefill(first, parts, run, width, run_positions, logits);
                                       });
                                   });
}

OrtResult<OrtTensor> StaticCacheBatch::prefill_row(std::size_t row, std::span<const std::int64_t> tokens,
                                                   std::span<const std::int64_t> positions) {
    CORVANE_TRY(table_.check(row));
    // Without chunk input the base class rejects the call.
    if (!chunks_) return BatchRunner::prefill_row(row, tokens, positions);
    if (tokens.empty()) return invalid_argument("prefill requires at least one token");
    if (layout_.has_position_ids && positions.size() != tokens.size())
        return invalid_argument("position_ids length must match input_ids length");
    const PrefillPart part{row, tokens};
    // Positions are passed on only when the model takes position_ids; otherwise an empty span.
    return prefill_parts({&part, 1}, layout_.has_position_ids ? positions : std::span<const std::int64_t>{});
}

OrtResult<OrtTensor> StaticCacheBatch::prefill_rows(std::span<const PrefillPart> parts) {
    // Everything is validated before any pass; group prefills supply no explicit positions.
    CORVANE_TRY(detail::check_parts(parts, group_, batch_));
    return prefill_parts(parts, {});
}

}  // namespace corvane::decode
