/*
 * Exercises build_image_outputs and its helpers on hand-built PreparedImage batches whose float
 * values encode tile, channel, row and column, so each expected element shows where a source
 * sample landed after packing. Small builders make tiles, images, output specs and patchify-only
 * programs. build and build_error run the packer with no thumbnail ordering and turn failures into
 * message strings. The tests cover patch order and coordinates, padding with per-image summaries,
 * rank-four tile stacking, optional and unknown content roles, binding and shape checks, element
 * conversions, the bundle element budget and a full run_image_program call on compiled metadata.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "media/outputs.hpp"
#include "test_support.hpp"

namespace corvane::media {
namespace {

// A tile of w x h whose planar value at (channel c, y, x) is c * 1000 + y * 100 + x (+ tile * 10000).
std::vector<float> tile(std::uint64_t w, std::uint64_t h, int k = 0) {
    std::vector<float> v;
    // Values are pushed planar: all of channel 0, then 1, then 2, each in row-major order. For w =
    // 56 the value 100 (y 1, x 0) sits at index 56.
    for (std::uint64_t c = 0; c < 3; ++c)
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w; ++x) v.push_back(static_cast<float>(k * 10000 + c * 1000 + y * 100 + x));
    return v;
}

PreparedImage image(std::uint64_t w, std::uint64_t h, int tiles = 1) {
    PreparedImage p;
    for (int k = 0; k < tiles; ++k) p.tiles.push_back(tile(w, h, k));
    // Source size is fixed at 640x480 whatever w and h are, so original_size outputs read 480, 640
    // while transformed_size follows the tile size.
    p.source_width = 640;
    p.source_height = 480;
    p.transformed_width = static_cast<std::uint32_t>(w);
    p.transformed_height = static_cast<std::uint32_t>(h);
    // First tile dimensions match every tile here, since each tile is built with the same w and h.
    p.first_tile_width = w;
    p.first_tile_height = h;
    return p;
}

ImageOutputSpec spec(std::string name, std::string content, ImageOutputDtype dtype = ImageOutputDtype::Fp32,
                     std::optional<double> pad = std::nullopt, bool optional = false) {
    // Members are filled in order: name, content, an unset third member, dtype, pad value and the
    // optional flag.
    return {std::move(name), std::move(content), std::nullopt, dtype, pad, optional};
}

ImagePreprocessor patchify(std::uint64_t p, std::uint64_t t, std::uint64_t m,
                           PatchChannelOrder order = PatchChannelOrder::ChannelsFirst,
                           PatchCoordinateOrder coords = PatchCoordinateOrder::Yx) {
    ImagePreprocessor program;
    // Arguments go to PatchifySettings as patch size, temporal copies and merge size, as the tests
    // below use them, followed by channel and coordinate order.
    program.patchify = PatchifySettings{p, t, m, order, coords};
    program.pixel_shape = {-1, -1};
    program.outputs = {spec("pixels", "pixels"), spec("coords", "patch_coordinates", ImageOutputDtype::Int64)};
    return program;
}

Result<ImageOutputBundle> build(const PreparedBatch& batch, const ImagePreprocessor& program) {
    return build_image_outputs(batch, program, program.outputs, ThumbnailOrder::None);
}

std::string build_error(const PreparedBatch& batch, const ImagePreprocessor& program) {
    auto r = build(batch, program);
    // Success maps to an empty string, so case tables can use an empty message for a passing
    // build.
    return r ? std::string() : r.error().to_string();
}

template <typename T>
const std::vector<T>& values(const ImageOutputBundle& b, std::string_view name) {
    // The name must exist and T must match the element vector stored for its dtype, otherwise
    // std::get throws.
    return std::get<std::vector<T>>(b.tensor(name)->data);
}

TEST(ImageOutputs, PatchOrderAndCoordinates) {
    // 56x28 with patch size 14 is a 4x2 patch grid, 8 patches; with T = 2 each row holds 3 * 2 *
    // 14 * 14 = 1176 values.
    const PreparedBatch batch{image(56, 28)};
    auto b = build(batch, patchify(14, 2, 2));
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->tensor("pixels")->shape, (std::vector<std::int64_t>{8, 1176}));
    // Merge size 2 orders patches by 2x2 blocks of row, column pairs: (0,0), (0,1), (1,0), (1,1),
    // then the block starting at column 2.
    EXPECT_EQ(values<std::int64_t>(*b, "coords"),
              (std::vector<std::int64_t>{0, 0, 0, 1, 1, 0, 1, 1, 0, 2, 0, 3, 1, 2, 1, 3}));
    // Channels first with T = 2: the R block twice, then G twice, then B twice; first patch starts at (0, 0).
    const auto& px = values<float>(*b, "pixels");
    EXPECT_EQ(px[0], 0.0f);
    EXPECT_EQ(px[13], 13.0f);
    // Index 14 begins the patch's second row, value 100 for y 1, x 0, because each patch row holds
    // 14 samples.
    EXPECT_EQ(px[14], 100.0f);
    EXPECT_EQ(px[196], 0.0f);        // second temporal copy of R
    EXPECT_EQ(px[392], 1000.0f);     // G
    EXPECT_EQ(px[1176 + 0], 14.0f);  // second patch: column 1

    // Xy only swaps each coordinate pair; the patch order is unchanged.
    auto xy = build(batch, patchify(14, 2, 2, PatchChannelOrder::ChannelsFirst, PatchCoordinateOrder::Xy));
    ASSERT_TRUE(xy);
    EXPECT_EQ(values<std::int64_t>(*xy, "coords"),
              (std::vector<std::int64_t>{0, 0, 1, 0, 0, 1, 1, 1, 2, 0, 3, 0, 2, 1, 3, 1}));

    auto last = build(batch, patchify(14, 2, 2, PatchChannelOrder::ChannelsLast));
    ASSERT_TRUE(last);
    const auto& lp = values<float>(*last, "pixels");
    // Channels last interleaves R, G and B per sample, so the first six values cover x 0 and x 1
    // of row 0; index 588 = 14 * 14 * 3.
    EXPECT_EQ((std::vector<float>(lp.begin(), lp.begin() + 6)), (std::vector<float>{0, 1000, 2000, 1, 1001, 2001}));
    EXPECT_EQ(lp[588], 0.0f);  // second temporal copy
}

TEST(ImageOutputs, TilesStackVertically) {
    const PreparedBatch batch{image(28, 28, 2)};
    // Two 28x28 tiles give 2x2 patches each; skipping tile 0's four coordinate pairs shows tile 1
    // continuing at rows 2 and 3 instead of restarting at 0.
    auto b = build(batch, patchify(14, 1, 1));
    ASSERT_TRUE(b);
    const auto& c = values<std::int64_t>(*b, "coords");
    EXPECT_EQ((std::vector<std::int64_t>(c.begin() + 8, c.end())), (std::vector<std::int64_t>{2, 0, 2, 1, 3, 0, 3, 1}));
}

TEST(ImageOutputs, PackingFailures) {
    struct Case {
        PreparedBatch batch;
        std::uint64_t p, m;
        std::string message;
    };
    const std::vector<Case> cases{
        {{image(30, 28)}, 14, 1, "image dimensions 30x28 are not divisible by declared patch_size 14"},
        {{image(42, 28)}, 14, 2, "image patch grid 3x2 is not divisible by merge_size 2"},
        {{image(28, 28)}, 0, 1, "image patchify patch_size must be greater than zero"},
    };
    // Temporal copies stay 1. 30 is not a multiple of 14, a 42x28 image gives an odd 3-column grid
    // for merge 2, and a zero patch size is rejected outright.
    for (const Case& c : cases) EXPECT_EQ(build_error(c.batch, patchify(c.p, 1, c.m)), c.message);
}

TEST(ImageOutputs, PaddedOutputsAndSummaries) {
    // 8 and 6 patches with P = 14.
    const PreparedBatch batch{image(56, 28), image(42, 28)};
    ImagePreprocessor program = patchify(14, 1, 1);
    program.outputs.push_back(spec("mask", "validity_mask", ImageOutputDtype::Bool));
    // Pad value 0.5 and target length 10, so each image is padded to 10 rows of 3 * 14 * 14 = 588
    // values.
    program.pad = PadSettings{0.5, 10};
    program.pixel_shape = {-1, -1, -1};
    auto b = build(batch, program);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->tensor("pixels")->shape, (std::vector<std::int64_t>{2, 10, 588}));
    const auto& px = values<float>(*b, "pixels");
    // Row 8 is image 0's first padded row. Image 1 starts at row 10 and its real patches end at
    // row 15, so row 16 is padding and row 15 is not.
    EXPECT_EQ(px[8 * 588], 0.5f);
    EXPECT_EQ(px[10 * 588 + 6 * 588], 0.5f);
    EXPECT_NE(px[10 * 588 + 5 * 588], 0.5f);
    EXPECT_EQ(b->tensor("coords")->shape, (std::vector<std::int64_t>{2, 10, 2}));
    // Index 16 is the coordinate of image 0's row 8; coordinates are padded with -1, not with the
    // 0.5 pixel pad value.
    EXPECT_EQ(values<std::int64_t>(*b, "coords")[16], -1);
    EXPECT_EQ(b->tensor("mask")->shape, (std::vector<std::int64_t>{2, 10}));
    const auto& mask = values<std::uint8_t>(*b, "mask");
    EXPECT_EQ(std::count(mask.begin(), mask.begin() + 10, 1), 8);
    EXPECT_EQ(std::count(mask.begin() + 10, mask.end(), 1), 6);
    ASSERT_EQ(b->summaries.size(), 2u);
    // Summaries index rows of the padded tensor, so image 1 begins at row 10 and spans all 10
    // rows, while expansion_count keeps the real counts 8 and 6.
    EXPECT_EQ(b->summaries[1].tensor_offset, 10u);
    EXPECT_EQ(b->summaries[1].tensor_rows, 10u);
    EXPECT_EQ(b->summaries[0].expansion_count, 8u);
    EXPECT_EQ(b->summaries[1].expansion_count, 6u);

    // A binding pad value wins over the pad transform's; coordinates take theirs.
    program.outputs[0].pad_value = 2.0;
    program.outputs[1].pad_value = 7.0;
    auto own = build(batch, program);
    ASSERT_TRUE(own);
    EXPECT_EQ(values<float>(*own, "pixels")[8 * 588], 2.0f);
    EXPECT_EQ(values<std::int64_t>(*own, "coords")[16], 7);

    program.pad = PadSettings{0.0, 4};
    // A target length below image 0's 8 patches is an error rather than a truncation.
    EXPECT_EQ(build_error(batch, program), "image pad target_length 4 is smaller than the produced patch count 8");

    program.pad.reset();
    auto unpadded = build(batch, patchify(14, 1, 1));
    ASSERT_TRUE(unpadded);
    // Without padding, image 1 starts right after image 0's 8 rows and spans its own 6.
    EXPECT_EQ(unpadded->summaries[1].tensor_offset, 8u);
    EXPECT_EQ(unpadded->summaries[1].tensor_rows, 6u);
}

TEST(ImageOutputs, CoordinatePadValueMustBeAnInteger) {
    const PreparedBatch batch{image(28, 28)};
    ImagePreprocessor program = patchify(14, 1, 1);
    program.pad = PadSettings{0.0, 8};
    program.pixel_shape = {-1, -1, -1};
    // 0.5 has a fraction and 1e19 exceeds the int64 range, so both are rejected; the expected text
    // shows how each value is printed.
    for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{{0.5, "0.5"}, {1e19, "1e+19"}}) {
        program.outputs[1].pad_value = value;
        EXPECT_EQ(build_error(batch, program),
                  "image output 'coords' pad value " + text + " cannot be represented as an integer");
    }
}

TEST(ImageOutputs, RankFourPixelsAndTileSummaries) {
    ImagePreprocessor program;
    // Rank four with a fixed 3x2x4 makes each 4x2 tile one row; the second image has 5 tiles,
    // giving 6 rows, with its summary at offset 1.
    program.pixel_shape = {-1, 3, 2, 4};
    program.outputs = {spec("pixels", "pixels")};
    const PreparedBatch batch{image(4, 2), image(4, 2, 5)};
    auto b = build(batch, program);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->tensor("pixels")->shape, (std::vector<std::int64_t>{6, 3, 2, 4}));
    EXPECT_EQ(b->summaries[1].tensor_offset, 1u);
    EXPECT_EQ(b->summaries[1].tensor_rows, 5u);

    // Channels last needs the declared shape reordered to height, width, channel, and it
    // interleaves values as in the patch test.
    program.channels_last = true;
    program.pixel_shape = {-1, 2, 4, 3};
    auto last = build(batch, program);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->tensor("pixels")->shape, (std::vector<std::int64_t>{6, 2, 4, 3}));
    EXPECT_EQ((std::vector<float>(values<float>(*last, "pixels").begin(), values<float>(*last, "pixels").begin() + 6)),
              (std::vector<float>{0, 1000, 2000, 1, 1001, 2001}));

    // A 2x2 tile after a 4x2 tile cannot share one rank-four tensor.
    EXPECT_EQ(build_error({image(4, 2), image(2, 2)}, program),
              "rank-4 pixel output 'pixels' requires a common tile size across the image batch");
}

TEST(ImageOutputs, OptionalAndUnknownRoles) {
    ImagePreprocessor program;
    program.pixel_shape = {-1, 3, 2, 2};
    program.outputs = {spec("grid", "grid_dimensions", ImageOutputDtype::Int64, std::nullopt, true),
                       spec("odd", "mystery", ImageOutputDtype::Int64, std::nullopt, true), spec("pixels", "pixels"),
                       spec("size", "original_size", ImageOutputDtype::Int64),
                       spec("tsize", "transformed_size", ImageOutputDtype::Int32)};
    auto b = build({image(2, 2)}, program);
    ASSERT_TRUE(b) << b.error().to_string();
    // Optional outputs that cannot be produced are dropped: grid needs patchify and mystery is
    // unknown, so only three tensors remain and pixels comes first.
    ASSERT_EQ(b->tensors.size(), 3u);
    EXPECT_EQ(b->tensors[0].name, "pixels");
    // Original size is reported as height then width, 480 then 640.
    EXPECT_EQ(values<std::int64_t>(*b, "size"), (std::vector<std::int64_t>{480, 640}));
    EXPECT_EQ(values<std::int32_t>(*b, "tsize"), (std::vector<std::int32_t>{2, 2}));
    EXPECT_EQ(b->tensor("nothing"), nullptr);

    // Making either dropped output required turns the silent skip into an error that names it.
    program.outputs[0].optional = false;
    EXPECT_EQ(build_error({image(2, 2)}, program),
              "required image output 'grid' with content grid_dimensions requires a patchify transform");
    program.outputs[0].optional = true;
    program.outputs[1].optional = false;
    EXPECT_EQ(build_error({image(2, 2)}, program),
              "required image output 'odd' uses unsupported content role 'mystery'");
}

TEST(ImageOutputs, BindingChecks) {
    ImagePreprocessor program;
    program.pixel_shape = {-1, 3, 2, 2};
    struct Case {
        std::vector<ImageOutputSpec> outputs;
        std::string message;
    };
    // Cases cover an empty list, an empty name, a duplicate name, an integer dtype on pixels and
    // an infinite pad value.
    const std::vector<Case> cases{
        {{}, "preprocessing.image.outputs must contain at least one output binding"},
        {{spec("", "pixels")}, "image output binding name must not be empty"},
        {{spec("a", "pixels"), spec("a", "pixels")}, "image output binding name 'a' is duplicated"},
        {{spec("a", "pixels", ImageOutputDtype::Int64)},
         "pixel output 'a' must declare fp32, fp16, or bf16, not Int64"},
        {{spec("a", "pixels", ImageOutputDtype::Fp32, INFINITY)}, "image output 'a' declares a non-finite pad value"},
    };
    for (const Case& c : cases) {
        program.outputs = c.outputs;
        EXPECT_EQ(build_error({image(2, 2)}, program), c.message);
    }
}

TEST(ImageOutputs, GridAndDynamicMasks) {
    auto b = build({image(28, 28, 2)}, [] {
        ImagePreprocessor p = patchify(14, 1, 1);
        p.outputs = {spec("grid", "grid_dimensions", ImageOutputDtype::Int64)};
        return p;
    }());
    ASSERT_TRUE(b);
    EXPECT_EQ(values<std::int64_t>(*b, "grid"), (std::vector<std::int64_t>{2, 2, 2}));

    ImagePreprocessor program;
    program.pixel_shape = {-1, 3, 2, 2};
    program.outputs = {spec("mask", "validity_mask", ImageOutputDtype::Bool)};
    auto masked = [](std::vector<std::size_t> sizes) {
        PreparedImage p = image(2, 2, static_cast<int>(sizes.size()));
        p.masks.emplace();
        for (std::size_t s : sizes) p.masks->push_back(std::vector<std::uint8_t>(s, 1));
        return p;
    };
    // 36 cells form a 6x6 square, so two tiles give shape 2, 6, 6. 35 is not square, 36 and 25 are
    // different squares, and a second image without masks fails.
    auto ok = build({masked({36, 36})}, program);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->tensor("mask")->shape, (std::vector<std::int64_t>{2, 6, 6}));
    EXPECT_EQ(build_error({masked({35})}, program), "dynamic validity mask cells must form a square");
    EXPECT_EQ(build_error({masked({36, 25})}, program),
              "dynamic validity masks for output 'mask' have inconsistent shapes");
    EXPECT_EQ(build_error({masked({36}), image(2, 2)}, program),
              "image output 'mask' requires validity masks for every image");
}

TEST(ImageOutputs, PixelShapeCheck) {
    struct Case {
        std::vector<std::int64_t> declared;
        std::string message;
    };
    const std::vector<std::int64_t> produced{8, 1176};
    const std::vector<Case> cases{
        {{-1, 1176}, ""},
        {{-1, 1176, 1},
         "image pixel output 'p' produced rank 2 shape [8, 1176], but the model declares rank 3 shape [-1, 1176, 1]"},
        {{0, 1176}, "image pixel output 'p' has invalid declared dimension 0 at axis 0"},
        {{4, 1176},
         "image pixel output 'p' produced shape [8, 1176], but the model declares [4, 1176]; axis 0 expected 4, got 8"},
    };
    for (const Case& c : cases) {
        // -1 matches any produced size, 0 is invalid in a declared shape, and a rank or fixed-size
        // mismatch names the axis.
        auto r = check_pixel_shape("p", produced, c.declared);
        EXPECT_EQ(r ? std::string() : r.error().to_string(), c.message);
    }
}

TEST(ImageOutputs, ElementConversions) {
    // Half precision: 65520 lies halfway between 65504 and 65536 and rounds to infinity, NaN
    // becomes a quiet NaN, and 2^-24 is the smallest subnormal.
    EXPECT_EQ(f32_to_f16_bits(1.0f), 0x3C00);
    EXPECT_EQ(f32_to_f16_bits(65520.0f), 0x7C00);
    EXPECT_EQ(f32_to_f16_bits(-2.0f), 0xC000);
    EXPECT_EQ(f32_to_f16_bits(NAN), 0x7E00);
    EXPECT_EQ(f32_to_f16_bits(std::ldexp(1.0f, -24)), 0x0001);
    // bfloat16 keeps 7 fraction bits: 1 + 2^-8 is a tie that rounds to even 0x3F80, and 1 + 3 *
    // 2^-8 is a tie that rounds to even 0x3F82.
    EXPECT_EQ(f32_to_bf16_bits(1.0f), 0x3F80);
    EXPECT_EQ(f32_to_bf16_bits(1.0f + std::ldexp(1.0f, -8)), 0x3F80);
    EXPECT_EQ(f32_to_bf16_bits(1.0f + 3 * std::ldexp(1.0f, -8)), 0x3F82);

    struct Case {
        std::vector<std::int64_t> values;
        ImageOutputDtype dtype;
        std::string message;
    };
    // Ranges are checked per dtype: int8 stops at 127, bool allows only 0 and 1, uint8 rejects -1,
    // int32 rejects 2^31, and fp16 accepts small integers.
    const std::vector<Case> cases{
        {{1, 127, 128},
         ImageOutputDtype::Int8,
         "image output 'c' value 128 does not fit declared int8: out of range integral type conversion attempted"},
        {{0, 1, 2},
         ImageOutputDtype::Bool,
         "image output 'c' value 2 cannot be represented as bool; expected 0 or 1: out of range integral type "
         "conversion "
         "attempted"},
        {{3, -1},
         ImageOutputDtype::Uint8,
         "image output 'c' value -1 does not fit declared uint8: out of range integral type conversion attempted"},
        {{1LL << 31},
         ImageOutputDtype::Int32,
         "image output 'c' value 2147483648 does not fit declared int32: out of range integral type conversion "
         "attempted"},
        {{1, 2}, ImageOutputDtype::Fp16, ""},
    };
    for (const Case& c : cases) {
        auto r = convert_output_values(c.values, c.dtype, "c");
        EXPECT_EQ(r ? std::string() : r.error().to_string(), c.message);
    }
    // Padding of -1 in a uint8 coordinate output fails at the first padding value.
    const PreparedBatch batch{image(28, 28)};
    ImagePreprocessor program = patchify(14, 1, 1);
    // Four 28x28 patches padded to 5 rows add one -1 coordinate, which uint8 cannot hold.
    program.outputs[1].dtype = ImageOutputDtype::Uint8;
    program.pad = PadSettings{0.0, 5};
    program.pixel_shape = {-1, -1, -1};
    EXPECT_EQ(
        build_error(batch, program),
        "image output 'coords' value -1 does not fit declared uint8: out of range integral type conversion attempted");
}

TEST(ImageOutputs, BundleBudgetCountsEveryPixelOutput) {
    // 2048 x 2048 x 3 = 12,582,912 floats per pixel output: five fit alone, six exceed the bundle budget.
    ImagePreprocessor program;
    program.pixel_shape = {-1, 3, -1, -1};
    const PreparedBatch batch{image(2048, 2048)};
    for (int i = 0; i < 6; ++i) program.outputs.push_back(spec("p" + std::to_string(i), "pixels"));
    // Five outputs total 62,914,560 elements, under 67,108,864; the sixth brings the total to
    // 75,497,472.
    EXPECT_EQ(build_error(batch, program),
              "image output bundle requires 75497472 elements across declared tensors, exceeding the safety limit of "
              "67108864; reduce image dimensions, tile count, patch count, batch size, or duplicate pixel outputs");
}

TEST(ImageOutputs, ProgramRunFromMetadata) {
    // An implicit program with one resize to 4 compiles against a rank-four shape, so each image
    // becomes one 3x4x4 fp16 tile.
    const ImagePreprocessor p = test::compiled(
        {-1, 3, 4, 4}, test::program("[{op: resize, size: 4}]", "[{name: pixels, content: pixels, dtype: fp16}]"));
    // Images of 8x8 and 3x5 both end up 4x4, so they share a tile size and yield 2 tiles.
    auto b = run_image_program(p, std::vector<DecodedImage>{test::pattern_image(8, 8), test::pattern_image(3, 5)});
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->tensors.front().shape, (std::vector<std::int64_t>{2, 3, 4, 4}));
    EXPECT_EQ(b->tensors.front().dtype, ImageOutputDtype::Fp16);
    // fp16 values are stored as 16-bit patterns: 2 * 3 * 4 * 4 = 96.
    EXPECT_EQ(std::get<std::vector<std::uint16_t>>(b->tensors.front().data).size(), 96u);
    EXPECT_EQ(b->total_tiles, 2u);
    auto none = run_image_program(p, std::vector<DecodedImage>{});
    // An empty image list is reported as an error rather than as an empty bundle.
    EXPECT_EQ(none ? std::string() : none.error().to_string(), "at least one image is required");
}

}  // namespace
}  // namespace corvane::media
