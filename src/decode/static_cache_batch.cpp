// StaticCacheBatch: logical rows over the physical slots of [B, MAX_LEN, KV_DIM] caches.
//
// Rows and slots: `row_to_slot_` and `slot_to_row_` are inverse partial maps (row r sits in slot s
// exactly when slot s holds row r). They start as the identity. A deactivated row keeps its slot and
// its KV until `compact` packs the active rows' slots to the front, in slot order, and unmaps every
// other row; a later `assign_row` takes the lowest free slot (or the row's own, if it kept one) and
// zeroes it. Lengths and active flags are per logical row (`table_`); the step inputs
// (write_indices, nonpad_kv_seqlen) are per slot.
//
// Passes: a full pass runs all B slots, writing at each mapped row's length and counting one more
// position only for rows that advance; its logits are reordered from slot order to row order. An
// active pass compacts first and runs the first k slots only, its logits in active order.
//
// In place or handle-swap: the caches are bound as input and output of the same pass. A runtime that
// refuses the alias gets a second set of buffers (alternates) and the two sets swap after every run;
// the runner stays in that mode. Anything that rewrites the caches (assign, compact) first releases
// every bound view, and refuses to go on while a cache is still borrowed elsewhere.
//
// Thread safety: none; the runner belongs to the model's driver thread.
#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/batch_runner.hpp"
#include "decode/kv_copy.hpp"
#include "decode/kv_names.hpp"

