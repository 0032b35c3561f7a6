// Slicing, splitting and concatenation.
#include <fmt/format.h>

#include <algorithm>

#include "base/try.hpp"
#include "shape/handlers/common.hpp"

namespace corvane::shape::handlers {
namespace {

using Ints = std::vector<std::int64_t>;

// Axes keep their given order after normalisation. For example, {-1, 0} on rank 3 gives {2, 0},
// while {0, -3} fails because both name axis 0.
std::expected<Ints, ShapeInferenceError> normalize_slice_axes(const Ints& axes, std::int64_t r) {
    Ints out;
    for (auto a : axes) {
        auto n = normalize_axis(a, r);
        if (!n)
            return std::unexpected(
                ShapeInferenceError::invalid("Slice", fmt::format("axis {} is out of range for rank {}", a, r)));
        if (std::find(out.begin(), out.end(), *n) != out.end()) {
            return std::unexpected(
                ShapeInferenceError::invalid("Slice", fmt::format("axis {} appears more than once", *n)));
        }
        out.push_back(*n);
    }
    return out;
}

// The first n axes are sliced when no axes are given. For example, n 2 gives {0, 1}. More axes
// than the rank is an error.
std::expected<Ints, ShapeInferenceError> implicit_slice_axes(std::int64_t n, std::int64_t r) {
    if (n > r)
        return std::unexpected(
            ShapeInferenceError::invalid("Slice", fmt::format("{} implicit axes exceed input rank {}", n, r)));
    Ints out;
    for (std::int64_t i = 0; i < n; ++i) out.push_back(i);
    return out;
}

// Turns a value outside fit_extent's range into a Slice-style error for the named operator.
std::expected<std::int64_t, ShapeInferenceError> check_extent_range(const char* op, Int128 v) {
    if (auto e = fit_extent(v)) return *e;
    return std::unexpected(
        ShapeInferenceError::invalid(op, fmt::format("inferred extent {} is outside 0..=isize::MAX", to_string(v))));
}

// Extent of one sliced axis of constant, non-zero extent d.
// ONNX Slice: negative starts and ends count from the end; for a positive step both are clamped to
// [0, d], for a negative one start to [0, d-1] and end to [-1, d-1], and the extent is the number
// of steps from start to end, ceil((end - start) / step). Computed in 128 bits: every i64 input is
// allowed, INT64_MAX included ("to the end").
Int128 slice_extent(Int128 s, Int128 e, Int128 t, Int128 d) {
    if (t > 0) {
        if (s < 0) s += d;
        if (e < 0) e += d;
        s = std::clamp<Int128>(s, 0, d);
        e = std::clamp<Int128>(e, 0, d);
        // For example, d 10, start 2, end INT64_MAX, step 3 clamps end to 10 and gives (8 + 2) / 3
        // = 3, namely indices 2, 5 and 8.
        return e > s ? (e - s + t - 1) / t : 0;
    }
    // The caller guarantees a non-zero step and d > 0, so d - 1 is a valid index. For example, d
    // 10, start -1, end INT64_MIN, step -1 gives start 9 and end -1, which is all 10 elements
    // reversed.
    s = s < 0 ? std::clamp<Int128>(s + d, 0, d - 1) : std::min<Int128>(s, d - 1);
    e = e < 0 ? std::clamp<Int128>(e + d, -1, d - 1) : std::min<Int128>(e, d);
    Int128 step = -t;
    return s > e ? (s - e + step - 1) / step : 0;
}

// Known input values take precedence over the attribute of the same name, whatever the opset.
std::optional<Ints> operand(const InferenceContext& ctx, std::size_t slot, const char* attr) {
    if (auto v = known_ints(ctx, slot)) return v;
    return ints_attr(ctx.node, attr);
}

// Known data of a 1-D datum sliced along axis 0 with step 1.
void slice_known_data(InferenceContext& ctx) {
    const KnownData* k = known(ctx, 0);
    // Only known data that is non-empty in shape, with as many values as its first extent, is
    // sliced.
    if (k == nullptr || k->shape.empty() || k->values.size() != k->shape[0]) return;
    auto starts = operand(ctx, 1, "starts");
    auto ends = operand(ctx, 2, "ends");
    auto axes = operand(ctx, 3, "axes");
    auto steps = operand(ctx, 4, "steps");
    if (!starts || !ends || starts->empty() || ends->empty()) return;
    // Axes must be exactly {0} when present, and the step must be 1. Any other case leaves the
    // output's data unset.
    if (axes && *axes != Ints{0}) return;
    if (steps && !steps->empty() && steps->front() != 1) return;
    auto n = static_cast<Int128>(k->values.size());
    // Only the first start and end are used. For example, with 5 values, start -2 becomes 3 and
    // end INT64_MAX becomes 5, keeping the values at indices 3 and 4.
    Int128 s = starts->front(), e = ends->front();
    if (s < 0) {
        s += n;
        if (s < 0) s = 0;
    } else {
        s = std::min(s, n);
    }
    if (e < 0) e += n;
    // The end is never below the start, so the copied range is valid. For example, start 3 and end
    // 1 give end 3 and an empty result.
    e = e < 0 ? s : std::max(s, std::min(e, n));
    KnownData out;
    out.dtype = k->dtype;
    out.values.assign(k->values.begin() + static_cast<std::ptrdiff_t>(s),
                      k->values.begin() + static_cast<std::ptrdiff_t>(e));
    out.shape = {out.values.size()};
    set_output_data(ctx, 0, std::move(out));
}

}  // namespace

HandlerResult infer_slice(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    // Before opset 10 starts, ends and axes were attributes; from 10 they are inputs, and steps exist.
    bool attribute_form = opset_version(ctx, "") < 10;
    std::optional<Ints> starts, ends, axes, steps;
    bool has_axes_input = false, has_steps_input = false;
    if (attribute_form) {
        starts = ints_attr(ctx.node, "starts");
        ends = ints_attr(ctx.node, "ends");
        axes = ints_attr(ctx.node, "axes");
        steps = ints_attr(ctx.node, "steps");
    } else {
        // Each listed input from 1 to 4 must be 1-D, and a failure is returned at once.
        for (std::size_t k = 1; k <= 4 && k < input_slots(ctx); ++k) {
            CORVANE_TRY(require_1d_input(ctx, k, "Slice"));
        }
        // An input that is not listed, or whose values are unknown, reads as nullopt.
        auto read = [&](std::size_t k) { return lists_input(ctx, k) ? known_ints(ctx, k) : std::nullopt; };
        starts = read(1);
        ends = read(2);
        axes = read(3);
        steps = read(4);
        // These flags separate axes or steps that are given but unknown from ones that are absent.
        // Absent ones have defaults, but unknown ones do not.
        has_axes_input = lists_input(ctx, 3);
        has_steps_input = lists_input(ctx, 4);
    }
    Dims out = x->dims;
    // Used when even the set of sliced axes is unknown, so every output axis gets a fresh symbol.
    auto all_fresh = [&] {
        for (auto& d : out) d = fresh_symbol(ctx);
        set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
        return HandlerResult{};
    };
    auto fresh_axes = [&](const Ints& sliced) {
        for (auto a : sliced) out[static_cast<std::size_t>(a)] = fresh_symbol(ctx);
        set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
        return HandlerResult{};
    };
    // Differing lengths are only detectable when both lists are known.
    if (starts && ends && starts->size() != ends->size()) {
        return fail("Slice", fmt::format("starts and ends lengths differ: {} != {}", starts->size(), ends->size()));
    }
    // Bounds unknown: the sliced axes get fresh symbols and the others keep their extents. Which axes
    // are sliced is known from `axes`, or else from the length of starts or ends (the first n axes).
    if (!starts || !ends) {
        std::optional<std::int64_t> n;
        // When exactly one of starts and ends is known, its length counts the sliced axes. When
        // neither is known, a constant 1-D shape of input 1 or 2 does. For example, starts typed
        // as [2] freshens the first two axes.
        if (starts.has_value() != ends.has_value()) {
            n = static_cast<std::int64_t>(starts ? starts->size() : ends->size());
        } else {
            for (std::size_t k : {1, 2}) {
                const ShapeInfo* s = typed(ctx, k);
                if (s == nullptr || s->dims.size() != 1) continue;
                if (auto c = s->dims[0].as_constant(); c && *c >= 0) {
                    n = *c;
                    break;
                }
            }
        }
        if ((has_axes_input && !axes) || (!axes && !n)) return all_fresh();
        auto sliced = CORVANE_TRY(axes ? normalize_slice_axes(*axes, r) : implicit_slice_axes(*n, r));
        return fresh_axes(sliced);
    }
    auto m = static_cast<std::int64_t>(starts->size());
    // Axes that are listed but unknown make every axis uncertain.
    if (has_axes_input && !axes) return all_fresh();
    // Unknown steps still fix which axes are sliced, but not their extents.
    if (has_steps_input && !steps) {
        auto sliced = CORVANE_TRY(axes ? normalize_slice_axes(*axes, r) : implicit_slice_axes(m, r));
        return fresh_axes(sliced);
    }
    // Axes and steps must each match the number of starts.
    if (axes && static_cast<std::int64_t>(axes->size()) != m) {
        return fail("Slice", fmt::format("axes has {} entries but starts has {}", axes->size(), m));
    }
    auto sliced = CORVANE_TRY(axes ? normalize_slice_axes(*axes, r) : implicit_slice_axes(m, r));
    if (steps && steps->size() != sliced.size()) {
        return fail("Slice", fmt::format("steps has {} entries but axes has {}", steps->size(), sliced.size()));
    }
    for (std::size_t j = 0; j < sliced.size(); ++j) {
        std::int64_t t = steps ? (*steps)[j] : 1;
        if (t == 0) return fail("Slice", "step cannot be 0");
        auto& dim = out[static_cast<std::size_t>(sliced[j])];
        auto d = dim.as_constant();
        // An empty axis stays empty under any slice, which also keeps slice_extent from seeing d =
        // 0.
        if (d == 0) continue;
        // Symbolic or negative extents give a fresh symbol.
        if (!d || *d < 0) {
            dim = fresh_symbol(ctx);
            continue;
        }
        auto extent = CORVANE_TRY(check_extent_range("Slice", slice_extent((*starts)[j], (*ends)[j], t, *d)));
        dim = SymDim::constant(extent);
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    // Data is sliced only after the shape is set, and only in the narrow 1-D case that
    // slice_known_data accepts.
    slice_known_data(ctx);
    return {};
}

HandlerResult infer_split(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    // A rank-0 input has no axis to split.
    if (r == 0) return fail_rank("Split", 0, 0, "input must have rank at least 1");
    std::int64_t written = int_attr(ctx.node, "axis").value_or(0);
    auto axis = normalize_axis(written, r);
    if (!axis) return fail("Split", fmt::format("axis {} is outside [-{}, {})", written, r, r));
    const SymDim& extent = x->dims[static_cast<std::size_t>(*axis)];
    // E is the constant extent of the split axis, when it is known.
    auto E = extent.as_constant();
    auto num_outputs = int_attr(ctx.node, "num_outputs");
    if (num_outputs && *num_outputs < 1)
        return fail("Split", fmt::format("num_outputs must be positive, got {}", *num_outputs));
    // Sizes come from the split attribute first, otherwise from the known values of input 1.
    std::optional<Ints> sizes = ints_attr(ctx.node, "split");
    if (!sizes && input_slots(ctx) > 1) sizes = known_ints(ctx, 1);
    // When input 1 is listed but its values are unknown, every output extent becomes a fresh
    // symbol.
    bool split_input = !sizes && lists_input(ctx, 1);
    // N, the node's output count, decides how many outputs get shapes.
    auto N = static_cast<std::int64_t>(output_slots(ctx));
    if (sizes) {
        auto k = static_cast<std::int64_t>(sizes->size());
        if (num_outputs) {
            if (k == N && k == *num_outputs)
                return fail("Split", "split input and num_outputs cannot both be specified");
            if (k == N)
                return fail("Split", fmt::format("num_outputs is {} but the node has {} outputs", *num_outputs, N));
        }
        // There must be exactly one size for each output.
        if (k != N) return fail("Split", fmt::format("split provides {} sizes but the node has {} outputs", k, N));
        Int128 sum = 0;
        bool negative = false;
        for (auto s : *sizes) {
            negative = negative || s < 0;
            sum += s;
        }
        // The sum check runs only when E is known and no size is negative. For example, sizes {2,
        // 3} against extent 6 fail. A negative size is rejected later in the loop, so the sum
        // check skips lists containing one.
        if (!negative && E && sum != *E) {
            return fail("Split", fmt::format("split sizes sum to {}, but axis extent is {}", to_string(sum), *E));
        }
    } else if (num_outputs && *num_outputs != N) {
        return fail("Split", fmt::format("num_outputs is {} but the node has {} outputs", *num_outputs, N));
    }
    std::vector<SymDim> extents;
    // Split with num_outputs (opset 18): chunks of ceil(E / n), the last one taking what remains.
    if (!sizes && !split_input && num_outputs && E) {
        // For example, E 10 and n 3 give chunk (10 + 2) / 3 = 4, base 8 and last 2, so [4, 4, 2].
        // E 1 and n 3 give chunk 1 and last -1, which is rejected.
        std::int64_t n = *num_outputs, c = 0, base = 0, last = 0;
        if (__builtin_add_overflow(*E, n - 1, &c)) return fail("Split", "split chunk arithmetic overflowed");
        c /= n;
        if (__builtin_mul_overflow(n - 1, c, &base) || __builtin_sub_overflow(*E, base, &last)) {
            return fail("Split", "split remainder arithmetic overflowed");
        }
        if (last < 0) {
            return fail("Split", fmt::format("cannot split axis extent {} into {} parts: the even chunk size {} leaves "
                                             "a negative final remainder",
                                             *E, n, c));
        }
        extents.assign(static_cast<std::size_t>(n - 1), SymDim::constant(c));
        extents.push_back(SymDim::constant(last));
    }
    for (std::int64_t j = 0; j < N; ++j) {
        SymDim d;
        if (sizes) {
            auto s = (*sizes)[static_cast<std::size_t>(j)];
            if (s < 0) return fail("Split", fmt::format("split size at index {} is negative: {}", j, s));
            d = SymDim::constant(s);
        } else if (split_input) {
            d = fresh_symbol(ctx);
        } else if (num_outputs) {
            // The check above ensures num_outputs equals N, so extents has one entry for each
            // output.
            d = E ? extents[static_cast<std::size_t>(j)] : fresh_symbol(ctx);
            // Without sizes or num_outputs the axis is split evenly across the outputs.
        } else if (E && *E % N == 0) {
            // For example, E 12 and N 3 give 4 each. An uneven or unknown extent gives fresh
            // symbols.
            d = SymDim::constant(*E / N);
        } else {
            d = fresh_symbol(ctx);
        }
        // Each output copies the input's dims except along the split axis.
        Dims dims = x->dims;
        dims[static_cast<std::size_t>(*axis)] = d;
        set_output_shape(ctx, static_cast<std::size_t>(j), shape_of(x->dtype, std::move(dims)));
    }
    return {};
}

HandlerResult infer_concat(InferenceContext& ctx) {
    auto axis_attr = int_attr(ctx.node, "axis");
    if (!axis_attr) return std::unexpected(ShapeInferenceError::missing_attribute("Concat", "axis"));
    std::vector<std::size_t> present;
    // Inputs that are not listed are skipped, but a listed input without a typed shape stops
    // inference with no output set.
    for (std::size_t i = 0; i < input_slots(ctx); ++i) {
        if (!lists_input(ctx, i)) continue;
        if (typed(ctx, i) == nullptr) return {};
        present.push_back(i);
    }
    if (present.empty()) return {};
    // The first listed input fixes the rank and the output element type.
    const ShapeInfo& first = *typed(ctx, present[0]);
    auto r = static_cast<std::int64_t>(first.dims.size());
    auto axis = normalize_axis(*axis_attr, r);
    if (!axis) return fail("Concat", fmt::format("axis {} is out of range for rank {}", *axis_attr, r));
    Dims out = first.dims;
    Int128 sum = 0;
    bool complete = true;
    for (std::size_t i : present) {
        const ShapeInfo& s = *typed(ctx, i);
        if (static_cast<std::int64_t>(s.dims.size()) != r)
            return fail_rank("Concat", i, s.dims.size(), fmt::format("all inputs must have rank {}", r));
        for (std::int64_t k = 0; k < r; ++k) {
            const SymDim& xdim = s.dims[static_cast<std::size_t>(k)];
            // Constant extents on the concat axis are summed and checked against kMaxExtent after
            // each addition. For example, [2, 3] and [2, 5] on axis 1 give [2, 8].
            if (k == *axis) {
                if (auto c = xdim.as_constant()) {
                    sum += *c;
                    if (sum > kMaxExtent)
                        return fail("Concat",
                                    fmt::format("known concat-axis extent sum {} exceeds isize::MAX", to_string(sum)));
                } else {
                    complete = false;
                }
                continue;
            }
            SymDim& o = out[static_cast<std::size_t>(k)];
            // Two constants that differ are an error, and a constant replaces a symbol found
            // earlier.
            auto co = o.as_constant(), cx = xdim.as_constant();
            if (co && cx && *co != *cx)
                return fail("Concat", fmt::format("non-concat dimension {} differs: {} != {}", k, *co, *cx));
            if (!co && cx) {
                o = xdim;
                // Two different symbols on a non-concat axis must be equal at run time; taking one keeps the
                // result stable (broadcast_dim picks the lower id).
            } else if (!co && !cx && !(o == xdim)) {
                o = broadcast_dim(ctx.fresh, o, xdim);
            }
        }
    }
    if (complete) {
        auto e = CORVANE_TRY(check_extent_range("Concat", sum));
        out[static_cast<std::size_t>(*axis)] = SymDim::constant(e);
    } else {
        // Any symbolic concat-axis extent makes the whole sum unknown.
        out[static_cast<std::size_t>(*axis)] = fresh_symbol(ctx);
    }
    set_output_shape(ctx, 0, shape_of(first.dtype, std::move(out)));
    std::optional<KnownData> data;
    // Data is joined only when every listed input has known data without floats. Values are
    // appended in input order and recorded as a flat 1-D list whatever the axis.
    for (std::size_t i : present) {
        const KnownData* k = known(ctx, i);
        // If any input's data is missing or has floats, the shape already set stands and no data
        // is set.
        if (k == nullptr || k->floats) return {};
        if (!data) {
            data = KnownData{};
            data->dtype = k->dtype;
        }
        data->values.insert(data->values.end(), k->values.begin(), k->values.end());
    }
    data->shape = {data->values.size()};
    set_output_data(ctx, 0, std::move(*data));
    return {};
}

}  // namespace corvane::shape::handlers
