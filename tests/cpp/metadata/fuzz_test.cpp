// Bounded mutation runs over the text readers: mutated documents never crash a reader; every JSON
// failure carries a position, and YAML failures are whole messages.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "metadata/document.hpp"
#include "metadata/yaml_reader.hpp"

namespace corvane::metadata {
namespace {

// Reads the whole file as bytes. A missing file gives an empty string, which the tests reject
// before mutating.
std::string data_file(std::string_view name) {
    std::ifstream in(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/cpp/metadata/data" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(JsonReaderFuzz, MutatedDocumentsFailCleanly) {
    const std::string seed = data_file("full.json");
    ASSERT_FALSE(seed.empty());
    // Structural tokens and edge values: a huge exponent, an escaped lone surrogate, runs of
    // brackets, and control or non-UTF-8 bytes.
    const char* tokens[] = {"{",    "}",       "[",    "]",     ",",   ":",           "\"",
                            "\\",   "null",    "-",    "1e999", "0.5", "\"\\ud800\"", "[[[[[[[[",
                            "]]]]", "{\"a\":", "true", "\t",    "\n",  "\x01",        "\xff"};
    // A fixed seed makes every run mutate the same way, so a failure can be reproduced.
    std::mt19937 rng(1234);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = seed;
        int edits = 1 + static_cast<int>(rng() % 4);
        // The emptiness check is needed because rng() % text.size() would divide by zero once an
        // earlier resize or erase has cleared the text.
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
            // Every JSON failure must report a line and column, however the text was broken.
            EXPECT_TRUE(doc.error().has_position()) << doc.error().message;
        }
        // The same text is fed to the config reader and the free-form value reader. The value
        // reader's result is discarded, and it only has to return without crashing.
        auto config = HuggingFaceModelConfig::from_json_str(text);
        if (!config) {
            EXPECT_TRUE(config.error().has_position());
        }
        (void)json_value_from_str(text);
    }
    // Some mutated documents must still read, which shows that the seed itself parses and that not
    // every edit is fatal.
    EXPECT_GT(accepted, 0);
}

// Mutations aimed at YAML's own syntax: indentation, flow brackets, anchors, aliases, tags, block
// scalars and document markers. CORVANE_YAML_FUZZ_ITERATIONS runs longer on demand.
TEST(YamlReaderFuzz, MutatedDocumentsFailCleanly) {
    const std::string seed = data_file("full.yaml");
    ASSERT_FALSE(seed.empty());
    const char* tokens[] = {"{",       "}",        "[",        "]",      ",",   ": ",    "\n",     "\n  ",
                            "  ",      "- ",       "? ",       "&a ",    "*a",  "&b ",   "*b",     "!x ",
                            "!!null ", "!!int ",   "!!float ", "!!str ", "! ",  "|\n  ", ">-\n  ", "'",
                            "\"",      "\\x",      "---\n",    "...\n",  "~",   "#",     "0x",     "-1",
                            ".inf",    "<<: *a\n", "\t",       "\x01",   "\xff"};
    int iterations = 4000;
    // atoi returns 0 for text that is not a number, which runs no iterations and leaves accepted
    // at zero.
    if (const char* env = std::getenv("CORVANE_YAML_FUZZ_ITERATIONS")) iterations = std::atoi(env);
    std::mt19937 rng(4321);
    int accepted = 0;
    for (int i = 0; i < iterations; ++i) {
        std::string text = seed;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            std::size_t at = rng() % text.size();
            // This uses five kinds of edit, one more than the JSON run.
            switch (rng() % 5) {
                case 0: text.erase(at, 1 + rng() % 16); break;
                case 1: text.insert(at, tokens[rng() % std::size(tokens)]); break;
                case 2: text[at] = static_cast<char>(rng() % 256); break;
                case 3: text.resize(at); break;
                case 4: {  // repeat a slice: nests or duplicates structure
                    std::size_t len = 1 + rng() % 64;
                    // substr stops at the end of the text, so a slice near the end copies fewer
                    // than len bytes.
                    text.insert(at, text.substr(at, len));
                    break;
                }
            }
        }
        auto doc = read_yaml_metadata(text);
        if (doc) {
            ++accepted;
        } else {
            // YAML failures are not required to carry a position, only a non-empty message.
            EXPECT_FALSE(doc.error().to_string().empty());
        }
    }
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace corvane::metadata
