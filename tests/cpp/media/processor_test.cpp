/*
 * Tests `ImageProcessor`: how it is built from endpoints and vision config, and how
 * `expand_placeholders` turns each placeholder in a prompt into image tokens. The expansion can
 * count per tile (with thumbnail and separators), per patch, or from a merged patch grid. Tests
 * also check the prefill-length limit, count and ordering checks against the summaries,
 * `check_no_image_tokens` for prompts without images, and decode errors that name the image index.
 * A second group covers `bind_image_processor`, which maps each declared output to one ONNX
 * component input by exact or unqualified name and checks dtype, ambiguity and duplicates. Error
 * texts are compared in full.
 */
#include <gtest/gtest.h>

#include "media/processor.hpp"
#include "test_support.hpp"

namespace corvane::media {
namespace {

// A single float32 pixel endpoint with a dynamic batch and a 3x4x4 image.
std::vector<ImageProcessorEndpoint> endpoints() {
    return {{"pixels", "pixel_values", "pixels", {-1, 3, 4, 4}, ort::TensorElementType::Float32}};
}

// The program is built once into a function-local static, so the returned reference stays valid
// for every test.
const metadata::ImagePreprocessingProgram& resize_program() {
    static const auto p = test::program("[{op: resize, size: 4}]", test::kPixels);
    return p;
}

// Builds a processor from the fixed endpoint, the 3x4x4 shape and the resize program, varying only
// the vision config.
Result<ImageProcessor> make(const metadata::PipelineVisionConfig& vision) {
    const std::vector<std::int64_t> shape{-1, 3, 4, 4};
    return ImageProcessor::create(endpoints(), shape, resize_program(), vision);
}

// Empty on success, else the full error text.
std::string make_error(const metadata::PipelineVisionConfig& vision) {
    auto r = make(vision);
    return r ? std::string() : r.error().to_string();
}

// The smallest config that builds: a placeholder ID and a tokens-per-tile count.
metadata::PipelineVisionConfig per_tile(std::int64_t placeholder = 9, std::uint64_t tokens = 2) {
    metadata::PipelineVisionConfig v;
    v.image_placeholder_token_id = placeholder;
    v.tokens_per_tile = tokens;
    return v;
}

// Fills a per-image summary; the defaults describe a single 1x1 tile with an expansion count of 1.
ImageExpansionSummary summary(std::uint64_t index, std::uint32_t cols = 1, std::uint32_t rows = 1,
                              std::uint64_t tiles = 1, std::uint64_t expansion = 1) {
    ImageExpansionSummary s;
    s.image_index = index;
    s.grid_columns = cols;
    s.grid_rows = rows;
    s.tile_count = tiles;
    s.expansion_count = expansion;
    return s;
}

// Without `image_token_id`, the emitted image token is the placeholder ID 9.
TEST(ImageProcessor, MinimalConfigurationIsPerTile) {
    auto p = make(per_tile());
    ASSERT_TRUE(p) << p.error().to_string();
    ASSERT_TRUE(p->expansion);
    EXPECT_EQ(p->expansion->source, TokenCountSource::PerTile);
    EXPECT_EQ(p->expansion->image_token_id, 9);
    EXPECT_EQ(p->expansion->thumbnail_order, ThumbnailOrder::None);
    EXPECT_FALSE(p->expansion->row_separator_token_id);
    EXPECT_FALSE(p->expansion->column_separator_token_id);
}

// Each case changes a fresh minimal config; an empty message means creation must succeed.
TEST(ImageProcessor, ConstructionFailures) {
    struct Case {
        std::function<void(metadata::PipelineVisionConfig&)> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {[](auto& v) { v.image_placeholder_token_id.reset(); },
         "What: image placeholder expansion metadata is incomplete. Why: pipeline.vision.image_placeholder_token_id is "
         "missing. How: declare the token ID that marks each image position in the tokenized prompt."},
        {[](auto& v) { v.placeholder_per_image = true; }, ""},
        {[](auto& v) { v.placeholder_per_image = false; },
         "What: image placeholder expansion metadata is unsupported. Why: placeholder_per_image=false does not define "
         "how multiple prompt images map to placeholders. How: declare placeholder_per_image=true or add a typed "
         "grouping operation before serving this package."},
        {[](auto& v) { v.tokens_per_tile.reset(); },
         "What: per-tile image expansion metadata is incomplete. Why: pipeline.vision.tokens_per_tile is missing. How: "
         "declare the number of image tokens emitted for each preprocessed tile."},
        {[](auto& v) {
             // Zero tokens per patch is reported as invalid, while an unset value (next case) is
             // reported as missing.
             v.token_count_source = "per_patch";
             v.tokens_per_patch = 0;
         },
         "What: image placeholder expansion metadata is invalid. Why: the declared tokens-per-unit value is zero. How: "
         "set tokens_per_tile or tokens_per_patch to at least 1."},
        {[](auto& v) { v.token_count_source = "per_patch"; },
         "What: per-patch image expansion metadata is incomplete. Why: pipeline.vision.tokens_per_patch is missing. "
         "How: declare the number of image tokens emitted for each real patch."},
        {[](auto& v) { v.token_count_source = "Per_Tile"; },
         "What: image placeholder expansion metadata is unsupported. Why: token_count_source 'Per_Tile' has no "
         "registered server operation. How: use per_tile, per_patch, or from_grid, or add that typed metadata "
         "operation."},
        {[](auto& v) { v.thumbnail_order = "first"; },
         "What: image thumbnail ordering metadata is unsupported. Why: thumbnail_order 'first' has no registered "
         "preprocessing operation. How: use none, prepend, or append."},
        {[](auto& v) {
             // Per-patch expansion has no patch-grid rows and columns, so any separator ID makes
             // creation fail.
             v.token_count_source = "per_patch";
             v.tokens_per_patch = 1;
             v.row_separator_token_id = 3;
         },
         "What: image separator expansion metadata is incomplete. Why: per_patch expansion declares row/column "
         "separators, but the per-image summary has no patch-grid row/column operation. How: emit a typed patch-grid "
         "summary operation or remove the separator token IDs."},
    };
    // Each case starts from an unchanged config, so one failure cannot carry into the next.
    for (const Case& c : cases) {
        auto v = per_tile();
        c.change(v);
        EXPECT_EQ(make_error(v), c.message);
    }
    const std::vector<std::int64_t> shape{-1, 3, 4, 4};
    // An empty endpoint list cannot be bound.
    auto none = ImageProcessor::create({}, shape, resize_program(), per_tile());
    EXPECT_TRUE(!none && none.error().message().starts_with("What: image processor binding discovery produced no"));
    // The program declares no outputs, so the preprocessor fails to initialize; the error keeps
    // its cause as a second chain link.
    auto bad = ImageProcessor::create(endpoints(), shape, test::program("[{op: resize, size: 4}]", "[]"), per_tile());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().message().starts_with("What: the typed image preprocessing program could not be initialized."));
    EXPECT_GT(bad.error().chain().size(), 1u);
}

// 64 tokens per tile, a prepended thumbnail, 7 between rows and 8 between the tiles of a row.
TEST(ImageProcessor, TileRunWithThumbnailAndSeparators) {
    auto v = per_tile(9, 64);
    v.thumbnail_order = "prepend";
    v.row_separator_token_id = 7;
    v.column_separator_token_id = 8;
    auto p = make(v);
    ASSERT_TRUE(p) << p.error().to_string();
    const std::vector<std::uint32_t> prompt{1, 9, 2};
    const std::vector<ImageExpansionSummary> s{summary(0, 2, 2, 5)};
    auto out = p->expand_placeholders(prompt, s, ThumbnailOrder::Prepend, kMaxPrefillTokens);
    ASSERT_TRUE(out) << out.error().to_string();
    // 2 prompt tokens + 5 tiles * 64 + 3 separators = 325.
    ASSERT_EQ(out->size(), 325u);
    std::vector<std::uint32_t> expected{1};
    auto block = [&] { expected.insert(expected.end(), 64, 9u); };
    // The thumbnail block comes first and has no separator after it.
    block();
    // Columns are joined by 8 and rows by 7, with nothing after the last row: 2x2 gives 8, 7, 8.
    block(), expected.push_back(8), block(), expected.push_back(7), block(), expected.push_back(8), block();
    expected.push_back(2);
    EXPECT_EQ(*out, expected);

    // The thumbnail order reported by preprocessing must match the configured order.
    auto mismatch = p->expand_placeholders(prompt, s, ThumbnailOrder::None, kMaxPrefillTokens);
    EXPECT_EQ(
        mismatch ? "" : mismatch.error().to_string(),
        "What: image thumbnail ordering validation failed. Why: pipeline.vision.thumbnail_order declares Prepend, "
        "but preprocessing emitted tensors with None thumbnail ordering. How: make pipeline.vision.thumbnail_order "
        "match the preprocessing.image tile layout.");
    // A 2x2 grid plus a prepended thumbnail needs 5 tiles, so a summary of 4 is rejected.
    const std::vector<ImageExpansionSummary> wrong{summary(0, 2, 2, 4)};
    auto tiles = p->expand_placeholders(prompt, wrong, ThumbnailOrder::Prepend, kMaxPrefillTokens);
    EXPECT_EQ(
        tiles ? "" : tiles.error().to_string(),
        "What: image tile expansion summary is inconsistent. Why: image 0 reports 4 tile(s), but its 2x2 grid and "
        "Prepend thumbnail metadata require 5. How: make preprocessing.image tile/thumbnail operations match "
        "pipeline.vision.thumbnail_order.");
}

// 99 ordinary tokens + 2000 image tokens = 2099. A limit of 2099 passes and 2098 fails, so the
// limit is inclusive.
TEST(ImageProcessor, ExpansionFailures) {
    auto p = make(per_tile(9, 2000));
    ASSERT_TRUE(p);
    std::vector<std::uint32_t> prompt(100, 1);
    prompt[50] = 9;
    const std::vector<ImageExpansionSummary> one{summary(0)};
    auto fits = p->expand_placeholders(prompt, one, ThumbnailOrder::None, 2099);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 2099u);
    auto over = p->expand_placeholders(prompt, one, ThumbnailOrder::None, 2098);
    EXPECT_EQ(
        over ? "" : over.error().to_string(),
        "What: image placeholder expansion exceeds the allowed prompt length. Why: the final prefill length would "
        "be 2099 tokens, above the pre-allocation limit of 2098 tokens derived from the model context and the "
        "server safety bound (1048576). How: reduce the prompt, image count, tiles, patches, or tokens-per-unit "
        "metadata.");

