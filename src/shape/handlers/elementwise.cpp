// Element-wise operators: unary maps, broadcasting arithmetic with known-data folding,
// comparisons and logic, the variadic operators and Where.
#include <functional>

#include "shape/handlers.hpp"
#include "shape/handlers/common.hpp"
#include "shape/registry.hpp"

namespace corvane::shape::handlers {
namespace {

using onnx::DataType;

// Both operands must be constants, otherwise folding returns nothing. Min and Max use this because
// they have no symbolic form.
std::optional<SymDim> combine_constant_dims(const SymDim& a, const SymDim& b,
                                            const std::function<std::int64_t(std::int64_t, std::int64_t)>& f) {
    auto ca = a.as_constant(), cb = b.as_constant();
    if (!ca || !cb) return std::nullopt;
    return SymDim::constant(f(*ca, *cb));
}

// The caller admits only six ops, so the last branch handles Max. Div gives nothing unless the
// division is exact.
std::optional<SymDim> fold_element(std::string_view op, const SymDim& a, const SymDim& b) {
    if (op == "Add") return a.add(b);
    if (op == "Sub") return a.sub(b);
    if (op == "Mul") return a.mul(b);
    if (op == "Div") return a.div_exact(b);
    if (op == "Min") return combine_constant_dims(a, b, [](std::int64_t x, std::int64_t y) { return std::min(x, y); });
    return combine_constant_dims(a, b, [](std::int64_t x, std::int64_t y) { return std::max(x, y); });
}

// A scalar must hold exactly one value and a vector exactly shape[0] values. Any other KnownData
// is not folded.
bool well_formed(const KnownData& k) { return k.values.size() == (k.shape.empty() ? 1 : k.shape[0]); }

// Folds the shape arithmetic exporters write with known vectors (for example a hidden size divided
// by the head count): a scalar broadcasts over a vector, two vectors must be equally long. Div folds
// only when exact; the integer division ONNX performs would truncate, and a symbol cannot.
std::optional<KnownData> fold_binary_known_data(std::string_view op, const KnownData* lhs, const KnownData* rhs) {
    // Example: Div of vector [768] by vector [12] gives [64]. Mul of vector [2, 4] by scalar 3
    // gives [6, 12]. Any single element that fails to fold drops the whole result.
    if (lhs == nullptr || rhs == nullptr || !well_formed(*lhs) || !well_formed(*rhs)) return std::nullopt;
    if (op != "Add" && op != "Sub" && op != "Mul" && op != "Div" && op != "Min" && op != "Max") return std::nullopt;
    bool lvec = !lhs->shape.empty(), rvec = !rhs->shape.empty();
    if (lvec && rvec && lhs->values.size() != rhs->values.size()) return std::nullopt;
    std::size_t n = std::max(lhs->values.size(), rhs->values.size());
    Dims values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const SymDim& a = lhs->values[lvec ? i : 0];
        const SymDim& b = rhs->values[rvec ? i : 0];
        auto v = fold_element(op, a, b);
        if (!v) return std::nullopt;
        values.push_back(std::move(*v));
    }
    // Two scalars give a scalar. In every case the result takes lhs's dtype.
    if (!lvec && !rvec) return known_data_scalar(lhs->dtype, values[0]);
    return known_data_vector(lhs->dtype, std::move(values));
}

HandlerResult infer_binary_arithmetic(InferenceContext& ctx) {
    const ShapeInfo* a = typed(ctx, 0);
    const ShapeInfo* b = typed(ctx, 1);
    // The output type follows input 0.
    if (a != nullptr && b != nullptr)
        set_output_shape(ctx, 0, shape_of(a->dtype, broadcast_shapes(ctx.fresh, a->dims, b->dims)));
    // Data folding runs separately from shape inference, so it can succeed even when a shape is
    // unknown. Pow and Mod never fold.
    if (auto k = fold_binary_known_data(ctx.node.op_type, known(ctx, 0), known(ctx, 1)))
        set_output_data(ctx, 0, std::move(*k));
    return {};
}

HandlerResult infer_comparison(InferenceContext& ctx) {
    const ShapeInfo* a = typed(ctx, 0);
    const ShapeInfo* b = typed(ctx, 1);
    // And, Or and Xor also use this handler, so their outputs are Bool as well.
    if (a != nullptr && b != nullptr)
        set_output_shape(ctx, 0, shape_of(DataType::Bool, broadcast_shapes(ctx.fresh, a->dims, b->dims)));
    return {};
}

HandlerResult infer_not(InferenceContext& ctx) {
    if (const ShapeInfo* x = typed(ctx, 0)) set_output_shape(ctx, 0, shape_of(DataType::Bool, x->dims));
    return {};
}

HandlerResult infer_variadic(InferenceContext& ctx) {
    std::optional<ShapeInfo> acc;
    // Untyped inputs are skipped. The first typed input fixes the dtype, and each later one is
    // broadcast into the accumulated dims.
    for (std::size_t i = 0; i < ctx.inputs.size(); ++i) {
        const ShapeInfo* s = typed(ctx, i);
        if (s == nullptr) continue;
        if (!acc) {
            acc = *s;
        } else {
            acc->dims = broadcast_shapes(ctx.fresh, acc->dims, s->dims);
        }
    }
    if (acc) set_output_shape(ctx, 0, std::move(*acc));
    // Only two-input Min and Max can fold; Sum and Mean reach fold_binary_known_data and get
    // nothing.
    if (input_slots(ctx) == 2) {
        if (auto k = fold_binary_known_data(ctx.node.op_type, known(ctx, 0), known(ctx, 1)))
            set_output_data(ctx, 0, std::move(*k));
    }
    return {};
}

// The condition broadcasts with both branches; the element type is the branches'.
HandlerResult infer_where(InferenceContext& ctx) {
    const ShapeInfo* c = typed(ctx, 0);
    const ShapeInfo* x = typed(ctx, 1);
    const ShapeInfo* y = typed(ctx, 2);
    // If any of the three inputs is untyped, no shape is inferred.
    if (c == nullptr || x == nullptr || y == nullptr) return {};
    Dims xy = broadcast_shapes(ctx.fresh, x->dims, y->dims);
    set_output_shape(ctx, 0, shape_of(x->dtype, broadcast_shapes(ctx.fresh, c->dims, xy)));
    return {};
}

}  // namespace
}  // namespace corvane::shape::handlers

