#pragma once
// The compiled image program: a model's `preprocessing.image` transforms and outputs, checked once
// at load time and shared read-only by every request.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "media/resample.hpp"
#include "metadata/records.hpp"

namespace corvane::media {

enum class ResizeMode : std::uint32_t { Crop = 0, Stretch = 1, Pad = 2, PixelArea = 3, AspectRatioPatchBudget = 4 };
enum class TileMode : std::uint32_t { None = 0, FixedGrid = 1, DynamicAnyres = 2, DynamicHd = 3 };
enum class ThumbnailOrder : std::uint32_t { None = 0, Prepend = 1, Append = 2 };
enum class PatchChannelOrder : std::uint32_t { ChannelsFirst = 0, ChannelsLast = 1 };
enum class PatchCoordinateOrder : std::uint32_t { Yx = 0, Xy = 1 };
enum class ImageOutputDtype : std::uint32_t {
    Fp32 = 0,
    Fp16 = 1,
    Bf16 = 2,
    Int64 = 3,
    Int32 = 4,
    Int8 = 5,
    Uint8 = 6,
    Bool = 7
};

// One per-pixel arithmetic step on a channel value (single precision).
struct PixelStep {
    static constexpr std::uint32_t kDivide = 0;
    static constexpr std::uint32_t kMultiply = 1;
    static constexpr std::uint32_t kNormalize = 2;

    std::uint32_t code = kDivide;
    std::array<float, 3> a{};
    std::array<float, 3> b{};

    static PixelStep divide(float divisor) { return {kDivide, {divisor, 0.0f, 0.0f}, {}}; }
    static PixelStep multiply(float factor) { return {kMultiply, {factor, 0.0f, 0.0f}, {}}; }
    static PixelStep normalize(std::array<float, 3> mean, std::array<float, 3> std) { return {kNormalize, mean, std}; }
    friend bool operator==(const PixelStep&, const PixelStep&) = default;
};
using PixelSteps = std::vector<PixelStep>;

struct PixelAreaResize {
    std::uint64_t min_pixels = 0;
    std::uint64_t max_pixels = 0;
    std::uint64_t size_multiple = 0;
    friend bool operator==(const PixelAreaResize&, const PixelAreaResize&) = default;
};

struct PatchBudgetResize {
    std::uint64_t patch_size = 0;
    std::uint64_t max_patches = 0;
    std::uint64_t pooling_kernel_size = 0;
    friend bool operator==(const PatchBudgetResize&, const PatchBudgetResize&) = default;
};

// none, PixelArea or AspectRatioPatchBudget parameters.
using DynamicResize = std::variant<std::monostate, PixelAreaResize, PatchBudgetResize>;

struct TileGrid {
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    friend bool operator==(const TileGrid&, const TileGrid&) = default;
};

struct PatchifySettings {
    std::uint64_t patch_size = 0;
    std::uint64_t temporal_patch_size = 1;
    std::uint64_t merge_size = 1;
    PatchChannelOrder channel_order = PatchChannelOrder::ChannelsFirst;
    PatchCoordinateOrder coordinate_order = PatchCoordinateOrder::Yx;
    friend bool operator==(const PatchifySettings&, const PatchifySettings&) = default;
};

struct PadSettings {
    double pad_value = 0.0;
    std::uint64_t target_length = 0;
    friend bool operator==(const PadSettings&, const PadSettings&) = default;
};

// One declared output binding, compiled.
struct ImageOutputSpec {
    std::string name;
    std::string content;
    std::optional<std::string> source;
    ImageOutputDtype dtype = ImageOutputDtype::Fp32;
    std::optional<double> pad_value;
    bool optional = false;
    friend bool operator==(const ImageOutputSpec&, const ImageOutputSpec&) = default;
};

// Everything a compiled program holds except the vision input's shape and channel layout.
struct CompiledImageProgram {
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    ResizeMode resize_mode = ResizeMode::Stretch;
    ImageInterpolation interpolation = ImageInterpolation::Bicubic;
    DynamicResize dynamic_resize;
    TileMode tile_mode = TileMode::None;
    std::uint32_t tile_size = 0;
    std::uint64_t max_tiles = 1;
    std::vector<TileGrid> tile_grids{{1, 1}};
    bool include_thumbnail = false;
    ThumbnailOrder thumbnail_order = ThumbnailOrder::None;
    std::optional<ImageInterpolation> thumbnail_interpolation;
    std::uint64_t mask_patch_size = 0;
    std::uint8_t canvas_pad_value = 0;
    PixelSteps pixel_steps;
    std::optional<std::map<std::string, PixelSteps>> branch_steps;
    std::optional<PatchifySettings> patchify;
    std::optional<PadSettings> pad;
    std::vector<ImageOutputSpec> outputs;
    friend bool operator==(const CompiledImageProgram&, const CompiledImageProgram&) = default;
};

struct ImagePreprocessor : CompiledImageProgram {
    std::vector<std::int64_t> pixel_shape;
    bool channels_last = false;

    // The only way in: copies the program and compiles it against the vision input's shape (-1 = dynamic).
    static Result<ImagePreprocessor> from_program(std::span<const std::int64_t> pixel_shape,
                                                  const metadata::ImagePreprocessingProgram& program);
    // Checks the shape, then builds the default program or compiles the declared one.
    static Result<ImagePreprocessor> create(std::span<const std::int64_t> pixel_shape,
                                            const metadata::ImagePreprocessingProgram& program);
    friend bool operator==(const ImagePreprocessor&, const ImagePreprocessor&) = default;
};

// Compiles a declared program; width and height are the vision input's spatial sizes, -1 when dynamic
// or when the input is not rank 4.
Result<CompiledImageProgram> compile_image_program(const metadata::ImagePreprocessingProgram& program,
                                                   std::int64_t width, std::int64_t height);

// The default candidate grids of a tile transform.
std::vector<TileGrid> default_tile_grids();

}  // namespace corvane::media
