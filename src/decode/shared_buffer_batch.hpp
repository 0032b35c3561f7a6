#pragma once
// Past/present decoders sharing one KV buffer per pair: a step runs rows 0 to the last active row
// (row i is batch entry i; the buffers' batch axis is outermost, so those rows are a prefix of
// each) and the attention mask tells the graph each row's length.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode/batch_runner.hpp"
#include "decode/kv_names.hpp"

namespace corvane::decode {

class SharedBufferBatch final : public BatchRunner {
  public:
    // The session must outlive the runner.
    static ort::OrtResult<std::unique_ptr<SharedBufferBatch>> create(const ort::OrtSession& session,
                                                                     std::uint64_t batch_size, std::uint64_t max_len);
    ~SharedBufferBatch() override;

    std::uint64_t batch_size() const override { return batch_; }
    std::uint64_t max_len() const override { return max_len_; }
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

    // Positions the buffers hold now: a capacity bucket of the longest row, grown on demand up to
    // max_len (max_len from the start when the buffers live on a device).
    std::uint64_t capacity() const { return capacity_; }

    // Mask lengths of the next step (length + 1 when active, else 1).
    std::vector<std::uint64_t> mask_lengths() const;

  private:
    SharedBufferBatch(const ort::OrtSession& session, ort::IoBinding binding, std::vector<KvPair> pairs,
                      std::uint64_t batch, std::uint64_t max_len, bool has_position_ids);
    ort::OrtResult<void> allocate_buffers();
    // Buffers of `capacity` positions, zero-filled, with the rows' positions copied from the old ones.
    ort::OrtResult<void> resize_buffers(std::uint64_t capacity);
    ort::OrtResult<void> ensure_capacity(std::uint64_t positions);
    // Binds the step inputs and the KV buffers of the first k rows; the step inputs are rewritten in
    // place and the binding kept while passes keep that width.
    ort::OrtResult<void> bind_fixed(std::size_t k);
    // Rows 0 to the last advancing one (the last active one when none advances): rows after it stay
    // out of the pass.
    std::size_t pass_rows(const std::vector<bool>& advancing) const;
    // The longest mask among the first `rows` rows.
    std::uint64_t mask_width(std::size_t rows) const;
    ort::OrtResult<ort::OrtTensor> core_step(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions,
                                             const std::vector<bool>& advancing);

    const ort::OrtSession* session_;
    std::optional<ort::AllocatorHandle> device_allocator_;
    std::vector<KvPair> kv_pairs_;
    std::map<std::string, ort::SharedTensor, std::less<>> buffers_;
    ort::IoBinding binding_;  // released first
    std::uint64_t batch_;
    std::uint64_t max_len_;
    bool has_position_ids_;
    detail::RowTable table_;
    std::optional<ort::MemoryInfo> cpu_;
    ort::SharedTensor ids_, positions_, mask_;  // [B, 1], [B, 1], B x capacity mask storage
    std::int64_t* ids_data_ = nullptr;
    std::int64_t* positions_data_ = nullptr;
    std::int64_t* mask_data_ = nullptr;
    std::size_t bound_rows_ = 0;  // rows the binding holds; 0 when unbound
    // Views of the first k rows of the step inputs and KV buffers (indexed as kv_pairs_), for k < B.
    struct PrefixViews {
        std::size_t k = 0;
        ort::SharedTensor ids, positions;
        std::vector<ort::SharedTensor> kv;
    };
    std::optional<PrefixViews> prefix_;
    std::vector<ort::capi::OrtValue*> known_;  // the KV buffers bound as outputs
    std::vector<bool> advancing_;
    std::vector<std::size_t> rows_;
    std::vector<std::int64_t> scratch_ids_, scratch_positions_;
    std::uint64_t capacity_ = 0;
    // One pass over rows [first, first + run.size()): part run[j] in row first + j, its tokens
    // padded to `width`; `positions` holds width entries per row.
    ort::OrtResult<void> run_prefill(std::size_t first, std::span<const PrefillPart> parts,
                                     std::span<const std::size_t> run, std::size_t width,
                                     std::span<const std::int64_t> positions, std::optional<ort::OrtTensor>& logits);
    ort::OrtResult<ort::OrtTensor> prefill_parts(std::span<const PrefillPart> parts,
                                                 std::span<const std::int64_t> positions);

    bool chunks_ = false;
    GroupPrefill group_ = GroupPrefill::None;
    std::optional<ort::IoBinding> prefill_binding_;  // prompt passes, apart from the batch binding
};

}  // namespace corvane::decode
