// Matrix multiplication and attention.
#include <fmt/format.h>

#include "base/try.hpp"
#include "shape/handlers.hpp"
#include "shape/handlers/common.hpp"
#include "shape/registry.hpp"

namespace corvane::shape::handlers {
namespace {

// numpy's matmul, which ONNX MatMul follows: a 1-D left operand gains a leading 1 and a 1-D right
// operand a trailing 1, both dropped from the result; the batch dimensions broadcast.
std::expected<Dims, ShapeInferenceError> matmul_shape(FreshSymbols& fresh, const Dims& a, const Dims& b,
                                                      const char* op) {
    // Rank-0 operands cannot be multiplied, because there is no row or column to contract.
    if (a.empty() || b.empty()) return std::unexpected(ShapeInferenceError::invalid(op, "operands must have rank ≥ 1"));
    Dims pa = a, pb = b;
    // The padding makes both operands at least 2-D, so the code below can index the last two
    // dimensions uniformly.
    if (a.size() == 1) pa.insert(pa.begin(), SymDim::constant(1));
    if (b.size() == 1) pb.push_back(SymDim::constant(1));
    // The contraction extents are a's last dimension and b's second-to-last. They are compared
    // only when both are constants, so a symbolic extent passes unchecked.
    auto ka = pa.back().as_constant(), kb = pb[pb.size() - 2].as_constant();
    if (ka && kb && *ka != *kb) {
        return std::unexpected(
            ShapeInferenceError::invalid(op, fmt::format("contraction mismatch: {} vs {}", *ka, *kb)));
    }
    // Only the leading batch dimensions broadcast, with fresh symbols available for unresolved
    // pairs. For example, a [2, 1, 3, 4] and b [5, 4, 6] broadcast [2, 1] with [5] to [2, 5], and
    // the result is [2, 5, 3, 6].
    Dims out = broadcast_shapes(fresh, Dims(pa.begin(), pa.end() - 2), Dims(pb.begin(), pb.end() - 2));
    // The padded 1s are never appended. For example, a = [4] and b = [4, 6] give batch [] and only
    // b's 6, so the result is [6].
    if (a.size() != 1) out.push_back(pa[pa.size() - 2]);
    if (b.size() != 1) out.push_back(pb.back());
    return out;
}

// set_matmul computes the matmul shape and writes it as output 0 with the caller's dtype. Errors
// from matmul_shape are passed through CORVANE_TRY.
HandlerResult set_matmul(InferenceContext& ctx, const Dims& a, const Dims& b, onnx::DataType dtype, const char* op) {
    auto out = CORVANE_TRY(matmul_shape(ctx.fresh, a, b, op));
    set_output_shape(ctx, 0, shape_of(dtype, std::move(out)));
    return {};
}

// The op name is a template parameter, so one body serves MatMul, FusedGemm and FusedMatMulBias,
// each with its own name in error messages.
template <const char* Name>
HandlerResult infer_plain_matmul(InferenceContext& ctx) {
    const ShapeInfo* a = typed(ctx, 0);
    const ShapeInfo* b = typed(ctx, 1);
    // The output dtype follows the first operand.
    if (a == nullptr || b == nullptr) return {};
    return set_matmul(ctx, a->dims, b->dims, a->dtype, Name);
}
constexpr char kMatMul[] = "MatMul";
constexpr char kFusedGemm[] = "FusedGemm";
constexpr char kFusedMatMulBias[] = "FusedMatMulBias";

// com.microsoft FusedMatMul: transA/transB swap the last two dimensions; transBatchA/transBatchB move
// the first (batch) dimension to just before the last, so that d[0] becomes a matrix dimension.
Dims fused_matmul_operand(const Dims& d, bool trans, bool trans_batch) {
    // Operands of rank 0 or 1 pass through unchanged, because there are no two dimensions to swap.
    std::size_t r = d.size();
    if (r <= 1) return d;
    Dims out;
    // Without the batch flag, only the last two dimensions swap when trans is set. For example,
    // [B, M, K] becomes [B, K, M].
    if (!trans_batch) {
        out.assign(d.begin(), d.end() - 2);
        out.push_back(trans ? d[r - 1] : d[r - 2]);
        out.push_back(trans ? d[r - 2] : d[r - 1]);
        return out;
    }
    // With the batch flag, d[0] moves down to the matrix pair and the middle dimensions move up.
    // For example, [B, M, K] becomes [M, B, K], or [M, K, B] with trans.
    out.assign(d.begin() + 1, d.end() - 1);
    out.push_back(trans ? d[r - 1] : d[0]);
    out.push_back(trans ? d[0] : d[r - 1]);
    return out;
}

// Both operands are rearranged by their own flag pair before the ordinary matmul shape rule runs.
HandlerResult infer_fused_matmul(InferenceContext& ctx) {
    const ShapeInfo* a = typed(ctx, 0);
    const ShapeInfo* b = typed(ctx, 1);
    if (a == nullptr || b == nullptr) return {};
    const auto& n = ctx.node;
    Dims pa = fused_matmul_operand(a->dims, flag_attr(n, "transA"), flag_attr(n, "transBatchA"));
    Dims pb = fused_matmul_operand(b->dims, flag_attr(n, "transB"), flag_attr(n, "transBatchB"));
    return set_matmul(ctx, pa, pb, a->dtype, "FusedMatMul");
}

// Gemm takes its output [M, N] from the two rank-2 operands. The contraction extents are not
// compared here, and no third input is consulted.
HandlerResult infer_gemm(InferenceContext& ctx) {
    const ShapeInfo* a = typed(ctx, 0);
    const ShapeInfo* b = typed(ctx, 1);
    if (a == nullptr || b == nullptr) return {};
    if (a->dims.size() != 2) return fail_rank("Gemm", 0, a->dims.size(), "Gemm operands must be rank-2");
    if (b->dims.size() != 2) return fail_rank("Gemm", 1, b->dims.size(), "Gemm operands must be rank-2");
    // For example, A [3, 4] with transA gives m = 4, and B [4, 5] without transB gives n = 5.
    SymDim m = flag_attr(ctx.node, "transA") ? a->dims[1] : a->dims[0];
    SymDim n = flag_attr(ctx.node, "transB") ? b->dims[0] : b->dims[1];
    set_output_shape(ctx, 0, shape_of(a->dtype, {m, n}));
    return {};
}

// MatMulNBits and its kind: the weight is packed, so the output width comes from the `N` attribute
// (the number of output features), not from the weight's shape.
HandlerResult infer_block_quantized_matmul(InferenceContext& ctx) {
    // The activation keeps all its dimensions except the last, which becomes N. For example, x [1,
    // 7, 4096] with N = 11008 gives [1, 7, 11008].
    const ShapeInfo* x = typed(ctx, 0);
    if (x == nullptr) return {};
    auto n = int_attr(ctx.node, "N");
    // A missing N is reported as a missing-attribute error rather than leaving the output unknown.
    if (!n) return std::unexpected(ShapeInferenceError::missing_attribute(ctx.node.op_type, "N"));
    if (x->dims.empty()) return fail_rank(ctx.node.op_type, 0, 0, "activation input must have rank ≥ 1");
    Dims out = x->dims;
    out.back() = SymDim::constant(*n);
    set_output_shape(ctx, 0, shape_of(x->dtype, std::move(out)));
    return {};
}

// FusedAttention computes the shape of the scores Q·Kᵀ and then multiplies them by V. For example,
// Q [B, S, D], K [B, L, D] and V [B, L, Dv] give scores [B, S, L] and output [B, S, Dv].
HandlerResult infer_fused_attention(InferenceContext& ctx) {
    const ShapeInfo* q = typed(ctx, 0);
    const ShapeInfo* k = typed(ctx, 1);
    const ShapeInfo* v = typed(ctx, 2);
    if (q == nullptr || k == nullptr || v == nullptr) return {};
    Dims kt = k->dims;
    // K counts as already transposed only when k_transposed is set. Otherwise its last two
    // dimensions swap, provided it has at least two.
    if (!flag_attr(ctx.node, "k_transposed") && kt.size() >= 2) std::swap(kt[kt.size() - 1], kt[kt.size() - 2]);
    auto s = CORVANE_TRY(matmul_shape(ctx.fresh, q->dims, kt, "FusedAttention"));
    return set_matmul(ctx, s, v->dims, q->dtype, "FusedAttention");
}

// This returns the exact quotient when div_exact finds one, for example 768 / 12 = 64. Otherwise
// it returns a fresh symbol, so a split that cannot be resolved still yields a named extent.
SymDim div_or_fresh(InferenceContext& ctx, const SymDim& a, const SymDim& b) {
    auto r = a.div_exact(b);
    return r ? *r : fresh_symbol(ctx);
}

// Past length plus the new length when a rank-4 past key sits at `slot`, else the new length.
SymDim total_length(const InferenceContext& ctx, std::size_t slot, const SymDim& kv_seq) {
    // The slot is checked against input_slots before typed is called. Dimension 2 of a rank-4 past
    // key is its sequence length. A past key of any other rank, or none, adds nothing.
    const ShapeInfo* past = input_slots(ctx) > slot ? typed(ctx, slot) : nullptr;
    if (past != nullptr && past->dims.size() == 4) return past->dims[2].add(kv_seq);
    return kv_seq;
}

// com.microsoft MultiHeadAttention: query [B, S, H·D]; key and value either [B, L, H·D] or already
// split into heads as [B, H, L, D]. Outputs: the attention output, present key and value
// [B, H, past + L, D] and the scores [B, H, S, past + L].
HandlerResult infer_multi_head_attention(InferenceContext& ctx) {
    // The outputs are inferred only when query, key and value all have shapes.
    const char* op = "MultiHeadAttention";
    const ShapeInfo* q = typed(ctx, 0);
    const ShapeInfo* k = typed(ctx, 1);
    const ShapeInfo* v = typed(ctx, 2);
    if (q == nullptr || k == nullptr || v == nullptr) return {};
    if (q->dims.size() != 3) {
        return fail(
            op,
            fmt::format(
                "query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are unsupported (got rank {})",
                q->dims.size()));
    }
    // Key and value must share a rank of 3 or 4, and that rank decides whether the head split is
    // read directly or computed.
    if ((k->dims.size() != 3 && k->dims.size() != 4) || v->dims.size() != k->dims.size()) {
        return fail(
            op, fmt::format(
                    "key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 `(batch, num_heads, "
                    "kv_sequence, head_size)` (got key={}, value={})",
                    k->dims.size(), v->dims.size()));
    }
    auto heads = int_attr(ctx.node, "num_heads");
    if (!heads) return fail(op, "missing required `num_heads` attribute");
    // The num_heads value becomes the constant head count H used in every output shape.
    SymDim h = SymDim::constant(*heads);
    const SymDim& batch = q->dims[0];
    const SymDim& seq = q->dims[1];
    SymDim head, kv_seq, v_head, v_hidden;
    // When key and value are already split into heads, D and L come straight from them. The output
    // hidden width is H times value's head size.
    if (k->dims.size() == 4) {
        head = k->dims[3];
        kv_seq = k->dims[2];
        v_head = v->dims[3];
        v_hidden = h.mul(v->dims[3]);
    } else {
        // In the packed layout, head size is hidden / H. For example, key [2, 10, 768] with 12
        // heads gives head 64 and kv_seq 10.
        head = div_or_fresh(ctx, k->dims[2], h);
        kv_seq = k->dims[1];
        v_head = div_or_fresh(ctx, v->dims[2], h);
        v_hidden = v->dims[2];
    }
    // The past key is read from slot 6. For example, past [2, 12, 5, 64] with kv_seq 10 gives a
    // total of 15.
    SymDim total = total_length(ctx, 6, kv_seq);
    // The output's hidden width comes from value, not query, so a different value head size
    // carries through.
    set_output_shape(ctx, 0, shape_of(q->dtype, {batch, seq, v_hidden}));
    set_output_shape(ctx, 1, shape_of(q->dtype, {batch, h, total, head}));
    set_output_shape(ctx, 2, shape_of(v->dtype, {batch, h, total, v_head}));
    // The scores shape is query length by total key length for each head.
    set_output_shape(ctx, 3, shape_of(q->dtype, {batch, h, seq, total}));
    return {};
}

// ONNX Attention (opset 23): 4-D inputs are [B, heads, seq, head size]; 3-D ones pack the heads in
// the last dimension and need q_num_heads and kv_num_heads to split them. Key and value may have
// fewer heads than the query (grouped-query attention).
HandlerResult infer_attention(InferenceContext& ctx) {
    // The outputs are inferred only when Q, K and V all have shapes.
    const char* op = "Attention";
    const ShapeInfo* q = typed(ctx, 0);
    const ShapeInfo* k = typed(ctx, 1);
    const ShapeInfo* v = typed(ctx, 2);
    if (q == nullptr || k == nullptr || v == nullptr) return {};
    std::size_t rank = q->dims.size();
    // All three inputs must share one rank, because the code below reads them with the same
    // layout.
    if ((rank != 3 && rank != 4) || k->dims.size() != rank || v->dims.size() != rank) {
        return fail(op, fmt::format("Q, K, V must all be rank 3 or 4 (got Q={}, K={}, V={})", rank, k->dims.size(),
                                    v->dims.size()));
    }
    SymDim batch = q->dims[0], q_heads, q_seq, head, kv_heads, kv_seq, v_head;
    // In 4-D inputs, the head counts, lengths and head sizes are dimensions, so the attributes are
    // not needed.
    if (rank == 4) {
        q_heads = q->dims[1];
        q_seq = q->dims[2];
        head = q->dims[3];
        kv_heads = k->dims[1];
        kv_seq = k->dims[2];
        v_head = v->dims[3];
    } else {
        // 3-D inputs carry no head count, so both head attributes are required.
        auto qn = int_attr(ctx.node, "q_num_heads");
        if (!qn) return fail(op, "3D inputs require the `q_num_heads` attribute");
        auto kvn = int_attr(ctx.node, "kv_num_heads");
        if (!kvn) return fail(op, "3D inputs require the `kv_num_heads` attribute");
        q_heads = SymDim::constant(*qn);
        kv_heads = SymDim::constant(*kvn);
        q_seq = q->dims[1];
        // Query's head size divides by the query heads, while value's divides by kv_heads. For
        // example, q hidden 512 with 8 heads gives 64, and v hidden 128 with 2 kv heads gives 64.
        head = div_or_fresh(ctx, q->dims[2], q_heads);
        kv_seq = k->dims[1];
        v_head = div_or_fresh(ctx, v->dims[2], kv_heads);
    }
    // In this operator the past key is at slot 4.
    SymDim total = total_length(ctx, 4, kv_seq);
    // Output 0 keeps the input's layout. For example, 3-D inputs with 8 heads of size 64 give a
    // last dimension of 8·64 = 512.
    if (rank == 4) {
        set_output_shape(ctx, 0, shape_of(q->dtype, {batch, q_heads, q_seq, v_head}));
    } else {
        set_output_shape(ctx, 0, shape_of(q->dtype, {batch, q_seq, q_heads.mul(v_head)}));
    }
    // The present key and value use kv_heads, so under grouped-query attention they can have fewer
    // heads than the scores.
    set_output_shape(ctx, 1, shape_of(q->dtype, {batch, kv_heads, total, head}));
    set_output_shape(ctx, 2, shape_of(v->dtype, {batch, kv_heads, total, v_head}));
    set_output_shape(ctx, 3, shape_of(q->dtype, {batch, q_heads, q_seq, total}));
    return {};
}

}  // namespace
}  // namespace corvane::shape::handlers

