#pragma once
// The named dataflow of an explicitly named image program: value typing, output binding checks and
// the pixel steps of every value's branch.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "media/program.hpp"
#include "metadata/records.hpp"

namespace corvane::media {

enum class ImageValueKind : std::uint32_t {
    Raster = 0,
    Tiles = 1,
    Patches = 2,
    FlatPatches = 3,
    PaddedPatches = 4,
    Coordinates = 5,
    PaddedCoordinates = 6,
    Grid = 7,
    OriginalSize = 8,
    TransformedSize = 9,
    ValidityMask = 10,
};
std::string_view to_string(ImageValueKind kind);

// The structural operations that lie on a value's dataflow path.
struct StructuralPath {
    bool resize = false;
    bool tile = false;
    bool patchify = false;
    bool flatten = false;
    bool pad = false;
    friend bool operator==(const StructuralPath&, const StructuralPath&) = default;
};

// Any transform declares `inputs` or `outputs`, or any binding declares `source`.
bool is_explicitly_named(const metadata::ImagePreprocessingProgram& program);

// Runs the dataflow typing, the output binding checks and the branch collection, in that order.
// Returns the pixel steps of every named value.
Result<std::map<std::string, PixelSteps>> compile_image_dataflow(const metadata::ImagePreprocessingProgram& program);

}  // namespace corvane::media
