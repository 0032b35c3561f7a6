// Loading metadata files: search order, extension rules, I/O failures, capabilities and errors.
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metadata/loader.hpp"
#include "metadata/writer.hpp"
#include "temp_dir.hpp"

namespace corvane::metadata {
namespace {

using testing::TempDir;

// Gives either the error text or the document written back as compact JSON, so every case can
// compare one string.
std::string load_text(const std::filesystem::path& p) {
    auto doc = load_inference_metadata(p);
    if (!doc) return doc.error().to_string();
    return to_json_value(*doc).dump();
}

TEST(Loader, ExtensionChoosesTheReader) {
    TempDir dir;
    // Only the lowercase ".json" extension reads JSON alone.
    EXPECT_EQ(load_text(dir.write("a.json", "{\"schema_version\": \"v1\"}")),
              "{\"schema_version\":\"v1\",\"required_capabilities\":[]}");
    // Another extension (case matters) reads YAML first, then JSON.
    EXPECT_EQ(load_text(dir.write("a.JSON", "{\"schema_version\": \"v1\"}")),
              "{\"schema_version\":\"v1\",\"required_capabilities\":[]}");
    EXPECT_EQ(load_text(dir.write("noext", "[\"v2\"]")), "{\"schema_version\":\"v2\",\"required_capabilities\":[]}");
    // Invalid for both readers: the JSON message is reported.
    EXPECT_EQ(load_text(dir.write("a.txt", "{\"model\": 1}")),
              "Parse error: invalid type: integer `1`, expected struct ModelCapabilities at line 1 column 11");
    // A ".json" file holding YAML fails with the JSON reader's message, and no YAML attempt is
    // made.
    EXPECT_EQ(load_text(dir.write("b.json", "schema_version: v1\n")), "Parse error: expected value at line 1 column 1");
    // "yaml" and "yml" read YAML only.
    EXPECT_EQ(load_text(dir.write("inference_metadata.yaml", "schema_version: v1\n")),
              "{\"schema_version\":\"v1\",\"required_capabilities\":[]}");
    EXPECT_EQ(load_text(dir.write("c.yml", "{}")), "{\"required_capabilities\":[]}");
    EXPECT_EQ(load_text(dir.write("d.yaml", "\nmodel: 1\n")),
              "Parse error: model: invalid type: integer `1`, expected struct ModelCapabilities at line 2 column 8");
    // The YAML reader does not take the positional array form. That is why "noext" above, holding
    // an array, was read by the JSON fallback.
    EXPECT_EQ(load_text(dir.write("e.yml", "[\"v2\"]")),
              "Parse error: invalid type: sequence, expected struct InferenceMetadata");
    // A file of another extension holding YAML is read by the YAML reader.
    EXPECT_EQ(load_text(dir.write("f.txt", "schema_version: v3\n")),
              "{\"schema_version\":\"v3\",\"required_capabilities\":[]}");
}

TEST(Loader, IoFailures) {
    TempDir dir;
    EXPECT_EQ(load_text(dir.path() / "missing.json"), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(load_text(dir.write("bad.json", "{\"schema_version\": \"\xff\"}")),
              "IO error: stream did not contain valid UTF-8");
    auto sub = dir.path() / "sub.json";
    std::filesystem::create_directories(sub);
    // The text for reading a directory differs between platforms, so only the prefix is checked.
    // rfind at position 0 tests whether the string starts with it.
    EXPECT_EQ(load_text(sub).rfind("IO error: ", 0), 0u);
}

TEST(Loader, FindsTheFirstMetadataFile) {
    TempDir dir;
    // An empty directory has no metadata file.
    EXPECT_FALSE(find_metadata_file(dir.path()));
    dir.write("inference_metadata.json", "{}");
    EXPECT_EQ(find_metadata_file(dir.path())->filename(), "inference_metadata.json");
    dir.write("inference_metadata.yml", "{}");
    EXPECT_EQ(find_metadata_file(dir.path())->filename(), "inference_metadata.yml");
    dir.write("inference_metadata.yaml", "{}");
    // Each file written takes over, so the search prefers .yaml, then .yml, then .json.
    EXPECT_EQ(find_metadata_file(dir.path())->filename(), "inference_metadata.yaml");
}

TEST(Loader, DirectoryMetadata) {
    TempDir dir;
    auto none = load_directory_metadata(dir.path());
    ASSERT_TRUE(none);
    // A directory without a metadata file succeeds and holds nothing, which differs from a read
    // error.
    EXPECT_FALSE(*none);
    dir.write("inference_metadata.json", "{\"schema_version\": \"v1\"}");
    auto doc = load_directory_metadata(dir.path());
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((*doc)->schema_version, "v1");
    dir.write("inference_metadata.yml", "schema_version: v2\n");
    auto yaml = load_directory_metadata(dir.path());
    ASSERT_TRUE(yaml && *yaml);
    EXPECT_EQ((*yaml)->schema_version, "v2");
    dir.write("inference_metadata.yaml", "schema_version: [v3]\n");
    auto bad = load_directory_metadata(dir.path());
    // A bad .yaml file is an error even though a valid .yml file sits beside it. There is no
    // fallback to the next file.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Parse error: schema_version: invalid type: sequence, expected a string at line 1 column 17");
}

TEST(Loader, Capabilities) {
    EXPECT_EQ(supported_capabilities(), (Strings{"kv_cache", "grouped_query_attention", "multi_head_attention",
                                                 "prefix_cache", "continuous_batching"}));
    InferenceMetadata doc;
    // A document with no required capabilities has nothing unsupported, and the check passes.
    EXPECT_FALSE(doc.unsupported_capabilities(supported_capabilities()));
    EXPECT_TRUE(check_capabilities(doc));
    doc.required_capabilities = {"kv_cache", "Prefix_Cache", "kv_cache", "Prefix_Cache"};
    // Matching is case-sensitive, and the result keeps order and repeats: "Prefix_Cache" appears
    // twice, while "kv_cache" is supported and dropped.
    EXPECT_EQ(doc.unsupported_capabilities(supported_capabilities()), (Strings{"Prefix_Cache", "Prefix_Cache"}));
    auto refused = check_capabilities(doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Unsupported capabilities: [\"Prefix_Cache\", \"Prefix_Cache\"]");
}

TEST(Loader, ErrorDisplay) {
    EXPECT_EQ(MetadataError::unsupported({"alpha", "beta"}).to_string(),
              "Unsupported capabilities: [\"alpha\", \"beta\"]");
    EXPECT_EQ(MetadataError::unsupported({}).to_string(), "Unsupported capabilities: []");
    // Names are quoted and escaped as JSON strings: a quote, a backslash and a newline each gain a
    // backslash.
    EXPECT_EQ(MetadataError::unsupported({"a\"b\\c\n"}).to_string(), "Unsupported capabilities: [\"a\\\"b\\\\c\\n\"]");
    // The fields are the message, the line and the column.
    ReadError trailing{"trailing characters", 3, 1};
    EXPECT_EQ(MetadataError::parse(trailing.to_string()).to_string(),
              "Parse error: trailing characters at line 3 column 1");
}

// One document with every section and record: it reads, and what the writer makes of it reads back
// to the same document, from text and from an in-memory value alike.
TEST(Loader, FullDocumentRoundTrip) {
    auto path = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/cpp/metadata/data/full.json";
    auto doc = load_inference_metadata(path);
    ASSERT_TRUE(doc) << doc.error().to_string();
    ASSERT_TRUE(doc->pipeline);
    EXPECT_EQ(doc->pipeline->models.begin()->first, "decoder");
    EXPECT_EQ(doc->speculative->proposal_type.kind, ProposalType::Kind::Mtp);
    EXPECT_EQ(doc->speculative->num_speculative_tokens, 2u);
    EXPECT_EQ(doc->model->io->optional_inputs.at("pixel_values").absent.shape.size(), 3u);
    EXPECT_EQ(doc->pipeline->strategy.stages.at(1).strategy->scheduler_config->kind, "ddim");

    std::string written = to_json_value(*doc).dump();
    auto again = InferenceMetadata::from_json_str(written);
    ASSERT_TRUE(again) << again.error().to_string();
    // Writing and reading back must give an equal document.
    EXPECT_EQ(*again, *doc);
    auto from_value = InferenceMetadata::from_json_value(nlohmann::json::parse(written));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    // The in-memory value holds object keys sorted; free-form values keep that order.
    EXPECT_EQ(from_value->strategy->draft->ngram->dump(), "{\"min\":1,\"n\":3}");
    // Copying the one free-form value that differs makes the documents equal, which shows nothing
    // else changed.
    from_value->strategy->draft->ngram = doc->strategy->draft->ngram;
    EXPECT_EQ(*from_value, *doc);
}

}  // namespace
}  // namespace corvane::metadata

#include "metadata/debug_form.hpp"
#include "base/json_path.hpp"

namespace corvane::metadata {
namespace {

TEST(DebugForm, Quantization) {
    auto doc = InferenceMetadata::from_json_str(
        R"({"quantization": {"default": "int4", "overrides": [{"layers": [0, -1], "precision": "fp16"}, {"component": "mlp", "precision": "q\"8"}]}})");
    ASSERT_TRUE(doc);
    // Optional fields print as Some(...) or None, and strings print quoted with inner quotes
    // escaped.
    EXPECT_EQ(
        debug_form(*doc->quantization),
        "QuantizationIntent { default: Some(\"int4\"), overrides: Some([QuantizationOverride { layers: Some([0, -1]), "
        "component: None, precision: \"fp16\" }, QuantizationOverride { layers: None, component: Some(\"mlp\"), "
        "precision: \"q\\\"8\" }]) }");
    EXPECT_EQ(debug_form(QuantizationIntent{}), "QuantizationIntent { default: None, overrides: None }");
}

TEST(JsonPathText, KeysAndIndexes) {
    JsonPath path;
    path.push_key("messages");
    path.push_index(1);
    path.push_key("content");
    // Keys are joined with dots and indexes are written in brackets.
    EXPECT_EQ(path.to_string(), "messages[1].content");
    path.pop();
    // Each pop removes the last segment, whether key or index, so two pops remove "content" and
    // then "[1]".
    path.pop();
    EXPECT_EQ(path.to_string(), "messages");
}

}  // namespace
}  // namespace corvane::metadata
