// SharedBufferBatch: B rows over one past/present buffer per KV pair, row i at batch entry i.
//
// Rows: lengths and active flags live in `table_`. A step runs rows 0 to the last advancing row. Each
// active row in it has a mask covering its length plus the new token, an inactive row a single
// position; the mask's width is the longest of them. Only rows that advance count the new position, so what a pass
// wrote for any other row lies past its length, and its next real step writes there again.
//
// Capacity: host buffers start at the smallest bucket and grow (copying the rows' positions over) to
// the bucket of the longest row; device buffers are max_len from the start. Any resize or change of
// pass width rebinds, because the binding holds the old buffers or views.
//
// Prefill: the chunks of one row, or of a group of neighbouring rows, run through their own binding,
// on views of those rows' entries in each buffer, so the other rows' KV and lengths stay as they are.
//
// Thread safety: none; the runner belongs to the model's driver thread.
#include "decode/shared_buffer_batch.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/kv_copy.hpp"
#include "decode/profile.hpp"

namespace corvane::decode {

using ort::invalid_argument;
using ort::OrtResult;
using ort::OrtTensor;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Equal to `role` or ending with "." + role, after ASCII lower-casing.
bool has_role(std::string_view name, std::string_view role) {
    auto l = lower(name);
    return l == role || (l.size() > role.size() && l.ends_with(role) && l[l.size() - role.size() - 1] == '.');
}

bool has_input(const ort::OrtSession& session, std::string_view role) {
    return std::any_of(session.inputs().begin(), session.inputs().end(),
                       [&](const auto& io) { return has_role(io.name, role); });
}

}  // namespace

SharedBufferBatch::SharedBufferBatch(const ort::OrtSession& session, ort::IoBinding binding, std::vector<KvPair> pairs,
                                     std::uint64_t batch, std::uint64_t max_len, bool has_position_ids)
    : session_(&session),
      kv_pairs_(std::move(pairs)),
      binding_(std::move(binding)),
      batch_(batch),
      max_len_(max_len),
      has_position_ids_(has_position_ids),
      table_(batch),
      advancing_(batch),
      scratch_ids_(batch),
      scratch_positions_(batch) {
    rows_.reserve(batch);
}

SharedBufferBatch::~SharedBufferBatch() {
    (void)binding_.clear();
    buffers_.clear();
}

OrtResult<std::unique_ptr<SharedBufferBatch>> SharedBufferBatch::create(const ort::OrtSession& session,
                                                                        std::uint64_t batch, std::uint64_t max_len) {
    CORVANE_TRY(detail::RowTable::check_batch_size(batch));
    if (max_len == 0) return invalid_argument("shared-buffer batch requires max_len > 0");
    auto pairs = CORVANE_TRY(discover_kv_pairs(session));
    if (pairs.empty()) return invalid_argument("model exposes no past/present KV pairs for shared-buffer batching");
    bool positions = has_input(session, "position_ids");
    if (!has_input(session, "attention_mask"))
        return invalid_argument(
            "shared-buffer batching requires an attention_mask input to signal per-row sequence lengths");
    auto binding = CORVANE_TRY(ort::IoBinding::create(session));
    std::unique_ptr<SharedBufferBatch> runner(
        new SharedBufferBatch(session, std::move(binding), std::move(pairs), batch, max_len, positions));
    CORVANE_TRY(runner->allocate_buffers());
    return runner;
}

OrtResult<void> SharedBufferBatch::allocate_buffers() {
    if (max_len_ > detail::kI64Max) return invalid_argument("max_len exceeds i64");
    device_allocator_ = session_->device_kv_allocator();
    auto cpu = CORVANE_TRY(ort::MemoryInfo::cpu());
    cpu_ = std::move(cpu);
    auto b = static_cast<std::int64_t>(batch_);
    for (auto [tensor, data, shape] : {std::tuple{&ids_, &ids_data_, OrtTensor::Shape{b, 1}},
                                       std::tuple{&positions_, &positions_data_, OrtTensor::Shape{b, 1}}}) {
        auto made = CORVANE_TRY(detail::make_host_i64(*tensor, batch_, shape));
        *data = made;
    }
    // Host buffers start at the smallest bucket and grow with the longest row, so that an episode
    // costs what its rows use rather than B x max_len; device buffers keep max_len.
    chunks_ = !device_allocator_ && takes_token_chunks(*session_) &&
              std::ranges::all_of(kv_pairs_, [](const KvPair& p) { return p.dims[0] < 0; });
    // Rows of different lengths share a pass only when each row's last position can be read.
    if (chunks_) group_ = detail::logits_keep_positions(*session_) ? GroupPrefill::Padded : GroupPrefill::EqualLengths;
    return resize_buffers(device_allocator_ ? max_len_ : kv_capacity_bucket(0, max_len_));
}