namespace corvane::decode {

using ort::invalid_argument;
using ort::OrtError;
using ort::OrtResult;
using ort::OrtTensor;

namespace {

OrtResult<void> check_unborrowed(const ort::SharedTensor& t, std::string_view what, const std::string& name) {
    if (t.use_count() > 1)
        return invalid_argument(fmt::format("static-cache {}buffer '{}' is still borrowed", what, name));
    return {};
}

}  // namespace

OrtResult<void> batch_logits_row_into(const OrtTensor& logits, std::size_t row, std::size_t seq,
                                      std::vector<float>& out) {
    const auto& shape = logits.shape();
    if (logits.element_type() != ort::TensorElementType::Float32 || shape.size() != 3)
        return invalid_argument(fmt::format("expected Float32 logits [B, S, V], got {} {}",
                                            ort::to_string(logits.element_type()), dims_text(shape)));
    if (row >= static_cast<std::uint64_t>(shape[0]) || seq >= static_cast<std::uint64_t>(shape[1]))
        return invalid_argument(
            fmt::format("logits row/seq ({}, {}) out of range for shape {}", row, seq, dims_text(shape)));
    // Read in place: copying the whole tensor out would cost B x S x V floats per row.
    auto data = CORVANE_TRY(logits.data_ptr());
    auto v = static_cast<std::size_t>(shape[2]);
    const auto* first = static_cast<const float*>(data) + (row * static_cast<std::size_t>(shape[1]) + seq) * v;
    out.assign(first, first + v);
    return {};
}

OrtResult<std::vector<float>> batch_logits_row(const OrtTensor& logits, std::size_t row, std::size_t seq) {
    std::vector<float> out;
    CORVANE_TRY(batch_logits_row_into(logits, row, seq, out));
    return out;
}

StaticCacheBatch::StaticCacheBatch(const ort::OrtSession& session, StaticCacheLayout layout, std::uint64_t batch,
                                   std::vector<StaticCacheBuffer> buffers, ort::IoBinding binding, ort::MemoryInfo cpu)
    : session_(&session),
      layout_(std::move(layout)),
      batch_(batch),
      buffers_(std::move(buffers)),
      binding_(std::move(binding)),
      cpu_(std::move(cpu)),
      table_(batch),
      row_to_slot_(batch),
      slot_to_row_(batch),
      passes_(batch),
      advancing_(batch) {
    for (std::size_t i = 0; i < batch; ++i) row_to_slot_[i] = slot_to_row_[i] = i;
    rows_.reserve(batch);
    slots_.reserve(batch);
}

OrtResult<std::unique_ptr<StaticCacheBatch>> StaticCacheBatch::create(const ort::OrtSession& session,
                                                                      std::uint64_t batch) {
    auto layout = CORVANE_TRY(discover_static_cache_layers(session));
    if (!layout) return invalid_argument("model does not expose static-cache key_cache/write_indices inputs");
    CORVANE_TRY(detail::RowTable::check_batch_size(batch));
    auto buffers = CORVANE_TRY(allocate_static_cache_buffers(*layout, batch));
    auto binding = CORVANE_TRY(ort::IoBinding::create(session));
    auto cpu = CORVANE_TRY(ort::MemoryInfo::cpu());
    std::unique_ptr<StaticCacheBatch> runner(new StaticCacheBatch(
        session, std::move(*layout), batch, std::move(buffers), std::move(binding), std::move(cpu)));
    // A row's chunk runs as a batch of one: the caches' batch dimension must be free.
    runner->chunks_ =
        takes_token_chunks(session) && std::ranges::all_of(session.inputs(), [&](const ort::IoInfo& input) {
            return std::ranges::none_of(runner->buffers_, [&](const auto& b) { return b.input_name == input.name; }) ||
                   (!input.dims.empty() && input.dims[0] < 0);
        });
    // Rows of different lengths share a pass only when each row's last position can be read.
    if (runner->chunks_)
        runner->group_ = detail::logits_keep_positions(session) ? GroupPrefill::Padded : GroupPrefill::EqualLengths;
    return runner;
}

OrtResult<void> StaticCacheBatch::check_room(std::size_t row, std::uint64_t n) const {
    const std::uint64_t length = table_.length(row);
    const auto cap = static_cast<std::uint64_t>(layout_.max_len);
    if (length + n > cap)
        return invalid_argument(
            fmt::format("row {} static-cache write {}..{} exceeds capacity {}", row, length, length + n, cap));
    return {};
}

OrtError StaticCacheBatch::swap_failure(std::string_view what, const OrtError& first, const OrtError& second) {
    return OrtError::invalid_argument(
        fmt::format("{} in-place alias run failed ({}); handle-swap fallback also failed ({})", what, first.to_string(),
                    second.to_string()));
}

OrtResult<std::uint64_t> StaticCacheBatch::row_length(std::size_t row) const { return table_.checked_length(row); }

std::vector<std::size_t> StaticCacheBatch::active_rows() const {
    std::vector<std::size_t> rows;
    active_rows_into(rows);
    return rows;
}

void StaticCacheBatch::active_rows_into(std::vector<std::size_t>& out) const {
    out.clear();
    for (const auto& row : slot_to_row_)
        if (row && table_.active(*row)) out.push_back(*row);
}

OrtResult<void> StaticCacheBatch::deactivate_row(std::size_t row) { return table_.deactivate(row); }

OrtResult<void> StaticCacheBatch::assign_row(std::size_t row) {
    CORVANE_TRY(table_.check(row));
    // A row that kept its slot reuses it; otherwise the lowest free one.
    auto slot = row_to_slot_[row];
    if (!slot) {
        auto free = std::find(slot_to_row_.begin(), slot_to_row_.end(), std::nullopt);
        if (free == slot_to_row_.end())
            return invalid_argument(
                fmt::format("no free physical slot available to assign row {}; deactivate and compact first", row));
        slot = static_cast<std::size_t>(free - slot_to_row_.begin());
    }
    row_to_slot_[row] = slot;
    slot_to_row_[*slot] = row;
    CORVANE_TRY(release_passes());
    for (auto& b : buffers_) {
        CORVANE_TRY(check_unborrowed(b.buffer, "", b.input_name));
        CORVANE_TRY(b.buffer->zero_rank3_row(*slot));
        if (!b.alternate) continue;
        CORVANE_TRY(check_unborrowed(b.alternate, "alternate ", b.output_name));
        CORVANE_TRY(b.alternate->zero_rank3_row(*slot));
    }
    table_.restart(row);
    return {};
}

OrtResult<void> StaticCacheBatch::make_alternates() {
    CORVANE_TRY(release_passes());
    CORVANE_TRY(add_static_cache_alternates(buffers_));
    handle_swap_ = true;
    return {};
}

OrtResult<void> StaticCacheBatch::release_passes() {
    bound_width_ = 0;
    CORVANE_TRY(binding_.clear());
    for (auto& pass : passes_) pass = {};
    return {};
}

OrtResult<StaticCacheBatch::PassTensors*> StaticCacheBatch::pass_tensors(std::size_t k) {
    auto b = static_cast<std::int64_t>(batch_);
    if (!ids_) {
        for (auto [tensor, data, shape] : {std::tuple{&ids_, &ids_data_, OrtTensor::Shape{b, 1}},
                                           std::tuple{&positions_, &positions_data_, OrtTensor::Shape{b, 1}},
                                           std::tuple{&write_, &write_data_, OrtTensor::Shape{b}},
                                           std::tuple{&nonpad_, &nonpad_data_, OrtTensor::Shape{b}}}) {
            auto made = CORVANE_TRY(detail::make_host_i64(*tensor, batch_, shape));
            *data = made;
        }
    }
    auto& pass = passes_[k - 1];
    // Handle-swap runs exchange the caches after every run: their passes are rebuilt each time.
    if (pass.ids && !handle_swap_) return &pass;
    pass = {};
    auto view = [&](const ort::SharedTensor& t) -> OrtResult<ort::SharedTensor> {
        if (k == batch_) return t;
        auto shape = t->shape();
        shape[0] = static_cast<std::int64_t>(k);
        auto v = CORVANE_TRY(OrtTensor::alias_with_shape(t, shape));
        return std::make_shared<OrtTensor>(std::move(v));
    };
    for (auto [from, to] : {std::pair{&ids_, &pass.ids}, std::pair{&positions_, &pass.positions},
                            std::pair{&write_, &pass.write}, std::pair{&nonpad_, &pass.nonpad}}) {
        auto v = CORVANE_TRY(view(*from));
        *to = std::move(v);
    }
    for (const auto& buf : buffers_) {
        auto in = CORVANE_TRY(view(buf.buffer));
        pass.inputs.push_back(in);
        if (handle_swap_) {
            if (!buf.alternate)
                return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", buf.output_name));
            auto out = CORVANE_TRY(view(buf.alternate));
            pass.outputs.push_back(out);
        } else {
            pass.outputs.push_back(in);
        }
        pass.known.push_back(pass.outputs.back()->value());
    }
    return &pass;
}

OrtResult<void> StaticCacheBatch::bind_inputs(ort::IoBinding& binding, const StepInputs& step,
                                              std::span<const ort::SharedTensor> caches) const {
    CORVANE_TRY(binding.clear());
    for (const auto& input : session_->inputs()) {
        OrtResult<void> bound;
        const auto& name = input.name;
        if (name == "input_ids")
            bound = binding.bind_input(name, step.ids);
        else if (name == "position_ids") {
            if (!layout_.has_position_ids)
                return invalid_argument("model requires position_ids but none were prepared");
            bound = binding.bind_input(name, step.positions);
        } else if (name == "write_indices")
            bound = binding.bind_input(name, step.write);
        else if (name == "nonpad_kv_seqlen")
            bound = binding.bind_input(name, step.nonpad);
        else {
            auto it =
                std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.input_name == name; });
            if (it == buffers_.end()) return invalid_argument(fmt::format("unsupported static-cache input '{}'", name));
            bound = binding.bind_input(name, caches[static_cast<std::size_t>(it - buffers_.begin())]);
        }
        CORVANE_TRY(std::move(bound));
    }
    return {};
}

