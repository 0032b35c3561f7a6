// Compiling an image preprocessing program from metadata, once at load. The transforms are walked in
// declaration order against their order rules (decode first; resize at most once, before tiling and
// the pixel steps; rescale and normalize before patchify and pad) and their parameters; then the
// output bindings are checked against the model's pixel input. Running a compiled program can then
// fail only on what the image itself brings: its size against the budgets.
#include "media/program.hpp"

#include <cmath>
#include <limits>
#include <new>

#include <fmt/ranges.h>

#include "base/checked.hpp"
#include "base/try.hpp"
#include "media/dataflow.hpp"
#include "media/image.hpp"

namespace corvane::media {
namespace {

using metadata::ImageTransform;

// Upper bounds on how many transforms and outputs a program may declare, checked before any
// transform is compiled.
constexpr std::size_t kMaxTransforms = 64;
constexpr std::size_t kMaxOutputs = 64;
// Cap on `max_tiles` from the tile transform. The rejection message names this value so the
// metadata can be corrected.
constexpr std::uint64_t kMaxTilesLimit = 4096;
// Ceiling for every size that is later stored in a 32-bit field: tile size, dynamic resize
// alignment and the model's static width or height.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Formats a shape for error messages. For example, {1, 3, -1, -1} becomes "[1, 3, -1, -1]".
std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Capitalised name of a thumbnail order, used only in the include_thumbnail conflict message.
std::string_view order_name(ThumbnailOrder order) {
    switch (order) {
        case ThumbnailOrder::Prepend: return "Prepend";
        case ThumbnailOrder::Append: return "Append";
        case ThumbnailOrder::None: break;
    }
    return "None";
}

// Turns an interpolation word into its enum, defaulting to bicubic when the word is absent.
// "lanczos" is accepted as another spelling of lanczos3. Both the resize transform and the
// dynamic_hd thumbnail go through this.
Result<ImageInterpolation> parse_interpolation(const std::optional<std::string>& word) {
    const std::string w = word.value_or("bicubic");
    if (w == "bicubic") return ImageInterpolation::Bicubic;
    if (w == "bilinear") return ImageInterpolation::Bilinear;
    if (w == "lanczos3" || w == "lanczos") return ImageInterpolation::Lanczos3;
    return fail("unsupported image interpolation '{}'", w);
}

// The model's spatial size as a resize target when no resize transform gives one.
Result<std::uint32_t> static_dimension(std::int64_t value, std::string_view which) {
    // -1 marks a dynamic axis. Such an axis gives no size to fall back on, so a resize with an
    // explicit size becomes mandatory.
    if (value == -1) return fail("dynamic vision input {} requires preprocessing.image.resize.size metadata", which);
    // Any other negative value, or one that does not fit 32 bits, is rejected rather than
    // truncated.
    if (value < 0 || static_cast<std::uint64_t>(value) > kU32Max) {
        return fail("vision input {} dimension {} is too large", which, value);
    }
    return static_cast<std::uint32_t>(value);
}

// What the order rules look back on.
struct Seen {
    // One flag per transform kind already passed. Each order check only asks whether a later-stage
    // kind has already appeared.
    bool decode = false, resize = false, tile = false, rescale = false, normalize = false;
    // `unflattened_patchify` is set by a patchify declared with flatten=false. It obliges a later
    // flatten transform before the program ends.
    bool patchify = false, unflattened_patchify = false, flatten = false, pad = false;
};

// Only one of the two fields is used. Fixed modes carry `size`; pixel_area and
// aspect_ratio_patch_budget leave it empty and carry `alignment` instead.
struct ResizeTarget {
    std::optional<metadata::ImageSizeSpec> size;
    std::uint64_t alignment = 0;
};

// Maps the resize mode word onto `out.resize_mode`, defaulting to stretch. It then checks the
// parameters that mode needs and writes the interpolation. Several words name the same mode, e.g.
// "shortest_edge" and "crop".
Result<ResizeTarget> compile_resize(const ImageTransform& t, CompiledImageProgram& out) {
    const std::string mode = t.mode.value_or("stretch");
    if (mode == "crop" || mode == "shortest_edge" || mode == "shortest_edge_center_crop") {
        out.resize_mode = ResizeMode::Crop;
    } else if (mode == "stretch" || mode == "fixed" || mode == "fixed_size") {
        out.resize_mode = ResizeMode::Stretch;
    } else if (mode == "pad" || mode == "longest_edge_pad") {
        out.resize_mode = ResizeMode::Pad;
    } else if (mode == "pixel_area") {
        out.resize_mode = ResizeMode::PixelArea;
    } else if (mode == "aspect_ratio_patch_budget") {
        out.resize_mode = ResizeMode::AspectRatioPatchBudget;
    } else {
        return fail(
            "unsupported image resize transform mode '{}'; expected stretch, crop, pad, pixel_area, or "
            "aspect_ratio_patch_budget",
            mode);
    }
    ResizeTarget target;
    // pixel_area needs all three bounds, with min_pixels no larger than max_pixels. A zero minimum
    // or zero multiple fails here, before any image is seen.
    if (out.resize_mode == ResizeMode::PixelArea) {
        if (!t.min_pixels) return fail("pixel_area resize requires min_pixels metadata");
        if (!t.max_pixels) return fail("pixel_area resize requires max_pixels metadata");
        if (!t.size_multiple) return fail("pixel_area resize requires size_multiple metadata");
        if (*t.min_pixels == 0 || *t.min_pixels > *t.max_pixels || *t.size_multiple == 0) {
            return fail("pixel_area resize requires 0 < min_pixels <= max_pixels and size_multiple > 0");
        }
    } else if (out.resize_mode == ResizeMode::AspectRatioPatchBudget) {
        if (!t.patch_size) return fail("aspect_ratio_patch_budget resize requires patch_size metadata");
        if (!t.max_patches) return fail("aspect_ratio_patch_budget resize requires max_patches metadata");
        if (!t.pooling_kernel_size)
            return fail("aspect_ratio_patch_budget resize requires pooling_kernel_size metadata");
        if (*t.patch_size == 0 || *t.max_patches == 0 || *t.pooling_kernel_size == 0) {
            return fail("aspect_ratio_patch_budget resize parameters must be greater than zero");
        }
    } else {
        // The stretch, crop and pad modes all resize to a declared size, so the size is mandatory
        // for them.
        if (!t.size) return fail("image resize transform requires size metadata");
        target.size = t.size;
    }
    if (out.resize_mode == ResizeMode::PixelArea || out.resize_mode == ResizeMode::AspectRatioPatchBudget) {
        // Dynamic modes derive their target from each source image, so a declared size would
        // contradict them.
        if (t.size) return fail("{} resize computes its target from the source image and must not declare size", mode);
        // Dynamic sizes are multiples of this: size_multiple, or one pooled patch.
        const auto alignment =
            t.size_multiple ? std::optional(*t.size_multiple) : checked_mul(*t.patch_size, *t.pooling_kernel_size);
        if (!alignment || *alignment > kU32Max) return fail("dynamic resize alignment is too large");
        target.alignment = *alignment;
        if (out.resize_mode == ResizeMode::PixelArea) {
            out.dynamic_resize = PixelAreaResize{*t.min_pixels, *t.max_pixels, *t.size_multiple};
        } else {
            out.dynamic_resize = PatchBudgetResize{*t.patch_size, *t.max_patches, *t.pooling_kernel_size};
        }
    }
    auto interpolation = CORVANE_TRY(parse_interpolation(t.interpolation));
    out.interpolation = interpolation;
    return target;
}

// Validates the tile transform and writes every tiling field of `out`. Tiling becomes active only
// through this function; otherwise `tile_mode` stays None and choose_target fills in a single-tile
// layout.
Result<void> compile_tile(const ImageTransform& t, CompiledImageProgram& out) {
    if (!t.tile_size) return fail("image tile transform requires tile_size metadata");
    if (*t.tile_size == 0) return fail("image tile transform tile_size must be greater than zero");
    if (*t.tile_size > kU32Max) return fail("image tile_size is too large");
    // An absent max_tiles means 6. The value must then lie in 1..=4096.
    const std::uint64_t max_tiles = t.max_tiles.value_or(6);
    if (max_tiles == 0) return fail("image tile transform max_tiles must be greater than zero");
    if (max_tiles > kMaxTilesLimit) {
        return fail("image tile transform max_tiles {} exceeds the supported limit of {}; reduce max_tiles", max_tiles,
                    kMaxTilesLimit);
    }
    // Mode defaults to dynamic_anyres. Only the three listed words are accepted.
    const std::string mode = t.mode.value_or("dynamic_anyres");
    TileMode tile_mode;
    if (mode == "fixed_grid")
        tile_mode = TileMode::FixedGrid;
    else if (mode == "dynamic_anyres")
        tile_mode = TileMode::DynamicAnyres;
    else if (mode == "dynamic_hd")
        tile_mode = TileMode::DynamicHd;
    else {
        return fail("unsupported image tile transform mode '{}'; expected dynamic_anyres, fixed_grid, or dynamic_hd",
                    mode);
    }
    const std::string order_word = t.thumbnail_order.value_or("none");
    ThumbnailOrder order;
    if (order_word == "none")
        order = ThumbnailOrder::None;
    else if (order_word == "prepend")
        order = ThumbnailOrder::Prepend;
    else if (order_word == "append")
        order = ThumbnailOrder::Append;
    else
        return fail("unsupported image thumbnail_order '{}'; expected none, prepend, or append", order_word);
    // include_thumbnail and thumbnail_order must agree. For example, thumbnail_order=append with
    // include_thumbnail absent (false) fails, and so does include_thumbnail=true with order none.
    const bool include = t.include_thumbnail.value_or(false);
    if (include != (order != ThumbnailOrder::None)) {
        return fail("image tile include_thumbnail={} conflicts with thumbnail_order={}", include, order_name(order));
    }
    // Only dynamic_hd reads the mask patch size, the canvas fill and the thumbnail interpolation.
    // Other tile modes leave those fields of `out` untouched.
    if (tile_mode == TileMode::DynamicHd) {
        if (!t.mask_patch_size) return fail("dynamic_hd tile requires mask_patch_size metadata");
        // The mask patch must tile the tile evenly, e.g. tile_size 336 with mask_patch_size 14
        // gives 24 mask cells per side, while 15 would fail.
        if (*t.mask_patch_size == 0 || *t.tile_size % *t.mask_patch_size != 0) {
            return fail("dynamic_hd mask_patch_size must be greater than zero and divide tile_size");
        }
        if (!t.canvas_pad_value) return fail("dynamic_hd tile requires canvas_pad_value metadata");
        const double pad = *t.canvas_pad_value;
        // The canvas fill must be a whole byte value. Values such as 127.5, -1 or NaN fail the
        // range-or-trunc test before the cast to uint8.
        if (!(pad >= 0.0 && pad <= 255.0) || std::trunc(pad) != pad) {
            return fail("{} must be an integer in the range 0..=255, got {}", "dynamic_hd canvas_pad_value", pad);
        }
        auto thumbnail = CORVANE_TRY(parse_interpolation(t.thumbnail_interpolation));
        out.mask_patch_size = *t.mask_patch_size;
        out.canvas_pad_value = static_cast<std::uint8_t>(pad);
        out.thumbnail_interpolation = thumbnail;
    }
    out.tile_mode = tile_mode;
    out.tile_size = static_cast<std::uint32_t>(*t.tile_size);
    out.max_tiles = max_tiles;
    out.include_thumbnail = include;
    out.thumbnail_order = order;
    // Every tile mode starts from the fixed grid list.
    out.tile_grids = default_tile_grids();
    return {};
}

// Builds patchify settings. Temporal patch size and merge size default to 1, channel order
// defaults to channels-first ("chw" accepted) and coordinate order defaults to yx. Each must be
// non-zero or one of the listed words.
Result<PatchifySettings> compile_patchify(const ImageTransform& t) {
    if (!t.patch_size) return fail("image patchify transform requires patch_size metadata");
    if (*t.patch_size == 0) return fail("image patchify patch_size must be greater than zero");
    PatchifySettings p;
    p.patch_size = *t.patch_size;
    p.temporal_patch_size = t.temporal_patch_size.value_or(1);
    p.merge_size = t.merge_size.value_or(1);
    if (p.temporal_patch_size == 0 || p.merge_size == 0) {
        return fail("image patchify temporal_patch_size and merge_size must be greater than zero");
    }
    const std::string channels = t.channel_order.value_or("channels_first");
    if (channels == "channels_first" || channels == "chw")
        p.channel_order = PatchChannelOrder::ChannelsFirst;
    else if (channels == "channels_last" || channels == "hwc")
        p.channel_order = PatchChannelOrder::ChannelsLast;
    else
        return fail("unsupported image patchify channel_order '{}'; expected channels_first or channels_last",
                    channels);
    const std::string coordinates = t.coordinate_order.value_or("yx");
    if (coordinates == "yx")
        p.coordinate_order = PatchCoordinateOrder::Yx;
    else if (coordinates == "xy")
        p.coordinate_order = PatchCoordinateOrder::Xy;
    else
        return fail("unsupported image patchify coordinate_order '{}'; expected yx or xy", coordinates);
    return p;
}

Result<PixelStep> compile_normalize(const ImageTransform& t) {
    // Both mean and std must be present and hold exactly three values, one per RGB channel.
    for (const auto& [values, key] : {std::pair{&t.mean, "mean"}, std::pair{&t.std, "std"}}) {
        if (!*values) return fail("image normalize transform requires {}", key);
        if ((*values)->size() != 3) {
            return fail("image normalize transform {} must contain 3 RGB values, got {}", key, (*values)->size());
        }
    }
    const auto& mean = *t.mean;
    const auto& deviation = *t.std;
    for (std::size_t c = 0; c < 3; ++c) {
        // A std that is zero, negative or NaN fails `!(x > 0)`, so no later division by std can
        // hit zero.
        if (!std::isfinite(mean[c]) || !std::isfinite(deviation[c]) || !(deviation[c] > 0.0f)) {
            return fail("image normalization mean/std values must be finite and std must be greater than zero");
        }
    }
    return PixelStep::normalize({mean[0], mean[1], mean[2]}, {deviation[0], deviation[1], deviation[2]});
}

// Order rules and parameters, walking the transforms in declaration order.
Result<std::optional<ResizeTarget>> check_order_and_parameters(const metadata::ImagePreprocessingProgram& program,
                                                               CompiledImageProgram& out) {
    // Walks the transforms once, in declaration order. It appends rescale and normalize to
    // `out.pixel_steps` in the order written, so rescale-then-normalize and normalize-then-rescale
    // stay distinct. It returns the resize target, or nullopt when no resize is declared.
    Seen seen;
    std::optional<ResizeTarget> resize;
    for (std::size_t i = 0; i < program.transforms.size(); ++i) {
        const ImageTransform& t = program.transforms[i];
        const std::string& op = t.op;
        if (op == "decode" || op == "decode_rgb") {
            // Decode is optional, but wherever it is declared it must come first.
            if (i != 0) return fail("decode_rgb must be the first image transform");
            seen.decode = true;
        } else if (op == "convert_rgb") {
            // convert_rgb is only accepted after a decode and before resize, rescale, normalize,
            // patchify or pad.
            if (!seen.decode || seen.resize || seen.rescale || seen.normalize || seen.patchify || seen.pad) {
                return fail("convert_rgb must follow decode and precede image transforms");
            }
        } else if (op == "resize") {
            // Flags for later stages are checked alongside `seen.resize`. A second resize, or a
            // resize after tiling or any pixel step, is therefore refused.
            if (seen.resize || seen.tile || seen.rescale || seen.normalize || seen.patchify || seen.pad) {
                return fail("resize must occur once and before tile, rescale, normalize, patchify, or pad");
            }
            auto target = CORVANE_TRY(compile_resize(t, out));
            resize = target;
            seen.resize = true;
        } else if (op == "rescale") {
            if (seen.patchify || seen.pad) return fail("rescale must occur before patchify or pad");
            if (!t.scale) return fail("image rescale transform requires scale metadata");
            // Scale arrives as a double and is narrowed to float first. A value beyond the float
            // range, e.g. 1e39, becomes infinite and is rejected by the finiteness test.
            const float scale = static_cast<float>(*t.scale);
            if (!std::isfinite(scale)) return fail("image rescale scale must be finite and representable as fp32");
            out.pixel_steps.push_back(PixelStep::multiply(scale));
            seen.rescale = true;
        } else if (op == "normalize") {
            if (seen.patchify || seen.pad) return fail("normalize must occur before patchify or pad");
            auto step = CORVANE_TRY(compile_normalize(t));
            out.pixel_steps.push_back(step);
            seen.normalize = true;
        } else if (op == "tile") {
            if (seen.tile || seen.patchify || seen.pad) return fail("tile must occur once and before patchify or pad");
            CORVANE_TRY(compile_tile(t, out));
            seen.tile = true;
        } else if (op == "patchify") {
            if (seen.patchify || seen.pad) return fail("patchify must occur once and before pad");
            auto patchify = CORVANE_TRY(compile_patchify(t));
            out.patchify = patchify;
            seen.patchify = true;
            // Patchify flattens by default; only flatten=false leaves a standalone flatten
            // transform pending.
            seen.unflattened_patchify = !t.flatten.value_or(true);
        } else if (op == "flatten") {
            // Flatten is accepted only once, only after a patchify declared with flatten=false,
            // and only before pad.
            if (!seen.unflattened_patchify || seen.flatten || seen.pad) {
                return fail("flatten must follow one unflattened patchify transform and precede pad");
            }
            seen.flatten = true;
        } else if (op == "pad") {
            if (!seen.patchify) return fail("image pad transform requires a preceding patchify transform");
            if (seen.pad) return fail("image pad transform may occur only once");
            // The pad value defaults to 0.0. target_length has no default.
            const double pad_value = t.pad_value.value_or(0.0);
            if (!std::isfinite(pad_value)) return fail("image pad transform pad_value must be finite");
            if (!t.target_length) return fail("image pad transform requires target_length metadata");
            out.pad = PadSettings{pad_value, *t.target_length};
            seen.pad = true;
        } else if (op == "emit_original_size" || op == "emit_transformed_size" || op == "emit_validity_mask" ||
                   op == "emit_patch_coordinates" || op == "emit_grid_coordinates") {
            // Nothing to check.
        } else {
            return fail(
                "unsupported required image transform '{}'; supported operations are decode, decode_rgb, "
                "convert_rgb, resize, rescale, normalize, tile, patchify, flatten, emit_original_size, "
                "emit_transformed_size, emit_validity_mask, emit_patch_coordinates, emit_grid_coordinates, "
                "and pad",
                op);
        }
    }
    // A flatten=false patchify with no flatten after it is refused once the whole list has been
    // seen.
    if (seen.unflattened_patchify && !seen.flatten) {
        return fail("image patchify flatten=false requires a following flatten transform before packed output");
    }
    return resize;
}

// The resize target.
Result<void> choose_target(const std::optional<ResizeTarget>& resize, std::int64_t width, std::int64_t height,
                           CompiledImageProgram& out) {
    // Picks the target size from three cases. A declared size is used as given, with a single
    // number meaning a square. A dynamic mode uses its alignment as a square placeholder. With no
    // resize, the model's static width and height are used.
    std::uint64_t w = 0, h = 0;
    if (resize && resize->size) {
        if (resize->size->is_single()) {
            w = h = std::get<0>(resize->size->value);
        } else {
            const auto& d = std::get<1>(resize->size->value);
            w = d.width;
            h = d.height;
        }
    } else if (resize) {
        // Dynamic modes size each image at run time. The alignment, e.g. 48 × 48, only gives the
        // compiled program a concrete target to check and store.
        w = h = resize->alignment;
    } else {
        // With no resize transform, images are stretched bicubically to the model's own input
        // size. For example, a [1, 3, 224, 224] input gives 224 × 224, while a -1 axis fails in
        // static_dimension.
        auto sw = CORVANE_TRY(static_dimension(width, "width"));
        auto sh = CORVANE_TRY(static_dimension(height, "height"));
        w = sw;
        h = sh;
        out.resize_mode = ResizeMode::Stretch;
        out.interpolation = ImageInterpolation::Bicubic;
    }
    CORVANE_TRY(check_image_dimensions(w, h, "image resize"));
    out.target_width = static_cast<std::uint32_t>(w);
    out.target_height = static_cast<std::uint32_t>(h);
    // compile_tile has run by now during the order walk. Without tiling, the image is one 1 × 1
    // grid whose tile is the full target width.
    if (out.tile_mode == TileMode::None) {
        out.tile_grids = {{1, 1}};
        out.max_tiles = 1;
        out.tile_size = out.target_width;
    }
    return {};
}

// Output dtype words, matched in exact case, with two or three spellings accepted for each float
// type.
Result<ImageOutputDtype> parse_dtype(const std::string& word) {
    if (word == "fp32" || word == "float32") return ImageOutputDtype::Fp32;
    if (word == "fp16" || word == "half" || word == "float16") return ImageOutputDtype::Fp16;
    if (word == "bf16" || word == "bfloat16") return ImageOutputDtype::Bf16;
    if (word == "int64") return ImageOutputDtype::Int64;
    if (word == "int32") return ImageOutputDtype::Int32;
    if (word == "int8") return ImageOutputDtype::Int8;
    if (word == "uint8") return ImageOutputDtype::Uint8;
    if (word == "bool") return ImageOutputDtype::Bool;
    return fail(
        "image output declares unsupported dtype '{}'; supported dtypes are fp32, fp16, bf16, int64, int32, "
        "int8, uint8, and bool",
        word);
}

// The output specifications in declaration order.
Result<void> compile_outputs(const metadata::ImagePreprocessingProgram& program, CompiledImageProgram& out) {
    // The reserve is the only allocation guarded here. A bad_alloc becomes an ordinary error
    // result instead of escaping.
    try {
        out.outputs.reserve(program.outputs.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            Error("memory allocation failed").context("failed to allocate image output specifications"));
    }
    for (const auto& binding : program.outputs) {
        auto dtype = CORVANE_TRY(parse_dtype(binding.dtype));
        // Output specs keep declaration order. An output counts as required unless it sets
        // optional=true.
        out.outputs.push_back({binding.name, binding.content, binding.source, dtype, binding.pad_value,
                               binding.optional.value_or(false)});
    }
    return {};
}

// Program used when the metadata declares no transforms and no outputs. It crops bicubically to
// the model's size, divides pixels by 255 and emits one fp32 output named "pixels".
CompiledImageProgram default_program(std::uint32_t width, std::uint32_t height) {
    CompiledImageProgram p;
    p.resize_mode = ResizeMode::Crop;
    p.interpolation = ImageInterpolation::Bicubic;
    p.target_width = width;
    p.target_height = height;
    p.tile_size = width;
    p.pixel_steps = {PixelStep::divide(255.0f)};
    p.outputs = {{"pixels", "pixels", std::nullopt, ImageOutputDtype::Fp32, std::nullopt, false}};
    return p;
}

}  // namespace

// Declared ahead so that ImagePreprocessor::create can call it. It stays at file scope, outside
// the anonymous namespace.
static Result<ImagePreprocessor> create_checked(std::span<const std::int64_t> pixel_shape,
                                                const metadata::ImagePreprocessingProgram& program);

// The six grids offered to every tile mode. The product of each pair never exceeds 4.
std::vector<TileGrid> default_tile_grids() { return {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}, {2, 2}}; }

