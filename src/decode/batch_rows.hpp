#pragma once
// Row bookkeeping of the batch runners (internal to the decode component).
//
// Row r of a batch of B is a logical sequence with a length (the positions of KV the runner holds
// for it) and an active flag. Rows start active at length 0, so a fresh runner can step right away.
// `deactivate` only clears the flag: the row's KV and length stay until `restart` begins it again at
// length 0. Lengths move only after a pass succeeded, and only for the rows that pass advanced, so a
// failed run leaves every row where it was.
//
// Thread safety: none. A runner and its rows belong to one thread (the model's driver).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/try.hpp"
#include "ort/error.hpp"

namespace corvane::decode::detail {

class RowTable {
  public:
    explicit RowTable(std::uint64_t batch) : lengths_(batch, 0), active_(batch, true) {}

    // A batch of zero rows, or more than the i64 batch axis of the step tensors holds, is refused.
    static ort::OrtResult<void> check_batch_size(std::uint64_t batch) {
        if (batch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return ort::invalid_argument(
                fmt::format("batch_size must be positive, got {}", static_cast<std::int64_t>(batch)));
        if (batch == 0) return ort::invalid_argument("batch_size must be positive");
        return {};
    }

    std::size_t size() const { return lengths_.size(); }
    ort::OrtResult<void> check(std::size_t row) const {
        if (row >= size()) return ort::invalid_argument(fmt::format("row {} out of range for batch {}", row, size()));
        return {};
    }
    // Unchecked: callers index rows they checked or iterate over.
    bool active(std::size_t row) const { return active_[row]; }
    std::uint64_t length(std::size_t row) const { return lengths_[row]; }
    ort::OrtResult<std::uint64_t> checked_length(std::size_t row) const {
        CORVANE_TRY(check(row));
        return lengths_[row];
    }
    // The longest row, active or not: its KV is still held.
    std::uint64_t longest() const { return lengths_.empty() ? 0 : *std::ranges::max_element(lengths_); }

    // Active rows in ascending order, written into `out`, which keeps its capacity.
    void active_into(std::vector<std::size_t>& out) const {
        out.clear();
        for (std::size_t r = 0; r < size(); ++r)
            if (active_[r]) out.push_back(r);
    }

    ort::OrtResult<void> deactivate(std::size_t row) {
        CORVANE_TRY(check(row));
        active_[row] = false;
        return {};
    }
    // Unchecked: a new sequence in the row, active, with no KV yet.
    void restart(std::size_t row) {
        lengths_[row] = 0;
        active_[row] = true;
    }

    // After a successful pass: one more position for every row it advanced.
    void advance(const std::vector<bool>& advancing) {
        for (std::size_t r = 0; r < size(); ++r)
            if (advancing[r]) lengths_[r] += 1;
    }
    void advance(std::span<const std::size_t> rows) {
        for (auto r : rows) lengths_[r] += 1;
    }
    void set_length(std::size_t row, std::uint64_t length) { lengths_[row] = length; }

  private:
    std::vector<std::uint64_t> lengths_;
    std::vector<bool> active_;
};

}  // namespace corvane::decode::detail
