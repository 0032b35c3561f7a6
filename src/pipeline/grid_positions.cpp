/*
 * Computes three-axis (temporal, height, width) position ids for a token prompt in which runs of
 * one image token stand for patch grids. grid_prompt_positions walks the prompt once with a
 * running position `next`. Each text token gets `next` on all three axes. Each image goes to
 * place_image, which writes its offset coordinates and returns where text resumes. check_grid
 * validates an image's (t, h, w) before any arithmetic uses it. The result is flat and axis-major:
 * axis a of token i sits at a * n + i.
 */
#include "pipeline/grid_positions.hpp"

#include <algorithm>
#include <cmath>

#include "base/try.hpp"

namespace corvane::pipeline {

namespace {

// Beyond rejecting non-positive sizes, the 2^20 cap keeps the int64 product t * h * w at most
// 2^60, so the token counts computed from it cannot overflow.
Result<void> check_grid(std::size_t image, std::int64_t t, std::int64_t h, std::int64_t w) {
    if (t <= 0 || h <= 0 || w <= 0 || t > (1 << 20) || h > (1 << 20) || w > (1 << 20))
        return fail("image {} grid ({}, {}, {}) is not a positive patch grid", image, t, h, w);
    return {};
}

// Writes one image's merged t x mh x mw coordinates from prompt index k on; returns the next text position.
std::int64_t place_image(std::vector<std::int64_t>& values, std::size_t n, std::size_t k, std::int64_t next,
                         std::int64_t t, std::int64_t mh, std::int64_t mw) {
    // Coordinates are laid out time-major, then row, then column, with k advancing once per merged
    // patch. Exactly t * mh * mw entries are written from k on, so the caller must already know
    // they fit inside the run.
    for (std::int64_t ti = 0; ti < t; ++ti)
        for (std::int64_t hi = 0; hi < mh; ++hi)
            for (std::int64_t wi = 0; wi < mw; ++wi, ++k) {
                values[k] = next + ti;
                values[n + k] = next + hi;
                values[2 * n + k] = next + wi;
            }
    // Text resumes past the largest extent, not the sum. For example, next = 5, t = 1, mh = 4, mw
    // = 6 gives width positions 5..10, and the following text starts at 11.
    return next + std::max({t, mh, mw});
}

}  // namespace

Result<std::vector<std::int64_t>> grid_prompt_positions(std::span<const std::uint32_t> prompt,
                                                        std::uint32_t image_token, std::span<const std::int64_t> grids,
                                                        std::optional<std::int64_t> merge) {
    // grids is a flat list of (t, h, w) triples, one triple per image, in prompt order.
    if (grids.size() % 3 != 0)
        return fail("image grid summary has {} values, expected three (t, h, w) per image", grids.size());
    if (merge && *merge <= 0) return fail("image merge size {} must be greater than zero", *merge);
    const std::size_t n = prompt.size();
    const std::size_t images = grids.size() / 3;
    // Zero-filled, then every index is overwritten: text tokens one at a time, image tokens
    // through place_image.
    std::vector<std::int64_t> values(3 * n);
    std::int64_t next = 0;
    std::size_t image = 0;
    std::size_t runs = 0;
    std::size_t i = 0;
    while (i < n) {
        if (prompt[i] != image_token) {
            // A text token takes the same position on all three axes, and then the position
            // advances by one.
            for (std::size_t a = 0; a < 3; ++a) values[a * n + i] = next;
            ++next;
            ++i;
            continue;
        }
        // Measures the maximal run of consecutive image tokens starting at i.
        std::size_t run = 0;
        while (i + run < n && prompt[i + run] == image_token) ++run;
        ++runs;
        if (merge) {
            // A known merge size gives each image its own token count, so images next to each other
            // (one run) are told apart.
            const std::int64_t m = *merge;
            // `image` is shared across runs, so images are consumed in order even when they are
            // spread over several runs. One run may hold several whole images but never part of
            // one.
            for (std::size_t left = run; left > 0; ++image) {
                if (image >= images)
                    return fail("prompt holds more image tokens than the {} image grid(s) supplied account for",
                                images);
                const std::int64_t t = grids[image * 3], h = grids[image * 3 + 1], w = grids[image * 3 + 2];
                CORVANE_TRY(check_grid(image, t, h, w));
                // The merge size must tile both spatial sides exactly, or the merged grid would
                // not be whole.
                if (h % m != 0 || w % m != 0)
                    return fail("image {} grid ({}, {}, {}) is not a whole number of {}x{} merge blocks", image, t, h,
                                w, m, m);
                // For example, t = 1, h = 28, w = 42, m = 2 gives 1 * 14 * 21 = 294 tokens.
                const auto count = static_cast<std::size_t>(t * (h / m) * (w / m));
                // An image may not spill past the end of its run into the text that follows.
                if (count > left)
                    return fail("image {} takes {} image tokens, but only {} are left in its run", image, count, left);
                next = place_image(values, n, i, next, t, h / m, w / m);
                i += count;
                left -= count;
            }
            continue;
        }
        if (image >= images)
            return fail("prompt holds more image token runs than the {} image grid(s) supplied", images);
        const std::int64_t t = grids[image * 3], h = grids[image * 3 + 1], w = grids[image * 3 + 2];
        CORVANE_TRY(check_grid(image, t, h, w));
        // The patch count is computed unsigned so that it can be divided by the unsigned run
        // length.
        const auto patches = static_cast<std::uint64_t>(t * h) * static_cast<std::uint64_t>(w);
        const std::uint64_t squared = patches / run;
        // Without a merge size, m is recovered from the run length. For 1176 patches (1, 28, 42)
        // and a run of 294, squared = 4, so m = 2. The rounded square root is then checked exactly
        // on the next line.
        auto m = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(squared))));
        // The run must divide the patch count and leave a perfect square whose root tiles h and w.
        // Otherwise no merge size explains the run length.
        if (patches % run != 0 || m <= 0 || static_cast<std::uint64_t>(m * m) != squared || h % m != 0 || w % m != 0)
            return fail("image {} has a run of {} image tokens, which no merge of its ({}, {}, {}) grid yields", image,
                        run, t, h, w);
        next = place_image(values, n, i, next, t, h / m, w / m);
        i += run;
        ++image;
    }
    // Every supplied grid must have been used. Extra grids are an error just like extra image
    // tokens.
    if (image != images) {
        if (merge)
            return fail("prompt's image tokens hold {} image(s), but {} image grid(s) were supplied", image, images);
        return fail("prompt holds {} image token run(s), but {} image grid(s) were supplied", runs, images);
    }
    return values;
}

}  // namespace corvane::pipeline