// Binds the pass's step inputs and caches unless the binding holds them already, binds a fresh
// logits output, runs, and swaps the handles in handle-swap mode.
OrtResult<void> StaticCacheBatch::bind_and_run(PassTensors& pass, std::size_t k) {
    const bool rebind = bound_width_ != k || handle_swap_;
    if (rebind) {
        bound_width_ = 0;
        CORVANE_TRY(bind_inputs(binding_, {pass.ids, pass.positions, pass.write, pass.nonpad}, pass.inputs));
    }
    // Outputs in session order. The caches stay bound; the others are bound to the device again on
    // every run, so that ONNX Runtime allocates them anew instead of writing into the logits the
    // previous step returned.
    for (const auto& output : session_->outputs()) {
        auto it =
            std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.output_name == output.name; });
        OrtResult<void> bound;
        if (it == buffers_.end())
            bound = binding_.bind_output_to_device(output.name, cpu_);
        else if (rebind)
            bound = binding_.bind_output(output.name, pass.outputs[static_cast<std::size_t>(it - buffers_.begin())]);
        if (!bound) {
            bound_width_ = 0;
            return bound;
        }
    }
    bound_width_ = k;
    CORVANE_TRY(session_->run_with_binding(binding_));
    if (handle_swap_)
        for (auto& b : buffers_) {
            if (!b.alternate)
                return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", b.output_name));
            std::swap(b.buffer, b.alternate);
        }
    return {};
}

