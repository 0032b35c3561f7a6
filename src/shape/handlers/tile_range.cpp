// Tile, Range and CumSum.
#include <fmt/format.h>

#include <cmath>

#include "base/try.hpp"
#include "shape/handlers/common.hpp"

namespace corvane::shape::handlers {
namespace {

// Accepts any known integer data holding exactly one value, whatever its rank.
std::optional<std::int64_t> single_int(const InferenceContext& ctx, std::size_t slot) {
    auto v = known_ints(ctx, slot);
    if (!v || v->size() != 1) return std::nullopt;
    return v->front();
}

std::optional<double> scalar_float(const InferenceContext& ctx, std::size_t slot) {
    const KnownData* k = known(ctx, slot);
    // Unlike single_int, this requires rank-0 data: the shape must be empty and exactly one float
    // must be present.
    if (k == nullptr || !k->shape.empty() || !k->floats || k->floats->size() != 1) return std::nullopt;
    return k->floats->front();
}

// Length of a floating range in the arithmetic of T; nothing for a fresh symbol.
template <typename T>
// ONNX Range's length is max(ceil((limit − start) / delta), 0), computed in the input's own float type
// as a runtime would, so that a float32 range rounds the way the model will see it.
std::expected<std::optional<std::int64_t>, ShapeInferenceError> float_range_length(double start, double limit,
                                                                                   double delta) {
    // The inputs are first rounded to T, so a float32 range uses the float32 values of start,
    // limit and delta.
    T s = static_cast<T>(start), l = static_cast<T>(limit), d = static_cast<T>(delta);
    // A zero or non-finite delta yields no length, so the caller leaves the output extent symbolic
    // instead of failing.
    if (!std::isfinite(s) || !std::isfinite(l) || !std::isfinite(d) || d == 0) return std::nullopt;
    // For example, start 0, limit 1 and delta 0.3 give ceil(3.33…) = 4, and a delta pointing away
    // from the limit gives a negative quotient clamped to 0.
    T n = std::max<T>(std::ceil((l - s) / d), 0);
    // The constant is 2^63, which is exactly representable in both float types; any value at or
    // above it cannot be converted to int64.
    if (!std::isfinite(n) || n >= static_cast<T>(9223372036854775808.0)) {
        return std::unexpected(ShapeInferenceError::invalid("Range", "output length exceeds isize::MAX"));
    }
    return static_cast<std::int64_t>(n);
}

}  // namespace

HandlerResult infer_tile(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    if (const ShapeInfo* rep = typed(ctx, 1); rep != nullptr && rep->dims.size() != 1) {
        return fail_rank("Tile", 1, rep->dims.size(), "repeats must be a 1-D tensor");
    }
    auto repeats = known_ints(ctx, 1);
    if (repeats && repeats->size() != x->dims.size()) {
        return fail("Tile", fmt::format("repeats has {} values but input rank is {}", repeats->size(), x->dims.size()));
    }
    Dims out;
    for (std::size_t i = 0; i < x->dims.size(); ++i) {
        // An unknown or negative repeat count leaves that axis as a new symbol rather than an
        // error.
        if (!repeats || (*repeats)[i] < 0) {
            out.push_back(fresh_symbol(ctx));
            continue;
        }
        std::int64_t r = (*repeats)[i];
        if (auto e = x->dims[i].as_constant()) {
            std::int64_t p = 0;
            // Overflow is checked only for constant extents; for example, e = 3 and r = 2 give 6,
            // while a symbolic extent is multiplied without a check.
            if (__builtin_mul_overflow(*e, r, &p))
                return fail("Tile", fmt::format("output extent {} * {} exceeds isize::MAX", *e, r));
        }
        out.push_back(x->dims[i].mul(SymDim::constant(r)));
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

HandlerResult infer_range(InferenceContext& ctx) {
    const ShapeInfo* start = typed(ctx, 0);
    if (start == nullptr) return {};
    std::optional<SymDim> extent;
    // Both the integer and the float path require exactly three input slots.
    bool three = input_slots(ctx) == 3;
    auto s = single_int(ctx, 0), l = single_int(ctx, 1), d = single_int(ctx, 2);
    if (three && s && l && d) {
        // A zero delta leaves extent empty, so the output becomes a new symbol.
        if (*d != 0) {
            Int128 diff = static_cast<Int128>(*l) - *s;
            // The integer form of the same formula, exact in 128 bits; a delta pointing away from the limit
            // gives an empty range.
            if (diff != 0 && ((diff > 0) == (*d > 0))) {
                Int128 a = diff < 0 ? -diff : diff;
                Int128 b = *d < 0 ? -static_cast<Int128>(*d) : static_cast<Int128>(*d);
                // Ceiling division on magnitudes: for example, start 0, limit 10 and delta 3 give
                // (10 + 2) / 3 = 4.
                auto n = fit_extent((a + b - 1) / b);
                if (!n) return fail("Range", "output length exceeds isize::MAX");
                extent = SymDim::constant(*n);
            } else {
                extent = SymDim::constant(0);
            }
        }
    } else if (auto fs = scalar_float(ctx, 0), fl = scalar_float(ctx, 1), fd = scalar_float(ctx, 2);
               three && fs && fl && fd) {
        // Element types other than float32 and float64 leave n empty, so the length stays
        // symbolic.
        std::expected<std::optional<std::int64_t>, ShapeInferenceError> n = std::nullopt;
        if (start->dtype == onnx::DataType::Float64) n = float_range_length<double>(*fs, *fl, *fd);
        if (start->dtype == onnx::DataType::Float32) n = float_range_length<float>(*fs, *fl, *fd);
        // An overflow error is returned from the handler, while an empty length leaves extent
        // unset.
        if (const auto length = CORVANE_TRY(std::move(n))) extent = SymDim::constant(*length);
    }
    // Range's output is always 1-D: a constant length when derived, otherwise a new symbol.
    set_output_shape(ctx, 0, shape_of(start->dtype, {extent ? *extent : fresh_symbol(ctx)}));
    return {};
}

// CumSum is handled entirely by infer_unary.
HandlerResult infer_cumsum(InferenceContext& ctx) { return infer_unary(ctx); }

}  // namespace corvane::shape::handlers
