// Operators that make, copy, measure or convert tensors, and linear quantisation.
#include <fmt/format.h>

#include "base/try.hpp"
#include "shape/handlers.hpp"
#include "shape/handlers/common.hpp"
#include "shape/registry.hpp"

namespace corvane::shape::handlers {
namespace {

using onnx::DataType;

// Bool and the sub-byte integer types count as integers here. Cast and ConstantOfShape propagate
// known values only for these types.
bool is_integer_type(DataType t) {
    switch (t) {
        case DataType::Uint8:
        case DataType::Int8:
        case DataType::Uint16:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::Bool:
        case DataType::Uint32:
        case DataType::Uint64:
        case DataType::Uint4:
        case DataType::Int4:
        case DataType::Uint2:
        case DataType::Int2: return true;
        default: return false;
    }
}

// The code is narrowed to 32 bits before the lookup; an empty result means the code names no known
// type.
std::optional<DataType> dtype_code(std::int64_t v) { return onnx::data_type_from_code(static_cast<std::int32_t>(v)); }

// Shape (start and end since opset 15): negative bounds count from the rank, both are clamped to
// [0, rank], and an empty range gives an empty vector. Its values are the input's dimensions, the
// seed of every symbolic computation downstream.
HandlerResult infer_shape_of(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    std::int64_t r = static_cast<std::int64_t>(x->dims.size());
    std::int64_t start = int_attr(ctx.node, "start").value_or(0);
    // Example with rank 4: start = -1 becomes 3, start = -10 clamps to 0, and start = 9 clamps to
    // 4.
    start = start < 0 ? std::max<std::int64_t>(start + r, 0) : std::min(start, r);
    std::int64_t end = int_attr(ctx.node, "end").value_or(r);
    if (end < 0) end += r;
    end = std::min(end, r);
    // Example with rank 4: end = -9 becomes -5, and any end below start collapses to start, giving
    // the empty vector of length 0.
    if (end < 0 || end < start) end = start;
    Dims values(x->dims.begin() + start, x->dims.begin() + end);
    // The known values are the dims themselves, symbols included, so a later Gather or Slice can
    // recover, for instance, a symbolic batch extent.
    set_output_shape(ctx, 0, shape_of(DataType::Int64, {SymDim::constant(end - start)}));
    set_output_data(ctx, 0, known_data_vector(DataType::Int64, std::move(values)));
    return {};
}

// The element count as a symbolic product; with every extent known, an overflow of i64 (ONNX's
// Size is an int64 scalar) is an error, unless one extent is 0 and the product is 0 anyway.
HandlerResult infer_size(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    std::vector<std::int64_t> consts;
    // Only when every extent is constant can the element count be checked for overflow.
    for (const auto& d : x->dims) {
        if (auto c = d.as_constant()) consts.push_back(*c);
    }
    if (consts.size() == x->dims.size()) {
        bool zero = false;
        for (auto c : consts) {
            // A negative constant extent is rejected. A zero anywhere skips the product, so [0,
            // 2^40, 2^40] is accepted with a count of 0.
            if (c < 0) return fail("Size", "input element count exceeds isize::MAX");
            zero = zero || c == 0;
        }
        if (!zero) {
            std::int64_t p = 1;
            for (auto c : consts) {
                if (__builtin_mul_overflow(p, c, &p)) return fail("Size", "input element count exceeds isize::MAX");
            }
        }
    }
    set_output_shape(ctx, 0, shape_of(DataType::Int64, {}));
    // The scalar output's value is the symbolic product of all extents, so it stays meaningful
    // when some extents are symbols.
    set_output_data(ctx, 0, known_data_scalar(DataType::Int64, SymDim::product(x->dims)));
    return {};
}

HandlerResult infer_constant(InferenceContext& ctx) {
    const auto& node = ctx.node;
    // A `value` tensor gives both shape and dtype. Known data is attached only when
    // known_data_from_tensor can decode the bytes.
    if (const auto* a = node.attribute("value"); a != nullptr && a->get<onnx::TensorData>() != nullptr) {
        const auto& t = *a->get<onnx::TensorData>();
        Dims dims;
        for (auto d : t.dims) dims.push_back(SymDim::constant(static_cast<std::int64_t>(d)));
        set_output_shape(ctx, 0, shape_of(t.dtype, std::move(dims)));
        if (auto k = known_data_from_tensor(t.dtype, t.dims, t.bytes)) set_output_data(ctx, 0, std::move(*k));
        return {};
    }
    if (auto v = int_attr(node, "value_int")) {
        set_output_shape(ctx, 0, shape_of(DataType::Int64, {}));
        set_output_data(ctx, 0, known_data_scalar(DataType::Int64, SymDim::constant(*v)));
        return {};
    }
    // value_ints becomes a 1-D int64 vector whose length and values are both known.
    if (auto v = ints_attr(node, "value_ints")) {
        Dims values;
        for (auto i : *v) values.push_back(SymDim::constant(i));
        set_output_shape(ctx, 0, shape_of(DataType::Int64, {SymDim::constant(static_cast<std::int64_t>(v->size()))}));
        set_output_data(ctx, 0, known_data_vector(DataType::Int64, std::move(values)));
        return {};
    }
    // Float constants give a shape but no known data, since known data here carries integer shape
    // arithmetic.
    if (node.attribute("value_float") != nullptr) {
        set_output_shape(ctx, 0, shape_of(DataType::Float32, {}));
        return {};
    }
    if (const auto* a = node.attribute("value_floats"); a != nullptr && a->get<std::vector<float>>() != nullptr) {
        auto n = static_cast<std::int64_t>(a->get<std::vector<float>>()->size());
        set_output_shape(ctx, 0, shape_of(DataType::Float32, {SymDim::constant(n)}));
    }
    // Any other attribute, or none at all, leaves the output unset without an error.
    return {};
}

HandlerResult infer_constant_of_shape(InferenceContext& ctx) {
    // Without a `value` tensor the output type is float32 and no fill value is known, so only the
    // shape can be inferred.
    DataType dtype = DataType::Float32;
    std::optional<SymDim> fill;
    if (const auto* a = ctx.node.attribute("value"); a != nullptr && a->get<onnx::TensorData>() != nullptr) {
        const auto& t = *a->get<onnx::TensorData>();
        dtype = t.dtype;
        auto k = known_data_from_tensor(t.dtype, t.dims, t.bytes);
        if (k && !k->values.empty()) fill = k->values.front();
    }
    if (ctx.inputs.empty()) return {};
    // When the shape input is typed it must be 1-D. When it is untyped, the rank check is skipped.
    if (const ShapeInfo* s = typed(ctx, 0); s != nullptr && s->dims.size() != 1) {
        return fail_rank("ConstantOfShape", 0, s->dims.size(), "shape input must be a 1-D tensor");
    }
    const KnownData* k = known(ctx, 0);
    if (k == nullptr) return {};
    // Symbolic extents pass through; only constant negative extents are rejected.
    for (const auto& d : k->values) {
        if (auto c = d.as_constant(); c && *c < 0) {
            return fail("ConstantOfShape", fmt::format("shape extent {} is outside 0..=isize::MAX", *c));
        }
    }
    set_output_shape(ctx, 0, shape_of(dtype, k->values));
    // Data is materialised only when every extent is a constant, the type is an integer type and
    // the fill is known. Example: [2, 3] with a fill of 0 gives six 0s. An overflowing count or
    // one above kMaxKnownElements quietly skips the data.
    auto extents = known_ints(k);
    if (!extents || !is_integer_type(dtype) || !fill) return {};
    std::int64_t count = 1;
    for (auto e : *extents) {
        if (__builtin_mul_overflow(count, e, &count)) return {};
    }
    if (count > static_cast<std::int64_t>(kMaxKnownElements)) return {};
    set_output_data(ctx, 0, known_data_vector(dtype, Dims(static_cast<std::size_t>(count), *fill)));
    return {};
}

// Values survive a cast to an integer type only: shape arithmetic is integral, and a float cast of
// a symbol has no symbolic meaning here.
HandlerResult infer_cast(InferenceContext& ctx) {
    auto to = int_attr(ctx.node, "to");
    // `to` is required, and an unknown type code is an error rather than being skipped.
    if (!to) return std::unexpected(ShapeInferenceError::missing_attribute("Cast", "to"));
    auto target = dtype_code(*to);
    if (!target) return fail("Cast", fmt::format("unknown target dtype {}", *to));
    if (const ShapeInfo* x = typed(ctx, 0)) set_output_shape(ctx, 0, shape_of(*target, x->dims));
    // Shape and values are copied unchanged and only the dtype label changes; no value is
    // converted or truncated.
    if (const KnownData* k = known(ctx, 0); k != nullptr && is_integer_type(*target)) {
        KnownData out;
        out.shape = k->shape;
        out.values = k->values;
        out.dtype = *target;
        set_output_data(ctx, 0, std::move(out));
    }
    return {};
}

HandlerResult infer_cast_like(InferenceContext& ctx) {
    // Dims come from the first input and the type from the second. No known data is propagated.
    const ShapeInfo* x = typed(ctx, 0);
    const ShapeInfo* like = typed(ctx, 1);
    if (x != nullptr && like != nullptr) set_output_shape(ctx, 0, shape_of(like->dtype, x->dims));
    return {};
}

HandlerResult infer_identity(InferenceContext& ctx) {
    if (ctx.inputs.empty()) return {};
    // Shape and data are copied independently, so either one may be present without the other.
    if (ctx.inputs[0].shape) set_output_shape(ctx, 0, *ctx.inputs[0].shape);
    if (ctx.inputs[0].data) set_output_data(ctx, 0, *ctx.inputs[0].data);
    return {};
}

// The scale of QuantizeLinear / DequantizeLinear is a scalar (per tensor), a vector as long as the
// input's `axis` (per axis), or, from opset 21, a tensor of the input's rank whose `axis` extent is
// ceil(extent / block_size) and whose other extents match the input (blocked). The zero point, when
// given, has the scale's shape.
HandlerResult validate_quant_params(const InferenceContext& ctx) {
    const std::string& op = ctx.node.op_type;
    const ShapeInfo* x = typed(ctx, 0);
    const ShapeInfo* scale = typed(ctx, 1);
    // With fewer than two inputs or untyped operands there is nothing to check, and the node
    // passes.
    if (ctx.inputs.size() < 2 || x == nullptr || scale == nullptr) return {};
    std::int64_t opset = opset_version(ctx, "");
    // block_size is read only from opset 21 on; earlier opsets are always treated as unblocked.
    std::int64_t block = opset >= 21 ? int_attr(ctx.node, "block_size").value_or(0) : 0;
    auto r = static_cast<std::int64_t>(x->dims.size());
    auto s = static_cast<std::int64_t>(scale->dims.size());
    // A scalar scale without blocking suits any input, a scalar input included.
    if (block == 0 && s == 0) return {};
    if (r == 0) return fail(op, "non-scalar scale cannot quantize a scalar input");
    std::int64_t written = int_attr(ctx.node, "axis").value_or(1);
    auto axis = normalize_axis(written, r);
    if (!axis) return fail(op, fmt::format("axis {} is out of range for rank {}", written, r));
    if (block == 0) {
        // A per-axis length is compared with the axis extent only when both are constants.
        if (s == 1) {
            auto len = scale->dims[0].as_constant();
            auto extent = x->dims[*axis].as_constant();
            if (len && extent && *len != *extent) {
                return fail(op, fmt::format("per-axis scale length {} does not match input axis {} extent {}", *len,
                                            *axis, *extent));
            }
            return {};
        }
        // A full-rank scale without a block size gets a message pointing at block_size, but only
        // for opsets that allow blocking.
        if (s == r && opset > 20) return fail(op, "blocked quantization requires a positive block_size");
        return fail(op, fmt::format("scale rank {} must be 0, 1, or the input rank {}", s, r));
    }
    if (s != r) return fail(op, fmt::format("blocked scale rank {} must match input rank {}", s, r));
    // A negative block_size reaches this line, because only 0 is treated as unblocked above.
    if (block < 1) return fail(op, "blocked quantization requires a positive block_size");
    const ShapeInfo* zp = typed(ctx, 2);
    if (zp != nullptr && static_cast<std::int64_t>(zp->dims.size()) != r) {
        return fail(op, fmt::format("blocked zero-point rank {} must match input rank {}", zp->dims.size(), r));
    }
    auto check = [&](const char* what, const SymDim& got, std::size_t i, std::int64_t expected) -> HandlerResult {
        if (auto g = got.as_constant(); g && *g != expected) {
            return fail(op, fmt::format("blocked {} dimension {} is {}, expected {}", what, i, *g, expected));
        }
        return {};
    };
    // Symbolic input extents are skipped. On the quantised axis the expected extent is ceil(d /
    // block), computed in Int128 so that d + block - 1 cannot overflow. Example: d = 100, block =
    // 32 gives 131 / 32 = 4. Every other axis must match d exactly.
    for (std::size_t i = 0; i < x->dims.size(); ++i) {
        auto d = x->dims[i].as_constant();
        if (!d) continue;
        std::int64_t expected = *d;
        if (static_cast<std::int64_t>(i) == *axis)
            expected = static_cast<std::int64_t>((static_cast<Int128>(*d) + block - 1) / block);
        CORVANE_TRY(check("scale", scale->dims[i], i, expected));
        if (zp != nullptr) {
            CORVANE_TRY(check("zero-point", zp->dims[i], i, expected));
        }
    }
    return {};
}

HandlerResult infer_quantize_linear(InferenceContext& ctx) {
    CORVANE_TRY(validate_quant_params(ctx));
    std::optional<DataType> out_type;
    // An output_dtype of 0 is treated the same as an absent attribute.
    if (auto v = int_attr(ctx.node, "output_dtype"); v && *v != 0) {
        out_type = dtype_code(*v);
        if (!out_type) return fail(ctx.node.op_type, fmt::format("unknown output_dtype {}", *v));
    }
    // The output type is the zero point's; without one, `output_dtype`, else uint8 (ONNX's default).
    DataType dtype = out_type.value_or(DataType::Uint8);
    if (lists_input(ctx, 2)) {
        const ShapeInfo* zp = typed(ctx, 2);
        // If the zero point is listed but untyped, the output type is unknown, so no shape is set.
        if (zp == nullptr) return {};
        if (out_type && *out_type != zp->dtype)
            return fail("QuantizeLinear", "output_dtype does not match y_zero_point dtype");
        dtype = zp->dtype;
    }
    if (const ShapeInfo* x = typed(ctx, 0)) set_output_shape(ctx, 0, shape_of(dtype, x->dims));
    return {};
}

HandlerResult infer_dequantize_linear(InferenceContext& ctx) {
    CORVANE_TRY(validate_quant_params(ctx));
    const ShapeInfo* x = typed(ctx, 0);
    const ShapeInfo* scale = typed(ctx, 1);
    // The output type follows the scale, and the output dims follow the input.
    if (x != nullptr && scale != nullptr) set_output_shape(ctx, 0, shape_of(scale->dtype, x->dims));
    return {};
}

HandlerResult infer_dynamic_quantize_linear(InferenceContext& ctx) {
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    // The quantised tensor mirrors x as uint8. The scale and zero point are scalars.
    set_output_shape(ctx, 0, shape_of(DataType::Uint8, x->dims));
    set_output_shape(ctx, 1, shape_of(DataType::Float32, {}));
    set_output_shape(ctx, 2, shape_of(DataType::Uint8, {}));
    return {};
}

}  // namespace
}  // namespace corvane::shape::handlers

