#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "decode/batch_runner.hpp"
#include "decode/kv_copy.hpp"
#include "decode/kv_names.hpp"

namespace corvane::decode {

using ort::invalid_argument;
using ort::OrtResult;
using ort::OrtTensor;

namespace {

OrtResult<void> check_batch_size(std::uint64_t batch) {
    if (batch > detail::kI64Max)
        return invalid_argument(fmt::format("batch_size must be positive, got {}", static_cast<std::int64_t>(batch)));
    if (batch == 0) return invalid_argument("batch_size must be positive");
    return {};
}

OrtResult<void> check_unborrowed(const ort::SharedTensor& t, std::string_view what, const std::string& name) {
    if (t.use_count() > 1) return invalid_argument(fmt::format("static-cache {}buffer '{}' is still borrowed", what, name));
    return {};
}

}  // namespace

OrtResult<void> batch_logits_row_into(const OrtTensor& logits, std::size_t row, std::size_t seq, std::vector<float>& out) {
    const auto& shape = logits.shape();
    if (logits.element_type() != ort::TensorElementType::Float32 || shape.size() != 3)
        return invalid_argument(fmt::format("expected Float32 logits [B, S, V], got {} {}",
                                            ort::to_string(logits.element_type()), dims_text(shape)));
    if (row >= static_cast<std::uint64_t>(shape[0]) || seq >= static_cast<std::uint64_t>(shape[1]))
        return invalid_argument(fmt::format("logits row/seq ({}, {}) out of range for shape {}", row, seq, dims_text(shape)));
    // Read in place: copying the whole tensor out would cost B x S x V floats per row.
    auto data = logits.data_ptr();
    if (!data) return std::unexpected(data.error());
    auto v = static_cast<std::size_t>(shape[2]);
    const auto* first = static_cast<const float*>(*data) + (row * static_cast<std::size_t>(shape[1]) + seq) * v;
    out.assign(first, first + v);
    return {};
}

OrtResult<std::vector<float>> batch_logits_row(const OrtTensor& logits, std::size_t row, std::size_t seq) {
    std::vector<float> out;
    if (auto filled = batch_logits_row_into(logits, row, seq, out); !filled) return std::unexpected(filled.error());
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
      row_lengths_(batch, 0),
      active_(batch, true),
      row_to_slot_(batch),
      slot_to_row_(batch) {
    for (std::size_t i = 0; i < batch; ++i) row_to_slot_[i] = slot_to_row_[i] = i;
}

OrtResult<std::unique_ptr<StaticCacheBatch>> StaticCacheBatch::create(const ort::OrtSession& session,
                                                                      std::uint64_t batch) {
    auto layout = discover_static_cache_layers(session);
    if (!layout) return std::unexpected(layout.error());
    if (!*layout) return invalid_argument("model does not expose static-cache key_cache/write_indices inputs");
    if (auto c = check_batch_size(batch); !c) return std::unexpected(c.error());
    auto buffers = allocate_static_cache_buffers(**layout, batch);
    if (!buffers) return std::unexpected(buffers.error());
    auto binding = ort::IoBinding::create(session);
    if (!binding) return std::unexpected(binding.error());
    auto cpu = ort::MemoryInfo::cpu();
    if (!cpu) return std::unexpected(cpu.error());
    return std::unique_ptr<StaticCacheBatch>(new StaticCacheBatch(session, std::move(**layout), batch, std::move(*buffers),
                                                                  std::move(*binding), std::move(*cpu)));
}

OrtResult<void> StaticCacheBatch::check_row(std::size_t row) const {
    if (row >= batch_) return invalid_argument(fmt::format("row {} out of range for batch {}", row, batch_));
    return {};
}

OrtResult<std::uint64_t> StaticCacheBatch::row_length(std::size_t row) const {
    if (auto c = check_row(row); !c) return std::unexpected(c.error());
    return row_lengths_[row];
}

std::vector<std::size_t> StaticCacheBatch::active_rows() const {
    std::vector<std::size_t> rows;
    for (const auto& row : slot_to_row_)
        if (row && active_[*row]) rows.push_back(*row);
    return rows;
}

OrtResult<void> StaticCacheBatch::deactivate_row(std::size_t row) {
    if (auto c = check_row(row); !c) return c;
    active_[row] = false;
    return {};
}

OrtResult<void> StaticCacheBatch::assign_row(std::size_t row) {
    if (auto c = check_row(row); !c) return c;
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
    if (auto c = binding_.clear(); !c) return c;
    for (auto& b : buffers_) {
        if (auto c = check_unborrowed(b.buffer, "", b.input_name); !c) return c;
        if (auto z = b.buffer->zero_rank3_row(*slot); !z) return z;
        if (!b.alternate) continue;
        if (auto c = check_unborrowed(b.alternate, "alternate ", b.output_name); !c) return c;
        if (auto z = b.alternate->zero_rank3_row(*slot); !z) return z;
    }
    row_lengths_[row] = 0;
    active_[row] = true;
    return {};
}

OrtResult<void> StaticCacheBatch::make_alternates() {
    if (auto a = add_static_cache_alternates(buffers_); !a) return a;
    handle_swap_ = true;
    return {};
}

// Binds the step inputs and the caches (`inputs`/`outputs` hold, per buffer, what its input and
// output names are bound to), runs, and swaps the handles in handle-swap mode.
OrtResult<void> StaticCacheBatch::bind_and_run(OrtTensor ids, std::optional<OrtTensor> positions, OrtTensor write,
                                               OrtTensor nonpad, const std::vector<ort::SharedTensor>& inputs,
                                               const std::vector<ort::SharedTensor>& outputs) {
    if (auto c = binding_.clear(); !c) return c;
    for (const auto& input : session_->inputs()) {
        OrtResult<void> bound;
        const auto& name = input.name;
        if (name == "input_ids") bound = binding_.bind_input(name, std::move(ids));
        else if (name == "position_ids") {
            if (!positions) return invalid_argument("model requires position_ids but none were prepared");
            bound = binding_.bind_input(name, std::move(*positions));
        } else if (name == "write_indices") bound = binding_.bind_input(name, std::move(write));
        else if (name == "nonpad_kv_seqlen") bound = binding_.bind_input(name, std::move(nonpad));
        else {
            auto it = std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.input_name == name; });
            if (it == buffers_.end()) return invalid_argument(fmt::format("unsupported static-cache input '{}'", name));
            bound = binding_.bind_input(name, inputs[static_cast<std::size_t>(it - buffers_.begin())]);
        }
        if (!bound) return bound;
    }
    for (const auto& output : session_->outputs()) {
        OrtResult<void> bound;
        auto it = std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.output_name == output.name; });
        if (it == buffers_.end()) {
            bound = binding_.bind_output_to_device(output.name, cpu_);
        } else {
            const auto& target = outputs[static_cast<std::size_t>(it - buffers_.begin())];
            if (!target) return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", output.name));
            bound = binding_.bind_output(output.name, target);
        }
        if (!bound) return bound;
    }
    if (auto r = session_->run_with_binding(binding_); !r) return r;
    if (handle_swap_)
        for (auto& b : buffers_) {
            if (!b.alternate) return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", b.output_name));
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
    std::vector<std::int64_t> slot_ids(batch_, 0), slot_positions(batch_, 0), write(batch_, 0), nonpad(batch_, 0);
    for (std::size_t j = 0; j < batch_; ++j) {
        auto row = slot_to_row_[j];
        if (!row) continue;
        slot_ids[j] = ids[*row];
        if (with_positions) slot_positions[j] = positions[*row];
        write[j] = static_cast<std::int64_t>(row_lengths_[*row]);
        nonpad[j] = write[j] + (advancing[*row] ? 1 : 0);
    }
    auto b = static_cast<std::int64_t>(batch_);
    auto id_tensor = OrtTensor::from_i64(std::move(slot_ids), {b, 1});
    if (!id_tensor) return std::unexpected(id_tensor.error());
    std::optional<OrtTensor> position_tensor;
    if (with_positions) {
        auto t = OrtTensor::from_i64(std::move(slot_positions), {b, 1});
        if (!t) return std::unexpected(t.error());
        position_tensor = std::move(*t);
    }
    auto write_tensor = OrtTensor::from_i64(std::move(write), {b});
    if (!write_tensor) return std::unexpected(write_tensor.error());
    auto nonpad_tensor = OrtTensor::from_i64(std::move(nonpad), {b});
    if (!nonpad_tensor) return std::unexpected(nonpad_tensor.error());
    std::vector<ort::SharedTensor> inputs, outputs;
    for (const auto& buf : buffers_) {
        inputs.push_back(buf.buffer);
        outputs.push_back(handle_swap_ ? buf.alternate : buf.buffer);
    }
    auto r = bind_and_run(std::move(*id_tensor), std::move(position_tensor), std::move(*write_tensor),
                          std::move(*nonpad_tensor), inputs, outputs);
    return r;
}

