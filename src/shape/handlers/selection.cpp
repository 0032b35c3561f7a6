// Selection operators: ArgMax, ArgMin, TopK, NonZero, NonMaxSuppression, OneHot, Compress.
#include <fmt/format.h>

#include "shape/handlers.hpp"
#include "shape/handlers/common.hpp"
#include "shape/registry.hpp"

namespace corvane::shape::handlers {
namespace {

using onnx::DataType;

HandlerResult infer_arg_reduce(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    // Scalars and untyped inputs set no output.
    if (x == nullptr || x->dims.empty()) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    std::int64_t written = int_attr(ctx.node, "axis").value_or(0);
    auto axis = normalize_axis(written, r);
    if (!axis) return fail(ctx.node.op_type, fmt::format("axis {} is out of range for rank {}", written, r));
    Dims out = x->dims;
    // Only an explicit keepdims of 0 drops the axis, and an absent attribute keeps it as 1. For
    // example, [2, 3, 4] with axis 1 gives [2, 4] or [2, 1, 4].
    if (int_attr(ctx.node, "keepdims") == 0) {
        out.erase(out.begin() + *axis);
    } else {
        out[static_cast<std::size_t>(*axis)] = SymDim::constant(1);
    }
    set_output_shape(ctx, 0, shape_of(DataType::Int64, std::move(out)));
    return {};
}

// Shared by both TopK forms. The axis defaults to the last one, and a missing or negative k leaves
// that axis as a fresh symbol.
HandlerResult infer_topk(InferenceContext& ctx, std::optional<std::int64_t> k) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr || x->dims.empty()) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    std::int64_t written = int_attr(ctx.node, "axis").value_or(-1);
    auto axis = normalize_axis(written, r);
    if (!axis) return fail("TopK", fmt::format("axis {} is out of range for rank {}", written, r));
    Dims out = x->dims;
    out[static_cast<std::size_t>(*axis)] = k && *k >= 0 ? SymDim::constant(*k) : fresh_symbol(ctx);
    // Values keep the input's element type, and indices get the same dims as int64.
    set_output_shape(ctx, 0, shape_of(x->dtype, out));
    set_output_shape(ctx, 1, shape_of(DataType::Int64, std::move(out)));
    return {};
}

// Version 1 takes k from its attribute.
HandlerResult infer_topk_v1(InferenceContext& ctx) { return infer_topk(ctx, int_attr(ctx.node, "k")); }

HandlerResult infer_topk_v10(InferenceContext& ctx) {
    std::optional<std::int64_t> k;
    // Later versions take k from input 1, but only when its known data holds exactly one value.
    // Otherwise k stays unknown.
    if (const KnownData* d = input_slots(ctx) >= 2 ? known(ctx, 1) : nullptr; d != nullptr && d->values.size() == 1) {
        k = d->values[0].as_constant();
    }
    return infer_topk(ctx, k);
}

// [rank, count]: the count of non-zero elements depends on the data.
HandlerResult infer_non_zero(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    // The rank is the input's dimension count, known even when the extents are symbolic.
    auto rank = SymDim::constant(static_cast<std::int64_t>(x->dims.size()));
    set_output_shape(ctx, 0, shape_of(DataType::Int64, {rank, fresh_symbol(ctx)}));
    return {};
}

// Selected boxes as (batch, class, box) triples; how many is only known at run time.
HandlerResult infer_non_max_suppression(InferenceContext& ctx) {
    set_output_shape(ctx, 0, shape_of(DataType::Int64, {fresh_symbol(ctx), SymDim::constant(3)}));
    return {};
}