    // Two placeholders with one summary is a count mismatch.
    prompt[60] = 9;
    auto count = p->expand_placeholders(prompt, one, ThumbnailOrder::None, kMaxPrefillTokens);
    EXPECT_EQ(
        count ? "" : count.error().to_string(),
        "What: image placeholder expansion count mismatch. Why: the tokenized prompt contains 2 placeholder(s) for "
        "endpoint token ID 9, but preprocessing produced 1 image summary record(s). How: include exactly one "
        "matching placeholder for every image content part, in prompt order.");
    // Summaries must carry the index of their prompt position; the second one says 0 instead of 1.
    const std::vector<ImageExpansionSummary> order{summary(0), summary(0)};
    auto ordering = p->expand_placeholders(prompt, order, ThumbnailOrder::None, kMaxPrefillTokens);
    EXPECT_EQ(
        ordering ? "" : ordering.error().to_string(),
        "What: image prompt ordering validation failed. Why: prompt image 1 received preprocessing summary index 0. "
        "How: preserve image content parts and preprocessing summaries in prompt order.");

    // -1 and 2^32 lie outside 0..4294967295. Creation accepts them and expansion rejects them.
    for (std::int64_t id : {std::int64_t{-1}, std::int64_t{4294967296}}) {
        auto v = per_tile();
        v.row_separator_token_id = id;
        auto sep = make(v);
        ASSERT_TRUE(sep);
        auto r = sep->expand_placeholders(std::vector<std::uint32_t>{9}, one, ThumbnailOrder::None, kMaxPrefillTokens);
        EXPECT_EQ(
            r ? "" : r.error().to_string(),
            fmt::format("What: image row separator expansion failed. Why: token ID {} is outside u32. How: declare "
                        "a valid tokenizer token ID.",
                        id));
    }
}

