// Position inputs of a decode step. A plain decoder takes [1, S] positions counting on from the
// past length. A multi-axis program of rank R (the rotary axes of a vision-language decoder) takes
// [R, 1, S]: at prefill the pipeline routes the processor's coordinates in, and every later step
// continues each axis from one past the largest position that axis held (`from_grid`), or puts the
// absolute position on every axis (`linear_increment`). The returned state is where the next step's
// axes start.
#include "base/try.hpp"
#include "decode/kv_copy.hpp"
#include "decode/positions.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "decode/kv_names.hpp"
#include "decode/tensor_ops.hpp"

namespace corvane::decode {
// Returns the ids start, start+1, …, end-1 as i64, e.g. start 5, end 8 gives {5, 6, 7}. When start
// >= end the result is empty and succeeds, with no range check.
Result<std::vector<std::int64_t>> collect_position_ids(std::uint64_t start, std::uint64_t end) {
    std::vector<std::int64_t> ids;
    if (start >= end) return ids;
    // Only end-1 is checked because it is the largest id produced; every smaller id then fits in
    // i64 as well.
    if (end - 1 > detail::kI64Max) return fail("position id exceeds i64 range");
    ids.reserve(end - start);
    for (auto p = start; p < end; ++p) ids.push_back(static_cast<std::int64_t>(p));
    return ids;
}

// Moves every axis's base forward by count, e.g. base {7, 7, 7} with count 3 gives {10, 10, 10}.
// An empty base gives an empty result, and overflow on any axis fails the whole call.
Result<std::vector<std::int64_t>> next_positions_linear(const std::vector<std::int64_t>& base, std::uint64_t count) {
    if (count > detail::kI64Max) return fail("position length exceeds i64");
    std::vector<std::int64_t> next;
    for (auto b : base) {
        std::int64_t v = 0;
        if (__builtin_add_overflow(b, static_cast<std::int64_t>(count), &v)) return fail("next position id overflow");
        next.push_back(v);
    }
    return next;
}

// Reads values as consecutive runs of count elements, one run per axis, and returns one past each
// run's largest value. For example, {0,1,2, 0,1,1} with count 3 gives {3, 2}. A trailing run
// shorter than count is still used. Empty values give an empty result.
Result<std::vector<std::int64_t>> next_positions_from_tensor(const std::vector<std::int64_t>& values,
                                                             std::uint64_t count) {
    std::vector<std::int64_t> next;
    // A zero count is rejected here; with it the loop's step of count would never move start
    // forward.
    if (count == 0) return fail("position axis cannot be empty");
    for (std::size_t start = 0; start < values.size(); start += count) {
        auto end = std::min<std::size_t>(values.size(), start + count);
        auto best = *std::max_element(values.begin() + static_cast<std::ptrdiff_t>(start),
                                      values.begin() + static_cast<std::ptrdiff_t>(end));
        // The largest value is checked before adding one, so the +1 below cannot overflow.
        if (best == std::numeric_limits<std::int64_t>::max()) return fail("next position id overflow");
        next.push_back(best + 1);
    }
    return next;
}

// Builds one position tensor and the state the next step starts from. If a routed tensor carries
// the same name as this input, it is taken as given. Otherwise the values are generated from state
// or start.
Result<std::pair<ort::OrtTensor, std::vector<std::int64_t>>> build_position_input(
    const ort::IoInfo& input, const PositionProgram* program, const std::optional<std::vector<std::int64_t>>& state,
    std::uint64_t start, std::uint64_t count, const std::vector<std::int64_t>& position_ids,
    const LentTensors& routed) {
    if (input.element_type != ort::TensorElementType::Int64)
        return fail("input '{}' must be Int64, got {}", input.name, ort::to_string(input.element_type));
    // Without a program, rank is 1 and the input must be two-dimensional, [1, S].
    std::uint64_t rank = program ? program->rank : 1;
    if (!program && input.dims.size() != 2)
        return fail(
            "position input '{}' has shape {}; multi-axis position inputs require pipeline.positions metadata "
            "with an explicit rank",
            input.name, dims_text(input.dims));
    CORVANE_TRY(check_position_input_shape(input, rank));
    // For example, rank 3 and count 4 give the shape [3, 1, 4]. Rank 1 keeps the plain [1, 4].
    std::vector<std::int64_t> shape =
        rank == 1 ? std::vector<std::int64_t>{1, static_cast<std::int64_t>(count)}
                  : std::vector<std::int64_t>{static_cast<std::int64_t>(rank), 1, static_cast<std::int64_t>(count)};
    // The first routed tensor whose name matches returns at once. Its next state comes from the
    // maxima of its own axes, and any earlier state is ignored.
    for (const auto& [name, lent] : routed) {
        if (name != input.name) continue;
        const auto& tensor = *lent;
        if (tensor.element_type() != ort::TensorElementType::Int64)
            return fail("routed position input '{}' must be Int64, got {}", name,
                        ort::to_string(tensor.element_type()));
        if (tensor.shape() != shape)
            return fail(
                "routed position input '{}' has shape {}, expected {} from pipeline.positions rank {} and decode "
                "sequence length {}",
                name, dims_text(tensor.shape()), dims_text(shape), rank, count);
        auto values = tensor.i64_data();
        if (!values) return fail_with(values.error(), "failed to read routed position tensor '{}'", name);
        std::uint64_t total = 0;
        // rank × count must equal the element count exactly. Then every run read by
        // next_positions_from_tensor is one full axis.
        if (__builtin_mul_overflow(rank, count, &total)) return fail("position tensor element count overflow");
        if (total != values->size())
            return fail("position tensor contains {} elements, expected {} axes × {} sequence positions",
                        values->size(), rank, count);
        auto next = CORVANE_TRY(next_positions_from_tensor(*values, count));
        auto copy = CORVANE_TRY(copy_to_owned_tensor(tensor));
        return std::pair{std::move(copy), std::move(next)};
    }

    // With no program, or a program that names no continuation, the continuation is
    // linear_increment.
    auto continuation = program ? program->continuation.value_or("linear_increment") : std::string("linear_increment");
    // Stored state for from_grid can only come from an earlier routed tensor. Without that state
    // there is no grid to continue from.
    if (continuation == "from_grid" && !state)
        return fail(
            "pipeline.positions continuation 'from_grid' requires the prefill position tensor '{}' to be supplied "
            "by a pipeline dataflow edge; route the processor-derived coordinates to that decoder input",
            input.name);
    if (start > detail::kI64Max) return fail("position id exceeds i64 range");
    std::vector<std::int64_t> base;
    // Any continuation other than linear_increment resumes from the stored per-axis starts when
    // state exists. Otherwise every axis starts at the absolute position start.
    if (continuation != "linear_increment" && state)
        base = *state;
    else
        base.assign(rank, static_cast<std::int64_t>(start));
    // Catches stored state whose axis count differs from the rank now declared.
    if (base.size() != rank)
        return fail("position continuation for '{}' retained {} axes, but metadata declares rank {}", input.name,
                    base.size(), rank);
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(rank, count, &total)) return fail("position tensor element count overflow");
    std::vector<std::int64_t> values;
    // For a single linear axis, the caller's position_ids are used as they are, without
    // regenerating them.
    if (rank == 1 && continuation == "linear_increment") {
        values = position_ids;
    } else {
        values.reserve(total);
        // Values are laid out axis by axis to match [R, 1, S]. For example, base {12, 9} with
        // count 2 gives {12, 13, 9, 10}.
        for (auto b : base)
            for (std::uint64_t i = 0; i < count; ++i) {
                std::int64_t v = 0;
                if (__builtin_add_overflow(b, static_cast<std::int64_t>(i), &v)) return fail("position id overflow");
                values.push_back(v);
            }
    }
    // The next state is each axis's base plus count. For example, {12, 9} with count 2 gives {14,
    // 11}.
    auto next = CORVANE_TRY(next_positions_linear(base, count));
    auto tensor = ort::OrtTensor::from_i64(std::move(values), shape);
    if (!tensor) return fail_with(tensor.error(), "failed to build position input '{}'", input.name);
    return std::pair{std::move(*tensor), std::move(next)};
}

}  // namespace corvane::decode