OrtResult<OrtTensor> StaticCacheBatch::advance_rows(std::span<const std::int64_t> next_token_ids,
                                                    std::span<const std::int64_t> position_ids,
                                                    std::span<const bool> advance_mask) {
    if (advance_mask.size() != batch_)
        return invalid_argument(fmt::format("advance_rows length {} does not match batch {}", advance_mask.size(), batch_));
    std::vector<bool> advancing(batch_);
    auto cap = static_cast<std::uint64_t>(layout_.max_len);
    for (std::size_t r = 0; r < batch_; ++r) {
        advancing[r] = active_[r] && advance_mask[r];
        if (!advancing[r]) continue;
        if (row_lengths_[r] + 1 > cap)
            return invalid_argument(fmt::format("row {} static-cache write {}..{} exceeds capacity {}", r, row_lengths_[r],
                                                row_lengths_[r] + 1, cap));
        if (!row_to_slot_[r]) return invalid_argument(fmt::format("active row {} is not assigned to a physical slot", r));
    }
    auto first = run_full(next_token_ids, position_ids, advancing);
    if (!first) {
        if (handle_swap_) return std::unexpected(first.error());
        if (auto m = make_alternates(); !m) return std::unexpected(m.error());
        auto second = run_full(next_token_ids, position_ids, advancing);
        if (!second)
            return invalid_argument(
                fmt::format("batched static-cache in-place alias run failed ({}); handle-swap fallback also failed ({})",
                            first.error().to_string(), second.error().to_string()));
    }
    for (std::size_t r = 0; r < batch_; ++r)
        if (advancing[r]) row_lengths_[r] += 1;

    auto known = static_cache_handles(buffers_);
    auto logits = take_logits(known);
    if (!logits) return logits;
    // Batch entry r of the result is the entry of the slot row r holds.
    auto type = logits->element_type();
    if (!detail::is_float_kv(type) || logits->shape().empty() || logits->shape()[0] != static_cast<std::int64_t>(batch_))
        return invalid_argument(fmt::format("unexpected batched logits {} {}", ort::to_string(type), dims_text(logits->shape())));
    auto bytes = detail::tensor_bytes(*logits);
    if (!bytes) return std::unexpected(bytes.error());
    const auto& shape = logits->shape();
    return detail::make_float_tensor(type, shape, [&](std::byte* dst, std::size_t width) {
        for (std::size_t r = 0; r < batch_; ++r)
            if (row_to_slot_[r]) detail::copy_axis_block(*bytes, shape, dst, shape, 0, *row_to_slot_[r], r, 1, width);
    });
}

