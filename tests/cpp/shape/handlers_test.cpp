// Data and quantisation operators, and the built-in registry table.
#include <fmt/format.h>

#include <cstring>

#include "handler_harness.hpp"

namespace corvane::shape::test {
namespace {

// Builds a tensor value from a dtype, dims and raw bytes, moving all three in, so each test can
// write its constant payloads inline.
onnx::TensorData tensor(DataType t, std::vector<std::uint64_t> dims, std::vector<std::uint8_t> bytes) {
    onnx::TensorData d;
    d.dtype = t;
    d.dims = std::move(dims);
    d.bytes = std::move(bytes);
    return d;
}
// Copies the 8 bytes of v in host byte order into a shape [1] Int64 tensor, which is the layout
// the ConstantOfShape value attribute is read from here.
onnx::TensorData int64_scalar_tensor(std::int64_t v) {
    std::vector<std::uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return tensor(DataType::Int64, {1}, b);
}

TEST(Registry, BuiltinTable) {
    // The built-in table alone, with no test handlers, so the key count reflects only built-in
    // registrations and changes with any one added or removed.
    auto r = HandlerRegistry::with_builtins();
    EXPECT_EQ(r.key_count(), 146u);
    // Each pair below checks a version bound: the same op is missing at the lower version and
    // found at the higher, so a handler applies only from its registered version up.
    EXPECT_EQ(r.lookup("", "QuantizeLinear", 9), nullptr);
    EXPECT_NE(r.lookup("", "QuantizeLinear", 26), nullptr);
    EXPECT_EQ(r.lookup("", "Gelu", 19), nullptr);
    EXPECT_NE(r.lookup("", "Gelu", 20), nullptr);
    EXPECT_EQ(r.lookup("", "Scatter", 8), nullptr);
    EXPECT_EQ(r.lookup("", "Attention", 22), nullptr);
    EXPECT_NE(r.lookup("com.microsoft", "GroupQueryAttention", 1), nullptr);
    // "ai.onnx" finds the same MatMul as the default domain, while com.microsoft does not, so
    // domains outside the default are kept apart.
    EXPECT_NE(r.lookup("ai.onnx", "MatMul", 13), nullptr);
    EXPECT_EQ(r.lookup("com.microsoft", "MatMul", 1), nullptr);
}

TEST(DataOps, ShapeAndSize) {
    // start -2 on a rank 4 input resolves to 2, leaving a [2] Int64 output whose known values are
    // the last two symbols, s(2) and s(3).
    auto r = run({"Shape", {typed(DataType::Float32, {s(1), c(3), s(2), s(3)})}, {attr("start", -2)}});
    EXPECT_EQ(r.dims(), (Dims{c(2)}));
    EXPECT_EQ(r.shape().dtype, DataType::Int64);
    EXPECT_EQ(values(r), (Dims{s(2), s(3)}));
    // start 3 past end 1 gives an empty slice: shape [0] with no values, not an error.
    r = run({"Shape", {typed(DataType::Float32, {s(1), c(3), s(2), s(3)})}, {attr("start", 3), attr("end", 1)}});
    EXPECT_EQ(r.dims(), (Dims{c(0)}));
    EXPECT_TRUE(values(r).empty());

    // Size is a scalar whose value multiplies the dims, folding the constants 2 × 4 into 8 and
    // keeping s(5) as a factor.
    r = run({"Size", {typed(DataType::Float32, {c(2), s(5), c(4)})}});
    EXPECT_EQ(r.dims(), Dims{});
    EXPECT_EQ(values(r), (Dims{c(8).mul(s(5))}));
    // 2^40 × 2^40 = 2^80 is far above isize::MAX, so the element count is rejected instead of
    // wrapping.
    r = run({"Size", {typed(DataType::Float32, {c(std::int64_t{1} << 40), c(std::int64_t{1} << 40)})}});
    EXPECT_EQ(r.error(), "op `Size`: input element count exceeds isize::MAX");
}

TEST(DataOps, ConstantForms) {
    auto r = run({"Constant", {}, {attr("value_ints", std::vector<std::int64_t>{1, -1})}});
    EXPECT_EQ(r.dims(), (Dims{c(2)}));
    EXPECT_EQ(values(r), (Dims{c(1), c(-1)}));
    // A float constant still gets its dtype and shape, but no known data is attached for it.
    r = run({"Constant", {}, {{"value_floats", {std::vector<float>{0.5f}}}}});
    EXPECT_EQ(r.shape().dtype, DataType::Float32);
    EXPECT_EQ(r.dims(), (Dims{c(1)}));
    EXPECT_FALSE(r.outputs[0].data);
    // A string constant yields no output shape at all.
    r = run({"Constant", {}, {attr_s("value_string", "x")}});
    EXPECT_FALSE(r.has());
}

TEST(DataOps, ConstantOfShape) {
    // Shape [2, 3] filled from an Int64 value of 7 gives six known entries, each 7, with the
    // value's dtype.
    auto r = run({"ConstantOfShape", {ints({2, 3})}, {attr_tensor("value", int64_scalar_tensor(7))}});
    EXPECT_EQ(r.dims(), (Dims{c(2), c(3)}));
    EXPECT_EQ(r.shape().dtype, DataType::Int64);
    EXPECT_EQ(values(r), Dims(6, c(7)));
    // A Float32 fill value sets the output dtype to Float32 but leaves no known data.
    r = run({"ConstantOfShape", {ints({2, 3})}, {attr_tensor("value", tensor(DataType::Float32, {1}, {0, 0, 0, 0}))}});
    EXPECT_EQ(r.shape().dtype, DataType::Float32);
    EXPECT_FALSE(r.outputs[0].data);
    // Each extent must lie in 0..=isize::MAX, so -1 is an error rather than a dynamic dim.
    r = run({"ConstantOfShape", {ints({2, -1})}});
    EXPECT_EQ(r.error(), "op `ConstantOfShape`: shape extent -1 is outside 0..=isize::MAX");
}

TEST(DataOps, Cast) {
    // 0 and 27 both fall outside the accepted target codes, and each gives the same error form.
    for (std::int64_t to : {0, 27}) {
        auto r = run({"Cast", {typed(DataType::Float32, {c(1)})}, {attr("to", to)}});
        EXPECT_EQ(r.error(), fmt::format("op `Cast`: unknown target dtype {}", to));
    }
    // Casting known integer data keeps its values and rewrites the dtype both on the shape and on
    // the carried data.
    auto r = run({"Cast", {ints({5, 6})}, {attr("to", 6)}});
    EXPECT_EQ(r.shape().dtype, DataType::Int32);
    EXPECT_EQ(values(r), (Dims{c(5), c(6)}));
    EXPECT_EQ(r.outputs[0].data->dtype, DataType::Int32);
    // Leaving out `to` reports a missing attribute, a different error kind from an unknown code.
    EXPECT_EQ(run({"Cast", {typed(DataType::Float32, {c(1)})}}).result.error().kind,
              ShapeInferenceError::Kind::MissingAttribute);
}

TEST(DataOps, QuantizeLinear) {
    auto x = typed(DataType::Float32, {c(2), c(2)});
    auto scale2 = typed(DataType::Float32, {c(2), c(2)});
    // In the 21 runs a scale of the input's rank is read as blocked, so it needs block_size; with
    // none the run fails.
    EXPECT_EQ(run({"QuantizeLinear", {x, scale2}, {}, 1, 21}).error(),
              "op `QuantizeLinear`: blocked quantization requires a positive block_size");
    EXPECT_EQ(run({"QuantizeLinear", {x, scale2}, {}, 1, 19}).error(),
              "op `QuantizeLinear`: scale rank 2 must be 0, 1, or the input rank 2");
    auto big = typed(DataType::Float32, {c(64), c(128)});
    // 128 columns in blocks of 32 give 128 / 32 = 4 blocks, so a [64, 4] scale fits and, with no
    // zero point, the output defaults to Uint8.
    auto ok = run({"QuantizeLinear", {big, typed(DataType::Float32, {c(64), c(4)})}, {attr("block_size", 32)}, 1, 21});
    EXPECT_TRUE(ok.result) << ok.error();
    EXPECT_EQ(ok.shape().dtype, DataType::Uint8);
    // A [64, 3] scale misses the 4 blocks counted along dimension 1.
    EXPECT_EQ(run({"QuantizeLinear", {big, typed(DataType::Float32, {c(64), c(3)})}, {attr("block_size", 32)}, 1, 21})
                  .error(),
              "op `QuantizeLinear`: blocked scale dimension 1 is 3, expected 4");
    auto scalar_scale = typed(DataType::Float32, {});
    // An explicit output_dtype must agree with the zero point's Uint8 dtype; code 3 does not.
    EXPECT_EQ(run({"QuantizeLinear", {x, scalar_scale, typed(DataType::Uint8, {})}, {attr("output_dtype", 3)}, 1, 21})
                  .error(),
              "op `QuantizeLinear`: output_dtype does not match y_zero_point dtype");
    // Dequantized output takes the scale's dtype, here Float16, not the Int8 input's.
    auto dq = run({"DequantizeLinear", {typed(DataType::Int8, {c(3)}), typed(DataType::Float16, {})}});
    EXPECT_EQ(dq.shape().dtype, DataType::Float16);
    // With an untyped input, none of the three outputs gets a shape.
    auto dyn = run({"DynamicQuantizeLinear", {untyped()}, {}, 3});
    EXPECT_FALSE(dyn.has(0) || dyn.has(1) || dyn.has(2));
}

}  // namespace
}  // namespace corvane::shape::test
