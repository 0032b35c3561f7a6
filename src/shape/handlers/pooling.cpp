// Convolution, pooling and padding over [N, C, D1, ...] tensors.
#include <fmt/format.h>

#include <algorithm>

#include "base/try.hpp"
#include "shape/handlers/common.hpp"

namespace corvane::shape::handlers {
namespace {

using Ints = std::vector<std::int64_t>;
enum class AutoPad { NotSet, SameUpper, SameLower, Valid };

// Any string other than the three recognised values, including an absent attribute, gives NotSet,
// meaning explicit pads apply.
AutoPad read_auto_pad(const onnx::Node& node) {
    auto s = str_attr(node, "auto_pad");
    if (s == "VALID") return AutoPad::Valid;
    if (s == "SAME_UPPER") return AutoPad::SameUpper;
    if (s == "SAME_LOWER") return AutoPad::SameLower;
    return AutoPad::NotSet;
}

// Never fails, unlike pool_int_list. An absent attribute gives count copies of dflt, a short list
// is padded with dflt, and a long one is truncated. For example, strides {2} with count 2 becomes
// {2, 1}.
Ints conv_int_list(const onnx::Node& node, std::string_view name, std::size_t count, std::int64_t dflt) {
    Ints out = ints_attr(node, name).value_or(Ints{});
    out.resize(count, dflt);
    return out;
}

// A present list must have exactly count entries. An absent one gives count copies of dflt, or a
// missing-attribute error when required is set.
std::expected<Ints, ShapeInferenceError> pool_int_list(const onnx::Node& node, std::string_view name, std::size_t count,
                                                       std::int64_t dflt, bool required) {
    if (auto v = ints_attr(node, name)) {
        if (v->size() != count) {
            return std::unexpected(ShapeInferenceError::invalid(
                node.op_type,
                fmt::format("attribute {} has {} values but spatial rank is {}", name, v->size(), count)));
        }
        return *v;
    }
    if (required) return std::unexpected(ShapeInferenceError::missing_attribute(node.op_type, std::string(name)));
    return Ints(count, dflt);
}

// C++ division truncates toward zero, so one is subtracted when there is a remainder and the signs
// differ. For example, -7 / 2 truncates to -3 but floors to -4. b must be non-zero.
Int128 floor_div(Int128 a, Int128 b) {
    Int128 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// Uses ceil(a / b) = -floor(-a / b). For example, 7 / 2 gives -floor(-3.5) = 4.
Int128 ceil_div(Int128 a, Int128 b) { return -floor_div(-a, b); }

// Window positions along one axis; s > 0. All operands fit comfortably in 128 bits.
// ONNX pooling: a window spans dl·(k−1)+1 elements and the count of window starts is
// floor((n + pads − span) / s) + 1, or with ceil_mode the ceiling, except that a last window starting
// in the end padding is dropped (it would see padding only).
Int128 pool_output_extent(Int128 n, Int128 k, Int128 s, Int128 dl, Int128 pb, Int128 pe, bool ceil) {
    Int128 eff = dl * (k - 1) + 1;
    Int128 num = n + pb + pe - eff;
    // Clamping at -1 makes an input too short for one window yield 0 rather than a negative count.
    // For example, n 5, k 3, s 2 with no pads gives num 2, floor 1, and 2 windows.
    if (!ceil) return std::max<Int128>(floor_div(num, s), -1) + 1;
    Int128 m = std::max<Int128>(ceil_div(num, s), -1);
    // A ceiling of -1 means even one window does not fit.
    if (m == -1) return 0;
    // For example, n 4, k 2, s 2, pe 1 gives num 3 and ceiling 2. Because 2·2 = 4 is not below n +
    // pb = 4, the window starting at 4 is dropped, giving 2. With n 6, k 3, s 2 the ceiling is 2
    // and 4 < 6, giving 3.
    return m * s < n + pb ? m + 1 : m;
}

}  // namespace

HandlerResult infer_global_pool(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr || x->dims.size() < 2) return {};
    Dims out = x->dims;
    // N and C are kept, and every spatial axis becomes 1. Inputs of rank below 2 set no output.
    std::fill(out.begin() + 2, out.end(), SymDim::constant(1));
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

HandlerResult infer_conv(InferenceContext& ctx) {
    const ShapeInfo* w = input_slots(ctx) >= 2 ? typed(ctx, 1) : nullptr;
    // Output channels come from the weight's first extent when the weight is typed. Otherwise they
    // get a fresh symbol.
    SymDim channels = w != nullptr && !w->dims.empty() ? w->dims[0] : fresh_symbol(ctx);
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    std::size_t r = x->dims.size();
    // Unlike infer_pool, a rank-2 input is rejected here, so at least one spatial axis exists.
    if (r <= 2) return fail_rank(ctx.node.op_type, 0, r, "expected [N, C, D1, …]");
    std::size_t d = r - 2;
    Ints kernel(d, 1);
    // kernel_shape wins: extra entries are ignored and missing ones stay 1. Otherwise, the
    // weight's spatial extents are used when its rank matches the input's, with non-constant ones
    // read as 1.
    if (auto ks = ints_attr(ctx.node, "kernel_shape")) {
        for (std::size_t j = 0; j < d && j < ks->size(); ++j) kernel[j] = (*ks)[j];
    } else if (w != nullptr && w->dims.size() == r) {
        for (std::size_t j = 0; j < d; ++j) kernel[j] = w->dims[2 + j].as_constant().value_or(1);
    }
    Ints strides = conv_int_list(ctx.node, "strides", d, 1);
    Ints dilations = conv_int_list(ctx.node, "dilations", d, 1);
    Ints pads = conv_int_list(ctx.node, "pads", 2 * d, 0);
    AutoPad mode = read_auto_pad(ctx.node);
    bool ceil = flag_attr(ctx.node, "ceil_mode");
    Dims out{x->dims[0], channels};
    for (std::size_t j = 0; j < d; ++j) {
        auto n = x->dims[2 + j].as_constant();
        Int128 s = strides[j];
        // A symbolic spatial extent or a non-positive stride gives that axis a fresh symbol, which
        // also keeps the divisions below safe.
        if (!n || s <= 0) {
            out.push_back(fresh_symbol(ctx));
            continue;
        }
        // Wide arithmetic keeps hostile attribute values defined; results saturate into 0 or a fresh symbol.
        Int128 eff = static_cast<Int128>(dilations[j]) * (static_cast<Int128>(kernel[j]) - 1) + 1;
        Int128 o = 0;
        switch (mode) {
            case AutoPad::SameUpper:
            // SAME_UPPER / SAME_LOWER pad so that the output is ceil(n / s); VALID pads nothing.
            case AutoPad::SameLower: o = (*n + s - 1) / s; break;
            // For example, n 7, span 3, stride 2 gives 4 / 2 + 1 = 3.
            case AutoPad::Valid: o = (*n - eff) / s + 1; break;
            case AutoPad::NotSet:
                // For example, n 6, pads 1 and 1, span 3, stride 2 gives 5 / 2 + 1 = 3, or with
                // ceil_mode (5 + 1) / 2 + 1 = 4.
                o = (*n + static_cast<Int128>(pads[j]) + pads[d + j] - eff + (ceil ? s - 1 : 0)) / s + 1;
                break;
        }
        // Non-positive counts become 0. Counts beyond kMaxExtent become a fresh symbol rather than
        // an error.
        if (o < 1) o = 0;
        out.push_back(o > kMaxExtent ? fresh_symbol(ctx) : SymDim::constant(static_cast<std::int64_t>(o)));
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

HandlerResult infer_pool(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    const std::string& op = ctx.node.op_type;
    std::size_t r = x->dims.size();
    if (r < 2) return fail_rank(op, 0, r, "expected [N, C, D1, …]");
    std::size_t d = r - 2;
    // kernel_shape is required. Every list must match the spatial rank exactly, and the first
    // error is returned through CORVANE_TRY.
    auto kernel = CORVANE_TRY(pool_int_list(ctx.node, "kernel_shape", d, 0, true));
    auto strides = CORVANE_TRY(pool_int_list(ctx.node, "strides", d, 1, false));
    auto dilations = CORVANE_TRY(pool_int_list(ctx.node, "dilations", d, 1, false));
    auto pads = CORVANE_TRY(pool_int_list(ctx.node, "pads", 2 * d, 0, false));
    // Explicit pads take precedence over auto_pad.
    AutoPad mode = ints_attr(ctx.node, "pads") ? AutoPad::NotSet : read_auto_pad(ctx.node);
    bool ceil = flag_attr(ctx.node, "ceil_mode");
    Dims out{x->dims[0], x->dims[1]};
    // Builds the error returned when a derived value exceeds kMaxExtent, naming which value
    // overflowed.
    auto too_big = [&](const char* what, Int128 v) {
        return fail(op, fmt::format("{} {} exceeds isize::MAX", what, to_string(v)));
    };
    for (std::size_t j = 0; j < d; ++j) {
        Int128 k = kernel[j], s = strides[j], dl = dilations[j];
        // This also guarantees the positive stride that pool_output_extent and ceil_div rely on.
        if (k <= 0 || s <= 0 || dl <= 0) return fail(op, "kernel_shape, strides, and dilations must be positive");
        Int128 eff = dl * (k - 1) + 1;
        // The span, padding and padded extent are each bounded before use, so later 128-bit
        // arithmetic and the final int64 cast stay in range.
        if (eff > kMaxExtent) return too_big("effective kernel", eff);
        Int128 pb = pads[j], pe = pads[d + j];
        if (pb + pe > kMaxExtent) return too_big("padding extent", pb + pe);
        auto n = x->dims[2 + j].as_constant();
        if (n && *n + pb + pe > kMaxExtent) return too_big("padded input extent", *n + pb + pe);
        Int128 o = 0;
        if (!n) {
            if (mode == AutoPad::NotSet) {
                // The extent is unknown, but even an empty axis yields this many windows from the padding alone;
                // a bound that cannot be represented is an error now rather than at run time.
                Int128 lb = pool_output_extent(0, k, s, dl, pb, pe, ceil);
                if (lb > kMaxExtent) return too_big("guaranteed pooling extent lower bound", lb);
            }
            out.push_back(fresh_symbol(ctx));
            continue;
        }
        switch (mode) {
            case AutoPad::SameUpper:
            // For example, n 7 with stride 2 gives 4, whatever the kernel and padding.
            case AutoPad::SameLower: o = ceil_div(*n, s); break;
            // VALID ignores any pads values.
            case AutoPad::Valid: o = pool_output_extent(*n, k, s, dl, 0, 0, ceil); break;
            case AutoPad::NotSet: o = pool_output_extent(*n, k, s, dl, pb, pe, ceil); break;
        }
        if (o > kMaxExtent) return too_big("inferred extent", o);
        out.push_back(SymDim::constant(static_cast<std::int64_t>(o)));
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, out));
    // A second output, when the node has one, receives the same dims with an int64 element type.
    if (output_slots(ctx) > 1) set_output_shape(ctx, 1, shape_of(onnx::DataType::Int64, std::move(out)));
    return {};
}

HandlerResult infer_pad(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    // When input 1 is listed and typed, it must be 1-D.
    if (const ShapeInfo* p = lists_input(ctx, 1) ? typed(ctx, 1) : nullptr; p != nullptr && p->dims.size() != 1) {
        return fail_rank("Pad", 1, p->dims.size(), "pads must be a 1-D tensor");
    }
    // The pads attribute takes precedence over the known values of input 1.
    std::optional<Ints> pads = ints_attr(ctx.node, "pads");
    if (!pads) pads = known_ints(ctx, 1);
    Ints axes;
    // Without an axes input, every axis is selected in order.
    if (!lists_input(ctx, 3)) {
        for (std::int64_t i = 0; i < r; ++i) axes.push_back(i);
    } else {
        if (const ShapeInfo* a = typed(ctx, 3); a != nullptr && a->dims.size() != 1) {
            return fail_rank("Pad", 3, a->dims.size(), "axes must be a 1-D tensor");
        }
        auto given = known_ints(ctx, 3);
        // When the axes values are unknown, every output extent becomes fresh, because it is
        // unknown which axes change.
        if (!given) {
            Dims out;
            for (std::int64_t i = 0; i < r; ++i) out.push_back(fresh_symbol(ctx));
            set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
            return {};
        }
        // Each axis is normalised against the rank. Out-of-range or repeated axes are errors.
        for (auto a : *given) {
            auto n = normalize_axis(a, r);
            if (!n) return fail("Pad", fmt::format("axis {} is out of range for rank {}", a, r));
            if (std::find(axes.begin(), axes.end(), *n) != axes.end())
                return fail("Pad", fmt::format("axis {} appears more than once", *n));
            axes.push_back(*n);
        }
    }
    Dims out = x->dims;
    // Unknown pad amounts give only the selected axes fresh symbols, and the other axes are kept.
    if (!pads) {
        for (auto a : axes) out[static_cast<std::size_t>(a)] = fresh_symbol(ctx);
        set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
        return {};
    }
    std::size_t v = axes.size();
    // There must be two entries, begin and end, for each selected axis.
    if (pads->size() != 2 * v) {
        return fail("Pad", fmt::format("pads has {} entries but {} selected axes require {}", pads->size(), v, 2 * v));
    }
    for (std::size_t j = 0; j < v; ++j) {
        // pads lists every selected axis's begin, then every end ([b1, b2, …, e1, e2, …]); negative pads
        // crop.
        Int128 total = static_cast<Int128>((*pads)[j]) + (*pads)[v + j];
        if (total > kMaxExtent)
            return fail("Pad", fmt::format("total padding {} exceeds isize::MAX", to_string(total)));
        auto& dim = out[static_cast<std::size_t>(axes[j])];
        // The new constant extent must fit the allowed range. For example, extent 5 with pads 2
        // and -3 gives 4, while extent 2 with pads 0 and -3 gives -1, which is an error.
        if (auto m = dim.as_constant()) {
            Int128 e = *m + total;
            if (!fit_extent(e))
                return fail("Pad", fmt::format("inferred extent {} is outside 0..=isize::MAX", to_string(e)));
            dim = SymDim::constant(static_cast<std::int64_t>(e));
        } else if (total != 0) {
            dim = fresh_symbol(ctx);
        }
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

}  // namespace corvane::shape::handlers
