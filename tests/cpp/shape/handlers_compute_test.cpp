// Element-wise, matrix, attention, pooling, normalisation, selection, Tile/Range and contrib operators.
#include "handler_harness.hpp"

namespace corvane::shape::test {
namespace {

const auto F32 = DataType::Float32;
ValueInfo x(Dims d) { return typed(F32, std::move(d)); }
const std::string MS = "com.microsoft";
const std::string ZELM = "pkg.zelm";

// Shapes align from the right: [2, 3] with [3] gives [2, 3]. A rank-0 Float32 paired with Float16
// yields Float32, and the symbols s(7) against s(3) yield s(3). s(1) against 2·s(1) cannot be
// resolved, so the extent becomes a fresh symbol.
TEST(Elementwise, Broadcasting) {
    EXPECT_EQ(run({"Add", {x({c(2), c(3)}), x({c(3)})}}).dims(), (Dims{c(2), c(3)}));
    EXPECT_EQ(run({"Add", {x({}), typed(DataType::Float16, {c(4), c(5)})}}).shape().dtype, F32);
    EXPECT_EQ(run({"Add", {x({s(1)}), x({c(5)})}}).dims(), (Dims{c(5)}));
    EXPECT_EQ(run({"Add", {x({s(7)}), x({s(3)})}}).dims(), (Dims{s(3)}));
    EXPECT_EQ(run({"Add", {x({s(1)}), x({c(2).mul(s(1))})}}).dims(), (Dims{f()}));
    EXPECT_EQ(run({"Equal", {x({c(3)}), x({c(3)})}}).shape().dtype, DataType::Bool);
    EXPECT_EQ(run({"Not", {typed(DataType::Bool, {c(2)})}}).dims(), (Dims{c(2)}));
    // The untyped middle operand is passed over, so [2, 1] and [4] still broadcast to [2, 4].
    auto min3 = run({"Min", {x({c(2), c(1)}), untyped(), x({c(4)})}});
    EXPECT_EQ(min3.dims(), (Dims{c(2), c(4)}));
    // One untyped operand leaves Where with no output shape, unlike Min above and Clip below,
    // whose untyped min and max inputs do not block the result.
    EXPECT_FALSE(run({"Where", {typed(DataType::Bool, {c(2)}), x({c(2)}), untyped()}}).has());
    EXPECT_EQ(run({"Where", {typed(DataType::Bool, {c(3), c(1)}), x({c(4)}), x({c(1)})}}).dims(), (Dims{c(3), c(4)}));
    EXPECT_EQ(run({"Clip", {x({c(2)}), untyped(), untyped()}}).dims(), (Dims{c(2)}));
}

// Max folds only when every value is a constant, while Add also folds a symbol, giving s(1) + 6. A
// scalar broadcasts over the vector: [2, 3] · 5 = [10, 15]. Lengths 2 and 3 do not match and are
// not folded, Div, Sum and Pow are never folded, and float data is not folded either.
TEST(Elementwise, KnownDataFolding) {
    EXPECT_EQ(values(run({"Max", {ints({4, 7}), ints({6, 2})}})), (Dims{c(6), c(7)}));
    EXPECT_TRUE(values(run({"Max", {dims_data({s(1), c(7)}), ints({6, 2})}})).empty());
    EXPECT_EQ(values(run({"Add", {dims_data({s(1), c(7)}), ints({6, 2})}})), (Dims{s(1).add(c(6)), c(9)}));
    EXPECT_EQ(values(run({"Mul", {ints({2, 3}), scalar_int(c(5))}})), (Dims{c(10), c(15)}));
    EXPECT_EQ(values(run({"Sub", {scalar_int(c(10)), ints({1, 2})}})), (Dims{c(9), c(8)}));
    EXPECT_TRUE(values(run({"Add", {ints({1, 2}), ints({1, 2, 3})}})).empty());
    EXPECT_TRUE(values(run({"Div", {ints({6, 7}), scalar_int(c(2))}})).empty());
    EXPECT_TRUE(values(run({"Sum", {ints({1}), ints({2})}})).empty());
    EXPECT_TRUE(values(run({"Pow", {ints({2}), ints({2})}})).empty());
    EXPECT_FALSE(run({"Add", {floats(F32, {1}, true), floats(F32, {2}, true)}}).outputs[0].data);
}

// A 1-D operand loses its added axis again: [4] × [4, 5] gives [5], and [4] × [4] gives a scalar.
// Batch dims broadcast, so [2, 1] against [7] becomes [2, 7] ahead of the 3 × 5 matrix.
TEST(Linalg, MatMulAndGemm) {
    EXPECT_EQ(run({"MatMul", {x({c(2), c(3), c(4)}), x({c(4), c(5)})}}).dims(), (Dims{c(2), c(3), c(5)}));
    EXPECT_EQ(run({"MatMul", {x({c(4)}), x({c(4), c(5)})}}).dims(), (Dims{c(5)}));
    EXPECT_EQ(run({"MatMul", {x({c(2), c(3), c(4)}), x({c(4)})}}).dims(), (Dims{c(2), c(3)}));
    EXPECT_EQ(run({"MatMul", {x({c(4)}), x({c(4)})}}).dims(), Dims{});
    EXPECT_EQ(run({"MatMul", {x({c(3), c(4)}), x({c(5), c(6)})}}).error(), "op `MatMul`: contraction mismatch: 4 vs 5");
    // A symbol in the contraction position is accepted, whereas the constants 4 and 5 above are
    // rejected.
    EXPECT_EQ(run({"MatMul", {x({c(3), s(1)}), x({c(5), c(6)})}}).dims(), (Dims{c(3), c(6)}));
    EXPECT_EQ(run({"MatMul", {x({}), x({c(5)})}}).error(), "op `MatMul`: operands must have rank ≥ 1");
    EXPECT_EQ(run({"MatMul", {x({c(2), c(1), c(3), c(4)}), x({c(7), c(4), c(5)})}}).dims(),
              (Dims{c(2), c(7), c(3), c(5)}));
    EXPECT_EQ(run({"Gemm", {x({c(1), c(2), c(3)}), x({c(3), c(4)})}}).error(),
              "op `Gemm`: input #0 has invalid rank 3 (Gemm operands must be rank-2)");
    // transA turns [4, 3] into [3, 4], so K = 4 matches B and the output is [3, 5].
    EXPECT_EQ(run({"Gemm", {x({c(4), c(3)}), x({c(4), c(5)})}, {attr("transA", 1)}}).dims(), (Dims{c(3), c(5)}));
    // Gemm's contraction dims 3 and 7 differ, yet the output [2, 5] is still produced: unlike
    // MatMul, Gemm does not check them.
    EXPECT_EQ(run({"Gemm", {x({c(2), c(3)}), x({c(7), c(5)})}}).dims(), (Dims{c(2), c(5)}));
    // With transBatchA, A = [5, 2, 3] produces [2, 5, 4], so A's leading 5 ends up behind its 2.
    EXPECT_EQ(
        run({"FusedMatMul", {x({c(5), c(2), c(3)}), x({c(3), c(4)})}, {attr("transBatchA", 1)}, 1, 17, MS}).dims(),
        (Dims{c(2), c(5), c(4)}));
    // The last output extent comes from attribute N and not from the input's 4096, so N is
    // required on typed input. An untyped input still succeeds.
    EXPECT_EQ(run({"MatMulNBits", {x({c(1), s(1), c(4096)})}, {attr("N", 11008)}, 1, 17, MS}).dims(),
              (Dims{c(1), s(1), c(11008)}));
    EXPECT_EQ(run({"MatMulNBits", {x({c(1)})}, {}, 1, 17, MS}).error(),
              "op `MatMulNBits`: attribute `N` is missing or has the wrong type");
    EXPECT_TRUE(run({"MatMulNBits", {untyped()}, {}, 1, 17, MS}).result);
}

TEST(Linalg, Attention) {
    // Input 6 is a past key [s1, 32, s4, 128]. The present key length is the past length plus the
    // new key length, s4 + s3, and output 3 is [batch, heads, query length, total length].
    auto mha = run({"MultiHeadAttention",
                    {x({s(1), s(2), c(4096)}), x({s(1), s(3), c(4096)}), x({s(1), s(3), c(4096)}), untyped(), untyped(),
                     untyped(), x({s(1), c(32), s(4), c(128)})},
                    {attr("num_heads", 32)},
                    4,
                    17,
                    MS});
    EXPECT_EQ(mha.dims(0), (Dims{s(1), s(2), c(4096)}));
    EXPECT_EQ(mha.dims(1), (Dims{s(1), c(32), s(4).add(s(3)), c(128)}));
    EXPECT_EQ(mha.dims(3), (Dims{s(1), c(32), s(2), s(4).add(s(3))}));
    // The value width 4100 passes straight through to output 0. 4100 / 32 heads = 128.125 is not
    // whole, so the value head size in output 2 becomes fresh.
    auto odd = run({"MultiHeadAttention",
                    {x({s(1), s(2), c(4096)}), x({s(1), s(3), c(4096)}), x({s(1), s(3), c(4100)})},
                    {attr("num_heads", 32)},
                    3,
                    17,
                    MS});
    EXPECT_EQ(odd.dims(0), (Dims{s(1), s(2), c(4100)}));
    EXPECT_EQ(odd.dims(2), (Dims{s(1), c(32), s(3), f()}));
    // At opset 23 with 3-D inputs, q_num_heads alone is not enough, because kv_num_heads is needed
    // to split the key width.
    EXPECT_EQ(run({"Attention",
                   {x({c(1), c(2), c(8)}), x({c(1), c(2), c(8)}), x({c(1), c(2), c(8)})},
                   {attr("q_num_heads", 2)},
                   1,
                   23})
                  .error(),
              "op `Attention`: 3D inputs require the `kv_num_heads` attribute");
    // With 4-D inputs no head attributes are needed. Output 0 takes the query's 8 heads and the
    // value's head size of 80, and output 1, the present key, copies the key's shape.
    auto four = run({"Attention",
                     {x({s(1), c(8), s(2), c(64)}), x({s(1), c(2), s(3), c(64)}), x({s(1), c(2), s(3), c(80)})},
                     {},
                     2,
                     23});
    EXPECT_EQ(four.dims(0), (Dims{s(1), c(8), s(2), c(80)}));
    EXPECT_EQ(four.dims(1), (Dims{s(1), c(2), s(3), c(64)}));
}

TEST(Pooling, WindowsAndPadding) {
    auto pool = [](Dims in, std::vector<std::pair<std::string, onnx::Attribute>> attrs, std::size_t outputs = 1) {
        return run({"MaxPool", {x(std::move(in))}, std::move(attrs), outputs});
    };
    // Both axes give (32 − 2) / 2 + 1 = 16. The second output holds indices and is Int64.
    auto k2s2 = pool(
        {c(1), c(3), c(32), c(32)},
        {attr("kernel_shape", std::vector<std::int64_t>{2, 2}), attr("strides", std::vector<std::int64_t>{2, 2})}, 2);
    EXPECT_EQ(k2s2.dims(0), (Dims{c(1), c(3), c(16), c(16)}));
    EXPECT_EQ(k2s2.shape(1).dtype, DataType::Int64);
    auto k3 = attr("kernel_shape", std::vector<std::int64_t>{3});
    auto s2 = attr("strides", std::vector<std::int64_t>{2});
    // With kernel 3 and stride 2, length 6 gives floor((6 − 3) / 2) + 1 = 2 and ceil_mode gives
    // ceil(3 / 2) + 1 = 3. The end pad of 1 on length 5 gives ceil((5 + 1 − 3) / 2) + 1 = 3.
    EXPECT_EQ(pool({c(1), c(1), c(6)}, {k3, s2}).dims()[2], c(2));
    EXPECT_EQ(pool({c(1), c(1), c(6)}, {k3, s2, attr("ceil_mode", 1)}).dims()[2], c(3));
    EXPECT_EQ(pool({c(1), c(1), c(5)}, {k3, s2, attr("ceil_mode", 1), attr("pads", std::vector<std::int64_t>{0, 1})})
                  .dims()[2],
              c(3));
    // An input shorter than the kernel gives extent 0 rather than a negative value.
    EXPECT_EQ(pool({c(1), c(1), c(1)}, {k3}).dims()[2], c(0));
    EXPECT_EQ(pool({c(1), c(1), c(4), c(4)}, {}).error(),
              "op `MaxPool`: attribute `kernel_shape` is missing or has the wrong type");
    EXPECT_EQ(pool({c(1), c(1), c(4), c(4)}, {attr("kernel_shape", std::vector<std::int64_t>{1, 1}),
                                              attr("strides", std::vector<std::int64_t>{1})})
                  .error(),
              "op `MaxPool`: attribute strides has 1 values but spatial rank is 2");
    // SAME_UPPER gives ceil(7 / 2) = 4 whatever the kernel is, and a symbolic length becomes
    // fresh.
    auto avg = run({"AveragePool", {x({c(1), c(8), c(7)})}, {k3, s2, attr_s("auto_pad", "SAME_UPPER")}});
    EXPECT_EQ(avg.dims(), (Dims{c(1), c(8), c(4)}));
    EXPECT_EQ(run({"AveragePool", {x({c(1), c(8), s(1)})}, {k3}}).dims()[2], f());
    EXPECT_EQ(
        run({"AveragePool", {x({c(1), c(8), c(7)})}, {k3, attr("strides", std::vector<std::int64_t>{0})}}).error(),
        "op `AveragePool`: kernel_shape, strides, and dilations must be positive");
    // (224 + 3 + 3 − 7) / 2 + 1 = 112, with the channel count taken from the weight's 64 filters.
    auto conv =
        run({"Conv",
             {x({c(1), c(3), c(224), c(224)}), x({c(64), c(3), c(7), c(7)})},
             {attr("strides", std::vector<std::int64_t>{2, 2}), attr("pads", std::vector<std::int64_t>{3, 3, 3, 3})}});
    EXPECT_EQ(conv.dims(), (Dims{c(1), c(64), c(112), c(112)}));
    // With no weight shape the channel count is fresh, and the spatial extent matches a kernel of
    // 1: (224 + 6 − 1) / 2 + 1 = 115.
    auto conv_untyped_w =
        run({"Conv",
             {x({c(1), c(3), c(224), c(224)}), untyped()},
             {attr("strides", std::vector<std::int64_t>{2, 2}), attr("pads", std::vector<std::int64_t>{3, 3, 3, 3})}});
    EXPECT_EQ(conv_untyped_w.dims(), (Dims{c(1), f(), c(115), c(115)}));
    EXPECT_EQ(run({"Conv", {x({c(1), c(3)}), untyped()}}).error(),
              "op `Conv`: input #0 has invalid rank 2 (expected [N, C, D1, …])");
    EXPECT_EQ(
        run({"Conv", {x({c(1), c(1), c(2)}), x({c(1), c(1), c(3)})}, {s2, attr_s("auto_pad", "VALID")}}).dims()[2],
        c(1));
    // The global pool sets every spatial dim to 1; a rank-1 input has no [N, C] prefix and yields
    // no shape.
    EXPECT_EQ(run({"GlobalAveragePool", {x({c(2), c(16), c(7), c(9)})}}).dims(), (Dims{c(2), c(16), c(1), c(1)}));
    EXPECT_FALSE(run({"GlobalAveragePool", {x({c(2)})}}).has());

    // pads lists all begins and then all ends: {1, 0, 1, 2} gives 2 + 1 + 1 = 4 and 3 + 0 + 2 = 5.
    // Negative pads crop, so −3 gives 0 and −4 gives −1, which is rejected.
    EXPECT_EQ(run({"Pad", {x({c(2), c(3)}), ints({1, 0, 1, 2})}, {}, 1, 18}).dims(), (Dims{c(4), c(5)}));
    EXPECT_EQ(run({"Pad", {x({c(2), c(3)}), ints({0, -3, 0, 0})}, {}, 1, 18}).dims(), (Dims{c(2), c(0)}));
    EXPECT_EQ(run({"Pad", {x({c(2), c(3)}), ints({0, -4, 0, 0})}, {}, 1, 18}).error(),
              "op `Pad`: inferred extent -1 is outside 0..=isize::MAX");
    // The axes input [−1] picks the last axis, so the two pads give 4 + 1 + 1 = 6. The axes {1,
    // −2} both normalise to 1 at rank 3 and are rejected as a duplicate.
    EXPECT_EQ(run({"Pad", {x({c(2), c(3), c(4)}), ints({1, 1}), std::nullopt, ints({-1})}, {}, 1, 18}).dims(),
              (Dims{c(2), c(3), c(6)}));
    EXPECT_EQ(run({"Pad", {x({c(2), c(3), c(4)}), ints({1, 1, 1, 1}), std::nullopt, ints({1, -2})}, {}, 1, 18}).error(),
              "op `Pad`: axis 1 appears more than once");
    // With unknown pad values every dim becomes fresh, the constant 2 included; known zero pads
    // leave s(1) as it is.
    EXPECT_EQ(run({"Pad", {x({c(2), s(1)}), typed(DataType::Int64, {c(4)})}, {}, 1, 18}).dims(), (Dims{f(0), f(1)}));
    EXPECT_EQ(run({"Pad", {x({c(2), s(1)}), ints({1, 0, 1, 0})}, {}, 1, 18}).dims(), (Dims{c(4), s(1)}));
}

TEST(Norm, LayerNormsAndReductions) {
    // The statistics output keeps the leading dims and sets the normalised trailing dim to 1;
    // output 2 here is Float32.
    auto ln = run({"LayerNormalization", {x({s(1), s(2), c(768)})}, {attr("stash_type", 10)}, 3});
    EXPECT_EQ(ln.dims(1), (Dims{s(1), s(2), c(1)}));
    EXPECT_EQ(ln.shape(2).dtype, F32);
    // An axis of −9 on rank 3 is not rejected, and every dim of the statistics output becomes 1.
    EXPECT_EQ(run({"LayerNormalization", {x({c(2), c(3), c(4)})}, {attr("axis", -9)}, 2}).dims(1),
              (Dims{c(1), c(1), c(1)}));
    auto skip = run({"SkipLayerNormalization", {x({s(1), s(2), c(4096)})}, {}, 4, 17, MS});
    EXPECT_EQ(skip.dims(2), (Dims{s(1), s(2), c(1)}));
    EXPECT_EQ(skip.dims(3), (Dims{s(1), s(2), c(4096)}));
    // The output type follows the scale input, so an untyped scale leaves the output without a
    // shape.
    EXPECT_EQ(run({"RMSNormalization", {x({c(2)}), typed(DataType::Float16, {c(2)})}, {}, 1, 23}).shape().dtype,
              DataType::Float16);
    EXPECT_FALSE(run({"RMSNormalization", {x({c(2)}), untyped()}, {}, 1, 23}).has());

    auto data = x({c(2), c(3), c(4)});
    // Axes come from input 1 at opset 13. keepdims defaults to keeping a 1 in place, and axis 5 at
    // rank 3 reduces the last dim here.
    EXPECT_EQ(run({"ReduceSum", {data, ints({1})}, {attr("keepdims", 0)}, 1, 13}).dims(), (Dims{c(2), c(4)}));
    EXPECT_EQ(run({"ReduceSum", {data, ints({1})}, {}, 1, 13}).dims(), (Dims{c(2), c(1), c(4)}));
    EXPECT_EQ(run({"ReduceSum", {data, ints({5})}, {}, 1, 13}).dims(), (Dims{c(2), c(3), c(1)}));
    // With no axes, every dim is reduced, unless noop_with_empty_axes keeps the input shape;
    // symbolic axes yield no shape.
    EXPECT_EQ(run({"ReduceMean", {data}, {attr("keepdims", 0)}}).dims(), Dims{});
    EXPECT_EQ(run({"ReduceMean", {data}, {attr("noop_with_empty_axes", 1)}, 1, 18}).dims(), (Dims{c(2), c(3), c(4)}));
    EXPECT_FALSE(run({"ReduceMax", {data, dims_data({s(1)})}, {}, 1, 18}).has());
}

TEST(Norm, GroupQueryAttention) {
    auto gqa = [](std::vector<std::optional<ValueInfo>> in, std::int64_t heads = 32, std::int64_t kv = 2) {
        return run(
            {"GroupQueryAttention", std::move(in), {attr("num_heads", heads), attr("kv_num_heads", kv)}, 3, 17, MS});
    };
    // Packed QKV width 4608 over 32 + 2·2 = 36 heads gives head size 128, so output 0 is 32 · 128
    // = 4096 and the present key and value are [batch, 2, fresh, 128]. 4600 is not divisible by
    // 36, so the output width is unknown.
    auto packed = gqa({x({s(1), s(2), c(4608)})});
    EXPECT_EQ(packed.dims(0), (Dims{s(1), s(2), c(4096)}));
    EXPECT_EQ(packed.dims(1), (Dims{s(1), c(2), f(), c(128)}));
    EXPECT_EQ(packed.dims(2), packed.dims(1));
    EXPECT_TRUE(gqa({x({s(1), s(2), c(4600)})}).dims(0)[2].is_unknown());
    // A rank-2 key gives no output, while a rank-3 key of width 256 over 2 kv heads gives head
    // size 128.
    EXPECT_FALSE(gqa({x({s(1), s(2), c(4096)}), x({s(1), c(256)})}).has(0));
    EXPECT_EQ(gqa({x({s(1), s(2), c(4096)}), x({s(1), s(2), c(256)})}).dims(1)[3], c(128));
    // The present length is the larger of the past length and total_sequence_length: past 0 with
    // total 17 gives 17, past 32 gives 32.
    auto with_total = [&](std::int64_t past, std::int64_t total) {
        return gqa({x({s(1), c(1), c(4608)}), std::nullopt, std::nullopt, x({s(1), c(2), c(past), c(128)}), untyped(),
                    untyped(), scalar_int(c(total))});
    };
    EXPECT_EQ(with_total(0, 17).dims(1)[2], c(17));
    EXPECT_EQ(with_total(32, 17).dims(1)[2], c(32));
    // num_heads of 0 leaves output 0 without a shape.
    EXPECT_FALSE(gqa({x({s(1), s(2), c(4608)})}, 0).has(0));
}

TEST(Selection, Operators) {
    auto data = x({c(2), c(3), c(4)});
    // keepdims defaults to keeping a 1 at the reduced axis; valid axes at rank 3 are −3..2, so −4
    // fails, and a scalar input gives no shape.
    EXPECT_EQ(run({"ArgMax", {data}, {attr("axis", -1)}}).dims(), (Dims{c(2), c(3), c(1)}));
    EXPECT_EQ(run({"ArgMax", {data}, {attr("axis", -1), attr("keepdims", 0)}}).dims(), (Dims{c(2), c(3)}));
    EXPECT_EQ(run({"ArgMax", {data}, {attr("axis", -4)}}).error(), "op `ArgMax`: axis -4 is out of range for rank 3");
    EXPECT_FALSE(run({"ArgMin", {x({})}}).has());
    // k comes from input 1 at opset 11 and from the attribute at opset 1. When k is unknown,
    // values and indices share one symbol for that axis.
    auto topk = run({"TopK", {x({s(1), c(100)}), ints({5})}, {}, 2, 11});
    EXPECT_EQ(topk.dims(0), (Dims{s(1), c(5)}));
    EXPECT_EQ(topk.shape(1).dtype, DataType::Int64);
    auto unknown_k = run({"TopK", {x({s(1), c(100)}), typed(DataType::Int64, {c(1)})}, {}, 2, 11});
    EXPECT_EQ(unknown_k.dims(0)[1], unknown_k.dims(1)[1]);
    EXPECT_EQ(run({"TopK", {x({c(4)})}, {attr("k", 0)}, 2, 1}).dims(0), (Dims{c(0)}));
    // NonZero gives [input rank, fresh count], and NonMaxSuppression gives [fresh count, 3] even
    // with no inputs.
    EXPECT_EQ(run({"NonZero", {x({c(3), c(4)})}}).dims(), (Dims{c(2), f()}));
    EXPECT_EQ(run({"NonMaxSuppression", {}}).dims(), (Dims{f(), c(3)}));
    auto values_in = typed(F32, {c(2)});
    // The depth is inserted at axis, default last; the output rank here is 2, so axis must be in
    // [−2, 2). Depth 0 and a values tensor of length 3 are rejected.
    EXPECT_EQ(run({"OneHot", {typed(DataType::Int64, {s(1)}), scalar_int(c(10)), values_in}}).dims(),
              (Dims{s(1), c(10)}));
    EXPECT_EQ(run({"OneHot", {typed(DataType::Int64, {s(1)}), scalar_int(c(10)), values_in}, {attr("axis", 0)}}).dims(),
              (Dims{c(10), s(1)}));
    EXPECT_EQ(
        run({"OneHot", {typed(DataType::Int64, {s(1)}), scalar_int(c(10)), values_in}, {attr("axis", -3)}}).error(),
        "op `OneHot`: axis -3 is outside [-2, 2)");
    EXPECT_EQ(run({"OneHot", {typed(DataType::Int64, {s(1)}), scalar_int(c(0)), values_in}}).error(),
              "op `OneHot`: depth must be positive, found 0");
    EXPECT_EQ(run({"OneHot", {typed(DataType::Int64, {s(1)}), scalar_int(c(10)), typed(F32, {c(3)})}}).error(),
              "op `OneHot`: values length must be 2, found 3");
    // With an axis, only that extent becomes fresh; without one, the input is flattened to
    // [fresh].
    EXPECT_EQ(run({"Compress", {x({c(5), c(7)}), untyped()}, {attr("axis", 1)}}).dims(), (Dims{c(5), f()}));
    EXPECT_EQ(run({"Compress", {x({c(5), c(7)}), untyped()}}).dims(), (Dims{f()}));
    EXPECT_EQ(run({"Compress", {x({c(5), c(7)}), typed(DataType::Bool, {c(2), c(3)})}}).error(),
              "op `Compress`: input #1 has invalid rank 2 (condition must be rank 1)");
}

TEST(TileRange, Extents) {
    // Each extent is multiplied by its repeat: [2·3, 3·2] = [6, 6]. Unknown repeats make every
    // axis fresh, a −1 repeat makes its axis fresh, and a symbol stays symbolic as 2·s(1).
    EXPECT_EQ(run({"Tile", {x({c(2), c(3)}), ints({3, 2})}}).dims(), (Dims{c(6), c(6)}));
    EXPECT_EQ(run({"Tile", {x({c(2), c(3)}), typed(DataType::Int64, {c(2)})}}).dims(), (Dims{f(0), f(1)}));
    EXPECT_EQ(run({"Tile", {x({c(2), c(3)}), ints({3})}}).error(),
              "op `Tile`: repeats has 1 values but input rank is 2");
    EXPECT_EQ(run({"Tile", {x({c(2), c(3)}), ints({-1, 2})}}).dims(), (Dims{f(), c(6)}));
    EXPECT_EQ(run({"Tile", {x({s(1), c(4)}), ints({2, 2})}}).dims(), (Dims{c(2).mul(s(1)), c(8)}));
    // 2^62 · 2 exceeds the signed 64-bit range and is rejected instead of wrapping.
    EXPECT_EQ(run({"Tile", {x({c(std::int64_t{1} << 62)}), ints({2})}}).error(),
              "op `Tile`: output extent 4611686018427387904 * 2 exceeds isize::MAX");
    auto range = [](std::int64_t a, std::int64_t b, std::int64_t d) {
        return run({"Range", {scalar_int(c(a)), scalar_int(c(b)), scalar_int(c(d))}});
    };
    // The length is ceil((limit − start) / delta) and never negative: (10 − 0) / 3 gives 4, (0 −
    // 10) / −3 gives 4, and a delta pointing the wrong way gives 0. A zero delta gives a fresh
    // length.
    EXPECT_EQ(range(0, 10, 3).dims(), (Dims{c(4)}));
    EXPECT_EQ(range(10, 0, -3).dims(), (Dims{c(4)}));
    EXPECT_EQ(range(0, 10, -1).dims(), (Dims{c(0)}));
    EXPECT_EQ(range(0, 10, 0).dims(), (Dims{f()}));
    EXPECT_EQ(range(INT64_MIN, INT64_MAX, 1).error(), "op `Range`: output length exceeds isize::MAX");
    // Float scalars fold the same way, (1.0 − 0.0) / 0.25 = 4; an untyped limit gives a fresh
    // length.
    auto fr = run({"Range", {floats(F32, {0.0}, true), floats(F32, {1.0}, true), floats(F32, {0.25}, true)}});
    EXPECT_EQ(fr.dims(), (Dims{c(4)}));
    EXPECT_EQ(run({"Range", {floats(F32, {0.0}, true), untyped(), floats(F32, {0.25}, true)}}).dims(), (Dims{f()}));
    // CumSum's output copies the input's type and shape, even when the axis input is untyped.
    EXPECT_EQ(run({"CumSum", {typed(DataType::Float16, {s(1), s(2), c(8)}), untyped()}}).shape(),
              (ShapeInfo{DataType::Float16, {s(1), s(2), c(8)}}));
}

TEST(CustomOps, Contrib) {
    // MoE accepts one output only, and an untyped input leaves that output without a shape.
    EXPECT_EQ(run({"MoE", {untyped()}, {}, 2, 17, MS}).error(),
              "op `MoE`: expected exactly 1 output(s) inputs, found 2");
    EXPECT_FALSE(run({"MoE", {untyped()}, {}, 1, 17, MS}).has());
    auto gbq = [](std::int64_t bits, std::int64_t axis = 0) {
        return run({"GatherBlockQuantized",
                    {typed(DataType::Uint8, {s(1), c(32)}), typed(DataType::Int64, {s(2), s(3)}),
                     typed(DataType::Float16, {s(1), c(1)})},
                    {attr("bits", bits), attr("gather_axis", axis)},
                    1,
                    17,
                    MS});
    };
    // Output 0 takes the Float16 type of the third input. 4-bit data holds two values per byte, so
    // 32 bytes give 64 columns, while 8-bit keeps 32. gather_axis 1 is not inferred.
    EXPECT_EQ(gbq(4).shape(), (ShapeInfo{DataType::Float16, {s(2), s(3), c(64)}}));
    EXPECT_EQ(gbq(8).dims(), (Dims{s(2), s(3), c(32)}));
    EXPECT_FALSE(gbq(4, 1).has());
    auto la = run({"LinearAttention",
                   {x({s(1), s(2), c(1024)}), untyped(), x({s(1), s(2), c(256)})},
                   {attr("q_num_heads", 8), attr("kv_num_heads", 2)},
                   1,
                   17,
                   MS});
    EXPECT_EQ(la.dims(), (Dims{s(1), s(2), c(1024)}));
    auto share =
        run({"IndexShare",
             {x({s(1), s(2), s(3), s(4)}), x({s(1), s(2), c(16), s(4)}), untyped(), x({s(1), s(2), s(5), s(4)})},
             {},
             3,
             1,
             ZELM});
    // The present length is the past length plus the new length, 16 + s(5); the other dims follow
    // the inputs.
    EXPECT_EQ(share.dims(1), (Dims{s(1), s(2), c(16).add(s(5)), s(4)}));
    // The cache input must be rank 4.
    EXPECT_EQ(run({"SparseKvGather", {x({c(1), c(2), c(3)}), untyped()}, {}, 1, 1, ZELM}).error(),
              "op `SparseKvGather`: input #0 has invalid rank 3 (expected rank 4)");
}

TEST(CustomOps, CompressedSparseAttention) {
    auto q = x({s(1), s(2), c(8), c(576)});
    // Input 9 is the scalar 1000 and input 0 is the query; the other eight inputs stay untyped.
    auto csa = [&](std::vector<std::pair<std::string, onnx::Attribute>> attrs, std::size_t outputs) {
        std::vector<std::optional<ValueInfo>> in(10, untyped());
        in[0] = q;
        in[9] = scalar_int(c(1000));
        return run({"CompressedSparseAttention", in, std::move(attrs), outputs, 1, ZELM});
    };
    auto base = std::vector{attr("num_heads", 8), attr("head_dim", 576), attr("qk_rope_head_dim", 64)};
    auto r128 = base;
    r128.push_back(attr("compression_ratio", 128));
    r128.push_back(attr_s("cache_format", "fp8_e4m3_block64"));
    auto ok = csa(r128, 3);
    // 1000 tokens at ratio 128 leave floor(1000 / 128) = 7 compressed rows in the Uint8 cache
    // output.
    EXPECT_EQ(ok.shape(1), (ShapeInfo{DataType::Uint8, {s(1), c(7), c(648)}}));
    EXPECT_EQ(ok.dims(2), (Dims{s(1), c(128), c(2), c(576)}));
    auto r4 = base;
    r4.push_back(attr("compression_ratio", 4));
    // Ratio 4 requires the fp8 cache format and 5 or 6 outputs. The format check fires when 5
    // outputs are given, and the count check fires when 4 outputs are given.
    EXPECT_EQ(csa(r4, 5).error(),
              "op `CompressedSparseAttention`: compression_ratio=4 requires cache_format='fp8_e4m3_block64'");
    EXPECT_EQ(csa(r4, 4).error(),
              "op `CompressedSparseAttention`: expected 5 or 6 outputs for compression_ratio=4 inputs, found 4");
    auto fmt_case = [&](const char* format, std::int64_t head) {
        return csa({attr("num_heads", 8), attr("head_dim", head), attr("compression_ratio", 128),
                    attr_s("cache_format", format)},
                   3);
    };
    // For the FP4 format the head width must be divisible by 32: 96 passes and gives width 51, 100
    // fails, and an unknown format name is rejected.
    EXPECT_EQ(fmt_case("fp4_e2m1_block32", 96).dims(1)[2], c(51));
    EXPECT_EQ(fmt_case("fp4_e2m1_block32", 100).error(),
              "op `CompressedSparseAttention`: FP4 logical width 100 must be divisible by 32");
    EXPECT_EQ(fmt_case("FP32", 64).error(), "op `CompressedSparseAttention`: unsupported cache_format 'FP32'");
    // Only ratios 4 and 128 are accepted, and leaving compression_ratio out is reported as a
    // missing attribute.
    EXPECT_EQ(csa({attr("num_heads", 8), attr("head_dim", 64), attr("compression_ratio", 64)}, 3).error(),
              "op `CompressedSparseAttention`: compression_ratio must be 4 or 128, got 64");
    EXPECT_EQ(csa({attr("num_heads", 8), attr("head_dim", 64)}, 3).result.error().kind,
              ShapeInferenceError::Kind::MissingAttribute);
}

}  // namespace
}  // namespace corvane::shape::test
