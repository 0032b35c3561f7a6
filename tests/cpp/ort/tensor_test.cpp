// Tensors over the real library: construction, readers, conversions and in-place operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ort/half.hpp"
#include "ort/memory.hpp"
#include "ort/tensor.hpp"

namespace corvane::ort {
namespace {

// Quiet NaN used to check that argmax skips NaN and that NaN survives conversion to half and back.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Same helper as in the session tests: "<ok>" on success or the error's text.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().to_string(); }

TEST(TensorElementType, CodesSizesAndNames) {
    // The element-type codes are the ONNX TensorProto data type numbers.
    EXPECT_EQ(onnx_code(TensorElementType::Float8E5M2), 19);
    EXPECT_EQ(element_size(TensorElementType::Int64), 8u);
    EXPECT_EQ(to_string(TensorElementType::BFloat16), "BFloat16");
    // Every supported code must map to a type and back to the same number.
    for (int code : {1, 10, 16, 17, 19, 3, 5, 6, 7, 2, 4, 12, 13, 9})
        EXPECT_EQ(onnx_code(tensor_element_type_from_onnx(code).value()), code);
    // Unsupported codes, including 0, all give the same error, naming the code.
    for (int code : {0, 8, 11, 14, 15, 18, 20, 21, 22})
        EXPECT_EQ(error_of(tensor_element_type_from_onnx(code)),
                  "Invalid argument: unsupported ONNX tensor element data type: " + std::to_string(code));
}

TEST(TensorShape, Checks) {
    // The result is the element count: an empty shape is a scalar with 1 element, and any zero
    // dimension gives 0.
    EXPECT_EQ(check_tensor_shape({}).value(), 1u);
    EXPECT_EQ(check_tensor_shape(std::vector<std::int64_t>{2, 0, 5}).value(), 0u);
    EXPECT_EQ(error_of(check_tensor_shape(std::vector<std::int64_t>{1, -1, 8})),
              "Invalid argument: tensor shape contains negative dimension: [1, -1, 8]");
    // 2^40 · 2^40 = 2^80 elements cannot be counted, so the shape is refused and its dimensions
    // are printed in decimal.
    EXPECT_EQ(error_of(check_tensor_shape(std::vector<std::int64_t>{1LL << 40, 1LL << 40})),
              "Invalid argument: tensor shape too large: [1099511627776, 1099511627776]");
    // A scalar shape expects exactly one value, so two values fail the length check.
    EXPECT_EQ(error_of(OrtTensor::from_f32({1.0f, 2.0f}, {})),
              "Invalid argument: data length 2 doesn't match shape [] (expected 1)");
    auto scalar = OrtTensor::from_f32({4.5f}, {});
    ASSERT_TRUE(scalar) << error_of(scalar);
    EXPECT_EQ(scalar->element_count(), 1u);
    EXPECT_EQ(scalar->f32_data().value(), std::vector<float>{4.5f});
}

// Each typed reader accepts only its own element type, and widening to f32 is refused for integer
// tensors.
TEST(TensorData, ReadersCheckTheType) {
    auto t = OrtTensor::from_i64({1, 2, 3, 4}, {2, 2}).value();
    EXPECT_EQ(t.i64_data().value(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(error_of(t.f32_data()), "Invalid argument: requested f32 data from Int64 tensor");
    EXPECT_EQ(error_of(t.f16_bits()), "Invalid argument: requested Float16 data from Int64 tensor");
    EXPECT_EQ(error_of(t.to_f32_vec()), "Invalid argument: cannot widen Int64 tensor to f32");
    auto f = OrtTensor::from_f32_slice(std::vector<float>{1, 2}, {2}).value();
    EXPECT_EQ(error_of(f.i64_data()), "Invalid argument: requested i64 data from Float32 tensor");
    EXPECT_EQ(error_of(f.bf16_bits()), "Invalid argument: requested BFloat16 data from Float32 tensor");
}

TEST(TensorData, HalfPrecisionRoundTrips) {
    // 65504 is the largest finite half, 0.000061035156 is 2^-14, the smallest normal, and 5.96e-8
    // is close to 2^-24, the smallest subnormal, so the round trip covers the range ends.
    const std::vector<float> values{1.0f, -2.5f, 65504.0f, 0.000061035156f, 5.96e-8f};
    auto half = OrtTensor::from_f32_as(values, {5}, TensorElementType::Float16).value();
    EXPECT_EQ(half.element_type(), TensorElementType::Float16);
    EXPECT_EQ(half.f16_bits().value()[0], 0x3C00);
    auto widened = half.to_f32_vec().value();
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(widened[i], values[i], 1e-7) << i;
    auto bf = OrtTensor::from_f32_as(std::vector<float>{1.0f, -3.0f}, {2}, TensorElementType::BFloat16).value();
    EXPECT_EQ(bf.to_f32_vec().value(), (std::vector<float>{1.0f, -3.0f}));
    // Only floating-point targets can be built from f32 data.
    EXPECT_EQ(error_of(OrtTensor::from_f32_as(values, {5}, TensorElementType::Int8)),
              "Invalid argument: cannot build a Int8 tensor from f32 data");
}

TEST(HalfConversion, Float16Rounding) {
    EXPECT_EQ(f32_to_f16_bits(1.0f), 0x3C00);
    // 65520 lies exactly halfway between 65504 and the next step of 32, 65536, which has no finite
    // half, so rounding to even gives infinity; 65519 rounds down to 65504 (0x7BFF).
    EXPECT_EQ(f32_to_f16_bits(65520.0f), 0x7C00);  // rounds up to infinity
    EXPECT_EQ(f32_to_f16_bits(65519.0f), 0x7BFF);
    // Half a unit in the last place at 1.0 is 1/2048, so 1 + 1/2048 is a tie between mantissas 0
    // and 1, and 1 + 3/2048 a tie between 1 and 2; the even mantissa wins each time.
    EXPECT_EQ(f32_to_f16_bits(1.0f + 1.0f / 2048), 0x3C00);     // tie to even (down)
    EXPECT_EQ(f32_to_f16_bits(1.0f + 3.0f / 2048), 0x3C02);     // tie to even (up)
    EXPECT_EQ(f32_to_f16_bits(std::ldexp(1.0f, -24)), 0x0001);  // smallest subnormal
    // 2^-26 is a quarter of the smallest subnormal, so it rounds to zero.
    EXPECT_EQ(f32_to_f16_bits(std::ldexp(1.0f, -26)), 0x0000);
    EXPECT_TRUE(std::isnan(f16_bits_to_f32(f32_to_f16_bits(kNaN))));
    EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(f16_bits_to_f32(0xFC00), -std::numeric_limits<float>::infinity());
}

TEST(HalfConversion, BFloat16Rounding) {
    // Feeds exact f32 bit patterns, so the 16 discarded low bits are controlled precisely.
    auto from_bits = [](std::uint32_t b) { return f32_to_bf16_bits(std::bit_cast<float>(b)); };
    EXPECT_EQ(f32_to_bf16_bits(1.0f), 0x3F80);
    // bfloat16 keeps the upper 16 bits; the lower half 0x8000 is an exact tie, and the kept 0x3F80
    // is even, so it stays.
    EXPECT_EQ(from_bits(0x3F808000u), 0x3F80);  // half-way, bit 16 clear: down
    EXPECT_EQ(from_bits(0x3F818000u), 0x3F82);  // half-way, bit 16 set: up
    EXPECT_EQ(from_bits(0x3F808001u), 0x3F81);  // just above half-way: up
    EXPECT_EQ(from_bits(0x3F807FFFu), 0x3F80);
    // Plain truncation would give 0x7F80, which is infinity; the result is a quiet NaN instead,
    // and the sign is kept in the next case.
    EXPECT_EQ(from_bits(0x7F800001u), 0x7FC0);  // NaN whose upper half reads as infinity
    EXPECT_EQ(from_bits(0xFF800100u), 0xFFC0);
    EXPECT_EQ(bf16_bits_to_f32(0x3F80), 1.0f);
}

TEST(TensorOps, ArgmaxFloat32) {
    struct Case {
        std::vector<float> row;
        std::uint32_t expected;
    };
    // Ties go to the first index, NaN is skipped, and a row where nothing beats the start gives 0,
    // even when it begins with -inf.
    const Case cases[] = {
        {{1.0f, 3.0f, 3.0f}, 1}, {{kNaN, 2.0f}, 1}, {{kNaN, kNaN}, 0}, {{-INFINITY, kNaN, -INFINITY}, 0}, {{5.0f}, 0},
    };
    for (const auto& c : cases) {
        auto t = OrtTensor::from_f32(c.row, {1, static_cast<std::int64_t>(c.row.size())}).value();
        EXPECT_EQ(t.argmax_last_row().value(), c.expected);
    }
    // Only the last row counts.
    auto rows = OrtTensor::from_f32({9, 0, 0, 1, 2, 0}, {2, 3}).value();
    // The last row {1, 2, 0} has its maximum at index 1; the 9 in row 0 is ignored, and the index
    // counts from the row's start.
    EXPECT_EQ(rows.argmax_last_row().value(), 1u);
}

// A 5000-element row checks that first-wins ties and NaN skipping hold at indices far apart in one
// row.
TEST(TensorOps, ArgmaxHalfAcrossChunks) {
    std::vector<std::uint16_t> row(5000, f32_to_f16_bits(0.5f));
    row[100] = row[4500] = f32_to_f16_bits(7.0f);
    row[200] = 0x7E00;  // NaN
    auto t = OrtTensor::from_f16_bits(row, {1, 5000}).value();
    // Both 7.0 values tie, so the earlier index 100 wins, and the NaN at 200 is never chosen.
    EXPECT_EQ(t.argmax_last_row().value(), 100u);
    row[4500] = f32_to_f16_bits(8.0f);
    // Raising the later value to 8.0 makes it the unique maximum.
    EXPECT_EQ(OrtTensor::from_f16_bits(row, {1, 5000}).value().argmax_last_row().value(), 4500u);
    std::vector<std::uint16_t> bf(4, 0x7F81);  // all NaN
    // 0x7F81 has an all-ones exponent and a nonzero mantissa, so it is a bfloat16 NaN; an all-NaN
    // row gives index 0.
    EXPECT_EQ(OrtTensor::from_bf16_bits(bf, {4}).value().argmax_last_row().value(), 0u);
}

TEST(TensorOps, ArgmaxShapeErrors) {
    auto empty = OrtTensor::from_f32({}, {0, 8}).value();
    // The trailing dimension 8 gives the row size, but the tensor holds no elements, so no last
    // row exists.
    EXPECT_EQ(error_of(empty.argmax_last_row()),
              "Invalid argument: argmax_last_row row size 8 exceeds tensor length 0");
    auto scalar = OrtTensor::from_f32({1}, {}).value();
    EXPECT_EQ(error_of(scalar.argmax_last_row()),
              "Invalid argument: argmax_last_row requires a positive trailing dim, got shape []");
    auto ints = OrtTensor::from_i64({1}, {1}).value();
    EXPECT_EQ(error_of(ints.argmax_last_row()), "Invalid argument: argmax_last_row does not support Int64 logits");
}

TEST(TensorOps, FillAndWriteInt64) {
    auto t = OrtTensor::from_i64({0, 0, 0, 0}, {4}).value();
    // Arguments are start, count and value: indices 1 and 2 become 7.
    ASSERT_TRUE(t.fill_i64_range(1, 2, 7));
    EXPECT_EQ(t.i64_data().value(), (std::vector<std::int64_t>{0, 7, 7, 0}));
    // A start equal to the length with count 0 is accepted.
    EXPECT_TRUE(t.fill_i64_range(4, 0, 9));  // empty range at the end
    // Start 3 plus count 2 ends at 5, past the 4 elements.
    EXPECT_EQ(error_of(t.fill_i64_range(3, 2, 1)), "Invalid argument: fill_i64_range end 5 exceeds tensor capacity 4");
    // The overflow of start + count is caught before the capacity check.
    EXPECT_EQ(error_of(t.fill_i64_range(SIZE_MAX, 2, 1)), "Invalid argument: fill_i64_range range overflows usize");
    // The prefix write starts at index 0 and leaves the later elements, 7 and 0, in place.
    ASSERT_TRUE(t.write_i64_prefix(std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(t.i64_data().value(), (std::vector<std::int64_t>{5, 6, 7, 0}));
    EXPECT_EQ(error_of(t.write_i64_prefix(std::vector<std::int64_t>(5, 1))),
              "Invalid argument: write_i64_prefix length 5 exceeds tensor capacity 4");
    auto f = OrtTensor::from_f32({1}, {1}).value();
    EXPECT_EQ(error_of(f.fill_i64_range(0, 1, 1)),
              "Invalid argument: fill_i64_range requires an Int64 tensor, got Float32");
    EXPECT_EQ(error_of(f.write_i64_prefix({})),
              "Invalid argument: write_i64_prefix requires an Int64 tensor, got Float32");
}

TEST(TensorOps, ZeroAndPackRows) {
    // [3, 1, 2]: rows 0, 1, 2 hold 1 2 / 3 4 / 5 6.
    auto t = OrtTensor::from_f32({1, 2, 3, 4, 5, 6}, {3, 1, 2}).value();
    const std::size_t order[] = {2, 0};
    // Row i of the result takes source row order[i], so row 0 becomes 5 6 and row 1 becomes 1 2;
    // row 1 still receives the old row 0 although row 0 was written first, so sources are read
    // from the data as it was before packing.
    ASSERT_TRUE(t.pack_rank3_rows_to_prefix(order));
    // Rows beyond the packed prefix, here row 2, keep their values.
    EXPECT_EQ(t.f32_data().value(), (std::vector<float>{5, 6, 1, 2, 5, 6}));
    ASSERT_TRUE(t.zero_rank3_row(1));
    EXPECT_EQ(t.f32_data().value(), (std::vector<float>{5, 6, 0, 0, 5, 6}));
    EXPECT_EQ(error_of(t.zero_rank3_row(3)), "Invalid argument: row 3 out of range for batch 3");
    const std::size_t bad[] = {0, 3};
    EXPECT_EQ(error_of(t.pack_rank3_rows_to_prefix(bad)),
              "Invalid argument: row pack sources [0, 3] out of range for batch 3");
    const std::size_t too_many[] = {0, 1, 2, 0};  // would write past the tensor
    // Four sources for three rows are refused.
    EXPECT_FALSE(t.pack_rank3_rows_to_prefix(too_many));

    auto flat = OrtTensor::from_f32({1, 2}, {2}).value();
    EXPECT_EQ(error_of(flat.zero_rank3_row(0)), "Invalid argument: zero_rank3_row requires rank-3 tensor, got [2]");
    auto ints = OrtTensor::from_i64({1, 2}, {2, 1, 1}).value();
    // Int64 tensors built from data cannot have rows zeroed, even with a valid rank-3 shape.
    EXPECT_EQ(error_of(ints.zero_rank3_row(0)), "Invalid argument: cannot zero row for non-owned or non-KV tensor");
    // The range check runs before the type check: source 2 is outside a batch of 2, so that is the
    // error reported.
    EXPECT_EQ(error_of(ints.pack_rank3_rows_to_prefix(order)),
              "Invalid argument: row pack sources [2, 0] out of range for batch 2");

    auto runtime = OrtTensor::allocate_default({2, 2, 2}, TensorElementType::Float16).value();
    // Runtime-allocated Float16 tensors can be zeroed by row, but Int32 ones cannot.
    ASSERT_TRUE(runtime.zero_rank3_row(1));
    auto runtime_ints = OrtTensor::allocate_default({2, 1, 1}, TensorElementType::Int32).value();
    EXPECT_EQ(error_of(runtime_ints.zero_rank3_row(0)),
              "Invalid argument: cannot zero static-cache row for dtype Int32");
    const std::size_t first[] = {0};
    EXPECT_EQ(error_of(runtime_ints.pack_rank3_rows_to_prefix(first)),
              "Invalid argument: cannot pack static-cache rows for dtype Int32");
}

TEST(TensorAlias, SharesMemory) {
    auto owner = std::make_shared<OrtTensor>(OrtTensor::from_f32({1, 2, 3, 4}, {2, 2}).value());
    // The alias reads the first 3 of the owner's 4 elements.
    auto alias = OrtTensor::alias_with_shape(owner, {3}).value();
    EXPECT_EQ(alias.f32_data().value(), (std::vector<float>{1, 2, 3}));
    // A write through the alias changes the owner's data, since both use the same memory.
    static_cast<float*>(alias.data_ptr().value())[0] = 9;
    EXPECT_EQ(owner->f32_data().value()[0], 9);
    EXPECT_EQ(error_of(OrtTensor::alias_with_shape(owner, {5})),
              "Invalid argument: alias shape [5] has 5 elements, larger than owner shape [2, 2] with 4 elements");
    // The alias holds the shared_ptr, so the data stays valid after the caller drops its
    // reference.
    owner.reset();  // the alias keeps its owner alive
    EXPECT_EQ(alias.f32_data().value()[0], 9);
    const std::size_t rows[] = {0};
    auto alias3 = OrtTensor::alias_with_shape(
        std::make_shared<OrtTensor>(OrtTensor::from_f32({1, 2}, {2, 1, 1}).value()), {1, 1, 1});
    // Row packing is refused for an alias even though its shape is rank 3.
    EXPECT_EQ(error_of(alias3.value().pack_rank3_rows_to_prefix(rows)),
              "Invalid argument: cannot pack rows for non-owned or non-KV tensor");
}

TEST(TensorClone, IsIndependent) {
    auto t = OrtTensor::from_f32({1, 2}, {2}).value();
    auto copy = t.deep_clone().value();
    // A write to the source after cloning must not reach the copy.
    static_cast<float*>(t.data_ptr().value())[0] = 5;
    EXPECT_EQ(copy.f32_data().value(), (std::vector<float>{1, 2}));
    auto h = OrtTensor::from_bf16_bits({0x3F80}, {1}).value().deep_clone().value();
    EXPECT_EQ(h.element_type(), TensorElementType::BFloat16);
    EXPECT_EQ(h.bf16_bits().value(), std::vector<std::uint16_t>{0x3F80});
    EXPECT_EQ(OrtTensor::from_i64({3}, {1}).value().deep_clone().value().i64_data().value(),
              std::vector<std::int64_t>{3});
    auto other = OrtTensor::allocate_default({1}, TensorElementType::Bool).value();
    // Only some element types can be cloned; Bool is refused.
    EXPECT_EQ(error_of(other.deep_clone()), "Invalid argument: cannot clone tensor with dtype Bool");
}

TEST(TensorAllocate, WithAllocators) {
    auto allocator = ort_default_allocator().value();
    // The library's default allocator is not owned by the wrapper.
    EXPECT_FALSE(allocator.owned());
    EXPECT_EQ(allocator.memory_info().name(), "Cpu");
    auto t = OrtTensor::allocate({2, 3}, TensorElementType::Int64, allocator).value();
    // Tensors from allocate() keep their memory as RuntimeAllocated storage, which fill_i64_range
    // can still write.
    EXPECT_TRUE(std::holds_alternative<OrtTensor::RuntimeAllocated>(t.storage()));
    EXPECT_EQ(t.shape(), (OrtTensor::Shape{2, 3}));
    ASSERT_TRUE(t.fill_i64_range(0, 6, 1));
    EXPECT_EQ(t.i64_data().value(), std::vector<std::int64_t>(6, 1));
    EXPECT_EQ(error_of(OrtTensor::allocate({-2}, TensorElementType::Int64, allocator)),
              "Invalid argument: tensor shape contains negative dimension: [-2]");
    // Wrapping a null value fails with a NullPointer error instead of building a tensor.
    auto wrapped = OrtTensor::from_ort_value(nullptr);
    EXPECT_TRUE(wrapped.error().is<OrtError::NullPointer>());
}

// Small tensors come from the heap, large ones from fresh pages; both read as zeros, take writes and
// serve as KV rows.
TEST(TensorZeroed, ReadsZerosAtEverySize) {
    // 2 rows and 8192 rows of 4·64 = 256 floats each, 2 KiB and 8 MiB, cover the small and the
    // large allocation.
    for (std::int64_t rows : {std::int64_t{2}, std::int64_t{1} << 13}) {
        SCOPED_TRACE(rows);
        auto t = OrtTensor::zeroed({rows, 4, 64}, TensorElementType::Float32).value();
        // Both sizes report ZeroedPages storage.
        EXPECT_TRUE(std::holds_alternative<OrtTensor::ZeroedPages>(t.storage()));
        auto values = t.f32_data().value();
        ASSERT_EQ(values.size(), static_cast<std::size_t>(rows * 256));
        EXPECT_TRUE(std::ranges::all_of(values, [](float v) { return v == 0.0f; }));
        auto* data = static_cast<float*>(t.data_ptr().value());
        data[0] = 1;
        // Marks the first element of row 0 and the last element of the last row.
        data[values.size() - 1] = 2;
        const std::size_t last[] = {static_cast<std::size_t>(rows - 1)};
        // Copying the last row onto row 0 moves the 2 to index 255, the end of row 0.
        ASSERT_TRUE(t.pack_rank3_rows_to_prefix(last));
        EXPECT_EQ(t.f32_data().value()[255], 2.0f);
        // Zeroing row 0 clears that copy again.
        ASSERT_TRUE(t.zero_rank3_row(0));
        EXPECT_EQ(t.f32_data().value()[255], 0.0f);
    }
    auto half = OrtTensor::zeroed({3}, TensorElementType::BFloat16).value();
    EXPECT_EQ(half.bf16_bits().value(), (std::vector<std::uint16_t>{0, 0, 0}));
    EXPECT_EQ(OrtTensor::zeroed({0, 4}, TensorElementType::Float32).value().element_count(), 0U);
    EXPECT_EQ(error_of(OrtTensor::zeroed({-1}, TensorElementType::Float32)),
              "Invalid argument: tensor shape contains negative dimension: [-1]");
    // 2^62 · 8 = 2^65 elements overflow the count, so the shape is refused before any memory is
    // requested.
    EXPECT_EQ(error_of(OrtTensor::zeroed({std::int64_t{1} << 62, 8}, TensorElementType::Float32)),
              "Invalid argument: tensor shape too large: [4611686018427387904, 8]");
}

}  // namespace
}  // namespace corvane::ort
