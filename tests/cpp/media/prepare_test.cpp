/*
 * Tests `prepare_image_outputs` and the sizing and tiling helpers it relies on. The first group
 * covers batch and source limits, the resize geometry rules, single-precision pixel steps, the
 * planar tile layout, named outputs that share a branch, and the fp32 element budget. The second
 * group covers how anyres, fixed and dynamic_hd grids are chosen, with their thumbnails,
 * tile-count limits and patch masks. Results are compared with golden images to within 2 per byte.
 * The last test checks that one compiled program gives identical results when used from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "golden.hpp"
#include "media/prepare.hpp"
#include "media/tiling.hpp"
#include "test_support.hpp"

namespace corvane::media {
namespace {

using test::compiled;
using test::golden_image;
using test::golden_source;
using test::kPixels;
using test::max_difference;
using test::pattern_image;
using test::program;

// Returns the whole result so a test can inspect each `PreparedOutput` and its shared images.
Result<std::vector<PreparedOutput>> run(const ImagePreprocessor& p, const std::vector<DecodedImage>& images) {
    return prepare_image_outputs(p, images);
}

// Returns an empty string on success and the full error text otherwise, so `EXPECT_EQ` checks the
// exact message, and an empty expectation means the batch must pass.
std::string prepare_error(const ImagePreprocessor& p, const std::vector<DecodedImage>& images) {
    auto r = prepare_image_outputs(p, images);
    return r ? std::string() : r.error().to_string();
}

// Compiles a single bilinear square resize for a `{1, 3, -1, -1}` input whose height and width are
// dynamic. `more` is pasted inside the list after the resize step, so any extra step must begin
// with a comma.
ImagePreprocessor stretch_to(std::uint32_t size, const std::string& more = "") {
    return compiled(
        {1, 3, -1, -1},
        program("[{op: resize, size: " + std::to_string(size) + ", interpolation: bilinear}" + more + "]", kPixels));
}

// The batch size must lie in 1..1024. Zero images and 1025 images are both rejected before any
// pixel work.
TEST(PrepareImages, ImageCountLimits) {
    const ImagePreprocessor p = stretch_to(2);
    EXPECT_EQ(prepare_error(p, {}), "at least one image is required");
    const std::vector<DecodedImage> many(1025, pattern_image(1, 1));
    EXPECT_EQ(prepare_error(p, many),
              "image batch contains 1025 images, exceeding the supported limit of 1024; split the request into "
              "smaller batches");
    // 1024 is inside the limit, so the bound is inclusive.
    auto ok = prepare_image_outputs(p, std::vector<DecodedImage>(1024, pattern_image(1, 1)));
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    // The output's `images` holds one prepared entry per input image.
    EXPECT_EQ(ok->front().images->size(), 1024u);
}

// Errors name the offending image by its position in the batch: the degenerate 0x5 image is the
// second entry, so it is reported as image 1.
TEST(PrepareImages, SourceSizeChecks) {
    const ImagePreprocessor p = stretch_to(8);
    EXPECT_EQ(prepare_error(p, {pattern_image(3, 3), RgbImage{0, 5, {}}}),
              "source image 1 has degenerate dimensions 0x5; provide an image with nonzero width and height");
    // Over the limit: the size is checked before the pixels are looked at.
    EXPECT_EQ(prepare_error(p, {RgbImage{4097, 4096, {}}}),
              "source image 0 dimensions 4097x4096 contain 16781312 pixels, exceeding the safety limit of 16777216; "
              "resize the image before preprocessing");
    // A 2x2 RGB image needs 2 * 2 * 3 = 12 bytes, so a buffer of 11 is rejected.
    EXPECT_EQ(prepare_error(p, {RgbImage{2, 2, std::vector<std::uint8_t>(11)}}),
              "source image 0 holds 11 bytes of pixels, expected 12 for 2x2 RGB");
    // 4096 * 4096 = 16777216 pixels equals the limit exactly and is accepted; the 4097x4096 case
    // above (16781312 pixels) is one row of 4096 too many.
    RgbImage limit{4096, 4096, std::vector<std::uint8_t>(std::size_t{4096} * 4096 * 3, 7)};
    auto ok = run(p, {limit});
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
}

// The fields of `PixelAreaResize` are a pixel floor, a pixel ceiling and a side factor. Each side
// becomes a multiple of the factor by rounding side/factor half to even: 42/28 = 1.5 rounds to 2
// and 70/28 = 2.5 also rounds to 2, so both give 56.
TEST(PrepareImages, PixelAreaRoundsHalfToEvenQuotient) {
    const PixelAreaResize p{1, 1'000'000, 28};
    EXPECT_EQ(pixel_area_size(p, 56, 42).value(), (std::pair<std::uint32_t, std::uint32_t>{56, 56}));
    EXPECT_EQ(pixel_area_size(p, 56, 70).value(), (std::pair<std::uint32_t, std::uint32_t>{56, 56}));
    // 100/28 ≈ 3.57 rounds to 4 (112) and 43/28 ≈ 1.54 rounds to 2 (56).
    EXPECT_EQ(pixel_area_size(p, 100, 43).value(), (std::pair<std::uint32_t, std::uint32_t>{112, 56}));
    // Above max_pixels the image shrinks; below min_pixels it grows.
    EXPECT_EQ(pixel_area_size({1, 784, 28}, 100, 100).value(), (std::pair<std::uint32_t, std::uint32_t>{28, 28}));
    // 84 * 84 = 7056 is below the 10000 floor, so the 10x10 source grows to the next multiple of
    // 28, 112 * 112 = 12544.
    EXPECT_EQ(pixel_area_size({10'000, 1'000'000, 28}, 10, 10).value(),
              (std::pair<std::uint32_t, std::uint32_t>{112, 112}));
    // The aspect ratio limit is inclusive: 201:1 is rejected while 200:1 (next line) passes.
    EXPECT_EQ(pixel_area_size({1, 1'000'000, 1}, 201, 1).error().to_string(),
              "pixel_area resize requires absolute aspect ratio <= 200, got 201");
    EXPECT_TRUE(pixel_area_size({1, 1'000'000, 1}, 200, 1).has_value());
    // A huge pixel ceiling lets the target exceed the 16777216-pixel safety guard, which is
    // checked after sizing.
    EXPECT_EQ(pixel_area_size({1, 1'000'000'000, 1}, 4097, 4096).error().to_string(),
              "pixel_area resize dimensions 4097x4096 require 16781312 pixels, exceeding the safety limit of "
              "16777216; reduce the configured image size");
}

// Sides are multiples of patch * pool = 32 and the area stays within 256 * 16 * 16 = 65536 pixels;
// 288 * 192 = 55296 fits.
TEST(PrepareImages, PatchBudgetTargets) {
    // 256 patches of 16 pixels, pooled by 2: multiples of 32 within 65536 pixels.
    EXPECT_EQ(patch_budget_size({16, 256, 2}, 640, 480).value(), (std::pair<std::uint32_t, std::uint32_t>{288, 192}));
    // A very wide source rounds its height to zero: height = m, width capped by the maximum side.
    EXPECT_EQ(patch_budget_size({16, 256, 2}, 4000, 10).value(), (std::pair<std::uint32_t, std::uint32_t>{2048, 32}));
    // The tall case mirrors the wide one, so the rule treats width and height the same.
    EXPECT_EQ(patch_budget_size({16, 256, 2}, 10, 4000).value(), (std::pair<std::uint32_t, std::uint32_t>{32, 2048}));
    // With one 16-pixel patch the budget is 256 pixels, so no side can reach the 16 * 4 = 64
    // multiple and both sides round to zero.
    EXPECT_EQ(patch_budget_size({16, 1, 4}, 64, 64).error().to_string(),
              "patch-budget resize for 64x64 rounded both dimensions to zero at size multiple 64");
    // 2^32 patches of side 2^32 cannot fit the pixel-count arithmetic, so sizing fails with an
    // overflow error rather than wrapping.
    EXPECT_EQ(patch_budget_size({1ull << 32, 1ull << 32, 1}, 64, 64).error().to_string(),
              "patch-budget target pixel count overflowed");
}

// Checks each `ResizeMode` against golden outputs produced by the Pillow-style reference resizes.
TEST(PrepareImages, CropAndPadGeometryMatchPillow) {
    const RgbImage photo = golden_source("photo640x480");
    // Crop scales 640x480 to cover 224 on the short side, giving 299x224 (640 * 224 / 480 ≈
    // 298.7), then keeps the centre: x offset (299 - 224) / 2 = 37.
    auto crop = resize_with_fit(photo, ImageInterpolation::Bicubic, ResizeMode::Crop, 224, 224);
    ASSERT_TRUE(crop.has_value());
    const RgbImage wide = golden_image("resize_photo640x480_bicubic_299x224.rgb", 299, 224);
    EXPECT_LE(max_difference(*crop, crop_image(wide, 37, 0, 224, 224).value()), 2);

    // Pad scales to fit inside 224, giving 224x168, and centres it vertically: y offset (224 -
    // 168) / 2 = 28.
    auto pad = resize_with_fit(photo, ImageInterpolation::Lanczos3, ResizeMode::Pad, 224, 224);
    ASSERT_TRUE(pad.has_value());
    const RgbImage fitted = golden_image("resize_photo640x480_lanczos3_224x168.rgb", 224, 168);
    EXPECT_LE(max_difference(crop_image(*pad, 0, 28, 224, 168).value(), fitted), 2);
    // Rows 0 and 27 lie above the fitted image and rows 196 (28 + 168) and 223 lie below it, so
    // every byte there must be the zero fill.
    for (std::uint32_t y : {0u, 27u, 196u, 223u}) {
        const std::uint8_t* row = pad->row(y);
        for (std::size_t i = 0; i < 224 * 3; ++i) ASSERT_EQ(row[i], 0) << "row " << y;
    }

    // Stretch ignores the aspect ratio and resizes straight to 224x224.
    auto stretch = resize_with_fit(photo, ImageInterpolation::Bilinear, ResizeMode::Stretch, 224, 224);
    EXPECT_LE(max_difference(*stretch, golden_image("resize_photo640x480_bilinear_224x224.rgb", 224, 224)), 2);
    // A zero target side is rejected before any resampling.
    EXPECT_EQ(resize_with_fit(photo, ImageInterpolation::Bicubic, ResizeMode::Crop, 0, 3).error().to_string(),
              "resized image dimensions must be greater than zero, got 0x3");
}

// The expected value is built step by step in float in list order (scale by 1/255, subtract the
// mean, divide by the std), and `EXPECT_EQ` demands exact float equality, not closeness.
TEST(PrepareImages, PixelStepsRunInSinglePrecisionInListOrder) {
    const PixelSteps steps{
        PixelStep::multiply(static_cast<float>(1.0 / 255.0)),
        PixelStep::normalize({0.48145466f, 0.4578275f, 0.40821073f}, {0.26862954f, 0.26130258f, 0.27577711f})};
    for (int v : {0, 1, 127, 128, 254, 255}) {
        for (std::size_t c = 0; c < 3; ++c) {
            // `volatile` forces each intermediate to be stored as a float, so the reference cannot
            // keep extra precision or fuse operations.
            volatile float x = static_cast<float>(v);
            x = x * steps[0].a[0];
            x = x - steps[1].a[c];
            x = x / steps[1].b[c];
            EXPECT_EQ(apply_pixel_steps(static_cast<std::uint8_t>(v), c, steps), x);
        }
    }
    // A divide step must round exactly like a plain float division.
    EXPECT_EQ(apply_pixel_steps(51, 0, PixelSteps{PixelStep::divide(255.0f)}), 51.0f / 255.0f);
}

// The resize target 4x5 equals the source size, so the tile holds the source pixels after the
// normalize step.
TEST(PrepareImages, TilesArePlanarAfterTheSteps) {
    const auto p = compiled({1, 3, 5, 4}, program("[{op: resize, size: {width: 4, height: 5}}, "
                                                  "{op: normalize, mean: [10, 20, 30], std: [2, 4, 8]}]",
                                                  kPixels));
    const RgbImage image = pattern_image(4, 5);
    auto runs = run(p, {image});
    ASSERT_TRUE(runs.has_value()) << runs.error().to_string();
    const PreparedImage& prepared = runs->front().images->front();
    ASSERT_EQ(prepared.tiles.size(), 1u);
    const auto& t = prepared.tiles[0];
    // One planar tile holds 3 channels * 5 rows * 4 columns = 60 floats.
    ASSERT_EQ(t.size(), 60u);
    for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                const float expected = apply_pixel_steps(image.row(y)[x * 3 + c], c, p.pixel_steps);
                // Channels are stored as separate planes: index c * 20 + y * 4 + x. For example,
                // channel 2 at y = 1, x = 3 sits at 40 + 4 + 3 = 47.
                EXPECT_EQ(t[c * 20 + y * 4 + x], expected);
            }
        }
    }
    // Without a tile step the grid is 1x1 and the first tile is the whole 4x5 transformed image.
    EXPECT_EQ(prepared.source_width, 4u);
    EXPECT_EQ(prepared.transformed_width, 4u);
    EXPECT_EQ(prepared.transformed_height, 5u);
    EXPECT_EQ(prepared.grid_columns, 1u);
    EXPECT_EQ(prepared.first_tile_width, 4u);
    EXPECT_FALSE(prepared.masks.has_value());

    std::vector<float> plane;
    // `append_channel_plane` for channel 2 must reproduce the tile's last plane, elements 40..59.
    append_channel_plane(image, 2, p.pixel_steps, plane);
    EXPECT_EQ(plane, std::vector<float>(t.begin() + 40, t.end()));
}

// One resize feeds two normalize branches. Outputs `a` and `c` both read `unit`, while `b` reads
// `signed`.
TEST(PrepareImages, NamedOutputsEachGetTheirBranchSteps) {
    const auto p = compiled(
        {1, 3, 8, 8},
        program(
            "[{op: decode, outputs: [img]}, {op: resize, size: 8, outputs: [r]}, "
            "{op: normalize, mean: [0, 0, 0], std: [255, 255, 255], inputs: [r], outputs: [unit]}, "
            "{op: normalize, mean: [127.5, 127.5, 127.5], std: [127.5, 127.5, 127.5], inputs: [r], outputs: [signed]}]",
            "[{source: unit, name: a, content: pixels, dtype: fp32}, "
            "{source: signed, name: b, content: pixels, dtype: fp32}, "
            "{source: unit, name: c, content: pixels, dtype: fp16}]"));
    auto runs = run(p, {pattern_image(8, 8)});
    ASSERT_TRUE(runs.has_value()) << runs.error().to_string();
    // There is one `PreparedOutput` per declared output, in declaration order.
    ASSERT_EQ(runs->size(), 3u);
    EXPECT_EQ((*runs)[0].output, 0u);
    EXPECT_EQ((*runs)[1].output, 1u);
    const float red = (*runs)[0].images->front().tiles[0][7];  // x = 7: red channel 255
    EXPECT_FLOAT_EQ(red, 1.0f);
    EXPECT_FLOAT_EQ((*runs)[1].images->front().tiles[0][7], 1.0f);
    // In the `signed` branch a 0 value maps to (0 - 127.5) / 127.5 = -1, and 255 maps to 1.
    EXPECT_FLOAT_EQ((*runs)[1].images->front().tiles[0][0], -1.0f);
    EXPECT_FLOAT_EQ((*runs)[0].images->front().tiles[0][0], 0.0f);
    // The same branch is prepared once and shared.
    EXPECT_EQ((*runs)[0].images, (*runs)[2].images);
}

// One 4096x4096 RGB image needs 4096 * 4096 * 3 = 50331648 fp32 elements, which is within the
// 67108864 budget; two images need twice that and are rejected.
TEST(PrepareImages, BatchElementBudget) {
    const ImagePreprocessor p = stretch_to(4096);
    auto one = run(p, {pattern_image(2, 2)});
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    EXPECT_EQ(one->front().images->front().tiles[0].size(), 50'331'648u);
    EXPECT_EQ(prepare_error(p, {pattern_image(2, 2), pattern_image(2, 2)}),
              "prepared image batch requires 100663296 fp32 elements, exceeding the safety limit of 67108864; reduce "
              "image dimensions, tile count, or batch size");
}

// ---- tiling ----

ImagePreprocessor tiled(const std::string& tile_fields, const std::string& resize = "") {
    // Builds a tile program for a 448x448 input. `resize`, when given, is pasted before the tile
    // step and must end with a comma and a space.
    return compiled({1, 3, 448, 448}, program("[" + resize + "{op: tile, " + tile_fields + "}]", kPixels));
}

// Anyres picks the grid that gives the most effective resolution and, on a tie, the least wasted
// canvas. For 1000x300 with max_tiles 6 and 336-pixel tiles, that is 3x1.
TEST(TileImages, DynamicAnyresPicksMostResolutionThenLeastWaste) {
    const auto p = tiled("tile_size: 336, max_tiles: 6, include_thumbnail: true, thumbnail_order: append",
                         "{op: resize, size: 336}, ");
    EXPECT_EQ(select_tile_grid(p, 1000, 300).value(), (TileGrid{3, 1}));
    // For a wide image, 1x2 (336x672) scales it by the same 0.336 as 1x1 but wastes more canvas,
    // so 1x1 wins in either list order.
    CompiledImageProgram two = p;
    two.tile_grids = {{1, 1}, {1, 2}};
    EXPECT_EQ(select_tile_grid(two, 1000, 300).value(), (TileGrid{1, 1}));
    two.tile_grids = {{1, 2}, {1, 1}};
    EXPECT_EQ(select_tile_grid(two, 1000, 300).value(), (TileGrid{1, 1}));
    CompiledImageProgram one = p;
    // With max_tiles 1 only 1x1 remains eligible.
    one.max_tiles = 1;
    EXPECT_EQ(select_tile_grid(one, 1000, 300).value(), (TileGrid{1, 1}));
    // The only listed grid, 2x2, needs 4 tiles, over max_tiles 1, so no grid remains.
    one.tile_grids = {{2, 2}};
    EXPECT_EQ(select_tile_grid(one, 1000, 300).error().to_string(), "no image tiling aspect ratio fits max_tiles");
    CompiledImageProgram fixed = p;
    // In fixed-grid mode the first listed grid, 2x3, is used even though 1x1 is also listed.
    fixed.tile_mode = TileMode::FixedGrid;
    fixed.tile_grids = {{2, 3}, {1, 1}};
    EXPECT_EQ(select_tile_grid(fixed, 1000, 300).value(), (TileGrid{2, 3}));

    // The tiles are windows of the resized canvas, the thumbnail last.
    const RgbImage source = golden_source("wide1000x300");
    auto runs = run(p, {source});
    ASSERT_TRUE(runs.has_value()) << runs.error().to_string();
    const PreparedImage& prepared = runs->front().images->front();
    EXPECT_EQ(prepared.grid_columns, 3u);
    EXPECT_EQ(prepared.grid_rows, 1u);
    // The canvas is the grid size times the tile size: 3 * 336 by 1 * 336.
    EXPECT_EQ(prepared.transformed_width, 1008u);
    EXPECT_EQ(prepared.transformed_height, 336u);
    // Three grid tiles plus the appended thumbnail.
    ASSERT_EQ(prepared.tiles.size(), 4u);
    auto tiles = tile_grid_image(p, source);
    ASSERT_TRUE(tiles.has_value());
    const RgbImage canvas = golden_image("resize_wide1000x300_bicubic_1008x336.rgb", 1008, 336);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Tile i is the canvas window starting at x = i * 336.
        EXPECT_LE(max_difference(tiles->tiles[i], crop_image(canvas, i * 336, 0, 336, 336).value()), 2) << i;
    }
    // The thumbnail is the whole source resized on its own to one tile, not a crop of the canvas.
    EXPECT_LE(max_difference(tiles->tiles[3], golden_image("resize_wide1000x300_bicubic_336x336.rgb", 336, 336)), 2);
    // Normalised tiles are the byte tiles after the steps (here none).
    EXPECT_EQ(prepared.tiles[1][0], static_cast<float>(tiles->tiles[1].pixels[0]));
}

// Runs the same program twice, differing only in whether the thumbnail is prepended or appended.
TEST(TileImages, ThumbnailOrderAndFirstTileSize) {
    const RgbImage source = pattern_image(700, 200);
    for (const auto& [order, first_is_thumbnail] :
         {std::pair{std::string("prepend"), true}, std::pair{std::string("append"), false}}) {
        const auto p = tiled("tile_size: 100, include_thumbnail: true, thumbnail_order: " + order);
        auto tiles = tile_grid_image(p, source);
        ASSERT_TRUE(tiles.has_value());
        ASSERT_EQ(tiles->tiles.size(), 4u);  // (3, 1) plus the thumbnail
        // The thumbnail is rebuilt with the program's own interpolation and resize mode, so exact
        // equality is expected.
        const RgbImage thumbnail = resize_with_fit(source, p.interpolation, p.resize_mode, 100, 100).value();
        EXPECT_EQ(tiles->tiles[first_is_thumbnail ? 0 : 3], thumbnail) << order;
        auto runs = run(p, {source});
        ASSERT_TRUE(runs.has_value());
        // The first tile is 100x100 for either order, because the thumbnail and the grid tiles
        // share one size.
        EXPECT_EQ(runs->front().images->front().first_tile_width, 100u);
        EXPECT_EQ(runs->front().images->front().first_tile_height, 100u);
    }
}

// With 1-pixel tiles the grid size sets the tile count directly: 65 * 64 = 4160 exceeds 4097.
TEST(TileImages, TileCountLimit) {
    CompiledImageProgram p = tiled("tile_size: 1, mode: fixed_grid");
    p.tile_grids = {{65, 64}};
    EXPECT_EQ(tile_grid_image(p, pattern_image(65, 64)).error().to_string(),
              "image tiling produces 4160 tiles, exceeding the supported limit of 4097; reduce max_tiles or the "
              "configured grid");
    // 64 * 64 = 4096 tiles plus a prepended thumbnail gives exactly 4097, which is allowed, so the
    // limit is inclusive and counts the thumbnail.
    p.tile_grids = {{64, 64}};
    p.include_thumbnail = true;
    p.thumbnail_order = ThumbnailOrder::Prepend;
    auto ok = tile_grid_image(p, pattern_image(64, 64));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->tiles.size(), 4097u);
}

// Dynamic_hd scales the 500x300 source to a height of 448, giving 746x448 (500 * 448 / 300 ≈
// 746.7). It then places that on a 2x1 canvas of 896x448, padded with the configured value 255.
TEST(TileImages, DynamicHdNaturalGridCanvasAndMasks) {
    const auto p = tiled("tile_size: 448, max_tiles: 12, mode: dynamic_hd, mask_patch_size: 14, canvas_pad_value: 255");
    const RgbImage source = golden_source("hd500x300");
    auto tiles = tile_dynamic_hd_image(p, source);
    ASSERT_TRUE(tiles.has_value()) << tiles.error().to_string();
    EXPECT_EQ(tiles->grid, (TileGrid{2, 1}));
    EXPECT_EQ(tiles->transformed_width, 896u);
    EXPECT_EQ(tiles->transformed_height, 448u);
    ASSERT_EQ(tiles->tiles.size(), 2u);
    ASSERT_TRUE(tiles->masks.has_value());
    ASSERT_EQ(tiles->masks->size(), 2u);
    const auto& first = (*tiles->masks)[0];
    const auto& second = (*tiles->masks)[1];
    // 448 / 14 = 32 mask cells per tile side.
    ASSERT_EQ(first.size(), 32u * 32u);
    for (std::size_t r = 0; r < 32; ++r) {
        for (std::size_t c = 0; c < 32; ++c) {
            EXPECT_EQ(first[r * 32 + c], 1);
            // The second tile holds 746 - 448 = 298 image columns, and 298 / 14 ≈ 21.3, so the
            // first 22 cell columns touch the image.
            EXPECT_EQ(second[r * 32 + c], c < 22 ? 1 : 0) << r << "," << c;
        }
    }
    // The image (746 x 448) sits at the top-left; the rest of the canvas is the pad value.
    const RgbImage resized = golden_image("resize_hd500x300_bicubic_746x448.rgb", 746, 448);
    EXPECT_LE(max_difference(tiles->tiles[0], crop_image(resized, 0, 0, 448, 448).value()), 2);
    EXPECT_LE(max_difference(crop_image(tiles->tiles[1], 0, 0, 298, 448).value(),
                             crop_image(resized, 448, 0, 298, 448).value()),
              2);
    // The 150 columns after x = 298 in the second tile are pure padding.
    const RgbImage padding = crop_image(tiles->tiles[1], 298, 0, 150, 448).value();
    for (std::uint8_t v : padding.pixels) ASSERT_EQ(v, 255);

    auto runs = run(p, {source});
    ASSERT_TRUE(runs.has_value());
    const PreparedImage& prepared = runs->front().images->front();
    ASSERT_TRUE(prepared.masks.has_value());
    // The full prepare path carries the tiler's masks through unchanged.
    EXPECT_EQ(*prepared.masks, *tiles->masks);
    EXPECT_EQ(prepared.transformed_width, 896u);
}

TEST(TileImages, DynamicHdGridChoice) {
    const auto four = tiled("tile_size: 448, max_tiles: 4, mode: dynamic_hd, mask_patch_size: 14, canvas_pad_value: 0");
    // Natural 3 x 3 is too many; (1,1) and (2,2) tie on the ratio and the larger wins for a large image.
    EXPECT_EQ(select_dynamic_hd_grid(four, 1000, 1000).value(), (TileGrid{2, 2}));
    // A small square image keeps its natural grid.
    EXPECT_EQ(select_dynamic_hd_grid(four, 300, 300).value(), (TileGrid{1, 1}));
    // 2000 x 500 has ratio 4: (4,1) matches exactly.
    EXPECT_EQ(select_dynamic_hd_grid(four, 2000, 500).value(), (TileGrid{4, 1}));

    const auto hd = tiled(
        "tile_size: 448, max_tiles: 1, mode: dynamic_hd, mask_patch_size: 14, canvas_pad_value: 0, "
        "include_thumbnail: true, thumbnail_order: prepend");
    // Scaling 4000x20 to width 448 leaves a height of 2, which is rejected as extreme.
    EXPECT_EQ(tile_dynamic_hd_image(hd, pattern_image(4000, 20)).error().to_string(),
              "dynamic_hd resize produced extreme dimensions 448x2; provide a less extreme source image");
    // A 300x200 source with max_tiles 1 and a prepended thumbnail gives two tiles: the thumbnail,
    // then one grid tile.
    auto with_thumbnail = tile_dynamic_hd_image(hd, pattern_image(300, 200));
    ASSERT_TRUE(with_thumbnail.has_value());
    ASSERT_EQ(with_thumbnail->tiles.size(), 2u);
    // Index 0 is the thumbnail, which is all image, so its mask is all ones.
    EXPECT_EQ((*with_thumbnail->masks)[0], std::vector<std::uint8_t>(32 * 32, 1));
    // 300 x 200 fills 448 x 298 of the canvas: the last 10 of 32 mask rows are padding.
    const auto& grid_mask = (*with_thumbnail->masks)[1];
    EXPECT_EQ(grid_mask[21 * 32 + 31], 1);
    EXPECT_EQ(grid_mask[22 * 32 + 0], 0);

    CompiledImageProgram missing = hd;
    // Dynamic_hd with a thumbnail needs `thumbnail_interpolation`; without it the call fails
    // instead of guessing.
    missing.thumbnail_interpolation.reset();
    EXPECT_EQ(tile_dynamic_hd_image(missing, pattern_image(30, 20)).error().to_string(),
              "dynamic_hd tile metadata is missing");
}

// Four threads each run the same const program five times and compare the result with a
// single-threaded run.
TEST(PrepareImages, ConcurrentRunsShareOneProgram) {
    const auto p = tiled(
        "tile_size: 112, mode: dynamic_hd, mask_patch_size: 14, canvas_pad_value: 7, "
        "include_thumbnail: true, thumbnail_order: append");
    const std::vector<DecodedImage> images{pattern_image(300, 170, 1), pattern_image(90, 260, 2)};
    auto expected = run(p, images);
    ASSERT_TRUE(expected.has_value());
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the counters are never written concurrently.
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                auto got = run(p, images);
                // Each matching run adds 1 (the bool converts to int), so a full pass gives 5 per
                // thread.
                same[static_cast<std::size_t>(t)] +=
                    got && got->front().images->at(0).tiles == expected->front().images->at(0).tiles &&
                    got->front().images->at(1).masks == expected->front().images->at(1).masks;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(same, std::vector<int>(4, 5));
}

}  // namespace
}  // namespace corvane::media
