/*
 * Tests that image-preprocessing metadata compiles into an ImagePreprocessor, using helpers from
 * test_support: `compiled` returns the compiled preprocessor, `compile_error` returns the error
 * text, and `program` builds a program from transform and output list strings. The plain tests
 * check which fields the compiler derives from the model's pixel input shape and the declared
 * transforms. The parameterised table pairs a shape and a program with the exact message it must
 * produce, where an empty message means it compiles. The last two tests check the 64-entry list
 * limits and the values each transform parameter compiles into.
 */
#include <gtest/gtest.h>

#include "media/program.hpp"
#include "test_support.hpp"

namespace corvane::media {
namespace {

using test::compile_error;
using test::compiled;
using test::kPixels;
using test::program;

// With no declared program, a rank-4 channels-first input compiles to fixed defaults: crop resize,
// bicubic interpolation, one 1x1 tile grid, a single divide-by-255 pixel step and one fp32 output
// named "pixels". The pixel shape is kept exactly as the model declares it.
TEST(ImageProgram, DefaultProgramForRank4Input) {
    // The empty braces pass a default-constructed program, which is the same "no program" path
    // that ImageProgramErrors takes when both of its strings are empty.
    const ImagePreprocessor p = compiled({1, 3, 224, 224}, {});
    EXPECT_EQ(p.resize_mode, ResizeMode::Crop);
    EXPECT_EQ(p.interpolation, ImageInterpolation::Bicubic);
    EXPECT_EQ(p.target_width, 224u);
    EXPECT_EQ(p.target_height, 224u);
    EXPECT_EQ(p.tile_mode, TileMode::None);
    // Even with tiling off, tile_size is set to the target side (224) and max_tiles to 1, so the
    // single 1x1 grid covers the whole image.
    EXPECT_EQ(p.tile_size, 224u);
    EXPECT_EQ(p.max_tiles, 1u);
    EXPECT_EQ(p.tile_grids, (std::vector<TileGrid>{{1, 1}}));
    // The default scaling is a divide step; CompiledParameters shows that a declared rescale
    // becomes a multiply step instead, so these are distinct step kinds when compared.
    EXPECT_EQ(p.pixel_steps, (PixelSteps{PixelStep::divide(255.0f)}));
    EXPECT_FALSE(p.branch_steps.has_value());
    ASSERT_EQ(p.outputs.size(), 1u);
    // The fields are, in order, the output name, content "pixels", no optional value, fp32 dtype,
    // no second optional value, and a false flag.
    EXPECT_EQ(p.outputs[0],
              (ImageOutputSpec{"pixels", "pixels", std::nullopt, ImageOutputDtype::Fp32, std::nullopt, false}));
    EXPECT_FALSE(p.channels_last);
    // The shape comes back unchanged because no resize was declared to replace its spatial axes.
    EXPECT_EQ(p.pixel_shape, (std::vector<std::int64_t>{1, 3, 224, 224}));
}

// A rank-4 shape whose last axis is 3 is read as channels-last. Height then comes from axis 1 and
// width from axis 2, so [1, 200, 300, 3] gives a 300-wide by 200-high target.
TEST(ImageProgram, ChannelsLastTakesHeightAndWidthFromAxes1And2) {
    // The height and width differ on purpose, so that mixing up the axes would fail the width and
    // height checks.
    const ImagePreprocessor p = compiled({1, 200, 300, 3}, {});
    EXPECT_TRUE(p.channels_last);
    EXPECT_EQ(p.target_width, 300u);
    EXPECT_EQ(p.target_height, 200u);
    EXPECT_EQ(p.pixel_shape, (std::vector<std::int64_t>{1, 200, 300, 3}));
}

// A declared resize overwrites the spatial entries of pixel_shape. A scalar size is a square, and
// the declared resize defaults to Stretch, unlike the Crop default of the legacy path.
TEST(ImageProgram, ResizeReplacesSpatialDimensionsOfPixelShape) {
    const ImagePreprocessor p = compiled({1, 3, 224, 224}, program("[{op: resize, size: 448}]", kPixels));
    EXPECT_EQ(p.pixel_shape, (std::vector<std::int64_t>{1, 3, 448, 448}));
    // This is Stretch even though the no-program default is Crop, so the mode default depends on
    // whether a program is declared.
    EXPECT_EQ(p.resize_mode, ResizeMode::Stretch);
    // With dynamic (-1) height and width, the resize size fills them in. Width 640 and height 480
    // land as [.., 480, 640] because channels-first shapes put height before width.
    const ImagePreprocessor q =
        compiled({1, 3, -1, -1}, program("[{op: resize, mode: crop, size: {width: 640, height: 480}}]", kPixels));
    EXPECT_EQ(q.pixel_shape, (std::vector<std::int64_t>{1, 3, 480, 640}));
    EXPECT_EQ(q.resize_mode, ResizeMode::Crop);
}

// With a declared program, a channel axis of 4 is not rejected, while the error table rejects [1,
// 4, 224, 224] when no program is given. The axis is neither 3-last nor RGB-first, and the layout
// falls back to channels-first, so axis 2 (224) is the height and axis 3 (112) is the width.
TEST(ImageProgram, DeclaredProgramOnUnknownChannelAxisIsChannelsFirst) {
    // The rescale step is here only so that a declared program exists; it has no resize, and the
    // target therefore still comes from the shape.
    const ImagePreprocessor p = compiled({1, 4, 224, 112}, program("[{op: rescale, scale: 0.5}]", kPixels));
    EXPECT_FALSE(p.channels_last);
    EXPECT_EQ(p.target_width, 112u);
    EXPECT_EQ(p.target_height, 224u);
    // Stretch is the resize mode a declared program gets even when it contains no resize
    // transform.
    EXPECT_EQ(p.resize_mode, ResizeMode::Stretch);
}

// One table row holds the model input shape, the transform and output list texts, and the exact
// compile error text expected for them.
struct ErrorCase {
    std::vector<std::int64_t> shape;
    std::string transforms;  // empty: no program
    std::string outputs;
    std::string message;  // empty: compiles
};

// The fixture adds nothing; it only binds ErrorCase rows to the ReportsExactMessage test below.
class ImageProgramErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each row compiles its shape and program and compares the whole error string, so any change in
// wording, numbers or check order shows up as a failure.
TEST_P(ImageProgramErrors, ReportsExactMessage) {
    const ErrorCase& c = GetParam();
    // Only when both strings are empty is the default "no program" used. If just one side is empty
    // it is replaced by "[]", so rows can reach the "outputs must not be empty" and "transforms
    // must not be empty" checks, which need one list present and the other empty.
    const auto p = c.transforms.empty() && c.outputs.empty()
                       ? metadata::ImagePreprocessingProgram{}
                       : program(c.transforms.empty() ? "[]" : c.transforms, c.outputs.empty() ? "[]" : c.outputs);
    // The transforms text is streamed into the failure message, because many rows share a shape
    // and differ only in their transforms.
    EXPECT_EQ(compile_error(c.shape, p), c.message) << c.transforms;
}

const std::string k4 = "[1, 3, 224, 224]";
// The helper wraps the given fields into a one-element transform list holding a tile op, e.g.
// tile("tile_size: 0") gives "[{op: tile, tile_size: 0}]".
std::string tile(const std::string& fields) { return "[{op: tile, " + fields + "}]"; }

// The rows are grouped by check. The shape checks cover an empty shape, zero or below -1
// dimensions, unresolved -1 axes, and dimensions that reach 2^32. The pixel cap is 16777216
// (4096*4096): 4096x4097 needs 16781312 pixels and fails, while size 4096 passes. Other groups
// cover the transform order rules, the 64-entry list limits and each operation's parameter checks.
// Some rows show limits that are easy to miss: pad target_length 0 is accepted, max_tiles 4096
// passes and 4097 fails, and dynamic_hd needs mask_patch_size to divide tile_size, so 14 passes
// and 15 fails for 336.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageProgramErrors,
    ::testing::Values(
        // shape checks
        ErrorCase{{}, "", "", "vision pixel input shape must not be empty"},
        ErrorCase{{1, 3, 0, 224}, "", "", "vision pixel input shape contains an invalid dimension: [1, 3, 0, 224]"},
        ErrorCase{{1, 3, -2, 224}, "", "", "vision pixel input shape contains an invalid dimension: [1, 3, -2, 224]"},
        ErrorCase{
            {1, 3, -1, -1}, "", "", "dynamic vision input width requires preprocessing.image.resize.size metadata"},
        ErrorCase{
            {1, 3, -1, 224}, "", "", "dynamic vision input height requires preprocessing.image.resize.size metadata"},
        ErrorCase{{1, 3, 1, 4294967296}, "", "", "vision input width dimension 4294967296 is too large"},
        ErrorCase{{1, 3, 4294967296, 1}, "", "", "vision input height dimension 4294967296 is too large"},
        ErrorCase{{1, 3, 4097, 4096},
                  "",
                  "",
                  "image resize dimensions 4096x4097 require 16781312 pixels, exceeding the safety limit of 16777216; "
                  "reduce the configured image size"},
        ErrorCase{{1, 4, 224, 224},
                  "",
                  "",
                  "vision input must declare an RGB channel dimension, but the model declares [1, 4, 224, 224]"},
        ErrorCase{{1, 3, 224},
                  "",
                  "",
                  "legacy image preprocessing requires a rank-4 vision input, but the model declares [1, 3, 224]; "
                  "packed inputs require preprocessing.image.transforms and outputs"},
        ErrorCase{{1, 3, 224},
                  "[{op: rescale, scale: 0.5}]",
                  kPixels,
                  "dynamic vision input width requires preprocessing.image.resize.size metadata"},
        // list limits
        ErrorCase{{1, 3, 224, 224},
                  "[]",
                  kPixels,
                  "preprocessing.image.transforms must not be empty when typed image outputs are declared"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: decode}]",
                  "[]",
                  "preprocessing.image.outputs must not be empty when typed image transforms are declared"},
        // order rules
        ErrorCase{{1, 3, 224, 224},
                  "[{op: rescale, scale: 1}, {op: decode}]",
                  kPixels,
                  "decode_rgb must be the first image transform"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: convert_rgb}]",
                  kPixels,
                  "convert_rgb must follow decode and precede image transforms"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: decode}, {op: rescale, scale: 1}, {op: convert_rgb}]",
                  kPixels,
                  "convert_rgb must follow decode and precede image transforms"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, size: 8}, {op: resize, size: 8}]",
                  kPixels,
                  "resize must occur once and before tile, rescale, normalize, patchify, or pad"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: tile, tile_size: 8}, {op: resize, size: 8}]",
                  kPixels,
                  "resize must occur once and before tile, rescale, normalize, patchify, or pad"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14}, {op: rescale, scale: 1}]",
                  kPixels,
                  "rescale must occur before patchify or pad"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14}, {op: normalize, mean: [0,0,0], std: [1,1,1]}]",
                  kPixels,
                  "normalize must occur before patchify or pad"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: tile, tile_size: 8}, {op: tile, tile_size: 8}]",
                  kPixels,
                  "tile must occur once and before patchify or pad"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14}, {op: patchify, patch_size: 14}]",
                  kPixels,
                  "patchify must occur once and before pad"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14, flatten: false}]",
                  kPixels,
                  "image patchify flatten=false requires a following flatten transform before packed output"},
        ErrorCase{{1, 3, 224, 224}, "[{op: patchify, patch_size: 14, flatten: false}, {op: flatten}]", kPixels, ""},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14, flatten: false}, {op: flatten}, {op: flatten}]",
                  kPixels,
                  "flatten must follow one unflattened patchify transform and precede pad"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14}, {op: flatten}]",
                  kPixels,
                  "flatten must follow one unflattened patchify transform and precede pad"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: pad, target_length: 4}, {op: patchify, patch_size: 14}]",
                  kPixels,
                  "image pad transform requires a preceding patchify transform"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14}, {op: pad, target_length: 4}, {op: pad, target_length: 4}]",
                  kPixels,
                  "image pad transform may occur only once"},
        ErrorCase{{1, 3, 224, 224}, "[{op: patchify, patch_size: 14}, {op: pad, target_length: 0}]", kPixels, ""},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14}, {op: pad}]",
                  kPixels,
                  "image pad transform requires target_length metadata"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14}, {op: pad, target_length: 1, pad_value: .inf}]",
                  kPixels,
                  "image pad transform pad_value must be finite"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: blur}]",
                  kPixels,
                  "unsupported required image transform 'blur'; supported operations are decode, decode_rgb, "
                  "convert_rgb, resize, rescale, normalize, tile, patchify, flatten, emit_original_size, "
                  "emit_transformed_size, emit_validity_mask, emit_patch_coordinates, emit_grid_coordinates, and pad"},
        // rescale and normalize
        ErrorCase{{1, 3, 224, 224}, "[{op: rescale}]", kPixels, "image rescale transform requires scale metadata"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: rescale, scale: 1e39}]",
                  kPixels,
                  "image rescale scale must be finite and representable as fp32"},
        ErrorCase{
            {1, 3, 224, 224}, "[{op: normalize, std: [1, 1, 1]}]", kPixels, "image normalize transform requires mean"},
        ErrorCase{
            {1, 3, 224, 224}, "[{op: normalize, mean: [0, 0, 0]}]", kPixels, "image normalize transform requires std"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: normalize, mean: [0.5, 0.5], std: [1, 1, 1]}]",
                  kPixels,
                  "image normalize transform mean must contain 3 RGB values, got 2"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: normalize, mean: [0.5, 0.5, 0.5], std: [1, 0, 1]}]",
                  kPixels,
                  "image normalization mean/std values must be finite and std must be greater than zero"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: normalize, mean: [.nan, 0.5, 0.5], std: [1, 1, 1]}]",
                  kPixels,
                  "image normalization mean/std values must be finite and std must be greater than zero"},
        // resize parameters
        ErrorCase{{1, 3, 224, 224}, "[{op: resize}]", kPixels, "image resize transform requires size metadata"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, mode: squash, size: 8}]",
                  kPixels,
                  "unsupported image resize transform mode 'squash'; expected stretch, crop, pad, pixel_area, or "
                  "aspect_ratio_patch_budget"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, size: 8, interpolation: nearest}]",
                  kPixels,
                  "unsupported image interpolation 'nearest'"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, size: 0}]",
                  kPixels,
                  "image resize dimensions must be greater than zero, got 0x0"},
        ErrorCase{{1, 3, 224, 224}, "[{op: resize, size: 4096}]", kPixels, ""},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, size: {width: 4097, height: 4096}}]",
                  kPixels,
                  "image resize dimensions 4097x4096 require 16781312 pixels, exceeding the safety limit of 16777216; "
                  "reduce the configured image size"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, mode: pixel_area, max_pixels: 9, size_multiple: 2}]",
                  kPixels,
                  "pixel_area resize requires min_pixels metadata"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, mode: pixel_area, min_pixels: 1, size_multiple: 2}]",
                  kPixels,
                  "pixel_area resize requires max_pixels metadata"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, mode: pixel_area, min_pixels: 1, max_pixels: 9}]",
                  kPixels,
                  "pixel_area resize requires size_multiple metadata"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, mode: pixel_area, min_pixels: 10, max_pixels: 9, size_multiple: 2}]",
                  kPixels,
                  "pixel_area resize requires 0 < min_pixels <= max_pixels and size_multiple > 0"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, mode: pixel_area, size: 8, min_pixels: 1, max_pixels: 9, size_multiple: 2}]",
                  kPixels,
                  "pixel_area resize computes its target from the source image and must not declare size"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, mode: aspect_ratio_patch_budget, max_patches: 4, pooling_kernel_size: 1}]",
                  kPixels,
                  "aspect_ratio_patch_budget resize requires patch_size metadata"},
        ErrorCase{
            {1, 3, 224, 224},
            "[{op: resize, mode: aspect_ratio_patch_budget, patch_size: 0, max_patches: 4, pooling_kernel_size: 1}]",
            kPixels,
            "aspect_ratio_patch_budget resize parameters must be greater than zero"},
        ErrorCase{
            {1, 3, 224, 224},
            "[{op: resize, mode: aspect_ratio_patch_budget, patch_size: 4097, max_patches: 4, pooling_kernel_size: 1}]",
            kPixels,
            "image resize dimensions 4097x4097 require 16785409 pixels, exceeding the safety limit of 16777216; "
            "reduce the configured image size"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: resize, mode: aspect_ratio_patch_budget, patch_size: 4294967296, max_patches: 4, "
                  "pooling_kernel_size: 1}]",
                  kPixels,
                  "dynamic resize alignment is too large"},
        // tile parameters
        ErrorCase{{1, 3, 224, 224}, "[{op: tile}]", kPixels, "image tile transform requires tile_size metadata"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 0"),
                  kPixels,
                  "image tile transform tile_size must be greater than zero"},
        ErrorCase{{1, 3, 224, 224}, tile("tile_size: 4294967296"), kPixels, "image tile_size is too large"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 8, max_tiles: 0"),
                  kPixels,
                  "image tile transform max_tiles must be greater than zero"},
        ErrorCase{{1, 3, 224, 224}, tile("tile_size: 8, max_tiles: 4096"), kPixels, ""},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 8, max_tiles: 4097"),
                  kPixels,
                  "image tile transform max_tiles 4097 exceeds the supported limit of 4096; reduce max_tiles"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 8, mode: spiral"),
                  kPixels,
                  "unsupported image tile transform mode 'spiral'; expected dynamic_anyres, fixed_grid, or dynamic_hd"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 8, thumbnail_order: middle"),
                  kPixels,
                  "unsupported image thumbnail_order 'middle'; expected none, prepend, or append"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 8, include_thumbnail: true"),
                  kPixels,
                  "image tile include_thumbnail=true conflicts with thumbnail_order=None"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 8, thumbnail_order: append"),
                  kPixels,
                  "image tile include_thumbnail=false conflicts with thumbnail_order=Append"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 336, mode: dynamic_hd, canvas_pad_value: 0"),
                  kPixels,
                  "dynamic_hd tile requires mask_patch_size metadata"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 336, mode: dynamic_hd, mask_patch_size: 14, canvas_pad_value: 255"),
                  kPixels,
                  ""},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 336, mode: dynamic_hd, mask_patch_size: 15, canvas_pad_value: 0"),
                  kPixels,
                  "dynamic_hd mask_patch_size must be greater than zero and divide tile_size"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 336, mode: dynamic_hd, mask_patch_size: 14"),
                  kPixels,
                  "dynamic_hd tile requires canvas_pad_value metadata"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 336, mode: dynamic_hd, mask_patch_size: 14, canvas_pad_value: 255.5"),
                  kPixels,
                  "dynamic_hd canvas_pad_value must be an integer in the range 0..=255, got 255.5"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 336, mode: dynamic_hd, mask_patch_size: 14, canvas_pad_value: 256"),
                  kPixels,
                  "dynamic_hd canvas_pad_value must be an integer in the range 0..=255, got 256"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 336, mode: dynamic_hd, mask_patch_size: 14, canvas_pad_value: -1"),
                  kPixels,
                  "dynamic_hd canvas_pad_value must be an integer in the range 0..=255, got -1"},
        ErrorCase{{1, 3, 224, 224},
                  tile("tile_size: 336, mode: dynamic_hd, mask_patch_size: 14, canvas_pad_value: 0, "
                       "thumbnail_interpolation: box"),
                  kPixels,
                  "unsupported image interpolation 'box'"},
        // patchify parameters
        ErrorCase{
            {1, 3, 224, 224}, "[{op: patchify}]", kPixels, "image patchify transform requires patch_size metadata"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 0}]",
                  kPixels,
                  "image patchify patch_size must be greater than zero"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14, merge_size: 0}]",
                  kPixels,
                  "image patchify temporal_patch_size and merge_size must be greater than zero"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14, channel_order: planar}]",
                  kPixels,
                  "unsupported image patchify channel_order 'planar'; expected channels_first or channels_last"},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: patchify, patch_size: 14, coordinate_order: zyx}]",
                  kPixels,
                  "unsupported image patchify coordinate_order 'zyx'; expected yx or xy"},
        // output dtypes
        ErrorCase{{1, 3, 224, 224},
                  "[{op: decode}]",
                  "[{name: a, content: pixels, dtype: float32}, {name: b, content: pixels, dtype: half}]",
                  ""},
        ErrorCase{{1, 3, 224, 224},
                  "[{op: decode}]",
                  "[{name: a, content: pixels, dtype: float64}]",
                  "image output declares unsupported dtype 'float64'; supported dtypes are fp32, fp16, bf16, int64, "
                  "int32, int8, uint8, and bool"}));