namespace corvane::shape {

void register_elementwise_handlers(HandlerRegistry& registry) {
    using namespace handlers;
    // Registers every named op in `ops` under the same domain, version and handler.
    auto rows = [&](std::string_view domain, std::initializer_list<const char*> ops, std::uint64_t since,
                    HandlerFn fn) {
        for (const char* op : ops) registry.register_handler(domain, op, since, fn);
    };
    rows("",
         {"Relu", "Erf", "Tanh", "Sigmoid", "Sqrt", "Exp", "Log", "Neg", "Abs", "Sin", "Cos", "Reciprocal", "Softplus",
          "Softsign", "Floor", "Ceil", "Round", "Sign"},
         1, infer_unary);
    rows("", {"Acos", "Asin", "Atan", "Tan"}, 7, infer_unary);
    rows("", {"Acosh", "Asinh", "Atanh", "Cosh", "Sinh"}, 9, infer_unary);
    rows("", {"Clip", "Elu", "HardSigmoid", "LeakyRelu"}, 1, infer_unary);
    rows("", {"Gelu"}, 20, infer_unary);
    rows("", {"Swish"}, 24, infer_unary);
    rows("", {"Add", "Sub", "Mul", "Div", "Pow"}, 1, infer_binary_arithmetic);
    rows("", {"Mod"}, 10, infer_binary_arithmetic);
    rows("", {"Less", "Greater", "Equal", "And", "Or", "Xor"}, 1, infer_comparison);
    rows("", {"LessOrEqual", "GreaterOrEqual"}, 12, infer_comparison);
    rows("", {"Not"}, 1, infer_not);
    rows("", {"Min", "Max", "Sum", "Mean"}, 1, infer_variadic);
    rows("", {"Where"}, 1, infer_where);
    rows("com.microsoft", {"Gelu", "FastGelu", "BiasGelu", "QuickGelu"}, 1, infer_unary);
}

}  // namespace corvane::shape
