/*
 * Loads ONNX fixtures whose initializers live in external weight files and checks how the loader
 * maps those files. Several initializers can share one mapped file, and the bytes handed back must
 * match the file at each record's offset and length. Windows that run past the file, lenient
 * offset or length text, and missing or escaping locations must each give the expected LoadError
 * kind and message. The tests also call validate_external_location directly, check that
 * take_mapping_identity counts up, and query a WeightStore that has mapped nothing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "onnx/weights.hpp"
#include "test_util.hpp"

namespace corvane::onnx {
namespace {

using test::find_value;
using test::fixture;
using test::load_fixture;
using K = LoadError::Kind;

// Reads the whole file as raw bytes, which serve as the reference for the mapped windows.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Weights, OneMappingTwoWindows) {
    auto m = load_fixture("external/model.onnx");
    ASSERT_TRUE(m) << m.error().to_string();
    const Graph& g = m->graph;
    // Both initializers point into weights.bin, so one mapping is expected, not one per
    // initializer.
    EXPECT_EQ(m->weights->file_count(), 1u);
    auto file = read_file(fixture("external/weights.bin"));
    const auto& w1 = std::get<ExternalData>(g.initializers.at(find_value(g, "w1")->id));
    const auto& w2 = std::get<ExternalData>(g.initializers.at(find_value(g, "w2")->id));
    EXPECT_EQ(w1.length, 24u);
    EXPECT_EQ(w2.length, 16u);
    // The stored path is the location resolved against the model's directory.
    EXPECT_EQ(w1.path, (fixture("external") / "weights.bin").string());
    auto b1 = m->weights->initializer_bytes(g.initializers.at(find_value(g, "w1")->id));
    auto b2 = m->weights->initializer_bytes(g.initializers.at(find_value(g, "w2")->id));
    ASSERT_TRUE(b1 && b2);
    // Each returned span must equal the file's bytes starting at the record's offset, for exactly
    // the record's length.
    EXPECT_EQ(0, std::memcmp(b1->data(), file.data() + w1.offset, 24));
    EXPECT_EQ(0, std::memcmp(b2->data(), file.data() + w2.offset, 16));
    // Shapes of the outputs come from the initializers through Identity.
    EXPECT_EQ(find_value(g, "y1")->dims, (std::vector<Dim>{Dim::known(2), Dim::known(3)}));
}

TEST(Weights, Windows) {
    auto exact = load_fixture("window/exact.onnx");
    ASSERT_TRUE(exact) << exact.error().to_string();
    const auto& init = exact->graph.initializers.begin()->second;
    EXPECT_EQ(std::get<ExternalData>(init).length, 24u);
    // A window that ends exactly at the end of the file (24 of 24 bytes) is accepted.
    EXPECT_EQ(exact->weights->initializer_bytes(init)->size(), 24u);

    auto past = load_fixture("window/past_end.onnx");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, K::Mmap);
    // The window [4, 28) ends past the 24-byte file, so the mapping fails. The message names both
    // bounds, the resolved path and the file size.
    EXPECT_EQ(past.error().to_string(),
              "weight mmap failed: external initializer w: window [4, Some(28)) exceeds file " +
                  (fixture("window") / "w.bin").string() + " (24 bytes)");

    auto bad_offset = load_fixture("window/bad_offset.onnx");  // "abc" reads as 0
    ASSERT_TRUE(bad_offset) << bad_offset.error().to_string();
    EXPECT_EQ(std::get<ExternalData>(bad_offset->graph.initializers.begin()->second).offset, 0u);

    auto bad_length = load_fixture("window/bad_length.onnx");  // "-1": length from dims; "+8" offset
    ASSERT_TRUE(bad_length) << bad_length.error().to_string();
    const auto& bl = std::get<ExternalData>(bad_length->graph.initializers.begin()->second);
    EXPECT_EQ(bl.offset, 8u);
    // With the length text rejected, the length comes from the dims, 16 bytes here. The window
    // starting at offset 8 then fits inside the file.
    EXPECT_EQ(bl.length, 16u);

    auto len100 = load_fixture("window/length_100.onnx");
    ASSERT_FALSE(len100);
    // An explicit length of 100 from offset 0 is kept as given, not replaced from the dims, and it
    // fails the mapping.
    EXPECT_NE(len100.error().to_string().find("window [0, Some(100))"), std::string::npos);

    auto no_location = load_fixture("window/no_location.onnx");
    ASSERT_FALSE(no_location);
    // A missing 'location' fails during graph construction rather than during mapping.
    EXPECT_EQ(no_location.error().to_string(), "graph construction failed: external initializer w missing 'location'");

    auto huge = load_fixture("window/huge_dims.onnx");
    ASSERT_FALSE(huge);
    // Dims that are too large are reported with the Mmap kind as well.
    EXPECT_EQ(huge.error().kind, K::Mmap);
}

TEST(Weights, RejectedLocations) {
    struct Case {
        const char* dir;
        K kind;
        std::string message;
    };
    const Case cases[] = {
        {"escape_dotdot", K::ExternalDataPath,
         "external data path rejected (parent-directory (`..`) traversal is not allowed): ../external/weights.bin"},
        {"escape_absolute", K::ExternalDataPath,
         "external data path rejected (absolute paths are not allowed): /tmp/weights.bin"},
        {"missing_file", K::ExternalDataNotFound,
         "external data file not found: " + (fixture("missing_file") / "nope.bin").string()},
        {"symlink_escape", K::ExternalDataPath,
         "external data path rejected (path leaves the model directory): link.bin"},
    };
    // Each escaping or missing location must fail the whole load, with its own kind and the
    // rejected path in the text.
    for (const auto& c : cases) {
        auto m = load_fixture(std::string(c.dir) + "/model.onnx");
        ASSERT_FALSE(m) << c.dir;
        EXPECT_EQ(m.error().kind, c.kind) << c.dir;
        EXPECT_EQ(m.error().to_string(), c.message);
    }
    auto inside = load_fixture("symlink_inside/model.onnx");  // a link that stays inside is fine
    EXPECT_TRUE(inside) << inside.error().to_string();
}

TEST(Weights, ValidateLocation) {
    // Accepted locations are joined to the model directory without normalising, so a leading ./
    // stays in the result.
    EXPECT_EQ(*validate_external_location("/m", "./w.bin"), std::filesystem::path("/m/./w.bin"));
    EXPECT_EQ(*validate_external_location("/m", "sub/w.bin"), std::filesystem::path("/m/sub/w.bin"));
    EXPECT_EQ(validate_external_location("/m", "../w.bin").error(), "parent-directory (`..`) traversal is not allowed");
    EXPECT_EQ(validate_external_location("/m", "/tmp/w.bin").error(), "absolute paths are not allowed");
    // The path climbs above the model directory after first descending into a, and it is still
    // rejected.
    EXPECT_EQ(validate_external_location("/m", "a/../../w.bin").error(),
              "parent-directory (`..`) traversal is not allowed");
}

TEST(Weights, IdentitiesIncrease) {
    auto a = take_mapping_identity();
    auto b = take_mapping_identity();
    ASSERT_TRUE(a && b);
    // Consecutive calls are expected to differ by exactly one.
    EXPECT_EQ(*b, *a + 1);
}

TEST(Weights, UnmappedRecordGivesNothing) {
    WeightStore store;
    ExternalData ext{"/nowhere/w.bin", {1}, 0, 4, DataType::Float32};
    // A store that has mapped no files returns nothing for an external record. Inline tensor data
    // still comes back from its own bytes.
    EXPECT_FALSE(store.initializer_bytes(ext));
    TensorData inline_data;
    inline_data.bytes = {1, 2};
    EXPECT_EQ(store.initializer_bytes(inline_data)->size(), 2u);
}

}  // namespace
}  // namespace corvane::onnx
