#pragma once
// Continuous batching: B independent sequences, one per row, advanced together through one decoder.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/try.hpp"
#include "decode/batch_rows.hpp"
#include "decode/static_cache.hpp"
#include "ort/io_binding.hpp"
#include "ort/memory.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::decode {

// How the prompts of several rows can share one prefill pass.
enum class GroupPrefill {
    None,          // one row per pass
    EqualLengths,  // rows with as many tokens each (the logits hold the last position only)
    Padded,        // rows of any lengths, shorter ones padded on the right
};

// One row's tokens in a group prefill pass, written from the row's current length on.
struct PrefillPart {
    std::size_t row = 0;
    std::span<const std::int64_t> tokens;
};

class BatchRunner {
  public:
    virtual ~BatchRunner() = default;
    virtual std::uint64_t batch_size() const = 0;
    virtual std::uint64_t max_len() const = 0;
    virtual ort::OrtResult<std::uint64_t> row_length(std::size_t row) const = 0;
    virtual std::vector<std::size_t> active_rows() const = 0;
    // The same rows written into `out`, which keeps its capacity.
    virtual void active_rows_into(std::vector<std::size_t>& out) const { out = active_rows(); }
    virtual ort::OrtResult<void> deactivate_row(std::size_t row) = 0;
    virtual ort::OrtResult<void> assign_row(std::size_t row) = 0;
    // One token per row (row order); logits [B, 1, V] with row r at batch index r.
    virtual ort::OrtResult<ort::OrtTensor> advance_rows(std::span<const std::int64_t> next_token_ids,
                                                        std::span<const std::int64_t> position_ids,
                                                        std::span<const bool> advance_mask) = 0;
    // One token per active row, in the order of `active_rows()`; logits [k, 1, V] in that order.
    virtual ort::OrtResult<ort::OrtTensor> advance_active_rows(std::span<const std::int64_t> next_token_ids,
                                                               std::span<const std::int64_t> position_ids) = 0;

    // Whether `prefill_row` runs many tokens of a row in one pass. Without it a prompt goes
    // through `advance_rows`, one token per pass.
    virtual bool prefills_in_chunks() const { return false; }
    // One pass over `tokens` of one active row, written from its current length on; no other row's
    // KV or length changes. Float32 logits [1, 1, V] of the last token.
    virtual ort::OrtResult<ort::OrtTensor> prefill_row(std::size_t row, std::span<const std::int64_t> tokens,
                                                       std::span<const std::int64_t> positions);
    // Whether `prefill_rows` can run several rows' chunks in one pass, and of which lengths.
    virtual GroupPrefill group_prefill() const { return GroupPrefill::None; }
    // One pass over the chunks of distinct active rows (one pass per run of neighbouring batch
    // entries), each at positions from its row's length on; no other row's KV or length changes.
    // Float32 logits [k, 1, V], entry i those of part i's last token.
    virtual ort::OrtResult<ort::OrtTensor> prefill_rows(std::span<const PrefillPart> parts);
};

namespace detail {
// Index runs of `entries` (distinct batch entries): each run's entries are consecutive, in
// ascending order.
std::vector<std::vector<std::size_t>> entry_runs(std::span<const std::size_t> entries);
// The padded width of a group pass: its longest part.
std::size_t longest_part(std::span<const PrefillPart> parts);
// Checks the parts of a group prefill against `mode` and the row count: distinct rows in range,
// at least one token each, equal counts unless padded.
ort::OrtResult<void> check_parts(std::span<const PrefillPart> parts, GroupPrefill mode, std::size_t rows);
// Float32 [1, V] at position `seq` of entry `entry` of Float32, Float16 or BFloat16 logits [k, S, V],
// into `out` at `at` * V (`out` sized on first use).
ort::OrtResult<void> copy_position_logits(const ort::OrtTensor& logits, std::size_t entry, std::size_t seq,
                                          std::vector<float>& out, std::size_t at, std::size_t parts);
// Whether a decoder's logits keep every position ([B, S, V] with S not fixed at 1).
bool logits_keep_positions(const ort::OrtSession& session);

// A group prefill in one pass per run of neighbouring `entries` (part i in entry entries[i]):
// `pass(first entry, run, positions, logits)` runs one, with width positions per entry from its row's
// length on (or `positions`, for a single part). Each part's last-token logits are gathered: Float32
// [parts, 1, V]. The rows' lengths grow by their tokens only once every run has succeeded, so a
// failure leaves every row where it was and the caller may run the same chunks again.
template <typename Pass>
ort::OrtResult<ort::OrtTensor> prefill_in_runs(RowTable& table, std::span<const PrefillPart> parts,
                                               std::span<const std::size_t> entries, std::size_t width,
                                               std::span<const std::int64_t> positions, Pass&& pass) {
    std::vector<float> out;
    std::vector<std::int64_t> run_positions;
    for (const auto& run : entry_runs(entries)) {
        run_positions.resize(run.size() * width);
        for (std::size_t j = 0; j < run.size(); ++j) {
            const auto length = static_cast<std::int64_t>(table.length(parts[run[j]].row));
            for (std::size_t t = 0; t < width; ++t)
                run_positions[j * width + t] = positions.empty() ? length + static_cast<std::int64_t>(t) : positions[t];
        }
        std::optional<ort::OrtTensor> logits;
        CORVANE_TRY(pass(entries[run.front()], std::span<const std::size_t>(run),
                         std::span<const std::int64_t>(run_positions), logits));
        for (std::size_t j = 0; j < run.size(); ++j)
            CORVANE_TRY(copy_position_logits(*logits, j, parts[run[j]].tokens.size() - 1, out, run[j], parts.size()));
    }
    for (const auto& part : parts) table.set_length(part.row, table.length(part.row) + part.tokens.size());
    const auto vocab = static_cast<std::int64_t>(out.size() / parts.size());
    return ort::OrtTensor::from_f32(std::move(out), {static_cast<std::int64_t>(parts.size()), 1, vocab});
}
}  // namespace detail

