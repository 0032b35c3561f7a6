// DecodeSession: construction and the decode step (bound and captured-graph paths).
//
// A step feeds the new tokens, the mask over every position and one position id per token, and
// adds the number of new tokens to `length_` only once the run succeeded. SharedBuffer steps grow
// the buffers first when the new length exceeds the capacity (and fail past max_length); the graph
// writes the new positions in place. ZeroCopyRebind steps take the present outputs as the next
// step's past and clear the binding's inputs, so that the old past tensors are freed.
//
// Captured graphs (single-token SharedBuffer steps on a capturing session): the graph is recorded
// against fixed input tensors and buffer addresses, so every step writes into the same tensors and
// anything that replaces a buffer or changes a shape (growth, rewind) re-keys the graph. A failure
// while setting the capture up falls back to the bound path for the rest of the session; a failed
// run after that is an error of its own.
#include "decode/decode_session.hpp"

#include <atomic>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "decode/kv_copy.hpp"
#include "decode/profile.hpp"

namespace corvane::decode {

using ort::invalid_argument;
using ort::OrtResult;
using ort::OrtTensor;
using ort::SharedTensor;

namespace {

// Process-wide and atomic, so concurrently created sessions draw distinct ids from one sequence;
// it starts at 1 so the first id issued is 1.
std::atomic<std::uint32_t> g_graph_counter{1};

// Builds an i64 tensor of the given shape from `values` and wraps it in a SharedTensor, so that
// the binding and the caller (or the capture state) can hold the same tensor.
OrtResult<SharedTensor> i64_tensor(std::span<const std::int64_t> values, std::vector<std::int64_t> shape) {
    auto t = CORVANE_TRY(OrtTensor::from_i64_slice(values, std::move(shape)));
    return std::make_shared<OrtTensor>(std::move(t));
}

}  // namespace

// Positive 31-bit ids: -1, which the bound path passes to run without capturing, is never issued.
std::int32_t next_graph_id() {
    // Only the low 31 bits are kept, and a masked 0 is mapped to the largest id. For example, a
    // counter value of 0x8000'0000 masks to 0 and is returned as 0x7FFF'FFFF, so neither 0 nor a
    // negative id is ever issued.
    std::uint32_t id = g_graph_counter.fetch_add(1) & 0x7FFF'FFFFu;
    return static_cast<std::int32_t>(id == 0 ? 0x7FFF'FFFFu : id);
}

// Classifies each session input by token role and maps each output to its KV pair once, in session
// order, so the binding loops can index `input_roles_` and `output_pair_` by input or output
// number. `past_` starts with one null entry per pair; `create` fills it in shared-buffer mode,
// and otherwise the first bound step binds empty past tensors.
DecodeSession::DecodeSession(const ort::OrtSession& session, ort::IoBinding binding, ort::MemoryInfo cpu,
                             std::vector<KvPair> pairs, bool shared_buffer)
    : session_(&session),
      binding_(std::move(binding)),
      cpu_(std::move(cpu)),
      kv_pairs_(std::move(pairs)),
      shared_buffer_(shared_buffer),
      past_(kv_pairs_.size()) {
    for (const auto& input : session.inputs()) {
        auto role = token_input_role(input.name);
        // Any recognised token role other than input ids or attention mask is treated as position
        // ids.
        input_roles_.push_back(!role                                ? Role::None
                               : *role == TokenInput::InputIds      ? Role::InputIds
                               : *role == TokenInput::AttentionMask ? Role::AttentionMask
                                                                    : Role::PositionIds);
    }
    for (std::size_t o = 0; o < session.outputs().size(); ++o) {
        const auto& name = session.outputs()[o].name;
        std::optional<std::size_t> pair;
        // The first pair whose present name matches wins. An output with no pair gets nullopt and
        // is later bound to CPU memory or read as logits.
        for (std::size_t p = 0; p < kv_pairs_.size() && !pair; ++p)
            if (kv_pairs_[p].present_name == name) pair = p;
        output_pair_.push_back(pair);
        // Only the first output with a logits name is remembered.
        if (!logits_output_ && is_logits_name(name)) logits_output_ = o;
    }
}

// `graph_id_` is exchanged to nullopt so that the moved-from object's destructor cannot discard
// the graph this object now owns.
DecodeSession::DecodeSession(DecodeSession&& o) noexcept
    : session_(o.session_),
      device_allocator_(std::move(o.device_allocator_)),
      binding_(std::move(o.binding_)),
      cpu_(std::move(o.cpu_)),
      kv_pairs_(std::move(o.kv_pairs_)),
      input_roles_(std::move(o.input_roles_)),
      output_pair_(std::move(o.output_pair_)),
      logits_output_(o.logits_output_),
      shared_buffer_(o.shared_buffer_),
      past_(std::move(o.past_)),
      length_(o.length_),
      max_length_(o.max_length_),
      capacity_(o.capacity_),
      capture_(std::move(o.capture_)),
      graph_id_(std::exchange(o.graph_id_, std::nullopt)),
      graph_bound_(o.graph_bound_),
      graph_disabled_(o.graph_disabled_) {}

DecodeSession::~DecodeSession() {
    // The discard result is dropped because a destructor has no way to report it.
    if (graph_id_) (void)session_->discard_captured_graph(*graph_id_);
}

// The binding mode is shared when it is requested explicitly, or when the request is the model
// default and the session reports past/present buffer sharing. A non-shared session returns at
// once with null past entries. A shared one gets one KV buffer per pair, sized [batch, …, capacity
// on the sequence axis], allocated from the session's device KV allocator when it has one.
OrtResult<DecodeSession> DecodeSession::create(const ort::OrtSession& session, DecodeSessionOptions options) {
    auto pairs = CORVANE_TRY(discover_kv_pairs(session));
    bool shared = options.mode == KvBindingRequest::SharedBuffer ||
                  (options.mode == KvBindingRequest::ModelDefault && session.past_present_share_buffer());
    auto binding = CORVANE_TRY(ort::IoBinding::create(session));
    auto cpu = CORVANE_TRY(ort::MemoryInfo::cpu());
    DecodeSession s(session, std::move(binding), std::move(cpu), std::move(pairs), shared);
    if (!shared) return s;

    if (!options.max_length) return invalid_argument("DecodeSession shared-buffer mode requires max_length");
    // The first capacity is the bucket for zero positions under max_length; `step` grows to a
    // larger bucket when a step needs more room.
    std::uint64_t capacity = kv_capacity_bucket(0, *options.max_length);
    // Tensor dimensions are i64, so a capacity above the i64 range cannot be expressed as a shape.
    if (capacity > detail::kI64Max) return invalid_argument("max_length exceeds i64");
    auto device = session.device_kv_allocator();
    std::optional<ort::AllocatorHandle> fallback;
    if (!device) {
        fallback = CORVANE_TRY(ort::ort_default_allocator());
    }
    const ort::AllocatorHandle& allocator = device ? *device : *fallback;
    for (std::size_t i = 0; i < s.kv_pairs_.size(); ++i) {
        const auto& pair = s.kv_pairs_[i];
        auto shape = pair.dims;
        // Only the batch and sequence axes are set here. Every other dimension must already be
        // static in the model's declared shape, otherwise the buffer cannot be sized.
        shape[0] = static_cast<std::int64_t>(options.batch);
        shape[pair.seq_axis] = static_cast<std::int64_t>(capacity);
        for (std::size_t d = 1; d < shape.size(); ++d)
            if (d != pair.seq_axis && shape[d] < 0)
                return invalid_argument(
                    fmt::format("cannot infer shared-buffer static dimension {} for '{}'", d, pair.past_name));
        // Zero-filled: stale memory could poison positions the mask hides.
        auto buffer = CORVANE_TRY(device ? OrtTensor::allocate(shape, pair.element_type, allocator)
                                         : OrtTensor::zeroed(shape, pair.element_type));
        s.past_[i] = std::make_shared<OrtTensor>(std::move(buffer));
    }
    // `max_length_` is set only in shared-buffer mode. `step` dereferences it only on that path.
    s.max_length_ = options.max_length;
    s.capacity_ = capacity;
    s.device_allocator_ = std::move(device);
    return s;
}

// The shared-buffer path checks room before running. For example, with length 510, capacity 512
// and 4 new ids, required is 514; if that is within max_length, the buffers grow to the bucket for
// 514 first. Past max_length the step fails with nothing run and the length unchanged.
OrtResult<StepOutput> DecodeSession::step(std::span<const std::int64_t> input_ids,
                                          std::span<const std::int64_t> attention_mask,
                                          std::span<const std::int64_t> position_ids,
                                          std::optional<StepOptions> options) {
    if (input_ids.empty()) return invalid_argument("decode step requires at least one input id");
    if (position_ids.size() != input_ids.size())
        return invalid_argument("position_ids length must match input_ids length");
    if (!shared_buffer_) return bound_step(input_ids, attention_mask, position_ids);

    std::uint64_t required = 0;
    // A checked add: on wrap-around the step fails instead of computing a small `required`.
    if (__builtin_add_overflow(length_, input_ids.size(), &required)) return invalid_argument("decode length overflow");
    if (required > *max_length_)
        return invalid_argument(
            fmt::format("requested KV capacity {} exceeds model max_length {}", required, *max_length_));
    if (required > capacity_) CORVANE_TRY(grow(kv_capacity_bucket(required, *max_length_)));

    // The first step (a prompt, or a single token at length 0) always runs bound: a captured graph
    // replays one token against KV that is already there.
    if (input_ids.size() == 1 && session_->graph_capture() && !graph_disabled_ && length_ != 0) {
        bool fallback = false;
        auto out = captured_step(input_ids, attention_mask, position_ids, options && options->greedy, fallback);
        // A captured run that succeeded, or failed after set-up (`fallback` false), is returned as
        // is. Only a set-up failure falls through to disabling capture.
        if (out || !fallback) return out;
        logging::logger("corvane_ort::decode")
            ->warn(
                "CUDA graph decode setup failed; disabling graph capture and falling back to the standard decode "
                "path for the rest of this session error={}",
                out.error().to_string());
        // Disabling is permanent for this session. Dropping `capture_` releases the fixed input
        // and logits tensors the graph was keyed to.
        graph_disabled_ = true;
        capture_.reset();
    }
    // Prompts, the first token, non-capturing sessions, non-shared sessions and sessions whose
    // capture was disabled all run here.
    return bound_step(input_ids, attention_mask, position_ids);
}

OrtResult<OrtTensor> DecodeSession::step_logits(std::span<const std::int64_t> input_ids,
                                                std::span<const std::int64_t> attention_mask,
                                                std::span<const std::int64_t> position_ids) {
    // No step options are passed, so the captured path returns logits rather than a token.
    auto out = CORVANE_TRY(step(input_ids, attention_mask, position_ids));
    if (auto* token = std::get_if<std::uint32_t>(&out))  // only the captured greedy path yields a token
        return invalid_argument(fmt::format("decode step returned token {} instead of logits", *token));
    return std::move(std::get<OrtTensor>(out));
}

OrtResult<std::uint32_t> DecodeSession::step_greedy(std::span<const std::int64_t> input_ids,
                                                    std::span<const std::int64_t> attention_mask,
                                                    std::span<const std::int64_t> position_ids) {
    // With greedy set, the captured path takes the argmax on its bound logits and skips the deep
    // copy. The bound path returns logits, and the argmax is taken here instead.
    auto out = CORVANE_TRY(step(input_ids, attention_mask, position_ids, StepOptions{.greedy = true}));
    if (auto* token = std::get_if<std::uint32_t>(&out)) return *token;
    ProfileSpan span("ort.sampling");
    return std::get<OrtTensor>(out).argmax_last_row();
}

// Binds the three token tensors by input name according to `input_roles_`. Inputs with no token
// role (the KV past inputs) are skipped here and bound by `bind_past_inputs`.
OrtResult<void> DecodeSession::bind_token_inputs(const SharedTensor& ids, const SharedTensor& mask,
                                                 const SharedTensor& positions) {
    const auto& inputs = session_->inputs();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const SharedTensor* t = input_roles_[i] == Role::InputIds        ? &ids
                                : input_roles_[i] == Role::AttentionMask ? &mask
                                : input_roles_[i] == Role::PositionIds   ? &positions
                                                                         : nullptr;
        if (!t) continue;
        CORVANE_TRY(binding_.bind_input(inputs[i].name, *t));
    }
    return {};
}

// In shared-buffer mode every entry is set by `create`. In the other mode, entries are null before
// the first step, or when a step produced no present output for that pair.
OrtResult<void> DecodeSession::bind_past_inputs() {
    for (std::size_t i = 0; i < kv_pairs_.size(); ++i) {
        const auto& pair = kv_pairs_[i];
        if (past_[i]) {
            CORVANE_TRY(binding_.bind_input(pair.past_name, past_[i]));
            continue;
        }
        // No past yet: an empty sequence axis says "no positions" to the graph.
        auto shape = pair.dims;
        // Batch 1 and length 0 on the sequence axis. For example, declared dims [-1, 8, -1, 64]
        // with sequence axis 2 become [1, 8, 0, 64]; any other dimension below 1 cannot be
        // inferred and fails.
        shape[0] = 1;
        shape[pair.seq_axis] = 0;
        for (std::size_t d = 1; d < shape.size(); ++d)
            if (d != pair.seq_axis && shape[d] < 1)
                return invalid_argument(
                    fmt::format("cannot infer static dimension {} for empty KV input '{}'", d, pair.past_name));
        auto empty = CORVANE_TRY(OrtTensor::allocate_default(std::move(shape), pair.element_type));
        CORVANE_TRY(binding_.bind_input(pair.past_name, std::move(empty)));
    }
    return {};
}

// Every call builds fresh [1, n] id and position tensors and a [1, m] mask. It clears and rebinds
// everything, then binds outputs: in shared mode the KV outputs go to the same buffers as the past
// inputs, so the model writes new positions in place; all other outputs go to CPU memory.
OrtResult<StepOutput> DecodeSession::bound_step(std::span<const std::int64_t> input_ids,
                                                std::span<const std::int64_t> attention_mask,
                                                std::span<const std::int64_t> position_ids) {
    auto n = static_cast<std::int64_t>(input_ids.size());
    auto ids = CORVANE_TRY(i64_tensor(input_ids, {1, n}));
    auto mask = CORVANE_TRY(i64_tensor(attention_mask, {1, static_cast<std::int64_t>(attention_mask.size())}));
    auto positions = CORVANE_TRY(i64_tensor(position_ids, {1, n}));

    std::vector<ort::capi::OrtValue*> aliased;
    {
        ProfileSpan span("ort.bind_inputs");
        CORVANE_TRY(binding_.clear());
        // A full clear drops the outputs a captured graph was bound with, so the next captured
        // step must bind them again.
        graph_bound_ = false;
        CORVANE_TRY(bind_token_inputs(ids, mask, positions));
        CORVANE_TRY(bind_past_inputs());
        const auto& outputs = session_->outputs();
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            if (shared_buffer_ && output_pair_[o]) {
                const auto& buffer = past_[*output_pair_[o]];
                if (!buffer)
                    return invalid_argument(
                        fmt::format("missing shared KV buffer for '{}'", kv_pairs_[*output_pair_[o]].past_name));
                CORVANE_TRY(binding_.bind_output(outputs[o].name, buffer));
                aliased.push_back(buffer->value());
            } else {
                CORVANE_TRY(binding_.bind_output_to_device(outputs[o].name, cpu_));
            }
        }
    }
    {
        ProfileSpan span("ort.session_run");
        // On a capturing session, graph id -1 runs without recording, and `next_graph_id` never
        // issues it.
        if (session_->graph_capture() && !graph_disabled_)
            CORVANE_TRY(session_->run_with_binding_graph_id(binding_, -1));
        else
            CORVANE_TRY(session_->run_with_binding(binding_));
    }
    ProfileSpan span("ort.extract_outputs");
    // The graph has written the positions: the length moves even if no logits come back.
    std::uint64_t new_length = 0;
    // The overflow check comes after the run but before `length_` changes, so a failure here
    // leaves the length as it was.
    if (__builtin_add_overflow(length_, input_ids.size(), &new_length))
        return invalid_argument("decode length overflow");
    std::optional<OrtTensor> logits;
    if (shared_buffer_) {
        auto values = CORVANE_TRY(binding_.bound_output_values(aliased));
        // Logits are taken only if the remembered output index is within the returned values and
        // that entry holds a value.
        if (logits_output_ && *logits_output_ < values.size() && values[*logits_output_])
            logits = std::move(*values[*logits_output_]);
    } else {
        auto tensors = CORVANE_TRY(binding_.output_tensors());
        std::vector<SharedTensor> next(kv_pairs_.size());
        const auto& outputs = session_->outputs();
        // Present outputs become the next past, indexed by pair. The first non-KV output is taken
        // provisionally as logits and replaced by any later output with a logits name. A pair
        // absent from the outputs keeps a null entry, so the next step binds an empty past for it.
        for (std::size_t o = 0; o < tensors.size() && o < outputs.size(); ++o) {
            auto& tensor = tensors[o];
            if (output_pair_[o])
                next[*output_pair_[o]] = std::make_shared<OrtTensor>(std::move(tensor));
            else if (!logits || is_logits_name(outputs[o].name))
                logits = std::move(tensor);
        }
        // The whole past set is replaced, so the previous step's present tensors are released once
        // the binding no longer references them.
        past_ = std::move(next);
        // The binding would keep the previous past tensors alive until the next step.
        (void)binding_.clear_inputs();
    }
    length_ = new_length;
    if (!logits) return invalid_argument("model did not produce logits");
    return std::move(*logits);
}