OrtResult<void> SharedBufferBatch::resize_buffers(std::uint64_t capacity) {
    std::optional<ort::AllocatorHandle> fallback;
    if (!device_allocator_) {
        auto a = CORVANE_TRY(ort::ort_default_allocator());
        fallback = std::move(a);
    }
    const auto& allocator = device_allocator_ ? *device_allocator_ : *fallback;
    const std::uint64_t used = std::min(table_.longest(), capacity_);
    std::map<std::string, ort::SharedTensor, std::less<>> resized;
    for (const auto& pair : kv_pairs_) {
        auto shape = pair.dims;
        shape[0] = static_cast<std::int64_t>(batch_);
        shape[pair.seq_axis] = static_cast<std::int64_t>(capacity);
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (shape[i] < 0)
                return invalid_argument(
                    fmt::format("cannot infer shared-buffer static dimension {} for '{}'", i, pair.past_name));
        // Host buffers are fresh zero pages: only what the rows write is ever touched.
        auto tensor = CORVANE_TRY(device_allocator_ ? OrtTensor::allocate(shape, pair.element_type, allocator)
                                                    : OrtTensor::zeroed(shape, pair.element_type));
        auto data = CORVANE_TRY(tensor.data_ptr());
        // The rows' positions come over from the old buffer; every other position is zeroed, since
        // masked positions still enter the attention sum with weight 0 and so must be finite.
        const std::byte* from = nullptr;
        if (auto old = buffers_.find(pair.past_name); old != buffers_.end() && used > 0) {
            auto bytes = CORVANE_TRY(old->second->data_ptr());
            from = static_cast<const std::byte*>(bytes);
        }
        const std::uint64_t outer = detail::dims_product(shape, 0, pair.seq_axis);
        const std::uint64_t inner =
            detail::dims_product(shape, pair.seq_axis + 1, shape.size()) * ort::element_size(pair.element_type);
        auto* to = static_cast<std::byte*>(data);
        const std::uint64_t kept = from ? used : 0;
        for (std::uint64_t o = 0; o < outer; ++o) {
            std::byte* block = to + o * capacity * inner;
            if (kept > 0) std::memcpy(block, from + o * capacity_ * inner, kept * inner);
            if (device_allocator_) std::memset(block + kept * inner, 0, (capacity - kept) * inner);
        }
        resized[pair.past_name] = std::make_shared<OrtTensor>(std::move(tensor));
    }
    // The bindings hold the old buffers: they go first.
    CORVANE_TRY(binding_.clear());
    bound_rows_ = 0;
    prefix_.reset();
    known_.clear();
    buffers_ = std::move(resized);
    auto mask =
        CORVANE_TRY(detail::make_host_i64(mask_, batch_ * capacity, {static_cast<std::int64_t>(batch_ * capacity)}));
    mask_data_ = mask;
    capacity_ = capacity;
    return {};
}

OrtResult<void> SharedBufferBatch::ensure_capacity(std::uint64_t positions) {
    if (positions <= capacity_) return {};
    return resize_buffers(kv_capacity_bucket(positions, max_len_));
}

OrtResult<std::uint64_t> SharedBufferBatch::row_length(std::size_t row) const { return table_.checked_length(row); }

std::vector<std::size_t> SharedBufferBatch::active_rows() const {
    std::vector<std::size_t> rows;
    active_rows_into(rows);
    return rows;
}

void SharedBufferBatch::active_rows_into(std::vector<std::size_t>& out) const { table_.active_into(out); }

OrtResult<void> SharedBufferBatch::deactivate_row(std::size_t row) { return table_.deactivate(row); }

// Row i is batch entry i for good: a new sequence only starts over at length 0, and the mask hides
// whatever the row's positions still hold from its last one.
OrtResult<void> SharedBufferBatch::assign_row(std::size_t row) {
    CORVANE_TRY(table_.check(row));
    table_.restart(row);
    return {};
}

