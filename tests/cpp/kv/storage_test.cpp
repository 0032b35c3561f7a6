/*
 * Tests the KV cache element formats: dtype names and their fixed codes, FP8 E4M3/E5M2 encoding
 * and decoding, the row copy helpers, and PageStorage's per-row quantisation and plane layout. The
 * FP8 encoder is checked three ways: against a hand-written table, against reference_encode over a
 * strided sweep of all float bit patterns, and by round-tripping every finite code. The Row helper
 * builds a storage holding a single layer, so each PageStorage test can store one row, then read
 * it back through scales(), the raw value spans, load_element and load_rows. The quantised cases
 * check the per-row scale, which is the row's largest finite magnitude over the format's largest
 * code value, for example 2/127 or 3/57344. They also cover all-zero, subnormal and non-finite
 * rows.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kv/quantize.hpp"
#include "kv/storage.hpp"

namespace corvane::kv {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Parsing ignores case, accepts a hyphen or an underscore as separator, and drops the surrounding
// whitespace and padding characters shown in the last case. Every 16- and 32-bit float spelling in
// this table resolves to F32.
TEST(KvCacheDtype, ParsesNames) {
    struct Case {
        std::string text;
        KvCacheDtype expected;
    };
    const std::vector<Case> cases = {
        {" FP8-E4M3FN ", KvCacheDtype::Fp8E4m3},
        {"Float16", KvCacheDtype::F32},
        {"fp32", KvCacheDtype::F32},
        {"HALF", KvCacheDtype::F32},
        {"bfloat16", KvCacheDtype::F32},
        {"int8", KvCacheDtype::Int8},
        {"float8-e4m3", KvCacheDtype::Fp8E4m3},
        {"fp8_e5m2", KvCacheDtype::Fp8E5m2},
        {"Float8_E5M2", KvCacheDtype::Fp8E5m2},
        {"\xc2\xa0int8\xe3\x80\x80\t", KvCacheDtype::Int8},
    };
    for (const Case& c : cases) {
        const auto parsed = KvCacheDtype::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// The error carries the text exactly as passed, untrimmed. " F32 " fails even though "fp32"
// parses, so "f32" is not an accepted alias, and trailing words after a valid name make the whole
// string fail.
TEST(KvCacheDtype, RejectsUnknownNamesWithTextAsGiven) {
    for (const std::string text : {"f32", "fp8", " F32 ", "int4", "", "fp8_e4m3 x"}) {
        const auto parsed = KvCacheDtype::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), KvCacheError(KvCacheError::UnsupportedDtype{text}));
        EXPECT_EQ(parsed.error().to_string(), "Unsupported KV dtype: " + text);
    }
}

// The codes are fixed at 0 to 3. from_code returns an empty result for any value past the last
// one.
TEST(KvCacheDtype, CodesAreFixed) {
    EXPECT_EQ(KvCacheDtype(KvCacheDtype::F32).code(), 0);
    EXPECT_EQ(KvCacheDtype(KvCacheDtype::Int8).code(), 1);
    EXPECT_EQ(KvCacheDtype(KvCacheDtype::Fp8E4m3).code(), 2);
    EXPECT_EQ(KvCacheDtype(KvCacheDtype::Fp8E5m2).code(), 3);
    EXPECT_EQ(KvCacheDtype::from_code(2), KvCacheDtype(KvCacheDtype::Fp8E4m3));
    EXPECT_FALSE(KvCacheDtype::from_code(4));
}

// Out-of-range magnitudes saturate to the largest finite code instead of an infinity code. For
// E4M3 that covers 500, 448 and -inf, which give 0x7e or 0xfe. E5M2 +inf gives 0x7b, even though
// 0x7c decodes to inf below. 2^-10 is half the smallest E4M3 subnormal (2^-9), so it ties to even
// and gives 0. 3·2^-10 is 1.5 steps, so it ties to the even code 2.
TEST(Fp8, EncodesTable) {
    struct Case {
        Fp8Format format;
        float x;
        std::uint8_t code;
    };
    const std::vector<Case> cases = {
        {Fp8Format::E4m3, 500.0f, 0x7e},
        {Fp8Format::E5m2, -1e9f, 0xfb},
        {Fp8Format::E4m3, -0.0f, 0x80},
        {Fp8Format::E4m3, 0.0f, 0x00},
        {Fp8Format::E4m3, kNan, 0x7f},
        {Fp8Format::E5m2, kNan, 0x7e},
        {Fp8Format::E4m3, std::ldexp(1.0f, -10), 0x00},
        {Fp8Format::E4m3, 3 * std::ldexp(1.0f, -10), 0x02},
        {Fp8Format::E4m3, 448.0f, 0x7e},
        {Fp8Format::E4m3, -kInf, 0xfe},
        {Fp8Format::E5m2, kInf, 0x7b},
        {Fp8Format::E5m2, 57344.0f, 0x7b},
        {Fp8Format::E4m3, 1.0f, 0x38},
        {Fp8Format::E5m2, 1.0f, 0x3c},
        {Fp8Format::E4m3, std::ldexp(1.0f, -6), 0x08},
        // Just below the smallest normal rounds up into it.
        {Fp8Format::E4m3, std::ldexp(15.9f, -10), 0x08},
        {Fp8Format::E5m2, std::ldexp(1.0f, -16), 0x01},
        // 1.0625 is halfway between 1.0 and 1.125: ties to the even mantissa.
        {Fp8Format::E4m3, 1.0625f, 0x38},
        {Fp8Format::E4m3, 1.1875f, 0x3a},
        // Mantissa overflow carries into the exponent.
        {Fp8Format::E4m3, 1.97f, 0x40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_fp8(c.format, c.x), c.code) << c.x;
    }
}

// E4M3 has no infinity: 0x7f and 0xff are NaN and 448 is its maximum. E5M2 keeps ±inf at
// 0x7c/0xfc, and the codes above them are NaN.
TEST(Fp8, DecodesTable) {
    EXPECT_EQ(decode_fp8(Fp8Format::E4m3, 0x7e), 448.0f);
    EXPECT_EQ(decode_fp8(Fp8Format::E4m3, 0xfe), -448.0f);
    EXPECT_EQ(decode_fp8(Fp8Format::E5m2, 0x7c), kInf);
    EXPECT_EQ(decode_fp8(Fp8Format::E5m2, 0xfc), -kInf);
    EXPECT_EQ(decode_fp8(Fp8Format::E5m2, 0x7b), 57344.0f);
    EXPECT_TRUE(std::isnan(decode_fp8(Fp8Format::E4m3, 0x7f)));
    EXPECT_TRUE(std::isnan(decode_fp8(Fp8Format::E4m3, 0xff)));
    EXPECT_TRUE(std::isnan(decode_fp8(Fp8Format::E5m2, 0x7d)));
    EXPECT_EQ(decode_fp8(Fp8Format::E4m3, 0x01), std::ldexp(1.0f, -9));
    EXPECT_EQ(decode_fp8(Fp8Format::E5m2, 0x01), std::ldexp(1.0f, -16));
    EXPECT_EQ(decode_fp8(Fp8Format::E4m3, 0x38), 1.0f);
}

// The encoder written the slow way: floor(log2|x|), then round half to even.
std::uint8_t reference_encode(Fp8Format format, float x) {
    // The format picks the field widths: E4M3 has 3 mantissa bits and bias 7, E5M2 has 2 bits and
    // bias 15.
    const bool e4m3 = format == Fp8Format::E4m3;
    const int mantissa = e4m3 ? 3 : 2;
    const int bias = e4m3 ? 7 : 15;
    const std::uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
    // NaN keeps the sign bit of the input.
    if (std::isnan(x)) return static_cast<std::uint8_t>((e4m3 ? 0x7f : 0x7e) | sign);
    // Both zeros land here, so -0.0 encodes as 0x80 and +0.0 as 0x00.
    if (x == 0.0f) return sign;
    const double a = std::fabs(static_cast<double>(x));
    // Any magnitude at or past the largest finite value, infinity included, saturates to the top
    // finite code with the input's sign.
    if (std::isinf(a) || a >= (e4m3 ? 448.0 : 57344.0)) return static_cast<std::uint8_t>((e4m3 ? 0x7e : 0x7b) | sign);
    // Below the smallest normal, 2^(1-bias), m counts multiples of the subnormal step
    // 2^(1-bias-mantissa). nearbyint rounds half to even in the default rounding mode.
    if (a < std::ldexp(1.0, 1 - bias)) {
        const double m = std::min(std::nearbyint(a / std::ldexp(1.0, 1 - bias - mantissa)), 255.0);
        if (m == 0) return sign;
        // A subnormal that rounds up to 2^mantissa steps is the smallest normal, and its code is
        // exactly 1 << mantissa. For example, E4M3 15.9·2^-10 / 2^-9 = 7.95 rounds to 8, giving
        // 0x08.
        if (m >= (1 << mantissa)) return static_cast<std::uint8_t>((1 << mantissa) | sign);
        return static_cast<std::uint8_t>(static_cast<int>(m) | sign);
    }
    // For normals, m falls in [2^mantissa, 2^(mantissa+1)] after rounding. For 1.0 in E4M3: e = 0
    // and m = 1 / 2^-3 = 8.
    int e = static_cast<int>(std::floor(std::log2(a)));
    double m = std::nearbyint(a / std::ldexp(1.0, e - mantissa));
    // m reaching 2^(mantissa+1) means rounding overflowed the mantissa. For E4M3 1.97: 1.97 / 2^-3
    // = 15.76 rounds to 16, so e becomes 1 and m becomes 8, giving code (8 << 3) | 0 = 0x40.
    if (m == (1 << (mantissa + 1))) {
        ++e;
        m /= 2;
    }
    // The biased exponent goes above the mantissa field, and the implicit leading one is
    // subtracted from m. For 1.1875: m = 9.5 rounds to 10, giving (7 << 3) | 2 = 0x3a.
    int code = ((e + bias) << mantissa) | (static_cast<int>(m) - (1 << mantissa));
    // The magnitude code is capped at the largest finite code, 126 for E4M3 and 123 for E5M2.
    const int top = e4m3 ? 126 : 123;
    code = std::min(code, top);
    return static_cast<std::uint8_t>(code | sign);
}

// A stride of 1021 over all 2^32 bit patterns visits about 4.2 million floats of both signs,
// including NaNs, infinities and subnormals. Only a mismatch count is asserted, so a failure
// produces one line instead of millions.
TEST(Fp8, EncoderMatchesReferenceOverFloatSweep) {
    for (Fp8Format format : {Fp8Format::E4m3, Fp8Format::E5m2}) {
        std::uint64_t mismatches = 0;
        for (std::uint64_t bits = 0; bits <= 0xffffffffull; bits += 1021) {
            const float x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
            if (encode_fp8(format, x) != reference_encode(format, x)) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// Every finite code must decode and re-encode to itself. Only the two zero codes decode to 0.0,
// and they must keep just their sign bit.
TEST(Fp8, EveryFiniteCodeRoundTrips) {
    for (Fp8Format format : {Fp8Format::E4m3, Fp8Format::E5m2}) {
        for (int c = 0; c < 256; ++c) {
            const float v = decode_fp8(format, static_cast<std::uint8_t>(c));
            if (!std::isfinite(v)) continue;
            const auto expected = static_cast<std::uint8_t>(v == 0.0f ? (c & 0x80) : c);
            EXPECT_EQ(encode_fp8(format, v), expected) << c;
        }
    }
}

// At scale 1 the row decoder must match decode_fp8 bit for bit. Comparing bit patterns tells -0
// from +0, while NaN results only have to be NaN.
TEST(Fp8, RowDecoderMatchesTableForEveryCode) {
    for (Fp8Format format : {Fp8Format::E4m3, Fp8Format::E5m2}) {
        std::vector<std::uint8_t> codes(256);
        for (int c = 0; c < 256; ++c) codes[c] = static_cast<std::uint8_t>(c);
        std::vector<float> out(256);
        dequantize_fp8_row(format, codes.data(), codes.size(), 1.0f, out.data());
        for (int c = 0; c < 256; ++c) {
            const float expected = decode_fp8(format, static_cast<std::uint8_t>(c));
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(out[c])) << c;
            } else {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(out[c]), std::bit_cast<std::uint32_t>(expected)) << c;
            }
        }
    }
}

// Offsets 0 to 3 shift the destination start, and the lengths include 0 and sizes that are not
// multiples of 4. Every cell outside [offset, offset+n) must keep its -1 fill, so the copy must
// write nothing before or past its range. The fence runs before the reads.
TEST(StreamRow, CopiesAnyAlignmentAndLength) {
    std::vector<float> src(67);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) + 0.25f;
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 17u, 64u}) {
            std::vector<float> dst(80, -1.0f);
            stream_row(dst.data() + offset, src.data(), n);
            store_fence();
            for (std::size_t i = 0; i < dst.size(); ++i) {
                const bool inside = i >= offset && i < offset + n;
                EXPECT_EQ(dst[i], inside ? src[i - offset] : -1.0f) << offset << "/" << n << "/" << i;
            }
        }
    }
}

// One plane of one head: store a row, read it back.
struct Row {
    // The layer is configured with {1, head_dim} and a count of 1. The plane test shows one scale
    // per row of head_dim values, so this storage holds a single scale at index 0.
    PageStorage storage;
    explicit Row(KvCacheDtype dtype, std::uint64_t head_dim) {
        const LayerKvConfig layer{1, head_dim};
        // Each layer takes two dtype entries, as in the four-entry list for two layers below. Row
        // gives both the same dtype.
        const KvCacheDtype dtypes[2] = {dtype, dtype};
        storage = PageStorage(1, std::span(&layer, 1), std::span<const KvCacheDtype>(dtypes));
    }
};

// The largest magnitude is 2, so the scale is 2/127. Then 1 / (2/127) = 63.5 rounds to 64, -2 maps
// to -127, and 0.5 gives 31.75, which rounds to 32. Loading element 1 gives -127 · 2/127 = -2.
TEST(PageStorage, Int8RowRoundsHalfAwayFromZero) {
    Row r(KvCacheDtype::Int8, 3);
    const std::vector<float> row = {1.0f, -2.0f, 0.5f};
    r.storage.store_row(1, 3, 0, 0, 0, row);
    EXPECT_EQ(r.storage.scales()[0], 2.0f / 127.0f);
    const auto codes = r.storage.i8_values();
    EXPECT_EQ(codes[0], 64);
    EXPECT_EQ(codes[1], -127);
    EXPECT_EQ(codes[2], 32);
    EXPECT_FLOAT_EQ(r.storage.load_element(1, 3, 0, 0, 0, 1), -2.0f);
}

// An all-zero row keeps scale 1 instead of 0, so later divisions by the scale stay finite. F32 has
// no scales to check. The loops over a code span the dtype does not use run over an empty span.
TEST(PageStorage, ZeroRowKeepsUnitScale) {
    for (KvCacheDtype dtype : {KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3, KvCacheDtype::Fp8E5m2, KvCacheDtype::F32}) {
        Row r(dtype, 4);
        r.storage.store_row(1, 4, 0, 0, 0, std::vector<float>(4, 0.0f));
        if (dtype.is_quantized()) {
            EXPECT_EQ(r.storage.scales()[0], 1.0f);
        }
        for (std::uint64_t d = 0; d < 4; ++d) EXPECT_EQ(r.storage.load_element(1, 4, 0, 0, 0, d), 0.0f);
        for (auto c : r.storage.fp8_codes()) EXPECT_EQ(c, 0);
        for (auto c : r.storage.i8_values()) EXPECT_EQ(c, 0);
    }
}

// The scale comes from the largest finite magnitude, 3, and ignores the infinity. Both inf and 3
// then map to the top code (0x7b, or 127 for int8). NaN keeps the E5M2 NaN code 0x7e but stores 0
// in int8, and -inf gives -127.
TEST(PageStorage, NonFiniteValuesSaturate) {
    const std::vector<float> row = {kInf, 3.0f, -1.5f, kNan};
    Row e5(KvCacheDtype::Fp8E5m2, 4);
    e5.storage.store_row(1, 4, 0, 0, 0, row);
    EXPECT_EQ(e5.storage.scales()[0], 3.0f / 57344.0f);
    EXPECT_EQ(e5.storage.fp8_codes()[0], 0x7b);
    EXPECT_EQ(e5.storage.fp8_codes()[1], 0x7b);
    EXPECT_EQ(e5.storage.fp8_codes()[3], 0x7e);

    Row i8(KvCacheDtype::Int8, 4);
    i8.storage.store_row(1, 4, 0, 0, 0, row);
    EXPECT_EQ(i8.storage.scales()[0], 3.0f / 127.0f);
    EXPECT_EQ(i8.storage.i8_values()[0], 127);
    EXPECT_EQ(i8.storage.i8_values()[1], 127);
    EXPECT_EQ(i8.storage.i8_values()[3], 0);
    i8.storage.store_row(1, 4, 0, 0, 0, std::vector<float>{-kInf, 1.0f, 0.0f, 0.0f});
    EXPECT_EQ(i8.storage.i8_values()[0], -127);
}

// denorm_min divided by 127 or by an FP8 maximum underflows to zero in float, so these rows are
// expected to keep scale 1 like an all-zero row. Every element, including -0.0, must read back as
// exactly 0.
TEST(PageStorage, SubnormalRowsNeverBecomeNaN) {
    const std::vector<float> row = {std::numeric_limits<float>::denorm_min(), 0.0f, -0.0f};
    for (KvCacheDtype dtype : {KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3, KvCacheDtype::Fp8E5m2}) {
        Row r(dtype, 3);
        r.storage.store_row(1, 3, 0, 0, 0, row);
        EXPECT_EQ(r.storage.scales()[0], 1.0f) << dtype.name();
        for (std::uint64_t d = 0; d < 3; ++d) EXPECT_EQ(r.storage.load_element(1, 3, 0, 0, 0, d), 0.0f);
    }
}

// Each storage kind has its own array, and its offsets grow in plane order. The two int8 planes
// sit at 0 and 24 of the i8 array. The three quantised planes share the scale array at 0, 6 and 9,
// while the F32 plane takes no scales. Fresh scales start at 1.
TEST(PageStorage, PlaneOffsetsFollowLayerOrder) {
    const std::vector<LayerKvConfig> layers = {{2, 4}, {1, 8}};
    const std::vector<KvCacheDtype> dtypes = {KvCacheDtype::F32, KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3,
                                              KvCacheDtype::Int8};
    const PageStorage s(3, layers, std::span<const KvCacheDtype>(dtypes));
    ASSERT_EQ(s.planes().size(), 4u);
    // plane 0: f32 24 values; plane 1: i8 24 + 6 scales; plane 2: fp8 24 + 3 scales; plane 3: i8 24 + 3 scales.
    EXPECT_EQ(s.planes()[1].i8_offset, 0u);
    EXPECT_EQ(s.planes()[1].scale_offset, 0u);
    EXPECT_EQ(s.planes()[2].fp8_offset, 0u);
    EXPECT_EQ(s.planes()[2].scale_offset, 6u);
    EXPECT_EQ(s.planes()[3].i8_offset, 24u);
    EXPECT_EQ(s.planes()[3].scale_offset, 9u);
    EXPECT_EQ(s.f32_values().size(), 24u);
    EXPECT_EQ(s.i8_values().size(), 48u);
    EXPECT_EQ(s.fp8_codes().size(), 24u);
    EXPECT_EQ(s.scales().size(), 12u);
    for (float scale : s.scales()) EXPECT_EQ(scale, 1.0f);
    // With no dtypes, no planes are laid out and the storage occupies zero bytes.
    const PageStorage empty(3, layers, std::nullopt);
    EXPECT_TRUE(empty.planes().empty());
    EXPECT_EQ(empty.byte_size(), 0u);
}

TEST(PageStorage, QuantisedRowsStayWithinHalfAStep) {
    // The fixed seed makes the 50 random rows per dtype repeatable, drawn with standard deviation
    // 2.
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    const std::uint64_t dim = 64;
    for (KvCacheDtype dtype : {KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3, KvCacheDtype::Fp8E5m2}) {
        Row r(dtype, dim);
        std::vector<float> row(dim);
        std::vector<float> back(dim);
        for (int trial = 0; trial < 50; ++trial) {
            for (float& v : row) v = dist(rng);
            r.storage.store_row(1, dim, 0, 0, 0, row);
            r.storage.load_rows(1, dim, 0, 0, 0, 1, back.data());
            const float scale = r.storage.scales()[0];
            for (std::uint64_t d = 0; d < dim; ++d) {
                // int8: half a step; FP8: half a mantissa step relative to the value (E4M3 1/16, E5M2 1/8),
                // or half the subnormal step near zero.
                const float tol = dtype == KvCacheDtype::Int8 ? scale * 0.5f
                                  : dtype == KvCacheDtype::Fp8E4m3
                                      ? std::max(std::fabs(row[d]) / 16.0f, scale * std::ldexp(1.0f, -10))
                                      : std::max(std::fabs(row[d]) / 8.0f, scale * std::ldexp(1.0f, -17));
                // The factor 1.0001 absorbs float rounding in the tolerance itself. The second
                // check requires load_rows and load_element to give identical values.
                EXPECT_LE(std::fabs(back[d] - row[d]), tol * 1.0001f) << dtype.name() << " d=" << d;
                EXPECT_EQ(back[d], r.storage.load_element(1, dim, 0, 0, 0, d));
            }
        }
    }
}

}  // namespace
}  // namespace corvane::kv