// A prompt sent without images: neither the placeholder nor the emitted image token may appear in it.
TEST(ImageProcessor, ImagelessPromptsHoldNoImageTokens) {
    // The emitted image token (12) differs from the placeholder (9), so both IDs are forbidden in
    // a prompt sent without images.
    auto v = per_tile(9);
    v.image_token_id = 12;
    auto p = make(v);
    ASSERT_TRUE(p) << p.error().to_string();
    struct Case {
        std::vector<std::uint32_t> prompt;
        std::string message;  // empty: accepted
    };
    const std::string why = "What: image placeholder expansion count mismatch. Why: the tokenized prompt contains ";
    const std::string how =
        ", but the request has no image. How: send an image content part for each image placeholder, or leave "
        "image tokens out of the text.";
    // When both IDs appear, as in {9, 12}, only the placeholder count is reported.
    const Case cases[] = {
        {{}, ""},
        {{1, 2, 3, 10, 11}, ""},
        {{1, 9, 2}, why + "1 image token(s) with ID 9" + how},
        {{12, 1, 12}, why + "2 image token(s) with ID 12" + how},
        {{9, 12}, why + "1 image token(s) with ID 9" + how},
    };
    for (const auto& c : cases) {
        auto checked = p->check_no_image_tokens(c.prompt);
        EXPECT_EQ(checked ? std::string() : checked.error().to_string(), c.message) << c.prompt.size();
    }
    // Without an expansion contract there is nothing to look for.
    ImageProcessor bare = std::move(*p);
    // Once the expansion is removed, even a prompt holding both IDs is accepted.
    bare.expansion.reset();
    EXPECT_TRUE(bare.check_no_image_tokens(std::vector<std::uint32_t>{9, 12}));
}