std::vector<std::uint64_t> SharedBufferBatch::mask_lengths() const {
    std::vector<std::uint64_t> d(batch_);
    for (std::size_t r = 0; r < batch_; ++r) d[r] = table_.active(r) ? table_.length(r) + 1 : 1;
    return d;
}

std::uint64_t SharedBufferBatch::mask_width(std::size_t rows) const {
    std::uint64_t width = 1;
    for (std::size_t r = 0; r < rows; ++r)
        if (table_.active(r)) width = std::max(width, table_.length(r) + 1);
    return width;
}

std::size_t SharedBufferBatch::pass_rows(const std::vector<bool>& advancing) const {
    // Rows past the last advancing one stay out of the pass: a row being prefilled there neither
    // widens the mask nor adds its attention to the others' step.
    std::size_t k = 0;
    for (std::size_t r = 0; r < batch_; ++r)
        if (advancing[r]) k = r + 1;
    if (k > 0) return k;
    k = 1;
    for (std::size_t r = 0; r < batch_; ++r)
        if (table_.active(r)) k = r + 1;
    return k;
}

OrtResult<void> SharedBufferBatch::bind_fixed(std::size_t k) {
    CORVANE_TRY(binding_.clear());
    bound_rows_ = 0;
    known_.clear();
    if (k < batch_ && (!prefix_ || prefix_->k != k)) {
        PrefixViews views{k, {}, {}, {}};
        auto rows = static_cast<std::int64_t>(k);
        for (auto [view, full] : {std::pair{&views.ids, &ids_}, std::pair{&views.positions, &positions_}}) {
            auto v = CORVANE_TRY(OrtTensor::alias_with_shape(*full, {rows, 1}));
            *view = std::make_shared<OrtTensor>(std::move(v));
        }
        for (const auto& pair : kv_pairs_) {
            const auto& buffer = buffers_[pair.past_name];
            auto shape = buffer->shape();
            shape[0] = rows;
            auto v = CORVANE_TRY(OrtTensor::alias_with_shape(buffer, std::move(shape)));
            views.kv.push_back(std::make_shared<OrtTensor>(std::move(v)));
        }
        prefix_ = std::move(views);
    }
    const bool whole = k == batch_;
    const auto& ids = whole ? ids_ : prefix_->ids;
    const auto& positions = whole ? positions_ : prefix_->positions;
    auto kv_of = [&](const KvPair& pair) -> const ort::SharedTensor& {
        if (whole) return buffers_.find(pair.past_name)->second;
        return prefix_->kv[static_cast<std::size_t>(&pair - kv_pairs_.data())];
    };
    for (const auto& input : session_->inputs()) {
        const auto& name = input.name;
        if (has_role(name, "input_ids")) {
            if (auto r = binding_.bind_input(name, ids); !r)
                return invalid_argument(fmt::format("bind input_ids '{}'", name), r.error());
        } else if (has_role(name, "position_ids") && has_position_ids_) {
            if (auto r = binding_.bind_input(name, positions); !r)
                return invalid_argument(fmt::format("bind position_ids '{}'", name), r.error());
        }
    }
    for (const auto& pair : kv_pairs_) {
        if (!buffers_.contains(pair.past_name))
            return invalid_argument(fmt::format("missing shared KV buffer for '{}'", pair.past_name));
        const auto& buffer = kv_of(pair);
        if (auto r = binding_.bind_input(pair.past_name, buffer); !r)
            return invalid_argument(fmt::format("bind past '{}' shape {}", pair.past_name, dims_text(buffer->shape())),
                                    r.error());
    }
    for (const auto& output : session_->outputs()) {
        auto pair = std::find_if(kv_pairs_.begin(), kv_pairs_.end(),
                                 [&](const auto& p) { return p.present_name == output.name; });
        if (pair == kv_pairs_.end()) {
            // Bound here to keep the session's output order; bound again before every run.
            if (auto r = binding_.bind_output_to_device(output.name, *cpu_); !r)
                return invalid_argument(fmt::format("bind output '{}' to cpu", output.name), r.error());
            continue;
        }
        const auto& buffer = kv_of(*pair);
        if (auto r = binding_.bind_output(output.name, buffer); !r)
            return invalid_argument(fmt::format("bind present '{}'", output.name), r.error());
        known_.push_back(buffer->value());
    }
    bound_rows_ = k;
    return {};
}