// Both list caps are inclusive at 64. Sixty-four emit_original_size transforms compile, and a
// sixty-fifth fails, with the count stated in the message.
TEST(ImageProgram, TransformAndOutputLimits) {
    std::string sixty_four = "[", sixty_five;
    // The loop adds a comma before every entry except the first; sixty_five is then built from the
    // still-unclosed sixty_four text before the bracket is added.
    for (int i = 0; i < 64; ++i) sixty_four += std::string(i ? ", " : "") + "{op: emit_original_size}";
    sixty_five = sixty_four + ", {op: emit_original_size}]";
    sixty_four += "]";
    // An empty string means compile_error found no error; the 8x8 shape keeps the run well under
    // every size limit.
    EXPECT_EQ(compile_error({1, 3, 8, 8}, program(sixty_four, kPixels)), "");
    EXPECT_EQ(compile_error({1, 3, 8, 8}, program(sixty_five, kPixels)),
              "preprocessing.image.transforms contains 65 entries, exceeding the supported limit of 64");
    // All 65 outputs reuse the name "o". The expected message is the count limit, so that check
    // fires before any per-entry check on repeated names could.
    std::string outputs = "[";
    for (int i = 0; i < 65; ++i) outputs += std::string(i ? ", " : "") + "{name: o, content: pixels, dtype: fp32}";
    outputs += "]";
    EXPECT_EQ(compile_error({1, 3, 8, 8}, program("[{op: decode}]", outputs)),
              "preprocessing.image.outputs contains 65 entries, exceeding the supported limit of 64");
}