void DecodeSession::assign_graph_id() { graph_id_ = next_graph_id(); }

// Re-keys only when a graph has been bound under the current id. The old recording is discarded, a
// fresh id is taken, and `graph_bound_` is cleared so the next captured step binds its outputs
// again.
void DecodeSession::rekey_graph() {
    if (!graph_bound_) return;
    if (graph_id_) (void)session_->discard_captured_graph(*graph_id_);
    assign_graph_id();
    graph_bound_ = false;
}

// Built lazily on the first captured step and kept until reset. It needs an allocated KV bucket
// and a logits output with a static last dimension. Ids and positions are [1, 1], and the mask is
// [1, capacity_] of zeros, so every step writes into these same tensors at fixed addresses. The
// logits buffer is [1, 1, vocab] in the model's element type.
OrtResult<void> DecodeSession::ensure_capture_state() {
    if (capture_) return {};
    if (capacity_ == 0) return invalid_argument("captured decode requires an allocated KV bucket");
    const ort::IoInfo* logits = nullptr;
    for (const auto& out : session_->outputs())
        if (is_logits_name(out.name)) {
            logits = &out;
            break;
        }
    if (!logits) return invalid_argument("model exposes no logits output");
    if (logits->dims.empty() || logits->dims.back() < 1)
        return invalid_argument("logits output has no static vocab dim");
    auto vocab = logits->dims.back();
    CaptureState c;
    std::int64_t zero = 0;
    auto ids = CORVANE_TRY(i64_tensor({&zero, 1}, {1, 1}));
    auto pos = CORVANE_TRY(i64_tensor({&zero, 1}, {1, 1}));
    auto mask = CORVANE_TRY(
        OrtTensor::from_i64(std::vector<std::int64_t>(capacity_, 0), {1, static_cast<std::int64_t>(capacity_)}));
    auto out = CORVANE_TRY(OrtTensor::allocate_default({1, 1, vocab}, logits->element_type));
    c.input_ids = std::move(ids);
    c.position_ids = std::move(pos);
    c.attention_mask = std::make_shared<OrtTensor>(std::move(mask));
    c.logits = std::make_shared<OrtTensor>(std::move(out));
    c.mask_capacity = capacity_;
    c.vocab = static_cast<std::uint64_t>(vocab);
    capture_ = std::move(c);
    // A new capture state means new tensor addresses, so any graph recorded against the previous
    // ones is discarded before a new id is assigned.
    if (graph_bound_) {
        if (graph_id_) (void)session_->discard_captured_graph(*graph_id_);
        graph_bound_ = false;
    }
    assign_graph_id();
    return {};
}

