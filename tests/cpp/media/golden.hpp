/*
 * Loads reference data for the media tests from the directory named by CORVANE_MEDIA_GOLDENS_DIR.
 * Raw RGB byte files become RgbImage values, sized from a JSON manifest that is parsed once, and
 * max_difference compares two images byte by byte.
 */
#pragma once
// The Pillow references written by make_goldens.py at build time.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/image.hpp"

namespace corvane::media::test {

inline std::string golden_path(const std::string& name) { return std::string(CORVANE_MEDIA_GOLDENS_DIR) + "/" + name; }

inline std::vector<std::uint8_t> read_bytes(const std::string& name) {
    // Reads the whole file in binary mode; a file that cannot be opened yields an empty vector,
    // not an exception.
    std::ifstream in(golden_path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline const nlohmann::json& manifest() {
    // Parsed on the first call and shared by all later calls; nlohmann::json::parse throws if the
    // manifest is missing or malformed.
    static const nlohmann::json doc = [] {
        std::ifstream in(golden_path("manifest.json"));
        return nlohmann::json::parse(in);
    }();
    return doc;
}

inline RgbImage golden_image(const std::string& file, std::uint32_t width, std::uint32_t height) {
    return RgbImage{width, height, read_bytes(file)};
}

inline RgbImage golden_source(const std::string& name) {
    const auto& s = manifest()["sources"][name];
    // Files follow the src_<name>.rgb pattern, with width and height read from sources.<name> in
    // the manifest.
    return golden_image("src_" + name + ".rgb", s["width"], s["height"]);
}

// Largest absolute difference of two same-sized images, or 256 when their sizes differ.
inline int max_difference(const RgbImage& a, const RgbImage& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 256;
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        // Each byte is compared on its own, so for same-sized images the result lies in 0 to 255.
        const int d = a.pixels[i] > b.pixels[i] ? a.pixels[i] - b.pixels[i] : b.pixels[i] - a.pixels[i];
        worst = d > worst ? d : worst;
    }
    return worst;
}

}  // namespace corvane::media::test