// Checks that each parsed transform parameter lands in the right ImagePreprocessor field,
// including the defaults that tile fills in and the string-to-enum maps for interpolation,
// channel_order and coordinate_order.
TEST(ImageProgram, CompiledParameters) {
    const auto area = compiled(
        {1, 3, -1, -1},
        program("[{op: resize, mode: pixel_area, min_pixels: 100, max_pixels: 1000, size_multiple: 28}]", kPixels));
    EXPECT_EQ(area.resize_mode, ResizeMode::PixelArea);
    // For pixel_area with a fully dynamic input, the compiled target is size_multiple on each side
    // (28x28), while the real size is computed later from the source image using the
    // PixelAreaResize parameters.
    EXPECT_EQ(area.target_width, 28u);
    EXPECT_EQ(area.target_height, 28u);
    // dynamic_resize is a variant; std::get would throw if the compiler had stored a different
    // alternative, so this line also checks which resize kind was chosen.
    EXPECT_EQ(std::get<PixelAreaResize>(area.dynamic_resize), (PixelAreaResize{100, 1000, 28}));

    // The interpolation string "lanczos" is expected to map to ImageInterpolation::Lanczos3.
    const auto budget = compiled(
        {1, 3, -1, -1}, program("[{op: resize, mode: aspect_ratio_patch_budget, patch_size: 16, max_patches: 256, "
                                "pooling_kernel_size: 3, interpolation: lanczos}]",
                                kPixels));
    // 48 equals patch_size 16 times pooling_kernel_size 3. This agrees with the table row where
    // patch_size 4097 and kernel 1 produce a 4097x4097 size error, and with the huge patch_size
    // row failing as "dynamic resize alignment is too large".
    EXPECT_EQ(budget.target_width, 48u);
    EXPECT_EQ(budget.interpolation, ImageInterpolation::Lanczos3);
    EXPECT_EQ(std::get<PatchBudgetResize>(budget.dynamic_resize), (PatchBudgetResize{16, 256, 3}));

    // A tile transform with no mode compiles to DynamicAnyres with max_tiles 6 and the grids from
    // default_tile_grids(). The earlier resize keeps its pad mode, because resize before tile is
    // an allowed order.
    const auto tiled = compiled({1, 3, 336, 336}, program("[{op: resize, size: 336, mode: pad}, {op: tile, "
                                                          "tile_size: 336}]",
                                                          kPixels));
    EXPECT_EQ(tiled.tile_mode, TileMode::DynamicAnyres);
    EXPECT_EQ(tiled.max_tiles, 6u);
    EXPECT_EQ(tiled.tile_grids, default_tile_grids());
    EXPECT_EQ(tiled.resize_mode, ResizeMode::Pad);

    // A dynamic_hd tile with every parameter given; canvas_pad_value 255 is the top of the
    // accepted 0..=255 integer range checked in the table.
    const auto hd = compiled(
        {1, 3, 448, 448}, program("[{op: tile, tile_size: 448, mode: dynamic_hd, max_tiles: 12, mask_patch_size: 14, "
                                  "canvas_pad_value: 255, include_thumbnail: true, thumbnail_order: prepend, "
                                  "thumbnail_interpolation: bilinear}]",
                                  kPixels));
    EXPECT_EQ(hd.tile_mode, TileMode::DynamicHd);
    EXPECT_EQ(hd.canvas_pad_value, 255);
    EXPECT_EQ(hd.mask_patch_size, 14u);
    EXPECT_EQ(hd.thumbnail_interpolation, ImageInterpolation::Bilinear);
    EXPECT_EQ(hd.thumbnail_order, ThumbnailOrder::Prepend);
    EXPECT_TRUE(hd.include_thumbnail);

    // Rescale then normalize compile into two pixel steps in the declared order.
    const auto steps = compiled({1, 3, 8, 8}, program("[{op: rescale, scale: 0.00392156862745098}, {op: normalize, "
                                                      "mean: [0.5, 0.4, 0.3], std: [0.2, 0.25, 0.5]}]",
                                                      kPixels));
    ASSERT_EQ(steps.pixel_steps.size(), 2u);
    // The scale is parsed as a double and narrowed to float when stored, so the expected step
    // narrows the same literal with the same cast to compare equal.
    EXPECT_EQ(steps.pixel_steps[0], PixelStep::multiply(static_cast<float>(0.00392156862745098)));
    EXPECT_EQ(steps.pixel_steps[1], PixelStep::normalize({0.5f, 0.4f, 0.3f}, {0.2f, 0.25f, 0.5f}));

    // A rank-2 input is accepted here because transforms and outputs are declared; the legacy
    // rank-4 rule in the table applies only when they are not. The shape is not dynamic, so the
    // resize does not rewrite it.
    const auto patches =
        compiled({1, 1176}, program("[{op: resize, size: 28}, {op: patchify, patch_size: 14, "
                                    "temporal_patch_size: 2, merge_size: 2, channel_order: hwc, "
                                    "coordinate_order: xy}, {op: pad, target_length: 8, pad_value: -1}]",
                                    kPixels));
    // The fields are, in order, patch_size, temporal_patch_size, merge_size, channel order and
    // coordinate order; "hwc" maps to ChannelsLast and "xy" to Xy.
    EXPECT_EQ(patches.patchify,
              (PatchifySettings{14, 2, 2, PatchChannelOrder::ChannelsLast, PatchCoordinateOrder::Xy}));
    // PadSettings holds the pad value first (stored as a double, -1.0) and then the target length
    // (8).
    EXPECT_EQ(patches.pad, (PadSettings{-1.0, 8}));
    EXPECT_EQ(patches.pixel_shape, (std::vector<std::int64_t>{1, 1176}));
}

}  // namespace
}  // namespace corvane::media