// Whether a decoder's input_ids take a sequence of tokens per row ([batch, dynamic] after the
// role match), so that a prompt can be run in chunks.
bool takes_token_chunks(const ort::OrtSession& session);
// The last position of Float32, Float16 or BFloat16 logits [1, S, V], as Float32 [1, 1, V].
ort::OrtResult<ort::OrtTensor> last_position_logits(const ort::OrtTensor& logits);

// The V logits of one position of a Float32 [B, S, V] tensor.
ort::OrtResult<std::vector<float>> batch_logits_row(const ort::OrtTensor& logits, std::size_t row, std::size_t seq);
// The same row copied into `out`, which keeps its capacity (no allocation once it holds V floats).
ort::OrtResult<void> batch_logits_row_into(const ort::OrtTensor& logits, std::size_t row, std::size_t seq,
                                           std::vector<float>& out);

// Static-cache decoders: logical rows live in physical slots of the [B, MAX_LEN, KV_DIM] caches,
// which compaction packs to the front so that a step can run over the active rows only.
class StaticCacheBatch final : public BatchRunner {
  public:
    // The session must outlive the runner.
    static ort::OrtResult<std::unique_ptr<StaticCacheBatch>> create(const ort::OrtSession& session,
                                                                    std::uint64_t batch_size);

    std::uint64_t batch_size() const override { return batch_; }
    std::uint64_t max_len() const override { return static_cast<std::uint64_t>(layout_.max_len); }
    ort::OrtResult<std::uint64_t> row_length(std::size_t row) const override;
    std::vector<std::size_t> active_rows() const override;
    void active_rows_into(std::vector<std::size_t>& out) const override;
    ort::OrtResult<void> deactivate_row(std::size_t row) override;
    ort::OrtResult<void> assign_row(std::size_t row) override;
    ort::OrtResult<ort::OrtTensor> advance_rows(std::span<const std::int64_t> next_token_ids,
                                                std::span<const std::int64_t> position_ids,
                                                std::span<const bool> advance_mask) override;
    ort::OrtResult<ort::OrtTensor> advance_active_rows(std::span<const std::int64_t> next_token_ids,
                                                       std::span<const std::int64_t> position_ids) override;
    bool prefills_in_chunks() const override { return chunks_; }
    ort::OrtResult<ort::OrtTensor> prefill_row(std::size_t row, std::span<const std::int64_t> tokens,
                                               std::span<const std::int64_t> positions) override;
    GroupPrefill group_prefill() const override { return group_; }
    ort::OrtResult<ort::OrtTensor> prefill_rows(std::span<const PrefillPart> parts) override;

    bool handle_swap() const { return handle_swap_; }
    std::optional<std::size_t> slot_of(std::size_t row) const { return row_to_slot_[row]; }

  private:
    StaticCacheBatch(const ort::OrtSession& session, StaticCacheLayout layout, std::uint64_t batch,
                     std::vector<StaticCacheBuffer> buffers, ort::IoBinding binding, ort::MemoryInfo cpu);
    // The tensors of a pass over the first k slots: the step inputs as prefixes of the full-width
    // host tensors, and the caches (views of k rows when k < B). Built once per k and bound while
    // the pass width stays the same; the step inputs are rewritten in place.
    struct PassTensors {
        ort::SharedTensor ids, positions, write, nonpad;
        std::vector<ort::SharedTensor> inputs, outputs;
        std::vector<ort::capi::OrtValue*> known;
    };

