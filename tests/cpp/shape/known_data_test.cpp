/*
 * Checks how raw tensor bytes become known data. Integer tensors of any width give constant
 * entries with their shape copied, sign-extending or wrapping so that Int8 0xFF and Uint64 max
 * both read as -1, and a scalar with empty dims holds one entry. Float32 fills only the float list
 * and leaves the symbolic values empty. Tensors are refused past 1024 elements, at rank 2, on a
 * byte count that does not match, and for Float16 or String. The builders give a scalar with empty
 * shape or a vector of shape [n].
 */
#include <gtest/gtest.h>

#include <cstring>

#include "shape/known_data.hpp"

namespace corvane::shape {
namespace {

using onnx::DataType;

template <typename T>
std::vector<std::uint8_t> bytes_of(std::vector<T> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

TEST(KnownData, FromTensor) {
    std::vector<std::uint64_t> d3{3};
    auto k = known_data_from_tensor(DataType::Int64, d3, bytes_of<std::int64_t>({2, 3, 4}));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->shape, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(k->values, (std::vector<SymDim>{SymDim::constant(2), SymDim::constant(3), SymDim::constant(4)}));
    EXPECT_FALSE(k->floats);

    auto scalar = known_data_from_tensor(DataType::Int32, {}, bytes_of<std::int32_t>({7}));
    ASSERT_TRUE(scalar);
    EXPECT_TRUE(scalar->shape.empty());
    EXPECT_EQ(scalar->values, (std::vector<SymDim>{SymDim::constant(7)}));

    std::vector<std::uint64_t> d2{2};
    auto f = known_data_from_tensor(DataType::Float32, d2, bytes_of<float>({0.5f, 2.0f}));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->values.empty());
    EXPECT_EQ(*f->floats, (std::vector<double>{0.5, 2.0}));

    std::vector<std::uint64_t> d1{1};
    auto u = known_data_from_tensor(DataType::Uint64, d1, bytes_of<std::uint64_t>({UINT64_MAX}));
    EXPECT_EQ(u->values[0], SymDim::constant(-1));
    std::vector<std::uint8_t> ff{0xFF};
    auto i8 = known_data_from_tensor(DataType::Int8, d1, ff);
    EXPECT_EQ(i8->values[0], SymDim::constant(-1));
}

TEST(KnownData, Refused) {
    std::vector<std::uint64_t> big{1025}, square{2, 2}, four{4}, one{1};
    // 1025 × 8 bytes is well formed but one past the 1024 element cap, while exactly 1024 is
    // accepted.
    EXPECT_FALSE(known_data_from_tensor(DataType::Int64, big, std::vector<std::uint8_t>(1025 * 8)));
    std::vector<std::uint64_t> max{1024};
    EXPECT_TRUE(known_data_from_tensor(DataType::Int64, max, std::vector<std::uint8_t>(1024 * 8)));
    // Shape [2, 2] with 32 = 4 × 8 bytes is refused though the byte count matches.
    EXPECT_FALSE(known_data_from_tensor(DataType::Int64, square, std::vector<std::uint8_t>(32)));
    // Four Int64 entries need 32 bytes; 24 is refused.
    EXPECT_FALSE(known_data_from_tensor(DataType::Int64, four, std::vector<std::uint8_t>(24)));
    EXPECT_FALSE(known_data_from_tensor(DataType::Float16, one, std::vector<std::uint8_t>(2)));
    EXPECT_FALSE(known_data_from_tensor(DataType::String, one, std::vector<std::uint8_t>{}));
}

TEST(KnownData, Builders) {
    auto s = known_data_scalar(DataType::Int64, SymDim::symbol(3));
    EXPECT_TRUE(s.shape.empty());
    EXPECT_EQ(s.values.size(), 1u);
    auto v = known_data_vector(DataType::Int64, {SymDim::constant(1), SymDim::constant(2)});
    EXPECT_EQ(v.shape, (std::vector<std::uint64_t>{2}));
}

}  // namespace
}  // namespace corvane::shape