namespace corvane::shape {

// Each registration takes a domain (empty for the default ONNX domain), an op type, an opset
// version and a handler.
void register_linalg_handlers(HandlerRegistry& registry) {
    using namespace handlers;
    registry.register_handler("", "MatMul", 1, infer_plain_matmul<kMatMul>);
    registry.register_handler("", "Gemm", 1, infer_gemm);
    // The two packed-weight matmuls share one handler because both take their output width from N.
    registry.register_handler("pkg.zelm", "BlockQuantizedMatMul", 1, infer_block_quantized_matmul);
    registry.register_handler("com.microsoft", "MatMulNBits", 1, infer_block_quantized_matmul);
    registry.register_handler("com.microsoft", "FusedMatMul", 1, infer_fused_matmul);
    registry.register_handler("com.microsoft", "FusedMatMulBias", 1, infer_plain_matmul<kFusedMatMulBias>);
    registry.register_handler("com.microsoft", "FusedGemm", 1, infer_plain_matmul<kFusedGemm>);
    registry.register_handler("com.microsoft", "FusedAttention", 1, infer_fused_attention);
    registry.register_handler("", "Attention", 23, infer_attention);
    registry.register_handler("com.microsoft", "MultiHeadAttention", 1, infer_multi_head_attention);
}

}  // namespace corvane::shape