OrtResult<OrtTensor> StaticCacheBatch::take_logits(std::span<ort::capi::OrtValue* const> known) {
    return read_static_cache_logits(*session_, binding_, known);
}

OrtResult<void> StaticCacheBatch::run_full(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions,
                                           const std::vector<bool>& advancing) {
    if (ids.size() != batch_)
        return invalid_argument(fmt::format("input_ids length {} does not match [B={}, S={}]", ids.size(), batch_, 1));
    bool with_positions = layout_.has_position_ids;
    if (with_positions && positions.size() != ids.size())
        return invalid_argument("position_ids length must match input_ids length");
    auto pass = CORVANE_TRY(pass_tensors(batch_));
    // Per slot: an empty slot writes nothing at 0; a row that does not advance rewrites its next
    // position (harmlessly, the next real step overwrites it) but its nonpad length stays the same.
    for (std::size_t j = 0; j < batch_; ++j) {
        ids_data_[j] = positions_data_[j] = write_data_[j] = nonpad_data_[j] = 0;
        auto row = slot_to_row_[j];
        if (!row) continue;
        ids_data_[j] = ids[*row];
        if (with_positions) positions_data_[j] = positions[*row];
        write_data_[j] = static_cast<std::int64_t>(table_.length(*row));
        nonpad_data_[j] = write_data_[j] + (advancing[*row] ? 1 : 0);
    }
    return bind_and_run(*pass, batch_);
}

OrtResult<OrtTensor> StaticCacheBatch::advance_rows(std::span<const std::int64_t> next_token_ids,
                                                    std::span<const std::int64_t> position_ids,
                                                    std::span<const bool> advance_mask) {
    if (advance_mask.size() != batch_)
        return invalid_argument(
            fmt::format("advance_rows length {} does not match batch {}", advance_mask.size(), batch_));
    auto& advancing = advancing_;
    for (std::size_t r = 0; r < batch_; ++r) {
        advancing[r] = table_.active(r) && advance_mask[r];
        if (!advancing[r]) continue;
        CORVANE_TRY(check_room(r, 1));
        if (!row_to_slot_[r])
            return invalid_argument(fmt::format("active row {} is not assigned to a physical slot", r));
    }
    CORVANE_TRY(run_or_swap("batched static-cache", [&] { return run_full(next_token_ids, position_ids, advancing); }));
    table_.advance(advancing);

    auto logits = CORVANE_TRY(take_logits(passes_[batch_ - 1].known));
    CORVANE_TRY(order_logits_by_row(logits));
    return logits;
}