Result<CompiledImageProgram> compile_image_program(const metadata::ImagePreprocessingProgram& program,
                                                   std::int64_t width, std::int64_t height) {
    // Size limits and non-emptiness are checked before anything is compiled, so an oversized
    // program fails without doing any work.
    if (program.transforms.size() > kMaxTransforms) {
        return fail("preprocessing.image.transforms contains {} entries, exceeding the supported limit of {}",
                    program.transforms.size(), kMaxTransforms);
    }
    if (program.outputs.size() > kMaxOutputs) {
        return fail("preprocessing.image.outputs contains {} entries, exceeding the supported limit of {}",
                    program.outputs.size(), kMaxOutputs);
    }
    if (program.transforms.empty()) {
        return fail("preprocessing.image.transforms must not be empty when typed image outputs are declared");
    }
    if (program.outputs.empty()) {
        return fail("preprocessing.image.outputs must not be empty when typed image transforms are declared");
    }
    CompiledImageProgram out;
    // Programs that name their dataflow explicitly get their branch steps compiled first. The
    // order walk below still runs over the same transform list.
    if (is_explicitly_named(program)) {
        auto branches = CORVANE_TRY(compile_image_dataflow(program));
        out.branch_steps = std::move(branches);
    }
    // check_order_and_parameters must run before choose_target, because it sets `tile_mode`, and
    // choose_target fills single-tile defaults only when that is still None.
    auto resize = CORVANE_TRY(check_order_and_parameters(program, out));
    CORVANE_TRY(choose_target(resize, width, height, out));
    CORVANE_TRY(compile_outputs(program, out));
    return out;
}

