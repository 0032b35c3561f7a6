// Gather, scatter and index operators.
#include <fmt/format.h>

#include "shape/handlers/common.hpp"

namespace corvane::shape::handlers {

// Gather's output shape is data's dimensions with the gathered axis replaced by the indices' whole
// shape. When data has no ShapeInfo, nothing is inferred and no error is reported.
HandlerResult infer_gather(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    // A rank-0 tensor has no axis to gather along.
    if (r == 0) return fail_rank("Gather", 0, 0, "Gather data must have rank ≥ 1");
    // A missing axis attribute means axis 0.
    std::int64_t written = int_attr(ctx.node, "axis").value_or(0);
    // An empty result from normalize_axis means the written axis does not fit rank r, and that is
    // reported as an error.
    auto axis = normalize_axis(written, r);
    if (!axis) return fail("Gather", fmt::format("axis {} is out of range for rank {}", written, r));
    // Indices are read only when the node has a second input slot. Without an indices shape, the
    // output is data's shape with the axis dimension dropped and nothing put in its place.
    const ShapeInfo* idx = input_slots(ctx) > 1 ? typed(ctx, 1) : nullptr;
    auto at = static_cast<std::size_t>(*axis);
    // ONNX Gather: data's dimensions before `axis`, then the indices' shape, then data's after it.
    Dims out(x->dims.begin(), x->dims.begin() + static_cast<std::ptrdiff_t>(at));
    // For example, data [5, 4, 3] with axis 1 and indices [2, 7] gives [5] + [2, 7] + [3] = [5, 2,
    // 7, 3].
    if (idx != nullptr) out.insert(out.end(), idx->dims.begin(), idx->dims.end());
    out.insert(out.end(), x->dims.begin() + static_cast<std::ptrdiff_t>(at) + 1, x->dims.end());
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    // The output shape is already set at this point, so every early return below keeps the shape
    // and skips only the value propagation.
    const KnownData* data = known(ctx, 0);
    const KnownData* index_data = known(ctx, 1);
    auto indices = known_ints(index_data);
    // Values follow for the common case of picking entries out of a known vector (a Shape output):
    // axis 0, known indices, negative ones counting from the end. A scalar index gives a scalar.
    if (*axis != 0 || data == nullptr || data->shape.empty() || !indices) return {};
    // For example, known values [2, 3, 5, 7] with indices [-1, 0] give n = 4, so -1 wraps to 3 and
    // the picked values are [7, 2].
    auto n = static_cast<std::int64_t>(data->values.size());
    Dims picked;
    for (auto i : *indices) {
        if (i < 0) i += n;
        // An index still outside [0, n) after wrapping makes the value unknowable, so no values
        // are set.
        if (i < 0 || i >= n) return {};
        picked.push_back(data->values[static_cast<std::size_t>(i)]);
    }
    // A non-empty indices shape yields a vector of the picked values. A scalar index yields a
    // scalar, and only when exactly one value was picked.
    if (!index_data->shape.empty()) {
        set_output_data(ctx, 0, known_data_vector(data->dtype, std::move(picked)));
    } else if (picked.size() == 1) {
        set_output_data(ctx, 0, known_data_scalar(data->dtype, picked[0]));
    }
    return {};
}

// GatherElements' output takes the indices' shape and data's dtype, and the indices must have the
// same rank as data.
HandlerResult infer_gather_elements(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    if (r == 0) return fail_rank("GatherElements", 0, 0, "data must have rank at least 1");
    std::int64_t written = int_attr(ctx.node, "axis").value_or(0);
    // The axis is only validated here. The output shape does not depend on it because it is always
    // the indices' shape.
    if (!normalize_axis(written, r))
        return fail("GatherElements", fmt::format("axis {} is outside [-{}, {})", written, r, r));
    // With no indices shape the output stays unset, without an error.
    const ShapeInfo* idx = typed(ctx, 1);
    if (idx == nullptr) return {};
    if (static_cast<std::int64_t>(idx->dims.size()) != r) {
        return fail_rank("GatherElements", 1, idx->dims.size(), fmt::format("indices rank must equal data rank {}", r));
    }
    // For example, data [3, 4] with indices [3, 2] gives a [3, 2] output.
    set_output_shape(ctx, 0, shape_of(x->dtype, idx->dims));
    return {};
}

// This one handler serves both Scatter and ScatterElements, so error messages take the op name
// from the node. The output is always data's ShapeInfo.
HandlerResult infer_scatter_elements(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    const std::string& op = ctx.node.op_type;
    auto r = static_cast<std::int64_t>(x->dims.size());
    if (r == 0) return fail_rank(op, 0, 0, "data must have rank at least 1");
    std::int64_t written = int_attr(ctx.node, "axis").value_or(0);
    if (!normalize_axis(written, r)) return fail(op, fmt::format("axis {} is out of range for rank {}", written, r));
    // Slots 1 and 2 hold indices and updates. Each one whose shape is known must match data's
    // rank, and a slot with no ShapeInfo is skipped. For example, rank-3 data with rank-2 updates
    // fails at slot 2.
    for (std::size_t k : {1, 2}) {
        const ShapeInfo* s = typed(ctx, k);
        if (s != nullptr && static_cast<std::int64_t>(s->dims.size()) != r) {
            return fail_rank(op, k, s->dims.size(), fmt::format("input must have the same rank {} as data", r));
        }
    }
    // The output copies data's whole ShapeInfo, both dtype and dims.
    set_output_shape(ctx, 0, *x);
    return {};
}

// ScatterND checks the indices and updates ranks against data whenever they can be checked. The
// output is data's shape either way.
HandlerResult infer_scatter_nd(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    if (r == 0) return fail_rank("ScatterND", 0, 0, "data must have rank at least 1");
    // All rank checks are skipped when indices have no ShapeInfo.
    if (const ShapeInfo* idx = typed(ctx, 1)) {
        auto q = static_cast<std::int64_t>(idx->dims.size());
        if (q == 0) return fail_rank("ScatterND", 1, 0, "indices must have rank at least 1");
        // k, the index tuple depth, is the indices' last dimension. It is checked only when that
        // dimension is a constant.
        if (auto k = idx->dims.back().as_constant()) {
            if (*k < 0)
                return fail("ScatterND", fmt::format("indices last dimension must be non-negative, found {}", *k));
            if (*k > r) return fail("ScatterND", fmt::format("indices last dimension {} exceeds data rank {}", *k, r));
            if (const ShapeInfo* upd = typed(ctx, 2)) {
                // ONNX ScatterND: updates have rank q - 1 + r - k, the indices' leading dimensions followed by the
                // data's dimensions past the k indexed ones.
                std::int64_t expected = r + q - *k - 1;
                // For example, data [4, 5, 6] (r = 3) and indices [2, 3, 1] (q = 3, k = 1) give
                // expected = 3 + 3 - 1 - 1 = 4, so updates must be [2, 3, 5, 6].
                if (expected < 0) return fail("ScatterND", "updates rank arithmetic overflowed");
                if (static_cast<std::int64_t>(upd->dims.size()) != expected) {
                    return fail_rank("ScatterND", 2, upd->dims.size(),
                                     fmt::format("updates rank must be {}", expected));
                }
            }
        }
    }
    // The output is set even when some checks were skipped for lack of information.
    set_output_shape(ctx, 0, *x);
    return {};
}

// GatherND needs both data and indices shapes. A missing second slot or unknown indices leave the
// output unset.
HandlerResult infer_gather_nd(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr || input_slots(ctx) < 2) return {};
    const ShapeInfo* idx = typed(ctx, 1);
    if (idx == nullptr) return {};
    auto r = static_cast<std::int64_t>(x->dims.size());
    auto q = static_cast<std::int64_t>(idx->dims.size());
    if (r == 0) return fail_rank("GatherND", 0, 0, "data must have rank at least 1");
    if (q == 0) return fail_rank("GatherND", 1, 0, "indices must have rank at least 1");
    // The tuple depth t decides how many data dimensions the lookup consumes, so the output stays
    // unknown unless t is a constant.
    auto t = idx->dims.back().as_constant();
    if (!t) return {};
    // batch_dims defaults to 0.
    std::int64_t b = int_attr(ctx.node, "batch_dims").value_or(0);
    if (b < 0) return fail("GatherND", fmt::format("batch_dims must be non-negative, found {}", b));
    if (*t < 0) return fail("GatherND", fmt::format("index tuple depth must be non-negative, found {}", *t));
    // The batch dimensions must fit in data. Indices must keep at least their tuple dimension
    // after the batch ones (b < q). The tuple must not reach past data's remaining r - b
    // dimensions.
    if (r < b || b >= q || r - b < *t) {
        return fail(
            "GatherND",
            fmt::format("batch_dims {} and index depth {} are incompatible with data rank {} and indices rank {}", b,
                        *t, r, q));
    }
    // ONNX GatherND: the batch dimensions, the indices' shape without its last dimension (the index
    // tuple), then the data's dimensions the tuple does not index.
    Dims out(x->dims.begin(), x->dims.begin() + b);
    // For example, data [2, 3, 4, 5] with b = 1 and indices [2, 6, 2] (t = 2) gives [2] + [6] +
    // [5] = [2, 6, 5].
    out.insert(out.end(), idx->dims.begin() + b, idx->dims.end() - 1);
    out.insert(out.end(), x->dims.begin() + b + *t, x->dims.end());
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

// Trilu keeps its input's shape. The input needs rank 2 or more, and an optional k input must be a
// scalar.
HandlerResult infer_trilu(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    if (x->dims.size() < 2)
        return fail_rank("Trilu", 0, x->dims.size(), "input must be a matrix or a batch of matrices");
    // k is checked only when lists_input is true for slot 1 and k's shape is known. Any non-empty
    // dims fail the check.
    if (const ShapeInfo* k = lists_input(ctx, 1) ? typed(ctx, 1) : nullptr; k != nullptr && !k->dims.empty()) {
        return fail_rank("Trilu", 1, k->dims.size(), "k must be a scalar");
    }
    set_output_shape(ctx, 0, *x);
    return {};
}

}  // namespace corvane::shape::handlers