OrtResult<void> StaticCacheBatch::order_logits_by_row(OrtTensor& logits) {
    auto type = logits.element_type();
    const auto& shape = logits.shape();
    if (!detail::is_float_kv(type) || shape.empty() || shape[0] != static_cast<std::int64_t>(batch_))
        return invalid_argument(fmt::format("unexpected batched logits {} {}", ort::to_string(type), dims_text(shape)));
    if (logits.element_count() == 0) return {};
    auto data = CORVANE_TRY(logits.data_ptr());
    auto* bytes = static_cast<std::byte*>(data);
    const std::size_t entry = logits.element_count() / batch_ * ort::element_size(type);
    // Identity mapping (the common case): nothing moves except zeroing unmapped rows.
    bool in_place = true;
    for (std::size_t r = 0; r < batch_; ++r) in_place = in_place && (!row_to_slot_[r] || *row_to_slot_[r] == r);
    if (!in_place) logits_scratch_.assign(bytes, bytes + entry * batch_);
    for (std::size_t r = 0; r < batch_; ++r) {
        auto* dst = bytes + r * entry;
        if (!row_to_slot_[r])
            std::memset(dst, 0, entry);
        else if (!in_place)
            std::memcpy(dst, logits_scratch_.data() + *row_to_slot_[r] * entry, entry);
    }
    return {};
}

OrtResult<void> StaticCacheBatch::compact() {
    auto& rows = rows_;
    auto& slots = slots_;
    active_rows_into(rows);
    slots.clear();
    bool needed = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        slots.push_back(*row_to_slot_[rows[i]]);
        needed = needed || slots[i] != i;
    }
    // Already packed when active row i sits in slot i and no slot past them holds a row.
    for (std::size_t j = rows.size(); j < batch_; ++j) needed = needed || slot_to_row_[j].has_value();
    if (!needed) return {};
    CORVANE_TRY(release_passes());
    for (auto& b : buffers_) {
        CORVANE_TRY(check_unborrowed(b.buffer, "", b.input_name));
        CORVANE_TRY(b.buffer->pack_rank3_rows_to_prefix(slots));
        if (!b.alternate) continue;
        CORVANE_TRY(check_unborrowed(b.alternate, "alternate ", b.output_name));
        CORVANE_TRY(b.alternate->pack_rank3_rows_to_prefix(slots));
    }
    // Deactivated rows lose their slots here: their KV was packed over.
    std::fill(row_to_slot_.begin(), row_to_slot_.end(), std::nullopt);
    std::fill(slot_to_row_.begin(), slot_to_row_.end(), std::nullopt);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        row_to_slot_[rows[i]] = i;
        slot_to_row_[i] = rows[i];
    }
    return {};
}

OrtResult<OrtTensor> StaticCacheBatch::run_active(std::span<const std::int64_t> ids,
                                                  std::span<const std::int64_t> positions,
                                                  const std::vector<std::size_t>& rows) {
    const std::size_t k = rows.size();
    if (layout_.has_position_ids && positions.size() != ids.size())
        return invalid_argument("position_ids length must match input_ids length");
    auto pass = CORVANE_TRY(pass_tensors(k));
    for (std::size_t i = 0; i < k; ++i) {
        ids_data_[i] = ids[i];
        positions_data_[i] = layout_.has_position_ids ? positions[i] : 0;
        write_data_[i] = static_cast<std::int64_t>(table_.length(rows[i]));
        nonpad_data_[i] = write_data_[i] + 1;
    }
    CORVANE_TRY(bind_and_run(*pass, k));
    return take_logits((pass)->known);
}

OrtResult<OrtTensor> StaticCacheBatch::advance_active_rows(std::span<const std::int64_t> next_token_ids,
                                                           std::span<const std::int64_t> position_ids) {
    CORVANE_TRY(compact());
    auto& rows = rows_;
    active_rows_into(rows);
    if (rows.empty()) return invalid_argument("active-only static-cache step requires at least one active row");
    if (next_token_ids.size() != rows.size())
        return invalid_argument(
            fmt::format("input_ids length {} does not match [active={}, S={}]", next_token_ids.size(), rows.size(), 1));
    for (auto r : rows) CORVANE_TRY(check_room(r, 1));
    auto logits =
        CORVANE_TRY(run_or_swap("active static-cache", [&] { return run_active(next_token_ids, position_ids, rows); }));
    table_.advance(rows);
    return logits;
}

}  // namespace corvane::decode