// 4 patches * 3 tokens per patch = 12 copies of token 5 replace the placeholder.
TEST(ImageProcessor, PerPatchAndFromGrid) {
    auto v = per_tile();
    v.token_count_source = "per_patch";
    v.tokens_per_patch = 3;
    v.image_token_id = 5;
    auto p = make(v);
    ASSERT_TRUE(p);
    const std::vector<ImageExpansionSummary> s{summary(0, 1, 1, 1, 4)};
    auto out = p->expand_placeholders(std::vector<std::uint32_t>{1, 9}, s, ThumbnailOrder::None, kMaxPrefillTokens);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<std::uint32_t>{1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}));

    v.token_count_source = "from_grid";
    auto grid = make(v);
    ASSERT_TRUE(grid);
    // From_grid without patchify settings cannot derive a count and fails at expansion time.
    auto r = grid->expand_placeholders(std::vector<std::uint32_t>{9}, s, ThumbnailOrder::None, kMaxPrefillTokens);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("What: grid-derived image expansion metadata is incomplete."));
}

TEST(ImageProcessor, FromGridExpandsMergedPatchGrid) {
    auto v = per_tile();
    v.tokens_per_tile.reset();
    v.token_count_source = "from_grid";
    v.image_token_id = 5;
    auto p = make(v);
    ASSERT_TRUE(p);
    // A 2x2 merge turns each block of 4 patches into one token: 16 patches give 4 tokens and 36
    // give 9.
    p->preprocessor.patchify = PatchifySettings{14, 2, 2, PatchChannelOrder::ChannelsFirst, PatchCoordinateOrder::Yx};
    // Grid 1 x 4 x 4 gives 16 patches, 4 tokens; grid 1 x 6 x 6 gives 36 patches, 9 tokens.
    const std::vector<ImageExpansionSummary> two{summary(0, 1, 1, 1, 16), summary(1, 1, 1, 1, 36)};
    auto out =
        p->expand_placeholders(std::vector<std::uint32_t>{1, 9, 2, 9, 3}, two, ThumbnailOrder::None, kMaxPrefillTokens);
    ASSERT_TRUE(out) << out.error().to_string();
    std::vector<std::uint32_t> expected{1, 5, 5, 5, 5, 2};
    expected.insert(expected.end(), 9, 5);
    expected.push_back(3);
    EXPECT_EQ(*out, expected);

    // The budget sees the grid-derived length: 3 + 13 = 16 tokens.
    auto over = p->expand_placeholders(std::vector<std::uint32_t>{1, 9, 2, 9, 3}, two, ThumbnailOrder::None, 15);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().message().find("would be 16 tokens") != std::string::npos);

    // 6 patches is not a multiple of the 4-patch merge block.
    const std::vector<ImageExpansionSummary> odd{summary(0, 1, 1, 1, 6)};
    auto bad = p->expand_placeholders(std::vector<std::uint32_t>{9}, odd, ThumbnailOrder::None, kMaxPrefillTokens);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "What: grid-derived image expansion summary is inconsistent. Why: image 0 reports 6 patch(es), which "
              "is not a whole number of 2x2 merge blocks. How: make the preprocessing.image patchify merge_size "
              "divide the image's patch grid.");
}

