/*
 * Converts element types between ONNX numeric codes, debug names, display names and user
 * spellings, and computes how many raw bytes a count of elements takes. Two tables indexed by the
 * numeric code serve name and display_name, and an alias list serves data_type_from_name.
 * element_size feeds checked_storage_bytes, which storage_bytes wraps so that it throws instead of
 * returning nothing. is_float_kv_dtype compares against its own fixed list, not the alias table.
 */
#include "onnx_ir/dtype.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "onnx_ir/invariant.hpp"

namespace corvane::onnx {
namespace {

// Both tables are indexed by ONNX's TensorProto.DataType code (UNDEFINED = 0 … INT2 = 26), which is
// also DataType's value.
constexpr std::array<std::string_view, 27> kNames = {
    "Undefined", "Float32",    "Uint8",      "Int8",         "Uint16",         "Int16",      "Int32",
    "Int64",     "String",     "Bool",       "Float16",      "Float64",        "Uint32",     "Uint64",
    "Complex64", "Complex128", "BFloat16",   "Float8E4M3FN", "Float8E4M3FNUZ", "Float8E5M2", "Float8E5M2FNUZ",
    "Uint4",     "Int4",       "Float4E2M1", "Float8E8M0",   "Uint2",          "Int2",
};

// Follows the same code order as kNames, so code 10 is "float16" here and "Float16" there.
constexpr std::array<std::string_view, 27> kDisplayNames = {
    "undefined", "float32",    "uint8",       "int8",          "uint16",          "int16",       "int32",
    "int64",     "string",     "bool",        "float16",       "float64",         "uint32",      "uint64",
    "complex64", "complex128", "bfloat16",    "float8_e4m3fn", "float8_e4m3fnuz", "float8_e5m2", "float8_e5m2fnuz",
    "uint4",     "int4",       "float4_e2m1", "float8_e8m0",   "uint2",           "int2"};

// Pairs one lowercase spelling with its type; several spellings may name the same type.
struct Alias {
    std::string_view name;
    DataType type;
};
// Every spelling is lowercase because data_type_from_name lowers its input before comparing, so an
// uppercase entry could never match. The search is linear and the first match wins. "half" appears
// only in is_float_kv_dtype's list, not here.
constexpr Alias kAliases[] = {{"f32", DataType::Float32},
                              {"fp32", DataType::Float32},
                              {"float", DataType::Float32},
                              {"float32", DataType::Float32},
                              {"u8", DataType::Uint8},
                              {"uint8", DataType::Uint8},
                              {"i8", DataType::Int8},
                              {"int8", DataType::Int8},
                              {"u16", DataType::Uint16},
                              {"uint16", DataType::Uint16},
                              {"i16", DataType::Int16},
                              {"int16", DataType::Int16},
                              {"i32", DataType::Int32},
                              {"int32", DataType::Int32},
                              {"i64", DataType::Int64},
                              {"int64", DataType::Int64},
                              {"string", DataType::String},
                              {"bool", DataType::Bool},
                              {"boolean", DataType::Bool},
                              {"f16", DataType::Float16},
                              {"fp16", DataType::Float16},
                              {"float16", DataType::Float16},
                              {"f64", DataType::Float64},
                              {"fp64", DataType::Float64},
                              {"double", DataType::Float64},
                              {"float64", DataType::Float64},
                              {"u32", DataType::Uint32},
                              {"uint32", DataType::Uint32},
                              {"u64", DataType::Uint64},
                              {"uint64", DataType::Uint64},
                              {"complex64", DataType::Complex64},
                              {"complex128", DataType::Complex128},
                              {"bf16", DataType::BFloat16},
                              {"bfloat16", DataType::BFloat16},
                              {"fp8_e4m3fn", DataType::Float8E4M3FN},
                              {"float8_e4m3fn", DataType::Float8E4M3FN},
                              {"fp8_e4m3fnuz", DataType::Float8E4M3FNUZ},
                              {"float8_e4m3fnuz", DataType::Float8E4M3FNUZ},
                              {"fp8_e5m2", DataType::Float8E5M2},
                              {"float8_e5m2", DataType::Float8E5M2},
                              {"fp8_e5m2fnuz", DataType::Float8E5M2FNUZ},
                              {"float8_e5m2fnuz", DataType::Float8E5M2FNUZ},
                              {"u4", DataType::Uint4},
                              {"uint4", DataType::Uint4},
                              {"i4", DataType::Int4},
                              {"int4", DataType::Int4},
                              {"fp4_e2m1", DataType::Float4E2M1},
                              {"float4_e2m1", DataType::Float4E2M1},
                              {"fp8_e8m0", DataType::Float8E8M0},
                              {"float8_e8m0", DataType::Float8E8M0},
                              {"u2", DataType::Uint2},
                              {"uint2", DataType::Uint2},
                              {"i2", DataType::Int2},
                              {"int2", DataType::Int2}};

// Element size in bytes for the whole-byte types; 0 for the packed and special ones.
std::uint64_t element_size(DataType t) {
    // Every type that reaches this switch from checked_storage_bytes's default branch has a case.
    // The 0 result belongs to Undefined, String and the packed types, which that function handles
    // before calling here.
    switch (t) {
        case DataType::Uint8:
        case DataType::Int8:
        case DataType::Bool:
        case DataType::Float8E4M3FN:
        case DataType::Float8E4M3FNUZ:
        case DataType::Float8E5M2:
        case DataType::Float8E5M2FNUZ:
        case DataType::Float8E8M0: return 1;
        case DataType::Uint16:
        case DataType::Int16:
        case DataType::Float16:
        case DataType::BFloat16: return 2;
        case DataType::Float32:
        case DataType::Int32:
        case DataType::Uint32: return 4;
        case DataType::Int64:
        case DataType::Float64:
        case DataType::Uint64:
        case DataType::Complex64: return 8;
        case DataType::Complex128: return 16;
        default: return 0;
    }
}

}  // namespace

// Rejects 0 (Undefined), negative codes and codes above 26, so the cast only ever produces a
// declared enumerator. For example, 17 gives Float8E4M3FN and 27 gives nothing.
std::optional<DataType> data_type_from_code(std::int64_t code) {
    if (code < 1 || code > kMaxDataTypeCode) return std::nullopt;
    return static_cast<DataType>(code);
}

// A DataType cast from a uint8 above 26 would fall outside the table; such values give "Undefined"
// instead of being used as an index.
std::string_view name(DataType t) {
    auto code = static_cast<std::size_t>(t);
    return code < kNames.size() ? kNames[code] : std::string_view("Undefined");
}

// Negative codes and codes of 27 or more give "undefined", and every code inside the range has an
// entry.
std::string_view display_name(std::int32_t code) {
    if (code < 0 || code >= static_cast<std::int32_t>(kDisplayNames.size())) return "undefined";
    return kDisplayNames[static_cast<std::size_t>(code)];
}

// Trims the whitespace, lowers ASCII letters and then matches an alias. For example, "  BF16\n"
// becomes "bf16", which gives BFloat16. An empty or all-space spelling matches nothing, and bytes
// outside A to Z pass through unchanged.
std::optional<DataType> data_type_from_name(std::string_view spelling) {
    auto is_space = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    };
    while (!spelling.empty() && is_space(spelling.front())) spelling.remove_prefix(1);
    while (!spelling.empty() && is_space(spelling.back())) spelling.remove_suffix(1);
    // A copy is needed because the view cannot be lowered in place.
    std::string lower(spelling);
    for (auto& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (const auto& alias : kAliases) {
        if (alias.name == lower) return alias.type;
    }
    return std::nullopt;
}

// Sub-byte types are packed as ONNX stores them: two 4-bit elements per byte, four 2-bit ones, the
// last byte partly used. Strings have no fixed storage (their data lives in string_data).
std::optional<std::uint64_t> checked_storage_bytes(DataType t, std::uint64_t count) {
    // Packed sizes round up: 5 Int4 elements take 2 + 1 = 3 bytes, and 5 Int2 elements take 1 + 1
    // = 2. These divisions cannot overflow; only the multiplication in the default branch can.
    switch (t) {
        case DataType::Undefined: return std::nullopt;
        case DataType::Uint4:
        case DataType::Int4:
        case DataType::Float4E2M1: return count / 2 + (count % 2 != 0 ? 1 : 0);
        case DataType::Uint2:
        case DataType::Int2: return count / 4 + (count % 4 != 0 ? 1 : 0);
        // String takes 0 bytes whatever the count.
        case DataType::String: return 0;
        default: {
            std::uint64_t bytes = 0;
            // For example, 3 Float32 elements take 12 bytes. A count of 2^62 Float32 elements
            // would need 2^64 bytes, which overflows, so the function returns nothing.
            if (__builtin_mul_overflow(count, element_size(t), &bytes)) return std::nullopt;
            return bytes;
        }
    }
}

// Undefined also throws here, with the same overflow message, because checked_storage_bytes
// returns nothing for it.
std::uint64_t storage_bytes(DataType t, std::uint64_t count) {
    auto bytes = checked_storage_bytes(t, count);
    if (!bytes) throw InvariantError("storage_bytes overflow");
    return *bytes;
}

// Only the characters of name are lowered, because the known spellings are already lowercase.
// std::ranges::equal fails when the lengths differ, so "fp16x" does not match. Unlike
// data_type_from_name, no surrounding whitespace is trimmed.
bool is_float_kv_dtype(std::string_view name) {
    const auto same = [name](std::string_view known) {
        return std::ranges::equal(name, known,
                                  [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
    };
    for (std::string_view known : {"fp16", "half", "bf16", "fp32", "float", "float16", "float32", "bfloat16"})
        if (same(known)) return true;
    return false;
}

}  // namespace corvane::onnx