OrtResult<OrtTensor> SharedBufferBatch::core_step(std::span<const std::int64_t> ids,
                                                  std::span<const std::int64_t> positions,
                                                  const std::vector<bool>& advancing) {
    if (ids.size() != batch_)
        return invalid_argument(fmt::format("next_token_ids length {} does not match batch {}", ids.size(), batch_));
    for (std::size_t r = 0; r < batch_; ++r)
        if (table_.active(r) && table_.length(r) + 1 > max_len_)
            return invalid_argument(
                fmt::format("row {} shared-buffer write at {} exceeds capacity {}", r, table_.length(r), max_len_));
    const std::size_t rows = pass_rows(advancing);
    const std::uint64_t width = mask_width(rows);
    CORVANE_TRY(ensure_capacity(width));
    auto b = static_cast<std::int64_t>(rows);

    std::size_t logits_index = 0;
    {
        ProfileSpan span("ort.bind_inputs");
        if (bound_rows_ != rows) {
            CORVANE_TRY(bind_fixed(rows));
        }
        std::copy(ids.begin(), ids.end(), ids_data_);
        for (std::size_t r = 0; r < rows; ++r) {
            positions_data_[r] =
                positions.size() == batch_ ? positions[r] : static_cast<std::int64_t>(table_.length(r));
            const std::uint64_t length = table_.active(r) ? table_.length(r) + 1 : 1;
            std::fill_n(mask_data_ + r * width, width, 0);
            std::fill_n(mask_data_ + r * width, length, 1);
        }
        // The mask's width changes from step to step: a view of its storage is bound each time.
        auto mask = OrtTensor::alias_with_shape(mask_, {b, static_cast<std::int64_t>(width)});
        if (!mask) return invalid_argument("build attention_mask value", mask.error());
        const auto& outputs = session_->outputs();
        for (const auto& input : session_->inputs()) {
            if (!has_role(input.name, "attention_mask")) continue;
            if (auto r = binding_.bind_input(input.name, std::move(*mask)); !r)
                return invalid_argument(fmt::format("bind attention_mask '{}'", input.name), r.error());
            break;
        }
        // Bound anew every run, so that ONNX Runtime allocates the logits instead of writing into the
        // ones the previous step returned.
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const auto& name = outputs[i].name;
            if (std::any_of(kv_pairs_.begin(), kv_pairs_.end(), [&](const auto& p) { return p.present_name == name; }))
                continue;
            if (is_logits_name(name)) logits_index = i;
            if (auto r = binding_.bind_output_to_device(name, *cpu_); !r)
                return invalid_argument(fmt::format("bind output '{}' to cpu", name), r.error());
        }
    }
    {
        ProfileSpan span("ort.session_run");
        auto r = session_->graph_capture() ? ort::without_stage(session_->run_with_binding_graph_id(binding_, -1))
                                           : session_->run_with_binding(binding_);
        if (!r)
            return invalid_argument(fmt::format("shared-buffer batched run (batch={}, width={})", rows, width),
                                    r.error());
    }
    ProfileSpan span("ort.extract_outputs");
    if (!is_logits_name(session_->outputs()[logits_index].name))
        return invalid_argument("model did not produce logits");
    auto value = binding_.bound_output_value(logits_index, known_);
    if (!value) return invalid_argument("extract batched outputs", value.error());
    if (!*value) return invalid_argument("model did not produce logits");
    OrtTensor logits = std::move(**value);
    table_.advance(advancing);
    if (logits.element_type() == ort::TensorElementType::Float32) return logits;
    auto data = logits.to_f32_vec();
    if (!data) return invalid_argument("convert batched logits to f32", data.error());
    auto converted = OrtTensor::from_f32(std::move(*data), logits.shape());
    if (!converted) return invalid_argument("convert batched logits to f32", converted.error());
    return converted;
}

OrtResult<OrtTensor> SharedBufferBatch::advance_rows(std::span<const std::int64_t> next_token_ids,
                                                     std::span<const std::int64_t> position_ids,
                                                     std::span<const bool> advance_mask) {
    if (advance_mask.size() != batch_)
        return invalid_argument(
            fmt::format("advance_rows length {} does not match batch {}", advance_mask.size(), batch_));
    for (std::size_t r = 0; r < batch_; ++r) advancing_[r] = table_.active(r) && advance_mask[r];
    return core_step(next_token_ids, position_ids, advancing_);
}

