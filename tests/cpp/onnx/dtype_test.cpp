/*
 * Tests the DataType helpers: storage_bytes and its checked form for element counts, including
 * packed sub-byte types and overflow; the float KV dtype name check; and the mapping between
 * DataType values, their names and integer codes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "onnx_ir/dtype.hpp"
#include "onnx_ir/invariant.hpp"

namespace corvane::onnx {
namespace {

TEST(DataType, StorageBytes) {
    struct Case {
        DataType t;
        std::uint64_t n;
        std::uint64_t bytes;
    };
    // Sub-byte types round up: Uint4 packs two per byte, so 3 elements take 2 bytes, and Int2
    // packs four, so 5 take 2. String reports 0 for any count. The last row checks that rounding
    // does not overflow: 2^64 - 1 Uint4 elements need 2^63 bytes.
    const Case cases[] = {
        {DataType::Float32, 0, 0},
        {DataType::Float32, 3, 12},
        {DataType::Uint4, 1, 1},
        {DataType::Uint4, 2, 1},
        {DataType::Uint4, 3, 2},
        {DataType::Int2, 5, 2},
        {DataType::Int2, 4, 1},
        {DataType::Int2, 0, 0},
        {DataType::String, 99, 0},
        {DataType::Complex128, 2, 32},
        {DataType::Bool, 3, 3},
        {DataType::Float8E4M3FN, 3, 3},
        {DataType::Float8E8M0, 2, 2},
        {DataType::BFloat16, 2, 4},
        {DataType::Uint4, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63},
    };
    for (const auto& c : cases) EXPECT_EQ(storage_bytes(c.t, c.n), c.bytes) << name(c.t) << " x " << c.n;
}

TEST(DataType, OutsideDomainIsAnInvariantBreak) {
    // Float64 is 8 bytes, so 2^61 elements need 2^64 bytes, one past the uint64 range. The checked
    // form returns empty and the unchecked form throws.
    EXPECT_FALSE(checked_storage_bytes(DataType::Float64, std::uint64_t{1} << 61));
    try {
        storage_bytes(DataType::Float64, std::uint64_t{1} << 61);
        FAIL();
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "storage_bytes overflow");
    }
    EXPECT_THROW(storage_bytes(DataType::Undefined, 1), InvariantError);
}

TEST(DataType, FloatKvDtypeNames) {
    // Accepted names match in any letter case. A trailing space, an integer or 8-bit type,
    // float64, or a prefix such as bfloat is rejected.
    for (std::string_view name : {"fp16", "half", "bf16", "fp32", "float", "float16", "float32", "bfloat16", "BFloat16",
                                  "FP16", "Float32", "HALF"})
        EXPECT_TRUE(is_float_kv_dtype(name)) << name;
    for (std::string_view name : {"", "int8", "uint8", "int4", "fp8", "float64", "fp16 ", "f16", "bfloat"})
        EXPECT_FALSE(is_float_kv_dtype(name)) << name;
}

TEST(DataType, CodesAndNames) {
    EXPECT_EQ(name(DataType::Float32), "Float32");
    EXPECT_EQ(name(DataType::Float64), "Float64");
    EXPECT_EQ(name(DataType::Float8E4M3FN), "Float8E4M3FN");
    EXPECT_EQ(name(DataType::Int2), "Int2");
    // Valid codes are 1 through 26; the loop checks that each one maps back to the same code.
    EXPECT_FALSE(data_type_from_code(0));
    EXPECT_FALSE(data_type_from_code(27));
    EXPECT_FALSE(data_type_from_code(-1));
    for (int c = 1; c <= 26; ++c) EXPECT_EQ(to_code(*data_type_from_code(c)), c);
}

}  // namespace
}  // namespace corvane::onnx