Result<ImagePreprocessor> ImagePreprocessor::from_program(std::span<const std::int64_t> pixel_shape,
                                                          const metadata::ImagePreprocessingProgram& program) {
    return create(pixel_shape, program);
}

Result<ImagePreprocessor> ImagePreprocessor::create(std::span<const std::int64_t> pixel_shape,
                                                    const metadata::ImagePreprocessingProgram& program) {
    // Turns any bad_alloc raised while compiling into an error result, so a failed allocation at
    // load time is reported like any other metadata error.
    try {
        return create_checked(pixel_shape, program);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("memory allocation failed").context("failed to allocate image program"));
    }
}

static Result<ImagePreprocessor> create_checked(std::span<const std::int64_t> pixel_shape,
                                                const metadata::ImagePreprocessingProgram& program) {
    // Every axis must be a positive size or -1 for dynamic. 0 and values below -1 are rejected up
    // front.
    if (pixel_shape.empty()) return fail("vision pixel input shape must not be empty");
    for (const std::int64_t d : pixel_shape) {
        if (d == 0 || d < -1)
            return fail("vision pixel input shape contains an invalid dimension: {}", shape_text(pixel_shape));
    }
    // Either list being non-empty selects the declared path. compile_image_program then insists
    // that both are non-empty.
    const bool declared = !program.transforms.empty() || !program.outputs.empty();
    ImagePreprocessor result;
    // Height and width sit at axes 2 and 3 unless the channel axis is found last.
    std::size_t height_axis = 2, width_axis = 3;
    if (pixel_shape.size() == 4) {
        // A 3 at axis 1 wins even when axis 3 is also 3, e.g. [1, 3, 3, 3] is read as
        // channels-first.
        if (pixel_shape[1] == 3) {
            // channels first
        } else if (pixel_shape[3] == 3) {
            result.channels_last = true;
            height_axis = 1;
            width_axis = 2;
        } else if (!declared) {
            return fail("vision input must declare an RGB channel dimension, but the model declares {}",
                        shape_text(pixel_shape));
        }
        if (!declared) {
            auto width = CORVANE_TRY(static_dimension(pixel_shape[width_axis], "width"));
            auto height = CORVANE_TRY(static_dimension(pixel_shape[height_axis], "height"));
            // The product is formed in 64 bits, so two 32-bit sides cannot overflow before the
            // pixel limit is compared.
            const std::uint64_t pixels = std::uint64_t{width} * height;
            if (pixels > kMaxImagePixels) {
                return fail(
                    "{} dimensions {}x{} require {} pixels, exceeding the safety limit of {}; reduce the "
                    "configured image size",
                    "image resize", width, height, pixels, kMaxImagePixels);
            }
            // Only the CompiledImageProgram part is replaced, so `channels_last` set above
            // survives the assignment.
            static_cast<CompiledImageProgram&>(result) = default_program(width, height);
        } else {
            auto compiled =
                CORVANE_TRY(compile_image_program(program, pixel_shape[width_axis], pixel_shape[height_axis]));
            static_cast<CompiledImageProgram&>(result) = std::move(compiled);
        }
        // The reported pixel shape is the model's shape with the compiled target in its spatial
        // axes. For example, [1, 3, -1, -1] with a 336 resize becomes [1, 3, 336, 336].
        result.pixel_shape.assign(pixel_shape.begin(), pixel_shape.end());
        result.pixel_shape[height_axis] = result.target_height;
        result.pixel_shape[width_axis] = result.target_width;
        return result;
    }
    // Shapes that are not rank 4 have no fixed spatial axes, so only a declared program can drive
    // them.
    if (!declared) {
        return fail(
            "legacy image preprocessing requires a rank-4 vision input, but the model declares {}; packed "
            "inputs require preprocessing.image.transforms and outputs",
            shape_text(pixel_shape));
    }
    // Passing -1 for both sizes marks them dynamic. Without a resize transform, choose_target then
    // fails through static_dimension.
    auto compiled = CORVANE_TRY(compile_image_program(program, -1, -1));
    static_cast<CompiledImageProgram&>(result) = std::move(compiled);
    // The shape is copied unchanged, because no spatial axes are known to overwrite.
    result.pixel_shape.assign(pixel_shape.begin(), pixel_shape.end());
    return result;
}

}  // namespace corvane::media
