// The single-sequence static-cache runner. The cache tensors are allocated once at their full
// [B, MAX_LEN, KV_DIM] shape and the graph writes each step's keys and values at `write_indices`.
// Binding each cache as both the input and its `updated_*` output lets ONNX Runtime update it in
// place; a graph whose kernels refuse that aliasing fails its first run, and from then on the
// session writes into a second buffer and swaps the two after each run (the handle-swap fallback).
#include "decode/static_cache.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/kv_copy.hpp"
#include "decode/kv_names.hpp"

namespace corvane::decode {

using ort::invalid_argument;
using ort::OrtResult;
using ort::OrtTensor;

namespace {

// Returns the first entry whose name matches exactly, or nullptr. The pointer points into `ios`,
// so it stays valid only as long as that vector does.
const ort::IoInfo* find_io(const std::vector<ort::IoInfo>& ios, const std::string& name) {
    for (const auto& io : ios)
        if (io.name == name) return &io;
    return nullptr;
}

// "key_cache.N" with N decimal, an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> key_cache_number(std::string_view name) {
    // Parses the layer number: "key_cache.+07" gives 7. Bare "key_cache." or "key_cache.+" gives
    // nullopt because no digits remain, "key_cache.3a" fails the end check, and values past 64
    // bits fail through `from_chars`' error code.
    constexpr std::string_view prefix = "key_cache.";
    if (!name.starts_with(prefix)) return std::nullopt;
    auto digits = name.substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The batch axis (dims[0]) is not checked here because allocation replaces it. MAX_LEN and KV_DIM
// must be concrete and at least 1, so a dynamic -1 in either is rejected.
OrtResult<void> check_cache_input(const ort::IoInfo& input) {
    if (!detail::is_float_kv(input.element_type))
        return invalid_argument(fmt::format("static-cache tensor '{}' must be Float32, Float16, or BFloat16, got {}",
                                            input.name, ort::to_string(input.element_type)));
    if (input.dims.size() != 3 || input.dims[1] < 1 || input.dims[2] < 1)
        return invalid_argument(fmt::format("static-cache tensor '{}' must have shape [B, MAX_LEN, KV_DIM], got {}",
                                            input.name, dims_text(input.dims)));
    return {};
}

}  // namespace

// Returns nullopt, not an error, when the model lacks `write_indices`, `nonpad_kv_seqlen` or any
// `key_cache.N` input, meaning it is not a static-cache model. Once those are present, any missing
// or inconsistent layer is an error.
OrtResult<std::optional<StaticCacheLayout>> discover_static_cache_layers(const ort::OrtSession& session) {
    const auto& inputs = session.inputs();
    const auto& outputs = session.outputs();
    if (!find_io(inputs, "write_indices") || !find_io(inputs, "nonpad_kv_seqlen")) return std::nullopt;
    // The set removes duplicates and sorts numerically, so inputs `key_cache.10` and `key_cache.2`
    // yield layers 2 then 10. Names are rebuilt from the number, so "key_cache.+2" is looked up as
    // "key_cache.2".
    std::set<std::uint64_t> numbers;
    for (const auto& input : inputs)
        if (auto n = key_cache_number(input.name)) numbers.insert(*n);
    if (numbers.empty()) return std::nullopt;

    StaticCacheLayout layout;
    for (auto n : numbers) {
        // The empty members are filled from the validated input info further down.
        StaticCacheLayer layer{
            n,  fmt::format("key_cache.{}", n),         fmt::format("value_cache.{}", n),        {}, {}, {},
            {}, fmt::format("updated_key_cache.{}", n), fmt::format("updated_value_cache.{}", n)};
        const auto* key = find_io(inputs, layer.key_input);
        if (!key) return invalid_argument(fmt::format("missing input '{}'", layer.key_input));
        const auto* value = find_io(inputs, layer.value_input);
        if (!value) return invalid_argument(fmt::format("missing input '{}'", layer.value_input));
        if (!find_io(outputs, layer.key_output))
            return invalid_argument(fmt::format("missing output '{}'", layer.key_output));
        if (!find_io(outputs, layer.value_output))
            return invalid_argument(fmt::format("missing output '{}'", layer.value_output));
        CORVANE_TRY(check_cache_input(*key));
        CORVANE_TRY(check_cache_input(*value));
        // Key and value of one layer must agree on MAX_LEN and KV_DIM. Their batch dims are not
        // compared.
        if (key->dims[1] != value->dims[1] || key->dims[2] != value->dims[2])
            return invalid_argument(fmt::format("key/value cache shape mismatch for layer {}: {} vs {}", n,
                                                dims_text(key->dims), dims_text(value->dims)));
        if (key->element_type != value->element_type)
            return invalid_argument(fmt::format("key/value cache dtype mismatch for layer {}: {} vs {}", n,
                                                ort::to_string(key->element_type),
                                                ort::to_string(value->element_type)));
        // The first layer sets the layout's max_len and kv_dim. Every later layer must match them,
        // and also the dtype recorded from the previous layer.
        if (layout.layers.empty()) {
            layout.max_len = key->dims[1];
            layout.kv_dim = key->dims[2];
        } else {
            if (key->dims[1] != layout.max_len)
                return invalid_argument("static-cache layers have inconsistent max lengths");
            if (key->dims[2] != layout.kv_dim) return invalid_argument("static-cache layers have inconsistent KV dims");
            if (key->element_type != layout.dtype)
                return invalid_argument("static-cache layers have inconsistent dtypes");
        }
        layout.dtype = key->element_type;
        layer.key_dims = key->dims;
        layer.value_dims = value->dims;
        layer.key_type = key->element_type;
        layer.value_type = value->element_type;
        layout.layers.push_back(std::move(layer));
    }
    // `layer_count` equals the number of distinct layer numbers, not the highest number plus one.
    layout.layer_count = layout.layers.size();
    layout.has_position_ids = find_io(inputs, "position_ids") != nullptr;
    return layout;
}

// Runs the same discovery and keeps only the summary fields. It returns nullopt for a model that
// is not static-cache and passes discovery errors through.
OrtResult<std::optional<StaticCacheProbe>> probe_static_cache(const ort::OrtSession& session) {
    auto layout = CORVANE_TRY(discover_static_cache_layers(session));
    if (!layout) return std::nullopt;
    const auto& l = *layout;
    return StaticCacheProbe{l.layer_count, l.max_len, l.kv_dim, l.dtype, l.has_position_ids};
}

// Negative dims, i.e. dynamic axes left unresolved, are rejected before the size check, which
// would otherwise see them as element counts.
OrtResult<OrtTensor> allocate_zeroed_kv_tensor(const std::vector<std::int64_t>& shape, ort::TensorElementType type) {
    if (std::any_of(shape.begin(), shape.end(), [](auto d) { return d < 0; }))
        return invalid_argument(fmt::format("cannot allocate tensor with dynamic shape {}", dims_text(shape)));
    if (auto count = ort::check_tensor_shape(shape); !count)
        return invalid_argument(fmt::format("tensor shape too large: {}", dims_text(shape)));
    if (!detail::is_float_kv(type))
        return invalid_argument(fmt::format("cannot allocate static-cache tensor with dtype {}", ort::to_string(type)));
    return OrtTensor::zeroed(shape, type);
}

OrtResult<std::vector<StaticCacheBuffer>> allocate_static_cache_buffers(const StaticCacheLayout& layout,
                                                                        std::uint64_t batch) {
    std::vector<StaticCacheBuffer> buffers;
    for (const auto& layer : layout.layers) {
        // Each layer contributes its key buffer and then its value buffer, so two layers give four
        // buffers in the order key 2, value 2, key 10, value 10. Pointers avoid copying the dims
        // and names.
        for (auto [dims, type, in, out] :
             {std::tuple{&layer.key_dims, layer.key_type, &layer.key_input, &layer.key_output},
              std::tuple{&layer.value_dims, layer.value_type, &layer.value_input, &layer.value_output}}) {
            auto shape = *dims;
            // Only the batch axis is overridden, and the alternate starts null until the
            // handle-swap fallback adds one.
            shape[0] = static_cast<std::int64_t>(batch);
            auto tensor = CORVANE_TRY(allocate_zeroed_kv_tensor(shape, type));
            buffers.push_back({*in, *out, std::make_shared<OrtTensor>(std::move(tensor)), nullptr});
        }
    }
    return buffers;
}

// Skips buffers that already have an alternate, so a repeated call allocates nothing new. Each
// alternate copies its buffer's current shape and dtype, zero-filled.
OrtResult<void> add_static_cache_alternates(std::vector<StaticCacheBuffer>& buffers) {
    for (auto& b : buffers) {
        if (b.alternate) continue;
        auto alt = CORVANE_TRY(allocate_zeroed_kv_tensor(b.buffer->shape(), b.buffer->element_type()));
        b.alternate = std::make_shared<OrtTensor>(std::move(alt));
    }
    return {};
}

// Collects both handles of every pair so `bound_output_value` can tell a KV output from a fresh
// one, whichever of the two the last swap left bound.
std::vector<ort::capi::OrtValue*> static_cache_handles(const std::vector<StaticCacheBuffer>& buffers) {
    std::vector<ort::capi::OrtValue*> known;
    for (const auto& b : buffers) {
        known.push_back(b.buffer->value());
        if (b.alternate) known.push_back(b.alternate->value());
    }
    return known;
}

// The logits index is taken from `session.outputs()`. This matches the binding's output position
// because `run_once` binds outputs in that same order.
OrtResult<OrtTensor> read_static_cache_logits(const ort::OrtSession& session, const ort::IoBinding& binding,
                                              std::span<ort::capi::OrtValue* const> known) {
    const auto& outputs = session.outputs();
    auto logits = std::find_if(outputs.begin(), outputs.end(), [](const auto& o) { return is_logits_name(o.name); });
    if (logits == outputs.end()) return invalid_argument("model did not produce logits");
    auto value = CORVANE_TRY(binding.bound_output_value(static_cast<std::size_t>(logits - outputs.begin()), known));
    // An empty value means the logits output was one of the known KV handles.
    if (!value) return invalid_argument("logits unexpectedly aliased a KV buffer");
    return std::move(*value);
}

StaticCacheSession::StaticCacheSession(const ort::OrtSession& session, StaticCacheLayout layout, std::uint64_t batch,
                                       std::vector<StaticCacheBuffer> buffers, ort::IoBinding binding,
                                       ort::MemoryInfo cpu)
    : session_(&session),
      layout_(std::move(layout)),
      batch_(batch),
      buffers_(std::move(buffers)),
      binding_(std::move(binding)),
      cpu_(std::move(cpu)) {}

// The batch is cast to signed, so 0 and any value above INT64_MAX both fail the check. The binding
// and CPU memory info are created once and reused for every run.
OrtResult<StaticCacheSession> StaticCacheSession::create(const ort::OrtSession& session, std::uint64_t batch) {
    auto layout = CORVANE_TRY(discover_static_cache_layers(session));
    if (!layout) return invalid_argument("model does not expose static-cache key_cache/write_indices inputs");
    if (static_cast<std::int64_t>(batch) < 1)
        return invalid_argument(fmt::format("batch_size must be positive, got {}", static_cast<std::int64_t>(batch)));
    auto buffers = CORVANE_TRY(allocate_static_cache_buffers(*layout, batch));
    auto binding = CORVANE_TRY(ort::IoBinding::create(session));
    auto cpu = CORVANE_TRY(ort::MemoryInfo::cpu());
    return StaticCacheSession(session, std::move(*layout), batch, std::move(buffers), std::move(binding),
                              std::move(cpu));
}

// One run writing `s` positions from `start` in every row: `write_indices` is where the new positions
// go and `nonpad_kv_seqlen` how many positions are valid after them.
OrtResult<void> StaticCacheSession::run_once(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions,
                                             std::uint64_t s, std::uint64_t start) {
    // Input ids and positions are laid out as [batch, s], row-major.
    auto b = static_cast<std::int64_t>(batch_);
    auto shape = std::vector<std::int64_t>{b, static_cast<std::int64_t>(s)};
    auto input_ids = CORVANE_TRY(OrtTensor::from_i64_slice(ids, shape));
    std::optional<OrtTensor> position_tensor;
    if (layout_.has_position_ids) {
        if (positions.size() != ids.size()) return invalid_argument("position_ids length must match input_ids length");
        position_tensor = CORVANE_TRY(OrtTensor::from_i64_slice(positions, shape));
    }
    // Every row gets the same write index and valid length, so all rows share one length. With
    // batch 2, start 5 and s 1, `write_indices` is [5, 5] and `nonpad_kv_seqlen` is [6, 6].
    auto write =
        CORVANE_TRY(OrtTensor::from_i64(std::vector<std::int64_t>(batch_, static_cast<std::int64_t>(start)), {b}));
    auto nonpad =
        CORVANE_TRY(OrtTensor::from_i64(std::vector<std::int64_t>(batch_, static_cast<std::int64_t>(start + s)), {b}));

    // The whole binding is rebuilt on every run because handle-swap mode changes which tensor each
    // cache output points at.
    CORVANE_TRY(binding_.clear());
    // Each session input must be one of the four step inputs or a discovered cache input. Any
    // other name fails before the run.
    for (const auto& input : session_->inputs()) {
        OrtResult<void> bound;
        const auto& name = input.name;
        if (name == "input_ids")
            bound = binding_.bind_input(name, std::move(input_ids));
        else if (name == "position_ids" && position_tensor)
            bound = binding_.bind_input(name, std::move(*position_tensor));
        else if (name == "write_indices")
            bound = binding_.bind_input(name, std::move(write));
        else if (name == "nonpad_kv_seqlen")
            bound = binding_.bind_input(name, std::move(nonpad));
        else {
            auto it =
                std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.input_name == name; });
            if (it == buffers_.end()) return invalid_argument(fmt::format("unsupported static-cache input '{}'", name));
            // Binds the current `buffer`, which after a swap is the tensor the previous run wrote.
            bound = binding_.bind_input(name, it->buffer);
        }
        CORVANE_TRY(std::move(bound));
    }
    for (const auto& output : session_->outputs()) {
        OrtResult<void> bound;
        auto it =
            std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.output_name == output.name; });
        // Outputs that are not caches, such as logits, are allocated by the runtime in CPU memory.
        if (it == buffers_.end()) {
            bound = binding_.bind_output_to_device(output.name, cpu_);
        } else if (handle_swap_) {
            if (!it->alternate)
                return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", output.name));
            bound = binding_.bind_output(output.name, it->alternate);
        } else {
            bound = binding_.bind_output(output.name, it->buffer);
        }
        CORVANE_TRY(std::move(bound));
    }
    CORVANE_TRY(session_->run_with_binding(binding_));
    if (handle_swap_)
        for (auto& b : buffers_) std::swap(b.buffer, b.alternate);
    return {};
}