OrtResult<void> StaticCacheBatch::compact() {
    auto rows = active_rows();
    std::vector<std::size_t> slots;
    bool needed = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        slots.push_back(*row_to_slot_[rows[i]]);
        needed = needed || slots[i] != i;
    }
    for (std::size_t j = rows.size(); j < batch_; ++j) needed = needed || slot_to_row_[j].has_value();
    if (!needed) return {};
    if (auto c = binding_.clear(); !c) return c;
    for (auto& b : buffers_) {
        if (auto c = check_unborrowed(b.buffer, "", b.input_name); !c) return c;
        if (auto p = b.buffer->pack_rank3_rows_to_prefix(slots); !p) return p;
        if (!b.alternate) continue;
        if (auto c = check_unborrowed(b.alternate, "alternate ", b.output_name); !c) return c;
        if (auto p = b.alternate->pack_rank3_rows_to_prefix(slots); !p) return p;
    }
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
    auto k = static_cast<std::int64_t>(rows.size());
    auto id_tensor = OrtTensor::from_i64_slice(ids, {k, 1});
    if (!id_tensor) return std::unexpected(id_tensor.error());
    std::optional<OrtTensor> position_tensor;
    if (layout_.has_position_ids) {
        if (positions.size() != ids.size()) return invalid_argument("position_ids length must match input_ids length");
        auto t = OrtTensor::from_i64_slice(positions, {k, 1});
        if (!t) return std::unexpected(t.error());
        position_tensor = std::move(*t);
    }
    std::vector<std::int64_t> write, nonpad;
    for (auto r : rows) {
        write.push_back(static_cast<std::int64_t>(row_lengths_[r]));
        nonpad.push_back(write.back() + 1);
    }
    auto write_tensor = OrtTensor::from_i64(std::move(write), {k});
    if (!write_tensor) return std::unexpected(write_tensor.error());
    auto nonpad_tensor = OrtTensor::from_i64(std::move(nonpad), {k});
    if (!nonpad_tensor) return std::unexpected(nonpad_tensor.error());

    auto view = [&](const ort::SharedTensor& t) -> OrtResult<ort::SharedTensor> {
        auto shape = t->shape();
        shape[0] = k;
        auto v = OrtTensor::alias_with_shape(t, shape);
        if (!v) return std::unexpected(v.error());
        return std::make_shared<OrtTensor>(std::move(*v));
    };
    std::vector<ort::SharedTensor> inputs, outputs;
    std::vector<ort::capi::OrtValue*> known;
    for (const auto& b : buffers_) {
        auto in = view(b.buffer);
        if (!in) return std::unexpected(in.error());
        inputs.push_back(*in);
        if (handle_swap_) {
            if (!b.alternate) return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", b.output_name));
            auto out = view(b.alternate);
            if (!out) return std::unexpected(out.error());
            outputs.push_back(*out);
        } else {
            outputs.push_back(*in);
        }
        known.push_back(outputs.back()->value());
    }
    auto r = bind_and_run(std::move(*id_tensor), std::move(position_tensor), std::move(*write_tensor),
                          std::move(*nonpad_tensor), inputs, outputs);
    if (!r) return std::unexpected(r.error());
    auto logits = take_logits(known);
    // The binding holds the views; release them so the caches are no longer borrowed.
    if (auto c = binding_.clear(); !c) return std::unexpected(c.error());
    return logits;
}

