// One page's KV. A page holds `page_size` token slots for every layer, as two planes per layer
// (plane 2l the keys, 2l + 1 the values). A plane is laid out [head][slot][head_dim], so the row of
// (head, slot) starts at (head * page_size + slot) * head_dim within the plane, and a run of slots of
// one head is contiguous. Planes live in one buffer per storage dtype (f32, int8, fp8) at the
// offsets the constructor assigns; a quantised plane also has one scale per (head, slot) row, at
// head * page_size + slot within its part of the scale buffer.
#include "kv/storage.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace corvane::kv {
namespace {

// Length of the Unicode white-space character that starts (or, with from_back, ends) text; 0 if none.
std::size_t white_space_prefix(std::string_view t) {
    // Returns 0 on empty text, so the trim loops stop there.
    if (t.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(t[0]);
    // Matches the ASCII space and tab through carriage return (0x09 to 0x0d).
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    // Two-byte UTF-8 sequences that begin with 0xc2.
    if (t.size() >= 2 && b0 == 0xc2) {
        const auto b1 = static_cast<unsigned char>(t[1]);
        if (b1 == 0x85 || b1 == 0xa0) return 2;  // U+0085, U+00A0
    }
    // Three-byte UTF-8 sequences; a lone continuation byte never matches.
    if (t.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(t[1]);
        const auto b2 = static_cast<unsigned char>(t[2]);
        if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
        if (b0 == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
        if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Tries tails of 1 to 3 bytes, shortest first, and accepts a tail only when it is exactly one
// whole white-space character. For "a" followed by U+00A0, the 1-byte tail 0xa0 fails and the
// 2-byte tail c2 a0 matches.
std::size_t white_space_suffix(std::string_view t) {
    for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
        const std::string_view tail = t.substr(t.size() - len);
        if (white_space_prefix(tail) == len) return len;
    }
    return 0;
}

// Repeats at both ends, so mixed runs of white space are removed. The result is a view into the
// caller's text.
std::string_view trim_unicode(std::string_view t) {
    while (std::size_t n = white_space_prefix(t)) t.remove_prefix(n);
    while (std::size_t n = white_space_suffix(t)) t.remove_suffix(n);
    return t;
}

// Every dtype other than Fp8E4m3 maps to E5m2, so callers pass only FP8 dtypes.
Fp8Format fp8_format(KvCacheDtype dtype) { return dtype == KvCacheDtype::Fp8E4m3 ? Fp8Format::E4m3 : Fp8Format::E5m2; }

// The value 1 for F32 is never used as a divisor, because f32 rows are stored unscaled.
float max_code(KvCacheDtype dtype) {
    switch (dtype) {
        case KvCacheDtype::Int8: return kInt8Max;
        case KvCacheDtype::Fp8E4m3: return kFp8E4m3Max;
        case KvCacheDtype::Fp8E5m2: return kFp8E5m2Max;
        case KvCacheDtype::F32: break;
    }
    return 1.0f;
}

}  // namespace

KvResult<KvCacheDtype> KvCacheDtype::parse(std::string_view text) {
    std::string key(trim_unicode(text));
    // ASCII-only lowering and mapping of '-' to '_': " FP8-E4M3 " becomes "fp8_e4m3".
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    struct Name {
        std::string_view name;
        Value value;
    };
    // The 16-bit names all map to F32, so those caches are stored as 32-bit floats.
    static constexpr std::array<Name, 14> kNames{{
        {"fp32", F32},
        {"fp16", F32},
        {"half", F32},
        {"bf16", F32},
        {"float32", F32},
        {"float16", F32},
        {"bfloat16", F32},
        {"int8", Int8},
        {"fp8_e4m3", Fp8E4m3},
        {"fp8_e4m3fn", Fp8E4m3},
        {"float8_e4m3", Fp8E4m3},
        {"float8_e4m3fn", Fp8E4m3},
        {"fp8_e5m2", Fp8E5m2},
        {"float8_e5m2", Fp8E5m2},
    }};
    for (const Name& n : kNames) {
        if (n.name == key) return KvCacheDtype(n.value);
    }
    // The error carries the caller's original text, not the trimmed and lowered key.
    return std::unexpected(KvCacheError::UnsupportedDtype{std::string(text)});
}

std::optional<KvCacheDtype> KvCacheDtype::from_code(std::uint8_t code) {
    // Codes 0 to 3 are exactly the enum's values, so the cast below only ever sees valid codes.
    if (code > Fp8E5m2) return std::nullopt;
    return KvCacheDtype(static_cast<Value>(code));
}

std::string_view KvCacheDtype::name() const {
    switch (value_) {
        case F32: return "f32";
        case Int8: return "int8";
        case Fp8E4m3: return "fp8_e4m3";
        case Fp8E5m2: return "fp8_e5m2";
    }
    // Reached only for a value_ outside the enum.
    return "f32";
}

void store_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

PageStorage::PageStorage(std::uint64_t page_size, std::span<const LayerKvConfig> layers,
                         std::optional<std::span<const KvCacheDtype>> plane_dtypes) {
    // Without dtypes the page has no planes and empty buffers, so byte_size() is 0.
    if (!plane_dtypes) return;
    std::uint64_t f32_total = 0;
    std::uint64_t i8_total = 0;
    std::uint64_t fp8_total = 0;
    std::uint64_t scale_total = 0;
    planes_.reserve(layers.size() * 2);
    // Stops at whichever is shorter, the planes of the layers or the dtype list, so a short list
    // yields fewer planes.
    for (std::size_t p = 0; p < layers.size() * 2 && p < plane_dtypes->size(); ++p) {
        const LayerKvConfig& layer = layers[p / 2];
        const KvCacheDtype dtype = (*plane_dtypes)[p];
        // Each plane records the running totals before adding its own size, so each offset is
        // where the plane starts in that buffer; buffers of other dtypes also get an offset, which
        // stays unused.
        planes_.push_back(KvPlane{f32_total, i8_total, fp8_total, scale_total, dtype});
        // Example: page_size 16, 8 heads and head_dim 64 give 8192 values, plus 128 scales if the
        // plane is quantised.
        const std::uint64_t values = page_size * layer.num_kv_heads * layer.head_dim;
        switch (dtype) {
            case KvCacheDtype::F32: f32_total += values; break;
            case KvCacheDtype::Int8: i8_total += values; break;
            case KvCacheDtype::Fp8E4m3:
            case KvCacheDtype::Fp8E5m2: fp8_total += values; break;
        }
        if (dtype.is_quantized()) scale_total += page_size * layer.num_kv_heads;
    }
    // The initial contents match the wiped state: values 0, scales 1.
    f32_.assign(f32_total, 0.0f);
    i8_.assign(i8_total, 0);
    fp8_.assign(fp8_total, 0);
    scales_.assign(scale_total, 1.0f);
}

// Restores the constructor's contents without reallocating.
void PageStorage::wipe() {
    std::fill(f32_.begin(), f32_.end(), 0.0f);
    std::fill(i8_.begin(), i8_.end(), std::int8_t{0});
    std::fill(fp8_.begin(), fp8_.end(), std::uint8_t{0});
    std::fill(scales_.begin(), scales_.end(), 1.0f);
}

void PageStorage::store_row(std::uint64_t page_size, std::uint64_t head_dim, std::size_t plane, std::uint64_t head,
                            std::uint64_t slot, std::span<const float> values) {
    const KvPlane& p = planes_[plane];
    const std::uint64_t row = (head * page_size + slot) * head_dim;
    if (p.dtype == KvCacheDtype::F32) {
        // At most head_dim values are written; a shorter input leaves the rest of the f32 row
        // unchanged.
        const std::size_t n = std::min<std::size_t>(values.size(), head_dim);
        stream_row(f32_.data() + p.f32_offset + row, values.data(), n);
        return;
    }
    // A quantised row is scaled by its own absolute maximum, so one outlier token costs precision
    // only in its own row.
    const float scale = row_scale(row_amax(values), max_code(p.dtype));
    // The scale is written before the codes; it sits at the same row index, not multiplied by
    // head_dim.
    scales_[p.scale_offset + head * page_size + slot] = scale;
    const std::span<const float> head_values = values.first(std::min<std::size_t>(values.size(), head_dim));
    if (p.dtype == KvCacheDtype::Int8) {
        quantize_int8_row(head_values, scale, i8_.data() + p.i8_offset + row);
    } else {
        quantize_fp8_row(fp8_format(p.dtype), head_values, scale, fp8_.data() + p.fp8_offset + row);
    }
}

float PageStorage::load_element(std::uint64_t page_size, std::uint64_t head_dim, std::size_t plane, std::uint64_t head,
                                std::uint64_t slot, std::uint64_t d) const {
    const KvPlane& p = planes_[plane];
    const std::uint64_t index = (head * page_size + slot) * head_dim + d;
    switch (p.dtype) {
        case KvCacheDtype::F32: return f32_[p.f32_offset + index];
        case KvCacheDtype::Int8:
            return scales_[p.scale_offset + head * page_size + slot] * static_cast<float>(i8_[p.i8_offset + index]);
        case KvCacheDtype::Fp8E4m3:
        case KvCacheDtype::Fp8E5m2:
            return scales_[p.scale_offset + head * page_size + slot] *
                   decode_fp8(fp8_format(p.dtype), fp8_[p.fp8_offset + index]);
    }
    // Reached only for a dtype outside the enum.
    return 0.0f;
}

void PageStorage::load_rows(std::uint64_t page_size, std::uint64_t head_dim, std::size_t plane, std::uint64_t head,
                            std::uint64_t slot, std::uint64_t slots, float* out) const {
    const KvPlane& p = planes_[plane];
    const std::uint64_t first = (head * page_size + slot) * head_dim;
    if (p.dtype == KvCacheDtype::F32) {
        // One memcpy is enough because a head's consecutive slots are adjacent rows; no bounds are
        // checked here.
        std::memcpy(out, f32_.data() + p.f32_offset + first, slots * head_dim * sizeof(float));
        return;
    }
    // The scales of consecutive slots are adjacent too, so scales[s] belongs to slot + s.
    const float* scales = scales_.data() + p.scale_offset + head * page_size + slot;
    for (std::uint64_t s = 0; s < slots; ++s) {
        const std::uint64_t at = first + s * head_dim;
        float* dst = out + s * head_dim;
        if (p.dtype == KvCacheDtype::Int8) {
            dequantize_int8_row(i8_.data() + p.i8_offset + at, head_dim, scales[s], dst);
        } else {
            dequantize_fp8_row(fp8_format(p.dtype), fp8_.data() + p.fp8_offset + at, head_dim, scales[s], dst);
        }
    }
}

std::uint64_t PageStorage::byte_size() const {
    // int8 and fp8 elements are one byte each.
    return f32_.size() * sizeof(float) + i8_.size() + fp8_.size() + scales_.size() * sizeof(float);
}

void PageStorage::copy_from(const PageStorage& other) {
    // std::copy writes into the existing buffers with no size check, so each of this page's
    // buffers must be at least as large as the other page's.
    std::copy(other.f32_.begin(), other.f32_.end(), f32_.begin());
    std::copy(other.i8_.begin(), other.i8_.end(), i8_.begin());
    std::copy(other.fp8_.begin(), other.fp8_.end(), fp8_.begin());
    std::copy(other.scales_.begin(), other.scales_.end(), scales_.begin());
}

}  // namespace corvane::kv
