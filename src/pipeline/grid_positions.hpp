#pragma once
// Prompt positions of a multi-axis (temporal, height, width) decoder whose image runs come from patch grids.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace corvane::pipeline {

// The [3, 1, n] position values (axis by axis) of a prompt whose k-th run of `image_token` ids is image k,
// `grids` holding (t, h, w) in patches per image. Text tokens take one position on every axis; an image's
// merged patches take (s + t, s + h, s + w) with s the position after the preceding text, and the text after
// the run continues from the run's largest position plus one. With `merge` (the image program's patch merge
// size) each image takes t x (h / merge) x (w / merge) tokens, so one run may hold several images; without
// it each run is one image and the merge factor is derived from the run length: t x h x w / run = merge².
Result<std::vector<std::int64_t>> grid_prompt_positions(std::span<const std::uint32_t> prompt,
                                                        std::uint32_t image_token, std::span<const std::int64_t> grids,
                                                        std::optional<std::int64_t> merge = std::nullopt);

}  // namespace corvane::pipeline
