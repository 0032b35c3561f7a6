// Spatial rearrangement (DepthToSpace, SpaceToDepth) and Resize.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/try.hpp"
#include "shape/handlers/common.hpp"

namespace corvane::shape::handlers {
namespace {

using U128 = unsigned __int128;
template <typename T>
using Expected = std::expected<T, ShapeInferenceError>;

std::string u128_string(U128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// Checks only the rank, and only when the input's shape is known; an untyped input passes so the
// caller can decide what to do with it.
HandlerResult require_nchw_input(const InferenceContext& ctx, const char* op) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x != nullptr && x->dims.size() != 4)
        return fail_rank(op, 0, x->dims.size(), "input must have shape [N, C, H, W]");
    return {};
}

// Rejects a missing, zero or negative blocksize, and any blocksize whose square overflows int64,
// so callers can form b * b without another check.
Expected<std::int64_t> read_blocksize(const onnx::Node& node, const char* op) {
    auto b = int_attr(node, "blocksize");
    if (!b) return std::unexpected(ShapeInferenceError::missing_attribute(op, "blocksize"));
    if (*b <= 0)
        return std::unexpected(
            ShapeInferenceError::invalid(op, fmt::format("blocksize must be positive, found {}", *b)));
    std::int64_t sq = 0;
    if (__builtin_mul_overflow(*b, *b, &sq)) {
        return std::unexpected(
            ShapeInferenceError::invalid(op, fmt::format("blocksize² overflows i64 for blocksize {}", *b)));
    }
    return *b;
}

// A symbolic extent is divided only when div_exact can prove it a multiple of b; otherwise the
// axis becomes a new symbol instead of failing.
SymDim div_or_fresh(InferenceContext& ctx, const SymDim& a, std::int64_t b) {
    auto q = a.div_exact(SymDim::constant(b));
    return q ? *q : fresh_symbol(ctx);
}

// floor(E * s) of the binary value of s.
// ONNX Resize's output extent is floor(extent × scale). The scale is taken as the exact binary value
// of the double (mantissa × 2^exp) and multiplied in 128 bits, so 3 × 0.1 floors as a runtime would
// compute it, without a second rounding in floating point.
Expected<std::int64_t> scaled_extent(std::int64_t e, double s) {
    // The negated comparison also rejects a NaN scale, which would pass a plain s <= 0 test.
    if (e < 0 || !std::isfinite(s) || !(s > 0)) {
        return std::unexpected(ShapeInferenceError::invalid("Resize", fmt::format("invalid scale {}", s)));
    }
    // A zero extent stays zero for any valid scale, and skipping it keeps the shift checks below
    // from seeing a zero product.
    if (e == 0) return 0;
    int exp = 0;
    double m = std::frexp(s, &exp);  // s = m * 2^exp, m in [0.5, 1)
    // m has at most 53 significant bits, so m × 2^53 is an exact integer f, and s equals f ×
    // 2^(exp − 53). For example, s = 0.5 gives f = 2^52 and shift = −53, and e = 10 gives (10 ×
    // 2^52) >> 53 = 5.
    auto f = static_cast<std::uint64_t>(std::ldexp(m, 53));
    int shift = exp - 53;
    // e is below 2^63 and f below 2^53, so the product fits in 128 bits with room to spare.
    U128 v = static_cast<U128>(static_cast<std::uint64_t>(e)) * f;
    if (shift < 0) {
        // A right shift truncates, which is the floor for these non-negative values; shifting a
        // 128-bit value by 128 or more is undefined, so that case is set to zero directly.
        v = -shift >= 128 ? 0 : v >> -shift;
    } else if (shift > 0) {
        // The left shift is refused when any set bit would be pushed out of the 128-bit value, so
        // overflow is reported instead of wrapping.
        if (shift >= 128 || (v >> (128 - shift)) != 0) {
            return std::unexpected(ShapeInferenceError::invalid("Resize", "inferred extent exceeds isize::MAX"));
        }
        v <<= shift;
    }
    if (v > static_cast<U128>(kMaxExtent)) {
        return std::unexpected(ShapeInferenceError::invalid(
            "Resize", fmt::format("inferred extent {} exceeds isize::MAX", u128_string(v))));
    }
    return static_cast<std::int64_t>(v);
}

// E * a / b rounded half up.
// With keep_aspect_ratio_policy the one scale a / b applies to every resized axis and the extent is
// rounded to nearest, half up (ONNX's definition for that policy).
Expected<std::int64_t> ratio_extent(std::int64_t e, Int128 a, Int128 b) {
    // Rounds half up by comparing twice the remainder with b. For example, e = 5, a = 1, b = 2
    // gives q = 2 and r = 1, and 2 ≥ 2 rounds up to 3. b is a positive extent from
    // fit_aspect_ratio.
    Int128 prod = static_cast<Int128>(e) * a;
    Int128 q = prod / b, r = prod % b;
    if (2 * r >= b) ++q;
    if (q > kMaxExtent)
        return std::unexpected(
            ShapeInferenceError::invalid("Resize", fmt::format("inferred extent {} exceeds isize::MAX", to_string(q))));
    return static_cast<std::int64_t>(q);
}

std::optional<std::vector<double>> known_scales(const InferenceContext& ctx, std::size_t slot) {
    const KnownData* k = known(ctx, slot);
    // Values known only as integers, or known data with an empty shape, give no scales, and the
    // caller then treats them as unknown.
    if (k == nullptr || !k->floats || k->shape.empty()) return std::nullopt;
    return *k->floats;
}

// True only when the shape says the tensor is 1-D with a constant length of zero.
bool is_known_empty_input(const InferenceContext& ctx, std::size_t slot) {
    const ShapeInfo* s = typed(ctx, slot);
    return s != nullptr && s->dims.size() == 1 && s->dims[0].as_constant() == 0;
}

// Keeps the input's rank and element type but gives every axis a new symbol, for use when the
// output extents cannot be derived.
void all_fresh(InferenceContext& ctx, const ShapeInfo& x) {
    Dims out;
    for (std::size_t i = 0; i < x.dims.size(); ++i) out.push_back(fresh_symbol(ctx));
    set_output_shape(ctx, 0, shape_of(x.dtype, std::move(out)));
}

}  // namespace

