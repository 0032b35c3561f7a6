// Contrib (com.microsoft) and own-domain (pkg.zelm) operators.
#include <fmt/format.h>

#include "base/try.hpp"
#include "shape/handlers.hpp"
#include "shape/handlers/common.hpp"
#include "shape/registry.hpp"

namespace corvane::shape::handlers {
namespace {

using onnx::DataType;
template <typename T>
using Expected = std::expected<T, ShapeInferenceError>;

// Gives the shape of input `slot`, or null when that input has no typed shape. A typed shape of
// any rank other than 4 is an error. A null result still counts as success, so every caller must
// check for null before it reads dims.
Expected<const ShapeInfo*> rank4_input(const InferenceContext& ctx, std::size_t slot) {
    const ShapeInfo* s = typed(ctx, slot);
    if (s != nullptr && s->dims.size() != 4) {
        return std::unexpected(
            ShapeInferenceError::invalid_rank(ctx.node.op_type, slot, s->dims.size(), "expected rank 4"));
    }
    return s;
}

// An empty HandlerResult means success; any other output count becomes an arity error that reports
// the actual count.
HandlerResult exactly_one_output(const InferenceContext& ctx) {
    if (output_slots(ctx) == 1) return {};
    return std::unexpected(ShapeInferenceError::arity(ctx.node.op_type, "exactly 1 output(s)", output_slots(ctx)));
}

// Tells an absent attribute, which yields `dflt`, apart from one that is present but not an
// integer, which is an error rather than a silent default.
Expected<std::int64_t> int_attribute_or(const onnx::Node& node, std::string_view name, std::int64_t dflt) {
    const auto* a = node.attribute(name);
    if (a == nullptr) return dflt;
    if (const auto* v = a->get<std::int64_t>()) return *v;
    return std::unexpected(ShapeInferenceError::invalid(node.op_type, fmt::format("{} must be an integer", name)));
}

// Anything int_attr cannot return as a value is reported as a missing attribute. Zero and negative
// values are rejected, so callers may divide by the result.
Expected<std::int64_t> positive_int_attribute(const onnx::Node& node, std::string_view name) {
    auto v = int_attr(node, name);
    if (!v) return std::unexpected(ShapeInferenceError::missing_attribute(node.op_type, std::string(name)));
    if (*v <= 0)
        return std::unexpected(
            ShapeInferenceError::invalid(node.op_type, fmt::format("{} must be positive, got {}", name, *v)));
    return *v;
}

// FP4 (e2m1) rows: two values per byte plus one scale byte per block of 32.
Expected<std::int64_t> fp4_width(const onnx::Node& node, std::int64_t h) {
    // Example: h = 128 gives 64 value bytes plus 4 scale bytes, a width of 68. A width such as
    // 100, which is not a multiple of 32, is rejected.
    if (h % 32 != 0)
        return std::unexpected(
            ShapeInferenceError::invalid(node.op_type, fmt::format("FP4 logical width {} must be divisible by 32", h)));
    return h / 2 + h / 32;
}

Expected<std::pair<DataType, std::int64_t>> cache_width(const onnx::Node& node, std::string_view format, std::int64_t h,
                                                        std::int64_t r) {
    // An f32 cache keeps h float values per row, with no packing.
    if (format == "f32") return std::pair{DataType::Float32, h};
    // FP8 rows: the non-RoPE part at one byte per value plus one scale byte per block of 64; the RoPE
    // part r stays at two bytes per value.
    if (format == "fp8_e4m3_block64") {
        std::int64_t e = 0;
        // e is the non-RoPE width h - r, computed with an overflow check. Example: h = 576, r = 64
        // gives e = 512, and the width is 512 + 512/64 + 2*64 = 648 bytes.
        if (__builtin_sub_overflow(h, r, &e) || e < 0 || e % 64 != 0) {
            return std::unexpected(ShapeInferenceError::invalid(
                node.op_type, "non-RoPE head width must be non-negative and divisible by 64"));
        }
        std::int64_t w = 0;
        // The bound on r keeps 2 * r from overflowing before the checked add, and the other two
        // additions are checked as well.
        if (r >= (std::int64_t{1} << 62) || __builtin_add_overflow(e, e / 64, &w) ||
            __builtin_add_overflow(w, 2 * r, &w)) {
            return std::unexpected(ShapeInferenceError::invalid(node.op_type, "FP8 cache width overflow"));
        }
        return std::pair{DataType::Uint8, w};
    }
    if (format == "fp4_e2m1_block32") {
        // An error from fp4_width is returned to the caller unchanged.
        auto w = CORVANE_TRY(fp4_width(node, h));
        return std::pair{DataType::Uint8, w};
    }
    // Any other format string is an error, so new formats must be added here.
    return std::unexpected(
        ShapeInferenceError::invalid(node.op_type, fmt::format("unsupported cache_format '{}'", format)));
}

// MoE, QMoE and BlockQuantizedMoE share this handler. Arity is enforced first, and only then is
// the work delegated to infer_unary.
HandlerResult infer_moe(InferenceContext& ctx) {
    CORVANE_TRY(exactly_one_output(ctx));
    return infer_unary(ctx);
}

// Output 1 passes input 3 (a state) through when both are there.
void pass_state(InferenceContext& ctx) {
    // All three conditions are needed before slot 3 or output 1 is touched. If input 3 is listed
    // but has no typed shape, output 1 stays unset.
    if (output_slots(ctx) > 1 && input_slots(ctx) > 3 && lists_input(ctx, 3)) {
        if (const ShapeInfo* s = typed(ctx, 3)) set_output_shape(ctx, 1, *s);
    }
}

HandlerResult infer_causal_conv_with_state(InferenceContext& ctx) {
    // The result of infer_unary is not checked, so the state pass-through runs and the handler
    // reports success whatever infer_unary returned.
    infer_unary(ctx);
    pass_state(ctx);
    return {};
}

HandlerResult infer_linear_attention(InferenceContext& ctx) {
    // Both head counts default to 0, and 0 skips output 0 entirely, leaving only the state
    // pass-through.
    auto q = CORVANE_TRY(int_attribute_or(ctx.node, "q_num_heads", 0));
    auto kv = CORVANE_TRY(int_attribute_or(ctx.node, "kv_num_heads", 0));
    const ShapeInfo* query = typed(ctx, 0);
    const ShapeInfo* value = typed(ctx, 2);
    if (query != nullptr && value != nullptr && query->dims.size() == 3 && value->dims.size() == 3 && q > 0 && kv > 0) {
        // The per-head value width is value's last extent divided exactly by kv; a division that
        // is not exact gives an unknown extent. That width is scaled by max(q, kv). Example: value
        // [B, S, 256], kv = 2, q = 8 gives 128 * 8 = 1024, so the output is [query0, query1,
        // 1024].
        SymDim v = value->dims[2].div_exact(SymDim::constant(kv)).value_or(SymDim::unknown());
        set_output_shape(
            ctx, 0, shape_of(query->dtype, {query->dims[0], query->dims[1], v.mul(SymDim::constant(std::max(q, kv)))}));
    }
    pass_state(ctx);
    return {};
}

HandlerResult infer_gather_block_quantized(InferenceContext& ctx) {
    // Only a gather on axis 0 with positive bits is inferred; any other case leaves the output
    // unset without an error.
    auto axis = CORVANE_TRY(int_attribute_or(ctx.node, "gather_axis", 0));
    auto bits = CORVANE_TRY(int_attribute_or(ctx.node, "bits", 4));
    if (axis != 0 || bits <= 0) return {};
    const ShapeInfo* data = typed(ctx, 0);
    const ShapeInfo* idx = typed(ctx, 1);
    const ShapeInfo* scales = typed(ctx, 2);
    if (data == nullptr || idx == nullptr || scales == nullptr || data->dims.size() < 2) return {};
    // The output is the index dims followed by data's dims after axis 0, with the last extent
    // unpacked. Example: data [V, 64], idx [B, S], bits = 4 gives [B, S, 64 * 2] = [B, S, 128],
    // typed as scales.
    Dims out = idx->dims;
    out.insert(out.end(), data->dims.begin() + 1, data->dims.end());
    // Sub-byte weights are packed 8 / bits to a byte: the gathered rows unpack to that many more values.
    if (bits <= 4) out.back() = out.back().mul(SymDim::constant(8 / bits));
    set_output_shape(ctx, 0, shape_of(scales->dtype, std::move(out)));
    return {};
}

HandlerResult infer_sparse_kv_gather(InferenceContext& ctx) {
    CORVANE_TRY(exactly_one_output(ctx));
    // Both inputs must be rank 4 when typed. If either is untyped, the handler succeeds with no
    // output.
    auto kv = CORVANE_TRY(rank4_input(ctx, 0));
    auto idx = CORVANE_TRY(rank4_input(ctx, 1));
    if (kv == nullptr || idx == nullptr) return {};
    const Dims& a = kv->dims;
    const Dims& b = idx->dims;
    // Example: kv [a0, a1, a2, a3] and idx [b0, b1, b2, b3] give [a0, a1, b2, b3, a3]. Extent a2
    // and idx's first two extents do not appear in the result.
    set_output_shape(ctx, 0, shape_of(kv->dtype, {a[0], a[1], b[2], b[3], a[3]}));
    return {};
}

HandlerResult infer_index_share(InferenceContext& ctx) {
    auto x = CORVANE_TRY(rank4_input(ctx, 0));
    if (x == nullptr) return {};
    // Output 0 mirrors input 0. Outputs 1 and 2 are inferred only when the node has exactly three
    // outputs.
    set_output_shape(ctx, 0, *x);
    if (output_slots(ctx) != 3) return {};
    auto k = CORVANE_TRY(rank4_input(ctx, 1));
    if (k == nullptr) return {};
    const Dims& d = k->dims;
    // The shared extent is k's axis 2, lengthened by axis 2 of input 3 when that input is rank 4.
    // Example: 100 + 28 = 128.
    SymDim shared = d[2];
    if (const ShapeInfo* extra = typed(ctx, 3); extra != nullptr && extra->dims.size() == 4)
        shared = shared.add(extra->dims[2]);
    Dims out{d[0], d[1], shared, d[3]};
    // Output 1 takes a copy of `out` so that it can still be moved into output 2; swapping these
    // two lines would hand output 1 a moved-from value.
    set_output_shape(ctx, 1, shape_of(k->dtype, out));
    set_output_shape(ctx, 2, shape_of(k->dtype, std::move(out)));
    return {};
}

HandlerResult infer_compressed_sparse_attention(InferenceContext& ctx) {
    const auto& node = ctx.node;
    // With an untyped query the handler returns before any attribute is validated, so attribute
    // errors surface only once the query shape is known.
    auto q = CORVANE_TRY(rank4_input(ctx, 0));
    if (q == nullptr) return {};
    auto ratio = CORVANE_TRY(positive_int_attribute(node, "compression_ratio"));
    if (ratio != 4 && ratio != 128)
        return fail(node.op_type, fmt::format("compression_ratio must be 4 or 128, got {}", ratio));
    // num_heads must be a positive integer, but its value feeds no output.
    CORVANE_TRY(positive_int_attribute(node, "num_heads"));
    auto h = CORVANE_TRY(positive_int_attribute(node, "head_dim"));
    auto rope = CORVANE_TRY(int_attribute_or(node, "qk_rope_head_dim", 0));
    if (rope < 0) return fail(node.op_type, fmt::format("qk_rope_head_dim must be non-negative, got {}", rope));
    std::string_view format = "f32";
    if (const auto* a = node.attribute("cache_format")) {
        auto text = a->as_str();
        if (!text) return fail(node.op_type, "cache_format must be a string");
        format = *text;
    }
    auto cache = CORVANE_TRY(cache_width(node, format, h, rope));
    SymDim n;
    // Input 9, if present, must be a known scalar with a constant value; any other case yields a
    // fresh symbol. The division floors. Example: a length of 1000 gives 250 entries at ratio 4
    // and 7 at ratio 128.
    const KnownData* len = input_slots(ctx) >= 10 ? known(ctx, 9) : nullptr;
    std::optional<std::int64_t> v;
    if (len != nullptr && len->shape.empty() && !len->values.empty()) v = len->values[0].as_constant();
    // The compressed cache holds one entry per `compression_ratio` tokens of the known length.
    n = v && *v >= 0 ? SymDim::constant(*v / ratio) : fresh_symbol(ctx);
    const SymDim& batch = q->dims[0];
    std::size_t outputs = output_slots(ctx);
    // Ratio 128 needs exactly 3 outputs. Ratio 4 needs 5 or 6 outputs and the FP8 cache format.
    if (ratio == 128) {
        if (outputs != 3)
            return std::unexpected(
                ShapeInferenceError::arity(node.op_type, "exactly 3 outputs for compression_ratio=128", outputs));
    } else {
        if (outputs != 5 && outputs != 6)
            return std::unexpected(
                ShapeInferenceError::arity(node.op_type, "5 or 6 outputs for compression_ratio=4", outputs));
        if (format != "fp8_e4m3_block64")
            return fail(node.op_type, "compression_ratio=4 requires cache_format='fp8_e4m3_block64'");
    }
    std::int64_t ih = 0, id = 0, topk = 0, iw = 0;
    if (ratio == 4) {
        // Each index attribute must be a positive integer and is stored through its pointer; the
        // first failure returns at once.
        for (auto [name, slot] : {std::pair{"index_num_heads", &ih}, {"index_head_dim", &id}, {"index_topk", &topk}}) {
            auto a = CORVANE_TRY(positive_int_attribute(node, name));
            *slot = a;
        }
        // Index rows are FP4, so index_head_dim must be a multiple of 32. Example: id = 128 gives
        // iw = 68.
        auto w = CORVANE_TRY(fp4_width(node, id));
        iw = w;
        // These bounds keep 2 * h and 2 * id, used for outputs 2 and 4 below, within int64.
        if (h >= (std::int64_t{1} << 62)) return fail(node.op_type, "head_dim doubled width overflow");
        if (id >= (std::int64_t{1} << 62)) return fail(node.op_type, "index_head_dim doubled width overflow");
    }
    // Output 0 has the query's dims, always as float32. Output 1 is the compressed cache, [batch,
    // n, row width], in the cache format's element type.
    set_output_shape(ctx, 0, shape_of(DataType::Float32, q->dims));
    set_output_shape(ctx, 1, shape_of(cache.first, {batch, n, SymDim::constant(cache.second)}));
    if (ratio == 128) {
        set_output_shape(
            ctx, 2,
            shape_of(DataType::Float32, {batch, SymDim::constant(128), SymDim::constant(2), SymDim::constant(h)}));
        return {};
    }
    // Ratio 4 adds [batch, 8, 2, 2h] as float32, the FP4 index cache [batch, n, iw] as bytes, and
    // [batch, 8, 2, 2*id] as float32.
    set_output_shape(
        ctx, 2,
        shape_of(DataType::Float32, {batch, SymDim::constant(8), SymDim::constant(2), SymDim::constant(2 * h)}));
    set_output_shape(ctx, 3, shape_of(DataType::Uint8, {batch, n, SymDim::constant(iw)}));
    set_output_shape(
        ctx, 4,
        shape_of(DataType::Float32, {batch, SymDim::constant(8), SymDim::constant(2), SymDim::constant(2 * id)}));
    if (outputs == 6) {
        auto nc = n.as_constant();
        // Top-k is clipped to n when n is constant. Example: topk 512 with n = 250 gives 250.
        // Output 5 is int32 [batch, index heads, query axis 1, k].
        SymDim k = nc ? SymDim::constant(std::min(topk, *nc)) : fresh_symbol(ctx);
        set_output_shape(ctx, 5, shape_of(DataType::Int32, {batch, SymDim::constant(ih), q->dims[1], k}));
    }
    return {};
}

}  // namespace
}  // namespace corvane::shape::handlers

namespace corvane::shape {

// Each entry binds a domain and operator name, with a version number, to a handler.
// CompressedSparseAttention is bound under both domains to the same handler.
void register_custom_op_handlers(HandlerRegistry& registry) {
    using namespace handlers;
    registry.register_handler("com.microsoft", "MoE", 1, infer_moe);
    registry.register_handler("com.microsoft", "QMoE", 1, infer_moe);
    registry.register_handler("com.microsoft", "CausalConvWithState", 1, infer_causal_conv_with_state);
    registry.register_handler("com.microsoft", "LinearAttention", 1, infer_linear_attention);
    registry.register_handler("com.microsoft", "GatherBlockQuantized", 1, infer_gather_block_quantized);
    registry.register_handler("com.microsoft", "RotaryEmbedding", 1, infer_unary);
    registry.register_handler("pkg.zelm", "BlockQuantizedMoE", 1, infer_moe);
    registry.register_handler("pkg.zelm", "SparseKvGather", 1, infer_sparse_kv_gather);
    registry.register_handler("pkg.zelm", "IndexShare", 1, infer_index_share);
    registry.register_handler("pkg.zelm", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
    registry.register_handler("com.microsoft", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
}

}  // namespace corvane::shape
