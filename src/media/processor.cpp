// Image processor construction, placeholder expansion and the decode-then-run of a request's images.
#include "media/processor.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "base/checked.hpp"
#include "base/try.hpp"
#include "media/decode.hpp"

namespace corvane::media {
namespace {

// This is signed 64-bit because the token IDs arrive from metadata as `std::int64_t`.
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Accepts exactly the range 0 through 4294967295. Only IDs in this range can be cast to prompt
// tokens without changing their value.
bool fits_u32(std::int64_t v) { return v >= 0 && v <= kU32Max; }

// The contract's ordering and token IDs, checked before the prompt is looked at: IDs come from
// metadata as i64 while the prompt holds u32 tokens.
Result<void> check_contract(const ImageExpansionContract& c, ThumbnailOrder thumbnail_order) {
    // The preprocessing run's thumbnail order must equal the contract's order. Otherwise the tile
    // count and the layout written by `write_expanded` would not match the tensors.
    if (c.thumbnail_order != thumbnail_order) {
        return fail(
            "What: image thumbnail ordering validation failed. Why: pipeline.vision.thumbnail_order declares "
            "{}, but preprocessing emitted tensors with {} thumbnail ordering. How: make "
            "pipeline.vision.thumbnail_order match the preprocessing.image tile layout.",
            to_string(c.thumbnail_order), to_string(thumbnail_order));
    }
    if (!fits_u32(c.placeholder_token_id)) {
        return fail(
            "What: image placeholder expansion could not start. Why: placeholder token ID {} is outside u32. "
            "How: declare a non-negative tokenizer token ID.",
            c.placeholder_token_id);
    }
    if (!fits_u32(c.image_token_id)) {
        return fail(
            "What: image placeholder expansion could not start. Why: emitted image token ID {} is outside u32. "
            "How: declare a non-negative tokenizer token ID.",
            c.image_token_id);
    }
    return {};
}

// The separators are optional. Each is checked only when it is present.
Result<void> check_separator_ids(const ImageExpansionContract& c) {
    if (c.row_separator_token_id && !fits_u32(*c.row_separator_token_id)) {
        return fail(
            "What: image row separator expansion failed. Why: token ID {} is outside u32. How: declare a valid "
            "tokenizer token ID.",
            *c.row_separator_token_id);
    }
    if (c.column_separator_token_id && !fits_u32(*c.column_separator_token_id)) {
        return fail(
            "What: image column separator expansion failed. Why: token ID {} is outside u32. How: declare a "
            "valid tokenizer token ID.",
            *c.column_separator_token_id);
    }
    return {};
}

// Per tile: tokens_per_tile for each grid tile and the thumbnail, plus a column separator between
// neighbouring tiles of a row and a row separator between rows.
Result<std::uint64_t> per_tile_length(const ImageExpansionContract& c, const ImageExpansionSummary& s) {
    // The tile count must be columns × rows, plus one when a thumbnail is configured. Example: 2
    // columns, 3 rows and an appended thumbnail give 7 tiles. At 64 tokens per tile that is 448
    // tokens, plus 3 column separators and 2 row separators, for 453.
    const bool thumbnail = c.thumbnail_order != ThumbnailOrder::None;
    const std::uint64_t cols = s.grid_columns;
    const std::uint64_t rows = s.grid_rows;
    // Both factors come from `std::uint32_t`, so their product cannot overflow 64 bits.
    const std::uint64_t expected = cols * rows + (thumbnail ? 1 : 0);
    if (s.tile_count != expected) {
        return fail(
            "What: image tile expansion summary is inconsistent. Why: image {} reports {} tile(s), but "
            "its {}x{} grid and {} thumbnail metadata require {}. How: make preprocessing.image "
            "tile/thumbnail operations match pipeline.vision.thumbnail_order.",
            s.image_index, s.tile_count, cols, rows, to_string(c.thumbnail_order), expected);
    }
    const auto tokens = checked_mul(s.tile_count, c.tokens_per_unit);
    if (!tokens) {
        return fail(
            "What: per-image tile expansion length overflowed. Why: tile count multiplied by "
            "tokens_per_tile exceeds usize. How: reduce the tile count or tokens_per_tile metadata.");
    }
    std::uint64_t separators = 0;
    // The `> 0` guards stop `cols - 1` and `rows - 1` from wrapping on an empty grid.
    if (c.column_separator_token_id && cols > 0) separators += (cols - 1) * rows;
    if (c.row_separator_token_id && rows > 0) separators += rows - 1;
    const auto length = checked_add(*tokens, separators);
    if (!length) {
        return fail(
            "What: per-image tile expansion length overflowed. Why: image tokens plus row/column "
            "separators exceeds usize. How: reduce the tile grid, tokens_per_tile, or separator usage.");
    }
    return *length;
}

// From the grid: t x h x w patches of the image's grid, merged merge x merge into one token each.
Result<std::uint64_t> from_grid_length(const ImagePreprocessor& preprocessor, const ImageExpansionSummary& s) {
    if (!preprocessor.patchify) {
        return fail(
            "What: grid-derived image expansion metadata is incomplete. Why: token_count_source='from_grid' "
            "does not name the processor-summary endpoint whose dtype/shape supplies each image grid. How: "
            "add a typed grid-summary endpoint operation to pipeline.vision, then bind it to the declared "
            "preprocessing output.");
    }
    const std::uint64_t merge = preprocessor.patchify->merge_size;
    // A merge size of zero has no block area and is rejected by the check below.
    const auto merged = merge == 0 ? std::nullopt : checked_mul(merge, merge);
    // Patches must form whole merge blocks. Example: 1024 patches with merge 2 give 1024 / 4 = 256
    // tokens. `tokens_per_unit` is not used on this path.
    if (!merged || s.expansion_count % *merged != 0) {
        return fail(
            "What: grid-derived image expansion summary is inconsistent. Why: image {} reports {} patch(es), "
            "which is not a whole number of {}x{} merge blocks. How: make the preprocessing.image patchify "
            "merge_size divide the image's patch grid.",
            s.image_index, s.expansion_count, merge, merge);
    }
    return s.expansion_count / *merged;
}

// The image tokens that replace one image's placeholder.
Result<std::uint64_t> image_token_length(const ImageExpansionContract& c, const ImagePreprocessor& preprocessor,
                                         const ImageExpansionSummary& s) {
    switch (c.source) {
        case TokenCountSource::PerTile: return per_tile_length(c, s);
        case TokenCountSource::PerPatch: {
            const auto length = checked_mul(s.expansion_count, c.tokens_per_unit);
            if (!length) {
                return fail(
                    "What: per-image patch expansion length overflowed. Why: expansion_count multiplied by "
                    "tokens_per_patch exceeds usize. How: reduce the patch count or tokens_per_patch metadata.");
            }
            return *length;
        }
        case TokenCountSource::FromGrid: break;
    }
    return from_grid_length(preprocessor, s);
}

// Copies the prompt with each placeholder replaced by its image's tokens; the lengths were checked
// and out reserved, so nothing here fails.
void write_expanded(std::span<const std::uint32_t> prompt, std::span<const ImageExpansionSummary> summaries,
                    std::span<const std::uint64_t> lengths, const ImageExpansionContract& c,
                    std::vector<std::uint32_t>& out) {
    // These casts cannot change the values, because `check_contract` has already confirmed that
    // both IDs fit in 32 bits.
    const auto placeholder = static_cast<std::uint32_t>(c.placeholder_token_id);
    const auto image_token = static_cast<std::uint32_t>(c.image_token_id);
    const std::uint64_t unit = c.tokens_per_unit;
    // Appends one block of image tokens, `tokens_per_unit` long: one tile or the thumbnail in the
    // per-tile layout.
    auto block = [&] { out.insert(out.end(), static_cast<std::size_t>(unit), image_token); };
    std::size_t image = 0;
    for (std::uint32_t token : prompt) {
        if (token != placeholder) {
            out.push_back(token);
            continue;
        }
        // The number of placeholders was checked to equal the number of summaries, so this index
        // stays in range.
        const ImageExpansionSummary& s = summaries[image++];
        // The per-patch and from-grid cases write a flat run of image tokens. The per-tile case
        // lays out: the thumbnail if prepended, then the rows with their separators, then the
        // thumbnail if appended. Every branch writes exactly the length computed for that image.
        if (c.source == TokenCountSource::PerPatch) {
            out.insert(out.end(), static_cast<std::size_t>(s.expansion_count * unit), image_token);
            continue;
        }
        if (c.source == TokenCountSource::FromGrid) {
            out.insert(out.end(), static_cast<std::size_t>(lengths[image - 1]), image_token);
            continue;
        }
        if (c.thumbnail_order == ThumbnailOrder::Prepend) block();
        for (std::uint32_t r = 0; r < s.grid_rows; ++r) {
            if (r > 0 && c.row_separator_token_id) out.push_back(static_cast<std::uint32_t>(*c.row_separator_token_id));
            for (std::uint32_t col = 0; col < s.grid_columns; ++col) {
                if (col > 0 && c.column_separator_token_id)
                    out.push_back(static_cast<std::uint32_t>(*c.column_separator_token_id));
                block();
            }
        }
        if (c.thumbnail_order == ThumbnailOrder::Append) block();
    }
}

}  // namespace

// Returns the name used in the ordering error messages.
std::string_view to_string(ThumbnailOrder order) {
    switch (order) {
        case ThumbnailOrder::Prepend: return "Prepend";
        case ThumbnailOrder::Append: return "Append";
        case ThumbnailOrder::None: break;
    }
    return "None";
}

// The declared output dtype is mapped one-to-one onto the ONNX tensor element type.
ort::TensorElementType tensor_element_type(ImageOutputDtype dtype) {
    using T = ort::TensorElementType;
    switch (dtype) {
        case ImageOutputDtype::Fp32: return T::Float32;
        case ImageOutputDtype::Fp16: return T::Float16;
        case ImageOutputDtype::Bf16: return T::BFloat16;
        case ImageOutputDtype::Int64: return T::Int64;
        case ImageOutputDtype::Int32: return T::Int32;
        case ImageOutputDtype::Int8: return T::Int8;
        case ImageOutputDtype::Uint8: return T::Uint8;
        case ImageOutputDtype::Bool: return T::Bool;
    }
    return T::Float32;
}

// Validation runs in a fixed order: endpoints, program compilation, placeholder ID,
// `placeholder_per_image`, token-count source and its count field, thumbnail order, and finally
// the separator rule. The first failure is returned.
Result<ImageProcessor> ImageProcessor::create(std::vector<ImageProcessorEndpoint> endpoints,
                                              std::span<const std::int64_t> pixel_shape,
                                              const metadata::ImagePreprocessingProgram& program,
                                              const metadata::PipelineVisionConfig& vision) {
    if (endpoints.empty()) {
        return fail(
            "What: image processor binding discovery produced no pipeline endpoints. Why: "
            "preprocessing.image.outputs did not resolve to any ONNX input. How: bind each required image "
            "output to an exact component.input endpoint in typed metadata.");
    }
    // A compilation error is kept and given context, rather than replaced, so its specific message
    // reaches the caller.
    auto preprocessor = ImagePreprocessor::from_program(pixel_shape, program);
    if (!preprocessor) {
        return std::unexpected(std::move(preprocessor.error())
                                   .context("What: the typed image preprocessing program could not be initialized. "
                                            "Why: its declared transforms or pixel shape are invalid. How: correct "
                                            "preprocessing.image transforms and outputs in inference metadata."));
    }
    ImageExpansionContract c;
    if (!vision.image_placeholder_token_id) {
        return fail(
            "What: image placeholder expansion metadata is incomplete. Why: "
            "pipeline.vision.image_placeholder_token_id is missing. How: declare the token ID that marks each "
            "image position in the tokenized prompt.");
    }
    c.placeholder_token_id = *vision.image_placeholder_token_id;
    // If no separate image token ID is given, the placeholder ID is also used for the emitted
    // image tokens.
    c.image_token_id = vision.image_token_id.value_or(c.placeholder_token_id);
    if (vision.placeholder_per_image == false) {
        return fail(
            "What: image placeholder expansion metadata is unsupported. Why: placeholder_per_image=false does "
            "not define how multiple prompt images map to placeholders. How: declare placeholder_per_image=true "
            "or add a typed grouping operation before serving this package.");
    }
    // The default source is `per_tile`. Only `per_tile` and `per_patch` need a count field, and a
    // count of zero is rejected below.
    const std::string source = vision.token_count_source.value_or("per_tile");
    if (source == "per_tile" || source == "per_patch") {
        const bool tile = source == "per_tile";
        const auto per_unit = tile ? vision.tokens_per_tile : vision.tokens_per_patch;
        if (!per_unit) {
            if (tile) {
                return fail(
                    "What: per-tile image expansion metadata is incomplete. Why: pipeline.vision.tokens_per_tile "
                    "is missing. How: declare the number of image tokens emitted for each preprocessed tile.");
            }
            return fail(
                "What: per-patch image expansion metadata is incomplete. Why: pipeline.vision.tokens_per_patch "
                "is missing. How: declare the number of image tokens emitted for each real patch.");
        }
        if (*per_unit == 0) {
            return fail(
                "What: image placeholder expansion metadata is invalid. Why: the declared tokens-per-unit value "
                "is zero. How: set tokens_per_tile or tokens_per_patch to at least 1.");
        }
        c.tokens_per_unit = *per_unit;
        c.source = tile ? TokenCountSource::PerTile : TokenCountSource::PerPatch;
    } else if (source == "from_grid") {
        c.source = TokenCountSource::FromGrid;
    } else {
        return fail(
            "What: image placeholder expansion metadata is unsupported. Why: token_count_source '{}' has no "
            "registered server operation. How: use per_tile, per_patch, or from_grid, or add that typed "
            "metadata operation.",
            source);
    }
    // The thumbnail order defaults to `none`. Any value other than the three listed names is
    // rejected.
    const std::string order = vision.thumbnail_order.value_or("none");
    if (order == "none")
        c.thumbnail_order = ThumbnailOrder::None;
    else if (order == "prepend")
        c.thumbnail_order = ThumbnailOrder::Prepend;
    else if (order == "append")
        c.thumbnail_order = ThumbnailOrder::Append;
    else {
        return fail(
            "What: image thumbnail ordering metadata is unsupported. Why: thumbnail_order '{}' has no "
            "registered preprocessing operation. How: use none, prepend, or append.",
            order);
    }
    c.row_separator_token_id = vision.row_separator_token_id;
    c.column_separator_token_id = vision.column_separator_token_id;
    // Separators are supported only for per-tile expansion, because only that path lays tiles out
    // in rows and columns.
    if (c.source != TokenCountSource::PerTile && (c.row_separator_token_id || c.column_separator_token_id)) {
        return fail(
            "What: image separator expansion metadata is incomplete. Why: {} expansion declares row/column "
            "separators, but the per-image summary has no patch-grid row/column operation. How: emit a typed "
            "patch-grid summary operation or remove the separator token IDs.",
            source);
    }
    return ImageProcessor{std::move(*preprocessor), c, std::move(endpoints)};
}

// This covers requests without images. An ID outside the 32-bit range is skipped, since no prompt
// token can equal it. A single occurrence of either the placeholder ID or the image token ID fails
// the request.
Result<void> ImageProcessor::check_no_image_tokens(std::span<const std::uint32_t> prompt) const {
    if (!expansion) return {};
    for (const std::int64_t id : {expansion->placeholder_token_id, expansion->image_token_id}) {
        if (!fits_u32(id)) continue;
        const auto count = std::count(prompt.begin(), prompt.end(), static_cast<std::uint32_t>(id));
        if (count == 0) continue;
        return fail(
            "What: image placeholder expansion count mismatch. Why: the tokenized prompt contains {} image "
            "token(s) with ID {}, but the request has no image. How: send an image content part for each image "
            "placeholder, or leave image tokens out of the text.",
            count, id);
    }
    return {};
}

// The whole length is known and checked against the budget before anything is allocated: the
// counts come from metadata and image sizes, and the result becomes the prefill.
Result<std::vector<std::uint32_t>> ImageProcessor::expand_placeholders(std::span<const std::uint32_t> prompt,
                                                                       std::span<const ImageExpansionSummary> summaries,
                                                                       ThumbnailOrder thumbnail_order,
                                                                       std::uint64_t budget) const {
    if (!expansion) {
        return fail(
            "What: image placeholder expansion could not run. Why: the server has image tensors but no typed "
            "pipeline.vision expansion contract. How: declare image_placeholder_token_id, image_token_id, "
            "token_count_source, and its required count field.");
    }
    const ImageExpansionContract& c = *expansion;
    // The contract must be checked before the cast on the next line. An out-of-range ID would
    // otherwise wrap to some other token value.
    CORVANE_TRY(check_contract(c, thumbnail_order));
    const auto placeholder = static_cast<std::uint32_t>(c.placeholder_token_id);
    const auto count = static_cast<std::size_t>(std::count(prompt.begin(), prompt.end(), placeholder));
    if (count != summaries.size()) {
        return fail(
            "What: image placeholder expansion count mismatch. Why: the tokenized prompt contains {} "
            "placeholder(s) for endpoint token ID {}, but preprocessing produced {} image summary record(s). "
            "How: include exactly one matching placeholder for every image content part, in prompt order.",
            count, c.placeholder_token_id, summaries.size());
    }
    CORVANE_TRY(check_separator_ids(c));
    std::vector<std::uint64_t> lengths;
    lengths.reserve(summaries.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        const ImageExpansionSummary& s = summaries[i];
        // Summaries must arrive in prompt order. `write_expanded` pairs the i-th placeholder with
        // the i-th summary.
        if (s.image_index != i) {
            return fail(
                "What: image prompt ordering validation failed. Why: prompt image {} received preprocessing "
                "summary index {}. How: preserve image content parts and preprocessing summaries in prompt "
                "order.",
                i, s.image_index);
        }
        const std::uint64_t length = CORVANE_TRY(image_token_length(c, preprocessor, s));
        // A false return from `add_to` aborts with the overflow error, so `total` never holds a
        // wrapped sum.
        if (!add_to(total, length)) {
            return fail(
                "What: image placeholder expansion length overflowed. Why: adding image {}'s {} tokens made the "
                "aggregate replacement length exceed usize. How: reduce image count, tiles, patches, or "
                "tokens-per-unit metadata.",
                i, length);
        }
        lengths.push_back(length);
    }
    // `count` is at most `prompt.size()`, so this subtraction does not wrap. Example: 20 tokens
    // with 2 placeholders expanding to 453 and 256 tokens gives 18 + 709 = 727.
    const auto final_length = checked_add(prompt.size() - count, total);
    if (!final_length) {
        return fail(
            "What: image placeholder expansion overflowed. Why: the final prefill length does not fit usize. "
            "How: reduce image count, tiles, patches, or expansion tokens.");
    }
    if (*final_length > budget) {
        return fail(
            "What: image placeholder expansion exceeds the allowed prompt length. Why: the final prefill length "
            "would be {} tokens, above the pre-allocation limit of {} tokens derived from the model context and "
            "the server safety bound ({}). How: reduce the prompt, image count, tiles, patches, or "
            "tokens-per-unit metadata.",
            *final_length, budget, kMaxPrefillTokens);
    }
    std::vector<std::uint32_t> out;
    // This single reservation of the exact final length is the only allocation. `write_expanded`
    // then fills the vector within that capacity. Any `std::exception` from `reserve`, not just
    // `bad_alloc`, is returned as an error.
    try {
        out.reserve(static_cast<std::size_t>(*final_length));
    } catch (const std::exception&) {
        return fail(
            "What: image placeholder expansion allocation failed. Why: memory could not be reserved for the "
            "validated final prefill token bundle. How: reduce the prompt, image count, or image expansion "
            "size.");
    }
    write_expanded(prompt, summaries, lengths, c, out);
    return out;
}

Result<ImageOutputBundle> ImageProcessor::preprocess_images(std::span<const std::vector<std::uint8_t>> encoded) const {
    std::vector<DecodedImage> decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // The limit is checked before decoding, so at most `kMaxImagesPerRun` images are ever
        // decoded. An over-long request fails before its extra images are read.
        if (i >= kMaxImagesPerRun) {
            return fail(
                "image batch contains more than the supported limit of {} images; split the request into smaller "
                "batches",
                kMaxImagesPerRun);
        }
        try {
            // Capacity is grown by hand: at least 4, then doubling, inside the `try`. The
            // `push_back` below then never reallocates, so an allocation failure is returned
            // rather than thrown.
            if (decoded.size() == decoded.capacity()) decoded.reserve(std::max<std::size_t>(4, decoded.capacity() * 2));
        } catch (const std::bad_alloc&) {
            return fail("failed to allocate decoded image batch");
        }
        auto image = decode_image(encoded[i]);
        // The decode error is kept and given the image's position as context.
        if (!image)
            return std::unexpected(std::move(image.error()).context(fmt::format("failed to decode image {}", i)));
        decoded.push_back(std::move(*image));
    }
    return run_image_program(preprocessor, decoded);
}

}  // namespace corvane::media