// [N, C, H, W] → [N, C / b², H·b, W·b]; SpaceToDepth is the inverse.
HandlerResult infer_depth_to_space(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    // With no typed input there is nothing to derive, so the output is left unset.
    if (x == nullptr) return {};
    // The rank check runs before any indexing of d[1..3] below.
    CORVANE_TRY(require_nchw_input(ctx, "DepthToSpace"));
    auto b = CORVANE_TRY(read_blocksize(ctx.node, "DepthToSpace"));
    // Cannot overflow, because read_blocksize already rejected a blocksize whose square overflows.
    std::int64_t m = b * b;
    // The mode is only validated here; DCR and CRD reorder elements but give the same output
    // shape.
    if (const auto* mode = ctx.node.attribute("mode")) {
        auto text = mode->as_str();
        if (!text) return fail("DepthToSpace", "mode must be the string DCR or CRD");
        if (*text != "DCR" && *text != "CRD")
            return fail("DepthToSpace", fmt::format("mode must be DCR or CRD, found {}", *text));
    }
    const auto& d = x->dims;
    SymDim c;
    // For example, C = 12 with blocksize 2 gives m = 4 and 3 output channels, while C = 10 fails.
    if (auto cc = d[1].as_constant()) {
        if (*cc % m != 0)
            return fail("DepthToSpace",
                        fmt::format("channel dimension {} is not divisible by blocksize² ({})", *cc, m));
        c = SymDim::constant(*cc / m);
    } else {
        c = div_or_fresh(ctx, d[1], m);
    }
    SymDim bs = SymDim::constant(b);
    // N is passed through unchanged, and H and W are multiplied symbolically, so a symbolic H
    // stays tied to its symbol.
    set_output_shape(ctx, 0, shape_of(x->dtype, {d[0], c, d[2].mul(bs), d[3].mul(bs)}));
    return {};
}

HandlerResult infer_space_to_depth(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    CORVANE_TRY(require_nchw_input(ctx, "SpaceToDepth"));
    auto b = CORVANE_TRY(read_blocksize(ctx.node, "SpaceToDepth"));
    const auto& d = x->dims;
    const char* names[] = {"height", "width"};
    for (std::size_t i = 0; i < 2; ++i) {
        // Only constant extents can be proved indivisible; for example, H = 6 with blocksize 4
        // fails, while a symbolic H is left to div_or_fresh.
        if (auto c = d[2 + i].as_constant(); c && *c % b != 0) {
            return fail("SpaceToDepth",
                        fmt::format("{} dimension {} is not divisible by blocksize ({})", names[i], *c, b));
        }
    }
    SymDim h = div_or_fresh(ctx, d[2], b);
    SymDim w = div_or_fresh(ctx, d[3], b);
    // The channel count grows by b², the inverse of DepthToSpace: for example, [1, 3, 6, 6] with b
    // = 3 becomes [1, 27, 2, 2].
    set_output_shape(ctx, 0, shape_of(x->dtype, {d[0], d[1].mul(SymDim::constant(b * b)), h, w}));
    return {};
}