// Neither blob is a complete image. The error names the first failing index, 0, and keeps the
// decoder's cause in its chain.
TEST(ImageProcessor, PreprocessImagesNumbersDecodeFailures) {
    auto p = make(per_tile());
    ASSERT_TRUE(p);
    const std::vector<std::vector<std::uint8_t>> encoded{{0x89, 'P', 'N', 'G'}, {1, 2, 3}};
    auto r = p->preprocess_images(encoded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to decode image 0");
    EXPECT_GT(r.error().chain().size(), 1u);
}

}  // namespace
}  // namespace corvane::media

namespace corvane::media {
namespace {

using T = ort::TensorElementType;

// A resize program whose outputs section is the given declaration text.
metadata::ImagePreprocessingProgram bindings(const std::string& outputs) {
    return test::program("[{op: resize, size: 4}]", outputs);
}

// Binds with the minimal per-tile vision config; empty on success.
std::string bind_error(const std::string& outputs, const std::vector<ComponentInput>& inputs) {
    metadata::PipelineVisionConfig vision;
    vision.image_placeholder_token_id = 9;
    vision.tokens_per_tile = 1;
    auto r = bind_image_processor(bindings(outputs), vision, inputs);
    return r ? std::string() : r.error().to_string();
}

// `pixel_values` exists in both the text and the vision components, so the unqualified name is
// ambiguous against this list.
const std::vector<ComponentInput> kInputs{
    {"decoder", "input_ids", T::Int64, {-1, -1}},
    {"text", "pixel_values", T::Float32, {-1, 3, 4, 4}},
    {"vision", "pixel_values", T::Float32, {-1, 3, 4, 4}},
    {"vision", "image_sizes", T::Int64, {-1, 2}},
};

// With only vision inputs, the unqualified `image_sizes` resolves to `vision.image_sizes`, the
// dtype `half` maps to Float16, and the pixel shape is taken from the bound input.
TEST(ImageBinding, ResolvesQualifiedAndUnqualifiedNames) {
    metadata::PipelineVisionConfig vision;
    vision.image_placeholder_token_id = 9;
    vision.tokens_per_tile = 1;
    auto p = bind_image_processor(bindings("[{name: vision.pixel_values, content: pixels, dtype: half}, "
                                           "{name: image_sizes, content: original_size, dtype: int64}]"),
                                  vision,
                                  std::vector<ComponentInput>{{"vision", "pixel_values", T::Float16, {-1, 3, 4, 4}},
                                                              {"vision", "image_sizes", T::Int64, {-1, 2}}});
    ASSERT_TRUE(p) << p.error().to_string();
    ASSERT_EQ(p->endpoints.size(), 2u);
    EXPECT_EQ(p->endpoints[0].model_input_name, "vision.pixel_values");
    EXPECT_EQ(p->endpoints[0].expected_type, T::Float16);
    EXPECT_EQ(p->endpoints[1].model_input_name, "vision.image_sizes");
    EXPECT_EQ(p->preprocessor.pixel_shape, (std::vector<std::int64_t>{-1, 3, 4, 4}));

    // Without a vision config, binding fails at discovery.
    auto none = bind_image_processor(bindings(test::kPixels), std::nullopt, kInputs);
    EXPECT_TRUE(!none && none.error().message().starts_with("What: typed image processor binding discovery failed."));
}

// `FP16` is rejected while `fp16` and `half` map to a type, so dtype names are case-sensitive.
// Marking an output optional skips a missing endpoint but does not excuse an ambiguous one.
TEST(ImageBinding, Failures) {
    struct Case {
        std::string outputs;
        std::string message;
    };
    const std::vector<Case> cases{
        {"[{name: vision.input_ids, content: pixels, dtype: fp32}]",
         "What: image processor endpoint 'vision.input_ids' is missing. Why: preprocessing.image.outputs declares "
         "content "
         "'pixels' dtype 'fp32' but no ONNX component input matches that metadata endpoint. How: name the exact "
         "component.input endpoint or add the missing graph input operation."},
        {"[{name: pixel_values, content: pixels, dtype: fp32}]",
         "What: image processor endpoint 'pixel_values' is ambiguous. Why: 2 ONNX component inputs share that "
         "unqualified "
         "name. How: use an exact component.input name in preprocessing.image.outputs."},
        {"[{name: vision.pixel_values, content: pixels, dtype: FP16}]",
         "What: image output dtype metadata is unsupported. Why: 'FP16' has no typed tensor mapping. How: declare "
         "float32, float16, bfloat16, int64, int32, int8, uint8, or bool."},
        {"[{name: vision.pixel_values, content: pixels, dtype: fp16}]",
         "What: image processor endpoint 'vision.pixel_values' has an incompatible dtype. Why: typed metadata declares "
         "Float16, but the ONNX input expects Float32 shape [-1, 3, 4, 4]. How: correct preprocessing.image.outputs "
         "'vision.pixel_values' dtype or the graph input type."},
        {"[{name: missing, content: pixels, dtype: fp32, optional: true}, {name: image_sizes, content: original_size, "
         "dtype: int64}]",
         "What: image processor initialization failed. Why: preprocessing.image.outputs has no resolved "
         "content='pixels' "
         "endpoint with an expected dtype/shape. How: declare a pixels output bound to the pipeline's primary image "
         "tensor input."},
        {"[{name: pixel_values, content: pixels, dtype: fp32, optional: true}]",
         "What: image processor endpoint 'pixel_values' is ambiguous. Why: 2 ONNX component inputs share that "
         "unqualified "
         "name. How: use an exact component.input name in preprocessing.image.outputs."},
    };
    // The case index is streamed so a failure shows which case broke.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(bind_error(cases[i].outputs, kInputs), cases[i].message) << i;
    }
    // With only vision inputs, the qualified and the unqualified name both reach
    // `vision.pixel_values`, which is a duplicate binding.
    const std::vector<ComponentInput> vision_only(kInputs.begin() + 2, kInputs.end());
    EXPECT_EQ(bind_error("[{name: vision.pixel_values, content: pixels, dtype: fp32}, {name: pixel_values, content: "
                         "pixels, dtype: fp32}]",
                         vision_only),
              "What: image processor endpoint 'vision.pixel_values' is bound more than once. Why: multiple "
              "preprocessing.image.outputs resolve to the same ONNX input. How: give every typed output a unique "
              "component.input endpoint.");
}

}  // namespace
}  // namespace corvane::media