    // Room for `n` more positions of `row` within the caches' MAX_LEN.
    ort::OrtResult<void> check_room(std::size_t row, std::uint64_t n) const;
    ort::OrtResult<void> make_alternates();
    // Runs `run` with the caches aliased in place; when that fails, switches to handle-swap mode (kept
    // from then on) and runs it once more. `what` names the run in the error of a second failure.
    template <typename Run>
    auto run_or_swap(std::string_view what, Run&& run) -> decltype(run());
    static ort::OrtError swap_failure(std::string_view what, const ort::OrtError& first, const ort::OrtError& second);
    ort::OrtResult<PassTensors*> pass_tensors(std::size_t k);
    // Unbinds and drops every pass, so that the caches are no longer borrowed.
    ort::OrtResult<void> release_passes();
    // The step inputs of one pass, by role.
    struct StepInputs {
        const ort::SharedTensor& ids;
        const ort::SharedTensor& positions;
        const ort::SharedTensor& write;
        const ort::SharedTensor& nonpad;
    };
    // Clears `binding`, then binds every session input: the step inputs by name, cache input i
    // (in `buffers_` order) to `caches[i]`.
    ort::OrtResult<void> bind_inputs(ort::IoBinding& binding, const StepInputs& step,
                                     std::span<const ort::SharedTensor> caches) const;
    ort::OrtResult<void> bind_and_run(PassTensors& pass, std::size_t k);
    ort::OrtResult<ort::OrtTensor> take_logits(std::span<ort::capi::OrtValue* const> known);
    // Moves batch entry `slot` of the logits to entry r for every row r (zeros for a row without a slot).
    ort::OrtResult<void> order_logits_by_row(ort::OrtTensor& logits);
    ort::OrtResult<void> run_full(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions,
                                  const std::vector<bool>& advancing);
    ort::OrtResult<ort::OrtTensor> run_active(std::span<const std::int64_t> ids,
                                              std::span<const std::int64_t> positions,
                                              const std::vector<std::size_t>& rows);
    ort::OrtResult<void> compact();
    // One pass over slots [first, first + run.size()): part run[j] in slot first + j, its tokens
    // padded to `width`; `positions` holds width entries per slot.
    ort::OrtResult<void> run_prefill(std::size_t first, std::span<const PrefillPart> parts,
                                     std::span<const std::size_t> run, std::size_t width,
                                     std::span<const std::int64_t> positions, std::optional<ort::OrtTensor>& logits);
    // The parts in passes over neighbouring slots; `positions` (empty: from each row's length)
    // only for a single part.
    ort::OrtResult<ort::OrtTensor> prefill_parts(std::span<const PrefillPart> parts,
                                                 std::span<const std::int64_t> positions);

    const ort::OrtSession* session_;
    StaticCacheLayout layout_;
    std::uint64_t batch_;
    std::vector<StaticCacheBuffer> buffers_;
    ort::IoBinding binding_;
    ort::MemoryInfo cpu_;
    detail::RowTable table_;
    std::vector<std::optional<std::size_t>> row_to_slot_;
    std::vector<std::optional<std::size_t>> slot_to_row_;
    bool handle_swap_ = false;
    // Full-width step inputs: input_ids and position_ids [B, 1], write_indices and nonpad_kv_seqlen [B].
    ort::SharedTensor ids_, positions_, write_, nonpad_;
    std::int64_t* ids_data_ = nullptr;
    std::int64_t* positions_data_ = nullptr;
    std::int64_t* write_data_ = nullptr;
    std::int64_t* nonpad_data_ = nullptr;
    std::vector<PassTensors> passes_;  // index k - 1
    std::size_t bound_width_ = 0;      // the pass the binding holds; 0 when none
    std::vector<bool> advancing_;
    std::vector<std::size_t> rows_, slots_;
    std::vector<std::byte> logits_scratch_;
    bool chunks_ = false;
    GroupPrefill group_ = GroupPrefill::None;
    std::optional<ort::IoBinding> prefill_binding_;  // prompt passes, apart from the batch binding
};

template <typename Run>
auto StaticCacheBatch::run_or_swap(std::string_view what, Run&& run) -> decltype(run()) {
    auto first = run();
    if (first || handle_swap_) return first;
    CORVANE_TRY(make_alternates());
    auto second = run();
    if (!second) return std::unexpected(swap_failure(what, first.error(), second.error()));
    return second;
}

}  // namespace corvane::decode