OrtResult<OrtTensor> SharedBufferBatch::advance_active_rows(std::span<const std::int64_t> next_token_ids,
                                                            std::span<const std::int64_t> position_ids) {
    auto& rows = rows_;
    active_rows_into(rows);
    if (rows.empty()) return invalid_argument("active-only shared-buffer step requires at least one active row");
    if (next_token_ids.size() != rows.size())
        return invalid_argument(
            fmt::format("next_token_ids length {} does not match active batch {}", next_token_ids.size(), rows.size()));
    std::ranges::fill(scratch_ids_, 0);
    std::ranges::fill(scratch_positions_, 0);
    std::fill(advancing_.begin(), advancing_.end(), false);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        scratch_ids_[rows[j]] = next_token_ids[j];
        if (has_position_ids_ && j < position_ids.size()) scratch_positions_[rows[j]] = position_ids[j];
        advancing_[rows[j]] = true;
    }
    auto logits = CORVANE_TRY(core_step(scratch_ids_, scratch_positions_, advancing_));
    const auto& shape = logits.shape();
    if (logits.element_type() != ort::TensorElementType::Float32 || shape.size() != 3)
        return invalid_argument(fmt::format("expected Float32 logits [B, S, V], got {} {}",
                                            ort::to_string(logits.element_type()), dims_text(shape)));
    for (auto r : rows)
        if (r >= static_cast<std::size_t>(shape[0]))
            return invalid_argument(fmt::format("gather row {} out of range for batch {}", r, shape[0]));
    if (rows.size() == static_cast<std::size_t>(shape[0])) return logits;  // every row, in order
    // Active rows ascend: moving each to its place in the prefix never overwrites a row still to move.
    auto data = CORVANE_TRY(logits.data_ptr());
    auto* values = static_cast<float*>(data);
    auto entry = static_cast<std::size_t>(shape[1] * shape[2]);
    for (std::size_t j = 0; j < rows.size(); ++j)
        if (rows[j] != j) std::memmove(values + j * entry, values + rows[j] * entry, entry * sizeof(float));
    OrtTensor::Shape gathered{static_cast<std::int64_t>(rows.size()), shape[1], shape[2]};
    return OrtTensor::alias_with_shape(std::make_shared<OrtTensor>(std::move(logits)), std::move(gathered));
}

