#pragma once
// Element types of tensors, numbered as ONNX TensorProto.DataType.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::onnx {

enum class DataType : std::uint8_t {
    Undefined = 0,
    Float32 = 1,
    Uint8 = 2,
    Int8 = 3,
    Uint16 = 4,
    Int16 = 5,
    Int32 = 6,
    Int64 = 7,
    String = 8,
    Bool = 9,
    Float16 = 10,
    Float64 = 11,
    Uint32 = 12,
    Uint64 = 13,
    Complex64 = 14,
    Complex128 = 15,
    BFloat16 = 16,
    Float8E4M3FN = 17,
    Float8E4M3FNUZ = 18,
    Float8E5M2 = 19,
    Float8E5M2FNUZ = 20,
    Uint4 = 21,
    Int4 = 22,
    Float4E2M1 = 23,
    Float8E8M0 = 24,
    Uint2 = 25,
    Int2 = 26,
};

inline constexpr int kMaxDataTypeCode = 26;

// A valid element type of model data (codes 1 to 26); Undefined and unknown codes give nothing.
std::optional<DataType> data_type_from_code(std::int64_t code);
inline constexpr std::int32_t to_code(DataType t) { return static_cast<std::int32_t>(t); }

// The debug name ("Float32", "Float8E4M3FN", ...).
std::string_view name(DataType t);

// The name users write and messages show ("float32", "float8_e4m3fn", ...); "undefined" for a code
// outside 0 to 26.
std::string_view display_name(std::int32_t code);
inline std::string_view display_name(DataType t) { return display_name(to_code(t)); }

// The element type a user's spelling names: the display names and the usual short forms ("fp16",
// "bf16", "i64", "double", ...), with surrounding ASCII whitespace and case ignored.
std::optional<DataType> data_type_from_name(std::string_view spelling);

// Bytes that `count` elements occupy in ONNX raw layout, or nothing for Undefined and for a
// byte count beyond 64 bits.
std::optional<std::uint64_t> checked_storage_bytes(DataType t, std::uint64_t count);

// As checked_storage_bytes; a call outside its domain is a broken invariant and throws
// InvariantError("storage_bytes overflow").
std::uint64_t storage_bytes(DataType t, std::uint64_t count);

// Whether a KV cache dtype name, as genai_config.json and inference metadata write it, names a
// float cache: fp16, half, bf16, fp32, float, float16, float32 or bfloat16, in any ASCII case.
bool is_float_kv_dtype(std::string_view name);

}  // namespace corvane::onnx
