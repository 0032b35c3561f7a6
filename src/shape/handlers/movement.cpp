// Reshaping and transposition: Transpose, Reshape, Flatten, Squeeze, Unsqueeze, Expand; and the
// registration of the whole movement module.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/try.hpp"
#include "shape/handlers.hpp"
#include "shape/handlers/common.hpp"
#include "shape/registry.hpp"

namespace corvane::shape::handlers {
namespace {

// Unsqueeze with an unknown axes list gives fresh symbols for a declared count; a larger count
// than this leaves the output unknown instead of allocating for it.
constexpr std::int64_t kMaxFreshRank = 1024;

// Transpose reorders the input dimensions by perm, or reverses them when perm is absent.
HandlerResult infer_transpose(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    std::vector<std::int64_t> perm;
    // Each perm entry is normalized first. The count must then equal the rank, and a set with
    // fewer elements than the list exposes a repeat. For example, [1, 1, 0] fails the duplicate
    // check.
    if (auto given = ints_attr(ctx.node, "perm")) {
        for (auto a : *given) {
            auto n = normalize_axis(a, r);
            if (!n) return fail("Transpose", fmt::format("axis {} is out of range for rank {}", a, r));
            perm.push_back(*n);
        }
        if (static_cast<std::int64_t>(perm.size()) != r)
            return fail("Transpose", fmt::format("perm length {} != rank {}", perm.size(), r));
        if (std::set<std::int64_t>(perm.begin(), perm.end()).size() != perm.size()) {
            return fail("Transpose", "perm must contain each axis exactly once");
        }
    } else {
        // The default perm reverses the axes. For example, [2, 3, 4] becomes [4, 3, 2].
        for (std::int64_t i = r - 1; i >= 0; --i) perm.push_back(i);
    }
    Dims out;
    out.reserve(perm.size());
    for (auto p : perm) out.push_back(x->dims[static_cast<std::size_t>(p)]);
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

// ONNX Reshape: a 0 copies the input's dimension at the same index (unless allowzero, where it is a
// real 0), and one -1 takes whatever the element count leaves: total / product(others), solved
// symbolically where the division is exact.
HandlerResult infer_reshape(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    // The target's values must be known, because the shape alone does not say which extents the
    // target holds.
    if (x == nullptr || input_slots(ctx) < 2) return {};
    const KnownData* target = known(ctx, 1);
    if (target == nullptr) return {};
    bool allowzero = flag_attr(ctx.node, "allowzero");
    // total is the input's element count, kept symbolic when some dimensions are symbols.
    SymDim total = SymDim::product(x->dims);
    SymDim running = SymDim::constant(1);
    Dims out;
    std::size_t minus_ones = 0, placeholder = 0;
    bool has_zero = false;
    for (std::size_t i = 0; i < target->values.size(); ++i) {
        const SymDim& t = target->values[i];
        auto c = t.as_constant();
        // Comparing the optional with -1 is true only for a constant -1. The slot is filled after
        // the loop and left out of running.
        if (c == -1) {
            ++minus_ones;
            placeholder = out.size();
            out.push_back(SymDim::unknown());
            continue;
        }
        // Any constant below -1 is rejected. A symbolic target entry is taken as it stands.
        if (c && *c < -1) return fail("Reshape", fmt::format("target dimension {} is invalid", *c));
        if (c == 0) has_zero = true;
        // Without allowzero, a 0 copies the input dimension at the same index. With allowzero, the
        // literal 0 is kept through the else branch.
        if (c == 0 && !allowzero) {
            if (i >= x->dims.size())
                return fail("Reshape", fmt::format("0 at target index {} has no corresponding input dimension", i));
            out.push_back(x->dims[i]);
        } else {
            out.push_back(t);
        }
        // running is the product of every resolved target dimension, excluding the -1 slot.
        running = running.mul(out.back());
    }
    if (minus_ones > 1) return fail("Reshape", fmt::format("at most one dimension may be -1, found {}", minus_ones));
    if (minus_ones == 1) {
        if (allowzero && has_zero)
            return fail("Reshape", "allowzero=1 does not permit 0 and -1 in the same target shape");
        // A known-zero remainder would make the division meaningless.
        if (running.as_constant() == 0)
            return fail("Reshape", "cannot infer -1 dimension when the remaining target product is zero");
        // For example, input [2, 3, 4] (total 24) with target [0, -1] gives out [2, ?] and running
        // = 2, so the slot becomes 12.
        if (auto q = total.div_exact(running)) {
            out[placeholder] = *q;
        } else if (total.is_constant() && running.is_constant()) {
            return fail("Reshape", "input element count is not divisible by the known target dimensions");
        } else {
            // A symbolic count that div_exact cannot divide becomes a fresh symbol, so the output
            // keeps its rank.
            out[placeholder] = fresh_symbol(ctx);
        }
    } else if (auto a = total.as_constant(), b = running.as_constant(); a && b && *a != *b) {
        return fail("Reshape", fmt::format("input element count {} does not match target element count {}", *a, *b));
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

HandlerResult infer_flatten(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    // The default axis is 1, or 0 for a rank-0 input, so it never exceeds the rank.
    std::int64_t c = std::min<std::int64_t>(1, r);
    // A positive axis past the rank clamps to r, and a negative axis clamps to 0. For example,
    // with r = 4, axis -1 gives 3 and axis -9 gives 0.
    if (auto a = int_attr(ctx.node, "axis"))
        // ONNX Flatten: [product(d[0..axis)), product(d[axis..))], a negative axis counting from the rank.
        c = *a >= 0 ? std::min(*a, r) : std::max<std::int64_t>(0, r + std::max(*a, -r));
    // For example, [2, 3, 4, 5] split at 2 gives [2·3, 4·5] = [6, 20].
    auto mid = x->dims.begin() + c;
    SymDim left = SymDim::product(Dims(x->dims.begin(), mid));
    SymDim right = SymDim::product(Dims(mid, x->dims.end()));
    set_output_shape(ctx, 0, shape_of(x->dtype, {left, right}));
    return {};
}

// Squeeze versions 1 and 13 share this body. An empty optional means no axes were given.
HandlerResult squeeze_with_axes(InferenceContext& ctx, const std::optional<std::vector<std::int64_t>>& axes) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    const std::string& op = ctx.node.op_type;
    auto r = static_cast<std::int64_t>(x->dims.size());
    Dims out;
    // Without axes every 1 is removed, which needs every extent known: a symbol might be 1.
    if (!axes) {
        for (const auto& d : x->dims) {
            if (!d.is_constant()) return {};
        }
        out = non_unit_dims(x->dims);
    } else {
        std::vector<std::int64_t> norm;
        // Axes are normalized against the input rank, and a repeated axis is an error rather than
        // being silently merged.
        for (auto a : *axes) {
            auto n = normalize_axis(a, r);
            if (!n) return fail(op, fmt::format("axis {} is out of range for rank {}", a, r));
            if (std::find(norm.begin(), norm.end(), *n) != norm.end()) {
                return fail(op, fmt::format("axis {} is specified more than once", *n));
            }
            norm.push_back(*n);
        }
        // Each chosen axis must be a constant 1. A symbolic extent leaves the output unset without
        // an error, and a constant other than 1 fails.
        for (auto a : norm) {
            auto c = x->dims[static_cast<std::size_t>(a)].as_constant();
            if (!c) return {};
            if (*c != 1) return fail(op, fmt::format("cannot squeeze axis {} with non-singleton extent {}", a, *c));
        }
        // The kept dimensions stay in order. For example, [1, 3, 1, 5] with axes [0, 2] gives [3,
        // 5].
        for (std::int64_t i = 0; i < r; ++i) {
            if (std::find(norm.begin(), norm.end(), i) == norm.end())
                out.push_back(x->dims[static_cast<std::size_t>(i)]);
        }
    }
    // Known input values are passed to the output as they are.
    if (const KnownData* k = known(ctx, 0)) set_output_data(ctx, 0, *k);
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

// In version 1 the axes come from an attribute, and a missing attribute squeezes every 1.
HandlerResult infer_squeeze_v1(InferenceContext& ctx) { return squeeze_with_axes(ctx, ints_attr(ctx.node, "axes")); }

HandlerResult infer_squeeze_v13(InferenceContext& ctx) {
    // Version 13 reads axes from input 1. When that input is not listed, every 1 is squeezed. When
    // it is listed but its values are unknown, nothing is inferred.
    if (!lists_input(ctx, 1)) return squeeze_with_axes(ctx, std::nullopt);
    auto axes = known_ints(ctx, 1);
    if (!axes) return {};
    return squeeze_with_axes(ctx, axes);
}

// Unsqueeze normalizes axes against the output rank, because they name positions in the result.
HandlerResult unsqueeze_with_axes(InferenceContext& ctx, const std::optional<std::vector<std::int64_t>>& axes) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr || !axes) return {};
    const std::string& op = ctx.node.op_type;
    // For example, input [3, 4] with two axes gives out_rank 4.
    auto out_rank = static_cast<std::int64_t>(x->dims.size() + axes->size());
    std::vector<std::int64_t> norm;
    for (auto a : *axes) {
        auto n = normalize_axis(a, out_rank);
        if (!n) return fail(op, fmt::format("axis {} is out of range for output rank {}", a, out_rank));
        if (std::find(norm.begin(), norm.end(), *n) != norm.end()) {
            return fail(op, fmt::format("axis {} is specified more than once", *n));
        }
        norm.push_back(*n);
    }
    Dims out;
    out.reserve(static_cast<std::size_t>(out_rank));
    std::size_t next = 0;
    // Listed positions get 1, and the input's dimensions fill the rest in order. For example, [3,
    // 4] with axes [0, 3] gives [1, 3, 4, 1].
    for (std::int64_t j = 0; j < out_rank; ++j) {
        if (std::find(norm.begin(), norm.end(), j) != norm.end()) {
            out.push_back(SymDim::constant(1));
        } else {
            out.push_back(x->dims[next++]);
        }
    }
    // A scalar unsqueezed at axis 0 is the one-element vector Concat will join with others (the usual
    // way exporters assemble a shape); its value carries over.
    if (const KnownData* k = known(ctx, 0); k != nullptr && k->shape.empty() && norm == std::vector<std::int64_t>{0}) {
        // Only the shape field changes from scalar to [1]. The values are carried over unchanged.
        KnownData d = *k;
        d.shape = {1};
        set_output_data(ctx, 0, std::move(d));
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

// In version 1 the axes come from the attribute, and a missing attribute leaves the output unset.
HandlerResult infer_unsqueeze_v1(InferenceContext& ctx) {
    return unsqueeze_with_axes(ctx, ints_attr(ctx.node, "axes"));
}

HandlerResult infer_unsqueeze_v13(InferenceContext& ctx) {
    // A scalar axes input names one axis; ONNX Runtime and the reference runtime accept it.
    if (const ShapeInfo* a = lists_input(ctx, 1) ? typed(ctx, 1) : nullptr; a != nullptr && a->dims.size() > 1) {
        return fail_rank("Unsqueeze", 1, a->dims.size(), "input must be a 1-D tensor");
    }
    if (ctx.inputs.empty()) return {};
    // Known axes values go through the full rule.
    if (auto axes = known_ints(ctx, 1)) return unsqueeze_with_axes(ctx, axes);
    const ShapeInfo* x = typed(ctx, 0);
    const ShapeInfo* a = typed(ctx, 1);
    // When only the length of a 1-D axes input is known, the output rank is known but not which
    // positions hold the 1s.
    if (x == nullptr || a == nullptr || a->dims.size() != 1) return {};
    auto n = a->dims[0].as_constant();
    // Negative lengths, unknown lengths and lengths above kMaxFreshRank leave the output unset.
    if (!n || *n < 0 || *n > kMaxFreshRank) return {};
    Dims out;
    // Each output dimension is a fresh symbol, because any position might be an inserted 1. For
    // example, rank 2 with an axes length of 1 gives three fresh symbols.
    for (std::size_t i = 0; i < x->dims.size() + static_cast<std::size_t>(*n); ++i) out.push_back(fresh_symbol(ctx));
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

HandlerResult infer_expand(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    // A rank error from require_1d_input becomes the handler's result.
    CORVANE_TRY(require_1d_input(ctx, 1, "Expand"));
    const KnownData* target = known(ctx, 1);
    if (target == nullptr) return {};
    // Every constant extent must be non-negative. Symbolic extents pass unchecked.
    for (const auto& t : target->values) {
        if (auto c = t.as_constant(); c && *c < 0)
            return fail("Expand", fmt::format("target extent {} is outside 0..=isize::MAX", *c));
    }
    // ONNX Expand broadcasts the input and the target shape both ways, as elementwise operators do:
    // the target may be shorter than the input, or hold 1 where the input is larger.
    std::size_t rank = std::max(x->dims.size(), target->values.size());
    // px and pt count the leading 1s that pad each side. For example, x [3, 1] with target [2, 1,
    // 4] gives rank 3, px = 1 and pt = 0, so the result is [2, 3, 4].
    std::size_t px = rank - x->dims.size(), pt = rank - target->values.size();
    Dims out;
    out.reserve(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        SymDim a = i < px ? SymDim::constant(1) : x->dims[i - px];
        SymDim b = i < pt ? SymDim::constant(1) : target->values[i - pt];
        auto ca = a.as_constant(), cb = b.as_constant();
        // Two constants clash only when they differ and neither is 1. For example, 3 against 4
        // fails.
        if (ca && cb && *ca != *cb && *ca != 1 && *cb != 1) {
            return fail("Expand", fmt::format("incompatible broadcast dims {} and {} at axis {}", *ca, *cb, i));
        }
        // broadcast_dim, given ctx.fresh, picks the extent for each pair, including pairs with
        // symbols.
        out.push_back(broadcast_dim(ctx.fresh, a, b));
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

}  // namespace
}  // namespace corvane::shape::handlers

namespace corvane::shape {

// Every gather, scatter, reshape and transpose handler shown is registered here, along with other
// movement operators.
void register_movement_handlers(HandlerRegistry& registry) {
    using namespace handlers;
    registry.register_handler("", "Transpose", 1, infer_transpose);
    registry.register_handler("", "Reshape", 1, infer_reshape);
    registry.register_handler("", "Flatten", 1, infer_flatten);
    registry.register_handler("", "Squeeze", 1, infer_squeeze_v1);
    registry.register_handler("", "Squeeze", 13, infer_squeeze_v13);
    registry.register_handler("", "Unsqueeze", 1, infer_unsqueeze_v1);
    registry.register_handler("", "Unsqueeze", 13, infer_unsqueeze_v13);
    registry.register_handler("", "Expand", 8, infer_expand);
    registry.register_handler("", "Resize", 10, infer_resize_v10);
    registry.register_handler("", "Resize", 11, infer_resize);
    registry.register_handler("", "Concat", 1, infer_concat);
    registry.register_handler("", "Slice", 1, infer_slice);
    registry.register_handler("", "Split", 1, infer_split);
    registry.register_handler("", "Gather", 1, infer_gather);
    registry.register_handler("", "GatherElements", 1, infer_gather_elements);
    // One handler is registered under each listed opset version.
    for (std::uint64_t v : {11, 12, 13}) registry.register_handler("", "GatherND", v, infer_gather_nd);
    registry.register_handler("", "Scatter", 9, infer_scatter_elements);
    // ScatterElements and Scatter version 9 share infer_scatter_elements, which takes its
    // error-message name from the node.
    for (std::uint64_t v : {11, 13, 16}) registry.register_handler("", "ScatterElements", v, infer_scatter_elements);
    for (std::uint64_t v : {11, 13, 16, 18}) registry.register_handler("", "ScatterND", v, infer_scatter_nd);
    registry.register_handler("", "Trilu", 14, infer_trilu);
    for (std::uint64_t v : {1, 11, 13}) registry.register_handler("", "DepthToSpace", v, infer_depth_to_space);
    for (std::uint64_t v : {1, 13}) registry.register_handler("", "SpaceToDepth", v, infer_space_to_depth);
}

}  // namespace corvane::shape