// One pass over rows [first, first + k) through views of those entries of every buffer. Each row's
// mask covers its length and the whole padded width (see batch_prefill.cpp); the mask is as wide as
// the longest of them.
OrtResult<void> SharedBufferBatch::run_prefill(std::size_t first, std::span<const PrefillPart> parts,
                                               std::span<const std::size_t> run, std::size_t width,
                                               std::span<const std::int64_t> positions,
                                               std::optional<OrtTensor>& logits) {
    if (!prefill_binding_) {
        auto binding = CORVANE_TRY(ort::IoBinding::create(*session_));
        prefill_binding_.emplace(std::move(binding));
    }
    auto& binding = *prefill_binding_;
    const auto k = run.size();
    const auto n = static_cast<std::int64_t>(width);
    std::uint64_t mask_width = 0;
    for (std::size_t i : run) mask_width = std::max(mask_width, table_.length(parts[i].row) + width);
    std::vector<std::int64_t> ids(k * width), mask(k * mask_width, 0);
    for (std::size_t j = 0; j < k; ++j) {
        const auto& part = parts[run[j]];
        auto* row_ids = ids.data() + j * width;
        std::ranges::copy(part.tokens, row_ids);
        std::fill(row_ids + part.tokens.size(), row_ids + width, part.tokens.back());
        std::fill_n(mask.data() + j * mask_width, table_.length(part.row) + width, 1);
    }
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(k), n};
    std::vector<ort::capi::OrtValue*> known;
    std::size_t logits_index = session_->outputs().size();
    OrtResult<void> outcome;
    {
        ProfileSpan span("ort.bind_inputs");
        auto ids_t = CORVANE_TRY(detail::shared_i64(ids, shape));
        auto mask_t = CORVANE_TRY(
            detail::shared_i64(mask, {static_cast<std::int64_t>(k), static_cast<std::int64_t>(mask_width)}));
        auto pos = CORVANE_TRY(detail::shared_i64(positions, shape));
        CORVANE_TRY(binding.clear());
        for (const auto& input : session_->inputs()) {
            const auto& name = input.name;
            OrtResult<void> bound;
            if (has_role(name, "input_ids"))
                bound = binding.bind_input(name, ids_t);
            else if (has_role(name, "attention_mask"))
                bound = binding.bind_input(name, mask_t);
            else if (has_role(name, "position_ids") && has_position_ids_)
                bound = binding.bind_input(name, pos);
            CORVANE_TRY(std::move(bound));
        }
        std::map<std::string_view, ort::SharedTensor> views;  // by present name
        for (const auto& pair : kv_pairs_) {
            auto it = buffers_.find(pair.past_name);
            if (it == buffers_.end())
                return invalid_argument(fmt::format("missing shared KV buffer for '{}'", pair.past_name));
            auto view = CORVANE_TRY(detail::batch_entries_view(it->second, batch_, first, k));
            CORVANE_TRY(binding.bind_input(pair.past_name, view));
            views.emplace(pair.present_name, std::move(view));
        }
        // Outputs in session order: the logits are found by their place among them.
        const auto& outputs = session_->outputs();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const auto& name = outputs[i].name;
            if (auto view = views.find(name); view != views.end()) {
                CORVANE_TRY(binding.bind_output(name, view->second));
                known.push_back(view->second->value());
                continue;
            }
            if (logits_index == outputs.size() && is_logits_name(name)) logits_index = i;
            CORVANE_TRY(binding.bind_output_to_device(name, *cpu_));
        }
    }
    if (logits_index == session_->outputs().size()) return invalid_argument("model did not produce logits");
    {
        ProfileSpan span("ort.session_run");
        outcome = session_->run_with_binding(binding);
    }
    if (outcome) {
        ProfileSpan span("ort.extract_outputs");
        auto value = binding.bound_output_value(logits_index, known);
        if (!value)
            outcome = std::unexpected(value.error());
        else if (!*value)
            outcome = invalid_argument("model did not produce logits");
        else
            logits.emplace(std::move(**value));
    }
    // The views must not outlive this pass: a later resize replaces the buffers.
    (void)binding.clear();
    if (!outcome)
        return invalid_argument(fmt::format("shared-buffer prefill (rows={}..{}, tokens={})", first, first + k - 1, n),
                                outcome.error());
    return {};
}

OrtResult<OrtTensor> SharedBufferBatch::prefill_parts(std::span<const PrefillPart> parts,
                                                      std::span<const std::int64_t> positions) {
    const std::size_t width = detail::longest_part(parts);
    std::uint64_t longest = 0;
    std::vector<std::size_t> entries;
    entries.reserve(parts.size());
    for (const auto& part : parts) {
        if (!table_.active(part.row)) return invalid_argument(fmt::format("prefill row {} is not active", part.row));
        const std::uint64_t length = table_.length(part.row);
        // The padding is written too.
        if (length + width > max_len_)
            return invalid_argument(fmt::format("row {} shared-buffer prefill {}..{} exceeds capacity {}", part.row,
                                                length, length + width, max_len_));
        longest = std::max(longest, length + width);
        entries.push_back(part.row);
    }
    // Room for the prompts only, as the single-row road sizes it: a prompt that fills its bucket is
    // not run over a buffer twice its length (the attention of some graphs spans the whole buffer);
    // a row's first decode step grows it when it must.
    CORVANE_TRY(ensure_capacity(longest));
    return detail::prefill_in_runs(
        table_, parts, entries, width, positions,
        [&](std::size_t first, std::span<const std::size_t> run, std::span<const std::int64_t> run_positions,
            std::optional<OrtTensor>& logits) { return run_prefill(first, parts, run, width, run_positions, logits); });
}

OrtResult<OrtTensor> SharedBufferBatch::prefill_row(std::size_t row, std::span<const std::int64_t> tokens,
                                                    std::span<const std::int64_t> positions) {
    CORVANE_TRY(table_.check(row));
    if (!chunks_) return BatchRunner::prefill_row(row, tokens, positions);
    if (tokens.empty()) return invalid_argument("prefill requires at least one token");
    const PrefillPart part{row, tokens};
    return prefill_parts({&part, 1}, positions.size() == tokens.size() ? positions : std::span<const std::int64_t>{});
}

OrtResult<OrtTensor> SharedBufferBatch::prefill_rows(std::span<const PrefillPart> parts) {
    CORVANE_TRY(detail::check_parts(parts, group_, batch_));
    return prefill_parts(parts, {});
}

}  // namespace corvane::decode
