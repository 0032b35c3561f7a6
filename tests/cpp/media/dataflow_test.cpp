/*
 * Checks how the image preprocessing compiler turns a transform list and an output binding list,
 * both written as inline flow-style maps, into a program or a single error message. Each row of
 * the parameterized table goes through program and compile_error with the shared shape. Its
 * message is compared in full, and an empty string means success. Two further tests compile a
 * forked normalize program to inspect its per-value pixel step lists and bindings. They also check
 * how the unknown-op message and is_explicitly_named treat programs whose transforms carry no
 * outputs key.
 */
#include <gtest/gtest.h>

#include "media/dataflow.hpp"
#include "test_support.hpp"

namespace corvane::media {
namespace {

using test::compile_error;
using test::compiled;
using test::program;

// Declared input shape shared by every compile in this file, table rows included, so changing it
// affects all of them at once.
const std::vector<std::int64_t> kShape{1, 3, 224, 224};

// One table row; name also becomes the generated test's suffix through the lambda that closes
// INSTANTIATE_TEST_SUITE_P, so it must stay unique and use only letters, digits and underscores.
struct DataflowCase {
    std::string name;
    // Text of the transform list, the first argument to program; each map holds op, its settings
    // and optional inputs and outputs lists.
    std::string transforms;
    // Text of the output binding list, the second argument to program; source links a binding to a
    // transform output name.
    std::string outputs;
    std::string message;  // empty: compiles
};

// Fixture with no state; it exists only so TEST_P can read each DataflowCase through GetParam.
class ImageDataflow : public ::testing::TestWithParam<DataflowCase> {};

TEST_P(ImageDataflow, ReportsExactMessage) {
    const DataflowCase& c = GetParam();
    // Whole-string equality means any change in the wording, index or quoting of a compiler
    // message breaks its row, and success rows pass only when compile_error yields an empty
    // string.
    EXPECT_EQ(compile_error(kShape, program(c.transforms, c.outputs)), c.message);
}

// Rows pin down the rules and their order. A source on any binding makes the program explicitly
// named, so each transform then needs outputs. An omitted inputs list takes the preceding
// transform's value, which is why a second decode_rgb fails and why transform 4 fails after pad
// produced pp and pc. Transform faults are reported before binding faults. Binding pixels to img
// fails once a resize follows it, yet emit_original_size may still read img. An unknown content
// such as depth is reported as a kind mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageDataflow,
    ::testing::Values(
        DataflowCase{"SourceOnlyMakesProgramNamed", "[{op: decode}, {op: resize, size: 8}]",
                     "[{source: img, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 0 ('decode') must declare outputs in an explicitly named preprocessing program"},
        DataflowCase{"DecodeWithEmptyInputs", "[{op: decode_rgb, inputs: [], outputs: [img]}]",
                     "[{source: img, name: pixels, content: pixels, dtype: fp32}]", ""},
        DataflowCase{"DecodeTakesPrecedingValue",
                     "[{op: decode_rgb, inputs: [], outputs: [img]}, {op: decode_rgb, outputs: [again]}]",
                     "[{source: img, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 1 ('decode_rgb') must not declare inputs"},
        DataflowCase{"ResizeWithTwoOutputs", "[{op: decode, outputs: [img]}, {op: resize, size: 8, outputs: [a, b]}]",
                     "[{source: a, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 1 ('resize') declares 2 outputs, but this operation produces 1; fix "
                     "preprocessing.image.transforms[1].outputs"},
        DataflowCase{
            "ReadsLaterValue",
            "[{op: decode, outputs: [img]}, {op: rescale, scale: 1, inputs: [late], outputs: [x]}, "
            "{op: resize, size: 8, inputs: [img], outputs: [late]}]",
            "[{source: x, name: pixels, content: pixels, dtype: fp32}]",
            "image transform 1 ('rescale') consumes unknown value 'late'; declare a preceding transform output "
            "with that name"},
        DataflowCase{"Redefinition", "[{op: decode, outputs: [img]}, {op: rescale, scale: 1, outputs: [img]}]",
                     "[{source: img, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 1 ('rescale') redefines value 'img'; transform output names must be unique"},
        DataflowCase{"EmptyOutputName", "[{op: decode, outputs: ['']}]",
                     "[{source: x, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 0 declares an empty output name"},
        DataflowCase{"AmbiguousInputs",
                     "[{op: decode, outputs: [img]}, {op: patchify, patch_size: 14, outputs: [p]}, "
                     "{op: emit_patch_coordinates, outputs: [c]}, {op: pad, target_length: 4, inputs: [p, c], outputs: "
                     "[pp, pc]}, "
                     "{op: emit_grid_coordinates, outputs: [g]}]",
                     "[{source: pp, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 4 ('emit_grid_coordinates') must declare inputs because the preceding transform "
                     "produced 2 values"},
        DataflowCase{"PadOfPatchesAndCoordinates",
                     "[{op: decode, outputs: [img]}, {op: patchify, patch_size: 14, outputs: [p]}, "
                     "{op: emit_patch_coordinates, inputs: [p], outputs: [c]}, "
                     "{op: pad, target_length: 4, inputs: [p, c], outputs: [pp, pc]}]",
                     "[{source: pp, name: pixels, content: pixels, dtype: fp32}, "
                     "{source: pc, name: coords, content: patch_coordinates, dtype: int64}]",
                     ""},
        DataflowCase{"PadNeedsTwoNames",
                     "[{op: decode, outputs: [img]}, {op: patchify, patch_size: 14, outputs: [p]}, "
                     "{op: emit_patch_coordinates, inputs: [p], outputs: [c]}, "
                     "{op: pad, target_length: 4, inputs: [p, c], outputs: [pp]}]",
                     "[{source: pp, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 3 ('pad') declares 1 outputs, but this operation produces 2; fix "
                     "preprocessing.image.transforms[3].outputs"},
        DataflowCase{"PadOfRaster",
                     "[{op: decode, outputs: [img]}, {op: patchify, patch_size: 14, inputs: [img], outputs: [p]}, "
                     "{op: pad, target_length: 4, inputs: [img], outputs: [x]}]",
                     "[{source: x, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 2 ('pad') cannot pad input Raster; expected patches or coordinates"},
        DataflowCase{"PadWithoutInputs",
                     "[{op: decode, outputs: [img]}, {op: pad, target_length: 4, inputs: [], outputs: []}]",
                     "[{source: img, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 1 ('pad') expects at least one input"},
        DataflowCase{"TwoInputsToResize",
                     "[{op: decode, outputs: [img]}, {op: resize, size: 8, inputs: [img, img], outputs: [r]}]",
                     "[{source: r, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 1 ('resize') expects one input, got 2"},
        DataflowCase{"IncompatibleKind",
                     "[{op: decode, outputs: [img]}, {op: tile, tile_size: 8, outputs: [t]}, {op: resize, size: 8, "
                     "outputs: [r]}]",
                     "[{source: r, name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 2 ('resize') received incompatible input Tiles"},
        DataflowCase{"UnknownOpNamesIndex", "[{op: decode, outputs: [img]}, {op: sharpen, outputs: [s]}]",
                     "[{source: s, name: pixels, content: pixels, dtype: fp32}]",
                     "unsupported required image transform 'sharpen' at preprocessing.image.transforms[1]"},
        DataflowCase{"TransformFaultBeforeBindingFault", "[{op: decode, outputs: [img]}, {op: resize, size: 8}]",
                     "[{name: pixels, content: pixels, dtype: fp32}]",
                     "image transform 1 ('resize') must declare outputs in an explicitly named preprocessing program"},
        DataflowCase{"BindingWithoutSource", "[{op: decode, outputs: [img]}]",
                     "[{name: pixels, content: pixels, dtype: fp32}]",
                     "image output 'pixels' must declare source in an explicitly named preprocessing program"},
        DataflowCase{"BindingUnknownSource", "[{op: decode, outputs: [img]}]",
                     "[{source: nope, name: pixels, content: pixels, dtype: fp32}]",
                     "image output 'pixels' selects unknown source 'nope'; choose a declared transform output"},
        DataflowCase{"PixelsFromDecodedValueOfResizingProgram",
                     "[{op: decode, outputs: [img]}, {op: resize, size: 8, outputs: [r]}]",
                     "[{source: img, name: pixels, content: pixels, dtype: fp32}]",
                     "image output 'pixels' selects source 'img' from a structural branch that the current packer "
                     "cannot execute independently; resize, tile, patchify, flatten, and pad must follow the output's "
                     "selected dataflow path"},
        DataflowCase{"OriginalSizeFromDecodedValue",
                     "[{op: decode, outputs: [img]}, {op: resize, size: 8, outputs: [r]}, "
                     "{op: emit_original_size, inputs: [img], outputs: [size]}]",
                     "[{source: r, name: pixels, content: pixels, dtype: fp32}, "
                     "{source: size, name: sizes, content: original_size, dtype: int64}]",
                     ""},
        DataflowCase{"ContentKindMismatch", "[{op: decode, outputs: [img]}, {op: resize, size: 8, outputs: [r]}]",
                     "[{source: r, name: sizes, content: original_size, dtype: int64}]",
                     "image output 'sizes' declares content 'original_size' but source 'r' carries Raster; bind the "
                     "output to a compatible transform value"},
        DataflowCase{"UnknownContent", "[{op: decode, outputs: [img]}]",
                     "[{source: img, name: x, content: depth, dtype: fp32}]",
                     "image output 'x' declares content 'depth' but source 'img' carries Raster; bind the output to a "
                     "compatible transform value"},
        DataflowCase{"PixelsMustBePatchesWhenPatchified",
                     "[{op: decode, outputs: [img]}, {op: patchify, patch_size: 14, outputs: [p]}]",
                     "[{source: img, name: pixels, content: pixels, dtype: fp32}]",
                     "image output 'pixels' declares content 'pixels' but source 'img' carries Raster; bind the output "
                     "to a compatible transform value"},
        DataflowCase{"TileMaskAndTransformedSize",
                     "[{op: decode, outputs: [img]}, {op: tile, tile_size: 448, mode: dynamic_hd, mask_patch_size: 14, "
                     "canvas_pad_value: 0, outputs: [t]}, {op: emit_validity_mask, outputs: [m]}, "
                     "{op: emit_transformed_size, inputs: [t], outputs: [ts]}]",
                     "[{source: t, name: pixels, content: pixels, dtype: fp32}, "
                     "{source: m, name: mask, content: validity_mask, dtype: bool}, "
                     "{source: ts, name: size, content: transformed_size, dtype: int64}]",
                     ""},
        DataflowCase{"BranchNormalizeChecksBeforeOrderRules",
                     "[{op: decode, outputs: [img]}, {op: normalize, mean: [1, 2], std: [1, 1, 1], outputs: [n]}]",
                     "[{source: n, name: pixels, content: pixels, dtype: fp32}]",
                     "image normalize transform mean must contain 3 RGB values, got 2"},
        DataflowCase{"RescaleNeedsScale", "[{op: decode, outputs: [img]}, {op: rescale, outputs: [n]}]",
                     "[{source: n, name: pixels, content: pixels, dtype: fp32}]",
                     "image rescale transform requires scale metadata"}),
    [](const auto& info) { return info.param.name; });

// Two normalize transforms read the same rescaled value and so form a fork; each branch must carry
// the shared rescale plus only its own normalize, never its sibling's.
TEST(ImageDataflow, ForkedNormalizeBranchesKeepOnlyTheirOwnSteps) {
    const auto p = compiled(
        kShape, program("[{op: decode, outputs: [img]}, {op: resize, size: 16, outputs: [r]}, "
                        "{op: rescale, scale: 0.5, outputs: [scaled]}, "
                        "{op: normalize, mean: [0.1, 0.2, 0.3], std: [1, 2, 3], inputs: [scaled], outputs: [a]}, "
                        "{op: normalize, mean: [0.5, 0.5, 0.5], std: [0.5, 0.5, 0.5], inputs: [scaled], outputs: [b]}]",
                        "[{source: a, name: siglip, content: pixels, dtype: fp32}, "
                        "{source: b, name: clip, content: pixels, dtype: fp16}]"));
    // branch_steps is optional; the assert stops the test before an empty optional would be
    // dereferenced on the next line.
    ASSERT_TRUE(p.branch_steps.has_value());
    const auto& branches = *p.branch_steps;
    // rescale with scale 0.5 is expected to compile to a single multiply step by 0.5f, the step
    // both branches share.
    const PixelStep half = PixelStep::multiply(0.5f);
    // Decode and resize add no pixel steps, so the values img and r map to empty lists; the map's
    // keys are transform output names.
    EXPECT_EQ(branches.at("img"), PixelSteps{});
    EXPECT_EQ(branches.at("r"), PixelSteps{});
    EXPECT_EQ(branches.at("scaled"), PixelSteps{half});
    // Branch a lists its steps in transform order, the multiply first and then a normalize with
    // its own mean and std; b differs only in that normalize step.
    EXPECT_EQ(branches.at("a"), (PixelSteps{half, PixelStep::normalize({0.1f, 0.2f, 0.3f}, {1, 2, 3})}));
    EXPECT_EQ(branches.at("b"), (PixelSteps{half, PixelStep::normalize({0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f})}));
    // The program-wide steps hold every step in transform order.
    EXPECT_EQ(p.pixel_steps.size(), 3u);
    // Outputs keep binding order, so index 1 is the clip binding, whose fp16 dtype is kept apart
    // from siglip's fp32.
    EXPECT_EQ(p.outputs[1].source, "b");
    EXPECT_EQ(p.outputs[1].dtype, ImageOutputDtype::Fp16);
}

TEST(ImageDataflow, ImplicitProgramReportsUnknownOpWithOperationList) {
    // Without outputs keys the program is implicit, and an unknown op is reported with the list of
    // supported operations instead of the transforms[i] path shown in the UnknownOpNamesIndex row.
    EXPECT_TRUE(compile_error(kShape, program("[{op: sharpen}]", test::kPixels))
                    .starts_with("unsupported required image transform 'sharpen'; supported operations are"));
    // Explicit naming depends on whether the outputs key is present, not on its content: an empty
    // outputs list still makes the program explicitly named.
    EXPECT_FALSE(is_explicitly_named(program("[{op: decode}]", test::kPixels)));
    EXPECT_TRUE(is_explicitly_named(program("[{op: decode, outputs: []}]", test::kPixels)));
}

}  // namespace
}  // namespace corvane::media