HandlerResult infer_one_hot(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    const ShapeInfo* values = typed(ctx, 2);
    if (x == nullptr || input_slots(ctx) < 3 || values == nullptr) return {};
    // A typed depth must be a scalar.
    if (const ShapeInfo* depth = typed(ctx, 1); depth != nullptr && !depth->dims.empty()) {
        return fail_rank("OneHot", 1, depth->dims.size(), "depth must be a scalar");
    }
    // The values input must be rank 1, and a constant length other than 2 is an error.
    if (values->dims.size() != 1)
        return fail_rank("OneHot", 2, values->dims.size(), "values must be a rank-1 tensor of length 2");
    if (auto len = values->dims[0].as_constant(); len && *len != 2)
        return fail("OneHot", fmt::format("values length must be 2, found {}", *len));
    SymDim extent;
    // A known scalar depth supplies the new extent, which may itself be symbolic. Only a constant
    // below 1 is rejected.
    if (const KnownData* d = known(ctx, 1); d != nullptr && d->shape.empty() && !d->values.empty()) {
        extent = d->values[0];
        if (auto c = extent.as_constant(); c && *c < 1)
            return fail("OneHot", fmt::format("depth must be positive, found {}", *c));
    } else {
        extent = fresh_symbol(ctx);
    }
    auto r = static_cast<std::int64_t>(x->dims.size());
    std::int64_t written = int_attr(ctx.node, "axis").value_or(-1);
    // The axis ranges over r + 1 positions because the output gains a dimension. For example,
    // indices [4, 5] with axis -1 give [4, 5, depth], and with axis 0 they give [depth, 4, 5].
    auto axis = normalize_axis(written, r + 1);
    if (!axis) return fail("OneHot", fmt::format("axis {} is outside [-{}, {})", written, r + 1, r + 1));
    Dims out = x->dims;
    out.insert(out.begin() + *axis, extent);
    // The output element type comes from the values input.
    set_output_shape(ctx, 0, shape_of(values->dtype, std::move(out)));
    return {};
}

HandlerResult infer_compress(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    // A typed condition must be rank 1.
    if (const ShapeInfo* c = typed(ctx, 1); c != nullptr && c->dims.size() != 1) {
        return fail_rank("Compress", 1, c->dims.size(), "condition must be rank 1");
    }
    auto r = static_cast<std::int64_t>(x->dims.size());
    std::optional<std::int64_t> axis;
    if (auto written = int_attr(ctx.node, "axis")) {
        axis = normalize_axis(*written, r);
        if (!axis) return fail("Compress", fmt::format("axis {} is outside [-{}, {})", *written, r, r));
    }
    // The selected count depends on the condition's values; without an axis the input is flattened.
    SymDim s = fresh_symbol(ctx);
    Dims out{s};
    // With an axis, only that axis takes the symbol; for example, [3, 4] with axis 1 gives [3, s].
    // Without one, the output is the 1-D [s].
    if (axis) {
        out = x->dims;
        out[static_cast<std::size_t>(*axis)] = s;
    }
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

}  // namespace
}  // namespace corvane::shape::handlers

namespace corvane::shape {

void register_selection_handlers(HandlerRegistry& registry) {
    using namespace handlers;
    for (std::uint64_t v : {1, 11, 12, 13}) registry.register_handler("", "ArgMax", v, infer_arg_reduce);
    for (std::uint64_t v : {1, 11, 12, 13}) registry.register_handler("", "ArgMin", v, infer_arg_reduce);
    // Version 1 reads k as an attribute. Versions 10 and 11 read it from input 1.
    registry.register_handler("", "TopK", 1, infer_topk_v1);
    for (std::uint64_t v : {10, 11}) registry.register_handler("", "TopK", v, infer_topk_v10);
    for (std::uint64_t v : {9, 13}) registry.register_handler("", "NonZero", v, infer_non_zero);
    registry.register_handler("", "NonMaxSuppression", 10, infer_non_max_suppression);
    for (std::uint64_t v : {9, 11}) registry.register_handler("", "OneHot", v, infer_one_hot);
    for (std::uint64_t v : {9, 11}) registry.register_handler("", "Compress", v, infer_compress);
}

}  // namespace corvane::shape
