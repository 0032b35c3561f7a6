// Normalisation, grouped-query attention and reductions.
#include <algorithm>

#include "shape/handlers.hpp"
#include "shape/handlers/common.hpp"
#include "shape/registry.hpp"

namespace corvane::shape::handlers {
namespace {

// Axis clamped into [0, max(rank, 1) - 1] after counting a negative value from the end.
std::int64_t clamp_axis(std::int64_t a, std::size_t rank) {
    // A rank of 0 is treated as 1, so the clamp range is never empty and a scalar input always
    // yields axis 0.
    auto r = static_cast<std::int64_t>(std::max<std::size_t>(rank, 1));
    // Widening to 128 bits keeps a + r from overflowing when a is near the int64 minimum. For
    // example, a = -1 with rank 3 gives 2, and a = -7 with rank 3 gives -4, which is clamped to 0.
    Int128 v = a;
    if (v < 0) v += r;
    return static_cast<std::int64_t>(std::clamp<Int128>(v, 0, r - 1));
}

HandlerResult infer_layer_normalization(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    // Output 0 repeats the input's type and shape unchanged.
    set_output_shape(ctx, 0, *x);
    // An absent axis defaults to -1, so only the last dimension becomes 1. For example, [2, 5, 8]
    // with axis 1 gives [2, 1, 1]. An out-of-range axis is clamped rather than rejected, and a
    // scalar input leaves the loop empty.
    auto a = static_cast<std::size_t>(clamp_axis(int_attr(ctx.node, "axis").value_or(-1), x->dims.size()));
    Dims reduced = x->dims;
    // The optional mean and inverse-deviation outputs keep the rank, with 1 from `axis` on (ONNX's
    // LayerNormalization).
    for (std::size_t i = a; i < reduced.size(); ++i) reduced[i] = SymDim::constant(1);
    set_output_shape(ctx, 1, shape_of(x->dtype, reduced));
    set_output_shape(ctx, 2, shape_of(x->dtype, std::move(reduced)));
    return {};
}

HandlerResult infer_skip_layer_normalization(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    set_output_shape(ctx, 0, *x);
    Dims reduced = x->dims;
    // Only the last axis is reduced here and no axis attribute is read. A rank-0 input leaves the
    // reduced outputs as scalars.
    if (!reduced.empty()) reduced.back() = SymDim::constant(1);
    set_output_shape(ctx, 1, shape_of(x->dtype, reduced));
    set_output_shape(ctx, 2, shape_of(x->dtype, std::move(reduced)));
    // Output 3 repeats the input's type and shape.
    set_output_shape(ctx, 3, *x);
    return {};
}

HandlerResult infer_rms_normalization(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    const ShapeInfo* scale = typed(ctx, 1);
    // Both the input and the scale must be typed: the dims come from the input and the element
    // type from the scale. Otherwise no output is set.
    if (x != nullptr && scale != nullptr) set_output_shape(ctx, 0, shape_of(scale->dtype, x->dims));
    return {};
}

// com.microsoft GroupQueryAttention: query [B, S, num_heads·D], or with key and value left out, the
// three packed as [B, S, (num_heads + 2·kv_num_heads)·D]. The present key and value are
// [B, kv_num_heads, L, D], L being the longer of total_sequence_length and the past buffer: with a
// shared past/present buffer the present is the past buffer itself.
HandlerResult infer_group_query_attention(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    // Only a rank-3 query is handled; any other rank, or an untyped query, sets no output.
    if (x == nullptr || x->dims.size() != 3) return {};
    auto n = int_attr(ctx.node, "num_heads");
    auto k = int_attr(ctx.node, "kv_num_heads");
    // Both head counts must be present and at least 1. They are later used as divisors and as a
    // dimension.
    if (!n || !k || *n < 1 || *k < 1) return {};
    SymDim head;
    Dims out;
    // Falls back to an unknown dimension whenever div_exact yields no value. For example, 4096
    // divided by 32 gives 128.
    auto div = [](const SymDim& a, std::int64_t b) {
        return a.div_exact(SymDim::constant(b)).value_or(SymDim::unknown());
    };
    if (input_slots(ctx) >= 2 && lists_input(ctx, 1)) {
        const ShapeInfo* key = typed(ctx, 1);
        if (key == nullptr || key->dims.size() != 3) return {};
        // With a separate key, the head size is the key's last extent over kv_num_heads. For
        // example, a key of [B, S, 1024] with kv_num_heads 8 gives 128, and output 0 is the
        // query's shape.
        head = div(key->dims[2], *k);
        out = x->dims;
    } else {
        // Packed form: the last extent is split over num_heads + 2·kv_num_heads heads. For
        // example, num_heads 32 and kv_num_heads 8 give 48, so 6144 gives head 128 and an output
        // last extent of 32·128 = 4096. A head total above kMaxExtent gives an unknown head size.
        Int128 packed = static_cast<Int128>(*n) + 2 * static_cast<Int128>(*k);
        head = packed > kMaxExtent ? SymDim::unknown() : div(x->dims[2], static_cast<std::int64_t>(packed));
        out = {x->dims[0], x->dims[1], head.mul(SymDim::constant(*n))};
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    // The present key and value are only written when the node has at least two output slots.
    if (output_slots(ctx) < 2) return {};
    std::optional<SymDim> length;
    if (input_slots(ctx) >= 7) {
        const KnownData* total = known(ctx, 6);
        const ShapeInfo* past = typed(ctx, 3);
        if (total != nullptr && total->shape.empty() && !total->values.empty() && past != nullptr &&
            past->dims.size() == 4) {
            auto s = total->values[0].as_constant();
            auto p = past->dims[2].as_constant();
            if (s && p) length = SymDim::constant(std::max(*s, *p));
        }
    }
    SymDim l = length ? *length : fresh_symbol(ctx);
    Dims present{x->dims[0], SymDim::constant(*k), l, head};
    // Both present outputs receive the same [B, kv_num_heads, L, head] shape.
    set_output_shape(ctx, 1, shape_of(x->dtype, present));
    set_output_shape(ctx, 2, shape_of(x->dtype, std::move(present)));
    return {};
}

HandlerResult infer_reduce(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    // keepdims defaults to 1: an absent attribute keeps the reduced axes as 1.
    bool keepdims = int_attr(ctx.node, "keepdims") != 0;
    // Read as false unless the attribute is set.
    bool noop = flag_attr(ctx.node, "noop_with_empty_axes");
    std::optional<std::vector<std::int64_t>> axes = ints_attr(ctx.node, "axes");
    // Axes come from the attribute first and otherwise from input 1. If input 1 is listed but its
    // values are unknown, no output is set, because the output rank cannot be fixed.
    if (!axes && input_slots(ctx) >= 2 && lists_input(ctx, 1)) {
        axes = known_ints(ctx, 1);
        if (!axes) return {};
    }
    std::vector<bool> reduced(x->dims.size(), false);
    // An empty axes list is treated the same as no axes.
    if (!axes || axes->empty()) {
        // No axes: every axis is reduced, unless noop_with_empty_axes (opset 18) makes that an identity.
        if (noop) {
            set_output_shape(ctx, 0, *x);
            return {};
        }
        std::fill(reduced.begin(), reduced.end(), true);
    } else {
        // Out-of-range axes are clamped instead of rejected, and duplicates only mark the same
        // axis again. For example, axes {-1, 5} on rank 3 both mark axis 2. The size check covers
        // a scalar input, where clamp_axis returns 0 but the mask is empty.
        for (auto a : *axes) {
            auto c = static_cast<std::size_t>(clamp_axis(a, x->dims.size()));
            if (c < reduced.size()) reduced[c] = true;
        }
    }
    Dims out;
    // For example, [2, 3, 4] reduced over axis 1 gives [2, 1, 4] with keepdims, or [2, 4] without
    // it.
    for (std::size_t i = 0; i < x->dims.size(); ++i) {
        if (!reduced[i]) {
            out.push_back(x->dims[i]);
        } else if (keepdims) {
            out.push_back(SymDim::constant(1));
        }
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

}  // namespace
}  // namespace corvane::shape::handlers

namespace corvane::shape {

void register_norm_handlers(HandlerRegistry& registry) {
    using namespace handlers;
    registry.register_handler("", "LayerNormalization", 1, infer_layer_normalization);
    registry.register_handler("com.microsoft", "LayerNormalization", 1, infer_layer_normalization);
    registry.register_handler("com.microsoft", "SkipLayerNormalization", 1, infer_skip_layer_normalization);
    registry.register_handler("com.microsoft", "SkipSimplifiedLayerNormalization", 1, infer_skip_layer_normalization);
    registry.register_handler("com.microsoft", "SimplifiedLayerNormalization", 1, infer_layer_normalization);
    registry.register_handler("", "SimplifiedLayerNormalization", 1, infer_layer_normalization);
    // Softmax, LogSoftmax, BatchNormalization, InstanceNormalization and RotaryEmbedding all reuse
    // infer_unary.
    registry.register_handler("", "Softmax", 1, infer_unary);
    registry.register_handler("", "LogSoftmax", 1, infer_unary);
    // BatchNormalization is bound once for each of the three listed versions, each to the same
    // handler.
    for (std::uint64_t v : {9, 14, 15}) registry.register_handler("", "BatchNormalization", v, infer_unary);
    registry.register_handler("", "InstanceNormalization", 6, infer_unary);
    registry.register_handler("", "RMSNormalization", 23, infer_rms_normalization);
    registry.register_handler("", "RotaryEmbedding", 23, infer_unary);
    registry.register_handler("com.microsoft", "GroupQueryAttention", 1, infer_group_query_attention);
    // All ten reduction operators share infer_reduce under version 1.
    for (const char* op : {"ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
                           "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"}) {
        registry.register_handler("", op, 1, infer_reduce);
    }
}

}  // namespace corvane::shape
