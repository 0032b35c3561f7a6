#include "pipeline/grid_positions.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::pipeline {

Result<std::vector<std::int64_t>> grid_prompt_positions(std::span<const std::uint32_t> prompt,
                                                        std::uint32_t image_token,
                                                        std::span<const std::int64_t> grids) {
    if (grids.size() % 3 != 0)
        return fail("image grid summary has {} values, expected three (t, h, w) per image", grids.size());
    const std::size_t n = prompt.size();
    std::vector<std::int64_t> values(3 * n);
    std::int64_t next = 0;
    std::size_t image = 0;
    std::size_t i = 0;
    while (i < n) {
        if (prompt[i] != image_token) {
            for (std::size_t a = 0; a < 3; ++a) values[a * n + i] = next;
            ++next;
            ++i;
            continue;
        }
        std::size_t run = 0;
        while (i + run < n && prompt[i + run] == image_token) ++run;
        if (image * 3 >= grids.size())
            return fail("prompt holds more image token runs than the {} image grid(s) supplied", grids.size() / 3);
        const std::int64_t t = grids[image * 3], h = grids[image * 3 + 1], w = grids[image * 3 + 2];
        if (t <= 0 || h <= 0 || w <= 0 || t > (1 << 20) || h > (1 << 20) || w > (1 << 20))
            return fail("image {} grid ({}, {}, {}) is not a positive patch grid", image, t, h, w);
        const auto patches = static_cast<std::uint64_t>(t * h) * static_cast<std::uint64_t>(w);
        const std::uint64_t squared = patches / run;
        auto merge = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(squared))));
        if (patches % run != 0 || merge <= 0 || static_cast<std::uint64_t>(merge * merge) != squared ||
            h % merge != 0 || w % merge != 0)
            return fail("image {} has a run of {} image tokens, which no merge of its ({}, {}, {}) grid yields", image,
                        run, t, h, w);
        const std::int64_t mh = h / merge, mw = w / merge;
        std::size_t k = i;
        for (std::int64_t ti = 0; ti < t; ++ti)
            for (std::int64_t hi = 0; hi < mh; ++hi)
                for (std::int64_t wi = 0; wi < mw; ++wi, ++k) {
                    values[k] = next + ti;
                    values[n + k] = next + hi;
                    values[2 * n + k] = next + wi;
                }
        next += std::max({t, mh, mw});
        i += run;
        ++image;
    }
    if (image * 3 != grids.size())
        return fail("prompt holds {} image token run(s), but {} image grid(s) were supplied", image, grids.size() / 3);
    return values;
}

}  // namespace corvane::pipeline
