// A bounded mutation run over the JSON readers: mutated documents never crash a reader, and every
// failure carries a position.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "metadata/document.hpp"

namespace corvane::metadata {
namespace {

std::string full_document() {
    std::ifstream in(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/cpp/metadata/data/full.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(JsonReaderFuzz, MutatedDocumentsFailCleanly) {
    const std::string seed = full_document();
    ASSERT_FALSE(seed.empty());
    const char* tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "null", "-", "1e999", "0.5", "\"\\ud800\"",
                            "[[[[[[[[", "]]]]", "{\"a\":", "true", "\t", "\n", "\x01", "\xff"};
    std::mt19937 rng(1234);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = seed;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            std::size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0: text.erase(at, 1 + rng() % 16); break;
                case 1: text.insert(at, tokens[rng() % std::size(tokens)]); break;
                case 2: text[at] = static_cast<char>(rng() % 256); break;
                case 3: text.resize(at); break;
            }
        }
        auto doc = InferenceMetadata::from_json_str(text);
        if (doc) {
            ++accepted;
        } else {
            EXPECT_TRUE(doc.error().has_position()) << doc.error().message;
        }
        auto config = HuggingFaceModelConfig::from_json_str(text);
        if (!config) {
            EXPECT_TRUE(config.error().has_position());
        }
        (void)json_value_from_str(text);
    }
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace corvane::metadata