OrtResult<void> StaticCacheSession::run(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions,
                                        std::uint64_t s, std::uint64_t start) {
    // The whole write must fit within MAX_LEN: with max_len 128, start 120 and s 10, the end is
    // 130 and the write is rejected.
    if (start + s > static_cast<std::uint64_t>(layout_.max_len))
        return invalid_argument(
            fmt::format("static-cache write {}..{} exceeds capacity {}", start, start + s, layout_.max_len));
    // In place first; a failure there retries once with separate output buffers, and the session
    // keeps that mode. A second failure reports both, since either may be the real cause.
    auto first = run_once(ids, positions, s, start);
    // The fallback is tried only once per session. When already in handle-swap mode, a failure is
    // returned unchanged. If allocating the alternates fails, that error is returned and the mode
    // stays in place.
    if (!first && !handle_swap_) {
        CORVANE_TRY(add_static_cache_alternates(buffers_));
        handle_swap_ = true;
        auto second = run_once(ids, positions, s, start);
        if (!second)
            return invalid_argument(
                fmt::format("static-cache in-place alias run failed ({}); handle-swap fallback also failed ({})",
                            first.error().to_string(), second.error().to_string()));
        return {};
    }
    return first;
}

OrtResult<OrtTensor> StaticCacheSession::read_logits() {
    // The handles are gathered on every call because each swap exchanges which tensor is `buffer`.
    auto known = static_cache_handles(buffers_);
    return read_static_cache_logits(*session_, binding_, known);
}