OrtResult<StepOutput> DecodeSession::captured_step(std::span<const std::int64_t> input_ids,
                                                   std::span<const std::int64_t> attention_mask,
                                                   std::span<const std::int64_t> position_ids, bool greedy,
                                                   bool& fallback) {
    // `fallback` stays true until the run itself, so every error before it (capture state, mask
    // length, binding) counts as a set-up failure and makes `step` disable capture.
    fallback = true;
    CORVANE_TRY(ensure_capture_state());
    auto& c = *capture_;
    {
        ProfileSpan span("ort.write_step_inputs");
        std::uint64_t m = attention_mask.size();
        // The mask width was fixed at capture time, so an attention length beyond it cannot be
        // written into the captured mask.
        if (m > c.mask_capacity)
            return invalid_argument(
                fmt::format("attention length {} exceeds captured mask capacity {}", m, c.mask_capacity));
        CORVANE_TRY(c.input_ids->write_i64_prefix(input_ids.first(1)));
        CORVANE_TRY(c.position_ids->write_i64_prefix(position_ids.first(1)));
        // Only the difference from the previous step is written: usually one more 1.
        if (c.mask_filled < m) {
            CORVANE_TRY(c.attention_mask->fill_i64_range(c.mask_filled, m - c.mask_filled, 1));
        } else if (m < c.mask_filled) {
            CORVANE_TRY(c.attention_mask->fill_i64_range(m, c.mask_filled - m, 0));
        }
        c.mask_filled = m;
    }
    {
        ProfileSpan span("ort.bind_inputs");
        // Once a graph is bound, only the inputs are cleared. The outputs stay bound to the KV
        // buffers and `c.logits`, which the recorded graph writes to; otherwise the binding is
        // cleared fully and the outputs are bound below.
        CORVANE_TRY(graph_bound_ ? binding_.clear_inputs() : binding_.clear());
        CORVANE_TRY(bind_token_inputs(c.input_ids, c.attention_mask, c.position_ids));
        CORVANE_TRY(bind_past_inputs());
        if (!graph_bound_) {
            const auto& outputs = session_->outputs();
            for (std::size_t o = 0; o < outputs.size(); ++o) {
                OrtResult<void> s;
                if (output_pair_[o]) {
                    const auto& buffer = past_[*output_pair_[o]];
                    if (!buffer)
                        return invalid_argument(
                            fmt::format("missing shared KV buffer for '{}'", kv_pairs_[*output_pair_[o]].past_name));
                    // KV outputs alias the past buffers so the graph writes in place, and logits
                    // go to the fixed `c.logits` so every replay writes to the same address.
                    s = binding_.bind_output(outputs[o].name, buffer);
                } else if (is_logits_name(outputs[o].name)) {
                    s = binding_.bind_output(outputs[o].name, c.logits);
                } else {
                    s = binding_.bind_output_to_device(outputs[o].name, cpu_);
                }
                CORVANE_TRY(std::move(s));
            }
        }
    }
    {
        ProfileSpan span("ort.session_run");
        // Run options that cannot be prepared are still set-up, a reason to give up capturing; a
        // failed run is the step's failure and capturing goes on with a new capture state.
        if (auto run = session_->run_with_binding_graph_id(binding_, *graph_id_); !run) {
            // A failure at any stage other than RunOptions drops `capture_`. The next captured
            // step then builds new tensors, and because `graph_bound_` is still set, it discards
            // the old graph id and assigns a new one.
            fallback = run.error().stage == ort::GraphRunError::Stage::RunOptions;
            if (!fallback) capture_.reset();
            return std::unexpected(std::move(run.error().error));
        }
    }
    fallback = false;
    // Lets the next captured step skip output binding and clear only the inputs.
    graph_bound_ = true;
    if (length_ == std::numeric_limits<std::uint64_t>::max()) return invalid_argument("decode length overflow");
    length_ += 1;
    ProfileSpan span("ort.extract_outputs");
    if (greedy) {
        // The argmax is read straight from the bound logits, so no copy is made.
        return CORVANE_TRY(c.logits->argmax_last_row());
    }
    // The next replay overwrites the bound logits: the caller gets its own copy.
    return CORVANE_TRY(c.logits->deep_clone());
}

}  // namespace corvane::decode