namespace corvane::shape {

void register_data_handlers(HandlerRegistry& registry) {
    using namespace handlers;
    registry.register_handler("", "Shape", 1, infer_shape_of);
    registry.register_handler("", "Size", 1, infer_size);
    registry.register_handler("", "Constant", 1, infer_constant);
    registry.register_handler("", "ConstantOfShape", 1, infer_constant_of_shape);
    registry.register_handler("", "Cast", 1, infer_cast);
    registry.register_handler("", "CastLike", 1, infer_cast_like);
    registry.register_handler("", "Identity", 1, infer_identity);
    // Both linear quantisation operators are registered under each listed version with the same
    // handlers.
    for (std::uint64_t v : {10, 13, 19, 21, 23, 25}) {
        registry.register_handler("", "QuantizeLinear", v, infer_quantize_linear);
        registry.register_handler("", "DequantizeLinear", v, infer_dequantize_linear);
    }
    registry.register_handler("", "DynamicQuantizeLinear", 11, infer_dynamic_quantize_linear);
    // Convolution, pooling and padding.
    registry.register_handler("", "Conv", 1, infer_conv);
    registry.register_handler("", "MaxPool", 1, infer_pool);
    registry.register_handler("", "AveragePool", 1, infer_pool);
    registry.register_handler("", "GlobalAveragePool", 1, infer_global_pool);
    registry.register_handler("", "GlobalMaxPool", 1, infer_global_pool);
    registry.register_handler("", "Pad", 1, infer_pad);
    // Tile, Range and CumSum.
    registry.register_handler("", "Tile", 6, infer_tile);
    registry.register_handler("", "Range", 11, infer_range);
    registry.register_handler("", "CumSum", 11, infer_cumsum);
    // CumSum is registered under two versions that share one handler.
    registry.register_handler("", "CumSum", 14, infer_cumsum);
}

}  // namespace corvane::shape