OrtResult<OrtTensor> StaticCacheBatch::advance_active_rows(std::span<const std::int64_t> next_token_ids,
                                                           std::span<const std::int64_t> position_ids) {
    if (auto c = compact(); !c) return std::unexpected(c.error());
    auto rows = active_rows();
    if (rows.empty()) return invalid_argument("active-only static-cache step requires at least one active row");
    if (next_token_ids.size() != rows.size())
        return invalid_argument(
            fmt::format("input_ids length {} does not match [active={}, S={}]", next_token_ids.size(), rows.size(), 1));
    auto cap = static_cast<std::uint64_t>(layout_.max_len);
    for (auto r : rows)
        if (row_lengths_[r] + 1 > cap)
            return invalid_argument(fmt::format("row {} static-cache write {}..{} exceeds capacity {}", r, row_lengths_[r],
                                                row_lengths_[r] + 1, cap));
    auto result = run_active(next_token_ids, position_ids, rows);
    if (!result) {
        if (handle_swap_) return result;
        if (auto m = make_alternates(); !m) return std::unexpected(m.error());
        auto second = run_active(next_token_ids, position_ids, rows);
        if (!second)
            return invalid_argument(
                fmt::format("active static-cache in-place alias run failed ({}); handle-swap fallback also failed ({})",
                            result.error().to_string(), second.error().to_string()));
        result = std::move(second);
    }
    for (auto r : rows) row_lengths_[r] += 1;
    return result;
}

}  // namespace corvane::decode