HandlerResult infer_resize_v10(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    // In this form, slot 1 holds the scales, one value per input axis.
    CORVANE_TRY(require_1d_input(ctx, 1, "Resize"));
    // Absent or unknown scales still fix the rank, so every axis becomes a new symbol.
    auto scales = input_slots(ctx) > 1 ? known_scales(ctx, 1) : std::nullopt;
    if (!scales) {
        all_fresh(ctx, *x);
        return {};
    }
    if (scales->size() != x->dims.size()) {
        return fail("Resize", fmt::format("scales has {} values but input rank is {}", scales->size(), x->dims.size()));
    }
    Dims out;
    for (std::size_t i = 0; i < x->dims.size(); ++i) {
        if (auto c = x->dims[i].as_constant()) {
            auto e = CORVANE_TRY(scaled_extent(*c, (*scales)[i]));
            out.push_back(SymDim::constant(e));
        } else {
            // A symbolic extent times a scale cannot be floored symbolically, so the axis gets a
            // new symbol.
            out.push_back(fresh_symbol(ctx));
        }
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

namespace {

Expected<std::vector<std::int64_t>> no_resize(std::string detail) {
    return std::unexpected(ShapeInferenceError::invalid("Resize", std::move(detail)));
}

// The axes Resize acts on: those of the attribute, normalized and distinct, or every axis.
Expected<std::vector<std::int64_t>> resize_axes(const onnx::Node& node, std::int64_t rank) {
    std::vector<std::int64_t> axes;
    // An empty axes attribute is treated the same as an absent one, meaning every axis is resized.
    if (auto given = ints_attr(node, "axes"); given && !given->empty()) {
        for (auto a : *given) {
            auto n = normalize_axis(a, rank);
            if (!n) return no_resize(fmt::format("axis {} is out of range for rank {}", a, rank));
            // Duplicates are checked on the normalized values, so one axis given in two spellings
            // is also rejected.
            if (std::find(axes.begin(), axes.end(), *n) != axes.end())
                return no_resize(fmt::format("axis {} appears more than once", *n));
            axes.push_back(*n);
        }
    } else {
        for (std::int64_t i = 0; i < rank; ++i) axes.push_back(i);
    }
    return axes;
}

// not_larger / not_smaller: one ratio a/b, the smallest (largest) of size/extent over the resized
// axes, scales every one of them. False when an extent or a size is not a known positive number.
Expected<bool> fit_aspect_ratio(const ShapeInfo& x, const std::vector<std::int64_t>& axes,
                                std::vector<std::int64_t>& sizes, std::string_view policy) {
    // Any unknown or non-positive extent or size makes the caller fall back to all-new symbols,
    // with no error.
    std::vector<std::int64_t> extents;
    for (std::size_t j = 0; j < axes.size(); ++j) {
        auto e = x.dims[static_cast<std::size_t>(axes[j])].as_constant();
        // The rejection on a non-positive extent also keeps ratio_extent from dividing by zero.
        if (!e || *e <= 0 || sizes[j] <= 0) return false;
        extents.push_back(*e);
    }
    Int128 a = 1, b = 1;
    for (std::size_t j = 0; j < axes.size(); ++j) {
        Int128 na = sizes[j], nb = extents[j];
        // Compares the ratios sizes[j] / extents[j] as fractions, by cross-multiplication (exact in 128
        // bits): not_larger keeps the smallest ratio so that no axis exceeds its requested size,
        // not_smaller the largest.
        bool smaller = na * b < a * nb;
        // The first axis seeds the ratio, and later axes replace it only on a strict win, so ties
        // keep the earlier axis. For example, extents [4, 6] with sizes [2, 2] give ratios 2/4 and
        // 2/6; not_larger keeps 2/6, giving [1, 2], and not_smaller keeps 2/4, giving [2, 3].
        if (j == 0 || (policy == "not_larger" ? smaller : (na * b > a * nb))) {
            a = na;
            b = nb;
        }
    }
    // Overwrites the caller's requested sizes with the fitted extents, so resize_to_sizes then
    // writes them as if they had been given.
    for (std::size_t j = 0; j < axes.size(); ++j) sizes[j] = CORVANE_TRY(ratio_extent(extents[j], a, b));
    return true;
}

// The output extents given as sizes (an unknown or non-positive size leaves its axis symbolic).
HandlerResult resize_to_sizes(InferenceContext& ctx, const ShapeInfo& x, const std::vector<std::int64_t>& axes,
                              std::optional<std::vector<std::int64_t>> sizes, std::string_view policy) {
    if (!sizes) {
        all_fresh(ctx, x);
        return {};
    }
    if (sizes->size() != axes.size()) {
        return fail("Resize",
                    fmt::format("sizes has {} values but {} resize axes were selected", sizes->size(), axes.size()));
    }
    if (policy != "stretch" && policy != "not_larger" && policy != "not_smaller") {
        return fail("Resize", fmt::format("unknown keep_aspect_ratio_policy {}", policy));
    }
    // The policy has been validated above, and the fit runs only for the two aspect-ratio
    // policies; stretch uses the sizes as given.
    if (policy != "stretch" && !CORVANE_TRY(fit_aspect_ratio(x, axes, *sizes, policy))) {
        all_fresh(ctx, x);
        return {};
    }
    // Starts from the input dims, so axes not listed in axes keep their extent or symbol.
    Dims out = x.dims;
    for (std::size_t j = 0; j < axes.size(); ++j) {
        out[static_cast<std::size_t>(axes[j])] = (*sizes)[j] >= 1 ? SymDim::constant((*sizes)[j]) : fresh_symbol(ctx);
    }
    set_output_shape(ctx, 0, shape_of(x.dtype, std::move(out)));
    return {};
}

// The output extents as floor(extent * scale) of the known extents.
HandlerResult resize_by_scales(InferenceContext& ctx, const ShapeInfo& x, const std::vector<std::int64_t>& axes,
                               const std::optional<std::vector<double>>& scales, std::string_view policy) {
    // The policy is checked before the scales' values, so a non-stretch policy fails even when the
    // scales are unknown.
    if (policy != "stretch") return fail("Resize", "scales requires keep_aspect_ratio_policy=stretch");
    if (!scales) {
        all_fresh(ctx, x);
        return {};
    }
    if (scales->size() != axes.size()) {
        return fail("Resize",
                    fmt::format("scales has {} values but {} resize axes were selected", scales->size(), axes.size()));
    }
    Dims out = x.dims;
    for (std::size_t j = 0; j < axes.size(); ++j) {
        auto& dim = out[static_cast<std::size_t>(axes[j])];
        if (auto c = dim.as_constant()) {
            dim = SymDim::constant(CORVANE_TRY(scaled_extent(*c, (*scales)[j])));
        } else {
            dim = fresh_symbol(ctx);
        }
    }
    set_output_shape(ctx, 0, shape_of(x.dtype, std::move(out)));
    return {};
}

}  // namespace

HandlerResult infer_resize(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    // The roi input in slot 1 is shape-checked only for the mode that reads it.
    if (str_attr(ctx.node, "coordinate_transformation_mode") == "tf_crop_and_resize") {
        CORVANE_TRY(require_1d_input(ctx, 1, "Resize"));
    }
    for (std::size_t k : {2, 3}) CORVANE_TRY(require_1d_input(ctx, k, "Resize"));
    auto r = static_cast<std::int64_t>(x->dims.size());
    auto scales = input_slots(ctx) >= 3 ? known_scales(ctx, 2) : std::nullopt;
    auto sizes = input_slots(ctx) >= 4 ? known_ints(ctx, 3) : std::nullopt;
    // An input that is listed but known to be empty, either by its shape or by its values, does
    // not count as given.
    bool scales_given = lists_input(ctx, 2) && !is_known_empty_input(ctx, 2) && (!scales || !scales->empty());
    bool sizes_given = lists_input(ctx, 3) && !is_known_empty_input(ctx, 3) && (!sizes || !sizes->empty());
    // From opset 11 the scales and sizes inputs are exclusive; an empty tensor counts as absent.
    if (scales_given && sizes_given) return fail("Resize", "scales and sizes cannot both be provided");
    // Axes are validated even when neither scales nor sizes is usable, so a bad axes attribute
    // always fails.
    const std::vector<std::int64_t> axes = CORVANE_TRY(resize_axes(ctx.node, r));
    std::string_view policy = "stretch";
    if (auto p = str_attr(ctx.node, "keep_aspect_ratio_policy")) policy = *p;
    // Sizes take precedence; with neither input given, only the rank of the output is known.
    if (sizes_given) return resize_to_sizes(ctx, *x, axes, std::move(sizes), policy);
    if (!scales_given) {
        all_fresh(ctx, *x);
        return {};
    }
    return resize_by_scales(ctx, *x, axes, scales, policy);
}

}  // namespace corvane::shape::handlers
