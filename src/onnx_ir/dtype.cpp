#include "onnx_ir/dtype.hpp"

#include <algorithm>
#include <array>

#include "onnx_ir/invariant.hpp"

namespace corvane::onnx {
namespace {

constexpr std::array<std::string_view, 27> kNames = {
    "Undefined", "Float32",    "Uint8",      "Int8",         "Uint16",         "Int16",      "Int32",
    "Int64",     "String",     "Bool",       "Float16",      "Float64",        "Uint32",     "Uint64",
    "Complex64", "Complex128", "BFloat16",   "Float8E4M3FN", "Float8E4M3FNUZ", "Float8E5M2", "Float8E5M2FNUZ",
    "Uint4",     "Int4",       "Float4E2M1", "Float8E8M0",   "Uint2",          "Int2",
};

// Element size in bytes for the whole-byte types; 0 for the packed and special ones.
std::uint64_t element_size(DataType t) {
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

std::optional<DataType> data_type_from_code(std::int64_t code) {
    if (code < 1 || code > kMaxDataTypeCode) return std::nullopt;
    return static_cast<DataType>(code);
}

std::string_view name(DataType t) {
    auto code = static_cast<std::size_t>(t);
    return code < kNames.size() ? kNames[code] : std::string_view("Undefined");
}

std::optional<std::uint64_t> checked_storage_bytes(DataType t, std::uint64_t count) {
    switch (t) {
        case DataType::Undefined: return std::nullopt;
        case DataType::Uint4:
        case DataType::Int4:
        case DataType::Float4E2M1: return count / 2 + (count % 2 != 0 ? 1 : 0);
        case DataType::Uint2:
        case DataType::Int2: return count / 4 + (count % 4 != 0 ? 1 : 0);
        case DataType::String: return 0;
        default: {
            std::uint64_t bytes = 0;
            if (__builtin_mul_overflow(count, element_size(t), &bytes)) return std::nullopt;
            return bytes;
        }
    }
}

std::uint64_t storage_bytes(DataType t, std::uint64_t count) {
    auto bytes = checked_storage_bytes(t, count);
    if (!bytes) throw InvariantError("storage_bytes overflow");
    return *bytes;
}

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