OrtResult<OrtTensor> StaticCacheSession::prefill(std::span<const std::int64_t> input_ids,
                                                 std::span<const std::int64_t> position_ids) {
    // Takes `batch` rows of equal length s, flattened. With batch 2 and 6 ids, s is 3, the write
    // covers positions 0 to 2, and the length becomes 3. Prefill always starts at 0, so it
    // replaces any earlier sequence.
    if (input_ids.empty() || input_ids.size() % batch_ != 0)
        return invalid_argument(
            fmt::format("input_ids length {} is not a non-empty multiple of batch {}", input_ids.size(), batch_));
    std::uint64_t s = input_ids.size() / batch_;
    CORVANE_TRY(run(input_ids, position_ids, s, 0));
    // The length is updated only after the run succeeded, so a failed prefill leaves the previous
    // length in place.
    length_ = s;
    return read_logits();
}

OrtResult<OrtTensor> StaticCacheSession::step(std::span<const std::int64_t> input_ids,
                                              std::span<const std::int64_t> position_ids) {
    // Takes one token per row, written at the current length, which then grows by one.
    if (input_ids.size() != batch_)
        return invalid_argument(
            fmt::format("static-cache step expects {} token ids, got {}", batch_, input_ids.size()));
    CORVANE_TRY(run(input_ids, position_ids, 1, length_));
    length_ += 1;
    return read_logits();
}

// Only lowers the logical length; the buffers are not cleared. The next run writes from `target`,
// and `nonpad_kv_seqlen` bounds the valid positions so stale entries beyond it are ignored.
// Rewinding to the current length is allowed.
OrtResult<void> StaticCacheSession::rewind(std::uint64_t target) {
    if (target > length_)
        return invalid_argument(fmt::format("cannot rewind static cache from {} to larger length {}", length_, target));
    length_ = target;
    return {};
}

}  // namespace corvane::decode
