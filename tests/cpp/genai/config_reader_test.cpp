/*
 * Tests the genai configuration reader: parse_genai_config on JSON text, find_genai_config and
 * read_genai_config on files in temporary directories, and the text of a missing-semantics error.
 * Two helpers wrap parsing: parse_message reduces a result to its bare error message or "ok" so
 * table rows compare plain strings, and parsed expects success and hands back the config.
 * Expectations pin exact wording, including the positions that to_string appends and the
 * read/parse prefixes added for files, so any rewording in the reader must be mirrored here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "../metadata/temp_dir.hpp"
#include "genai/reader.hpp"

using namespace corvane;
using namespace corvane::genai;
using corvane::metadata::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The parse error's message without its position, or "ok".
std::string parse_message(std::string_view text) {
    // The message field excludes the position that to_string appends as "at line L column C" (see
    // PositionsFollowTheFault), so rows stay independent of where in the text the fault lies.
    auto config = parse_genai_config(text);
    return config ? "ok" : config.error().message;
}

// A failed parse records a test failure but still yields a default GenAiConfig, so the caller's
// later checks run on a value instead of dereferencing an error.
GenAiConfig parsed(std::string_view text) {
    auto config = parse_genai_config(text);
    EXPECT_TRUE(config) << config.error().to_string();
    return config.value_or(GenAiConfig{});
}

}  // namespace

// The rows show how the reader behaves: field names are case-sensitive ("Model" leaves `model`
// missing), repeated struct fields fail, integers out of range are reported with their literal
// value, floats are refused where an integer is expected (4e3 is echoed as 4000.0), a leading
// byte-order mark is not skipped, and a top-level array is read positionally, so its first element
// is the model.
TEST(GenAiConfigReader, FaultMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"model": {"decoder": {}}})", "ok"},
        {R"({"search": {}})", "missing field `model`"},
        {R"({"model": {}})", "missing field `decoder`"},
        {R"({"model": {"decoder": {}}, "model": {"decoder": {}}})", "duplicate field `model`"},
        {R"({"model": {"decoder": {}}, "search": {"temperature": 1, "temperature": 2}})",
         "duplicate field `temperature`"},
        {R"({"Model": {"decoder": {}}})", "missing field `model`"},
        {R"({"model": {"decoder": {}}, "search": null})", "invalid type: null, expected struct GenAiSearch"},
        {R"({"model": {"decoder": null}})", "invalid type: null, expected struct GenAiDecoder"},
        {R"({"model": {"decoder": {}, "context_length": -1}})", "invalid value: integer `-1`, expected usize"},
        {R"({"model": {"decoder": {}, "context_length": 4096.0}})",
         "invalid type: floating point `4096.0`, expected usize"},
        {R"({"model": {"decoder": {}, "context_length": 4e3}})",
         "invalid type: floating point `4000.0`, expected usize"},
        {R"({"model": {"decoder": {}, "pad_token_id": 9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"model": {"decoder": {}}, "search": {"do_sample": 1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"model": {"decoder": {}, "eos_token_id": "2"}})",
         "data did not match any variant of untagged enum EosTokenId"},
        {R"({"model": {"decoder": {}, "eos_token_id": [2, "3"]}})",
         "data did not match any variant of untagged enum EosTokenId"},
        {R"({"model": {"decoder": {}, "eos_token_id": [[2]]}})",
         "data did not match any variant of untagged enum EosTokenId"},
        {R"({"model": {"decoder": {}, "eos_token_id": 1.5}})",
         "data did not match any variant of untagged enum EosTokenId"},
        {R"({"model": {"decoder": {}, "eos_token_id": {"a": 1}}})",
         "data did not match any variant of untagged enum EosTokenId"},
        {R"({"model": {"decoder": {}, "eos_token_id": 9223372036854775808}})",
         "data did not match any variant of untagged enum EosTokenId"},
        {R"({"model": {"decoder": {"pipeline": {}}}})", "invalid type: map, expected a sequence"},
        {R"({"model": {"decoder": {"pipeline": [[]]}}})", "invalid type: sequence, expected a map"},
        {R"({"model": {"decoder": {"pipeline": [{"s": {"inputs": "x"}}]}}})",
         "invalid type: string \"x\", expected a sequence"},
        {R"([{"decoder": {}}])", "ok"},
        {R"([{"model": {"decoder": {}}}])", "missing field `decoder`"},
        {R"([])", "invalid length 0, expected struct GenAiConfig with 2 elements"},
        {R"({"model": [null, null]})", "invalid length 11, expected struct GenAiModel with 16 elements"},
        {R"({"model": []})", "invalid length 11, expected struct GenAiModel with 16 elements"},
        {R"({"model": {"decoder": {}}, "search": [null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
         "trailing characters"},
        {R"({"model": {"decoder": {}}} x)", "trailing characters"},
        {"\xEF\xBB\xBF{\"model\": {\"decoder\": {}}}", "expected value"},
        {"", "EOF while parsing a value"},
        {"  \n ", "EOF while parsing a value"},
        {R"({"model": {"decoder": {}},})", "trailing comma"},
        {R"({"model" {"decoder": {}}})", "expected `:`"},
        {R"({"model": {"decoder": {})", "EOF while parsing an object"},
        // Sections (component records).
        {R"({"model": {"decoder": {}, "encoder": {"inputs": null}}})",
         "invalid type: null, expected struct EncoderInputs"},
        {R"({"model": {"decoder": {}, "speech": {"filename": "a", "filename": "b"}}})", "duplicate field `filename`"},
        {R"({"model": {"decoder": {}, "vision": {"patch_size": -14}}})",
         "invalid value: integer `-14`, expected usize"},
        {R"({"model": {"decoder": {}, "vision": {"patch_size": 14.0}}})",
         "invalid type: floating point `14.0`, expected usize"},
        {R"({"model": {"decoder": {}, "embedding": ["e.onnx", {}, {}, null]}})", "trailing characters"},
        {R"({"model": {"decoder": {}, "vision": {"filename": 3}}})", "invalid type: integer `3`, expected a string"},
        {R"({"model": {"decoder": {}, "vision": []}})", "ok"},
        {R"({"model": {"decoder": {}, "vision": 1}})", "invalid type: integer `1`, expected struct GenAiVision"},
    };
    // SCOPED_TRACE attaches the input text to any failure, which is the only way to tell which row
    // of the table failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_message(c.text), c.message);
    }
}

TEST(GenAiConfigReader, PositionsFollowTheFault) {
    auto config = parse_genai_config("{\n  \"search\": {}\n}");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().to_string(), "missing field `model` at line 3 column 1");
    config = parse_genai_config("{\"model\": {\"decoder\": {}}} x");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().to_string(), "trailing characters at line 1 column 28");
}

TEST(GenAiConfigReader, RecursionLimit) {
    // Nests depth empty arrays inside eos_token_id; no depth fits any EosTokenId shape, so the
    // message only changes when the nesting limit is hit first.
    auto nested = [](int depth) {
        return R"({"model": {"decoder": {}, "eos_token_id": )" + std::string(depth, '[') + std::string(depth, ']') +
               "}}";
    };
    // Root and model are the first two levels: 125 arrays reach level 127, 126 arrays level 128.
    EXPECT_EQ(parse_message(nested(125)), "data did not match any variant of untagged enum EosTokenId");
    // One more array makes the nesting reach level 128, which is refused before the enum match is
    // tried.
    EXPECT_EQ(parse_message(nested(126)), "recursion limit exceeded");
    // Values skipped under unknown names are not limited.
    EXPECT_EQ(
        parse_message(R"({"model": {"decoder": {}, "x": )" + std::string(300, '[') + std::string(300, ']') + "}}"),
        "ok");
}

// A config naming only an empty decoder must equal the default-constructed GenAiConfig, so every
// other field's default comes from the struct, not from the reader.
TEST(GenAiConfigReader, ValuesAsWritten) {
    auto minimal = parsed(R"({"model": {"decoder": {}}})");
    EXPECT_EQ(minimal, GenAiConfig{});

    // Values are kept as written: head_size 0 and pad_token_id -1 are not rejected, null sections
    // become absent, an integer temperature reads as float, 1e39 overflows float to infinity, and
    // unknown search keys with nested values are skipped.
    auto c = parsed(R"({"model": {"decoder": {"head_size": 0, "pipeline": [{"b": {"filename": "b.onnx"}, "a": {}}]},
        "eos_token_id": [2, 32000], "pad_token_id": -1, "encoder": null, "vision": null},
        "search": {"temperature": 1, "top_p": 1e39, "unknown": [1, {"x": [2]}]}})");
    EXPECT_EQ(c.model.decoder.head_size, 0u);
    EXPECT_EQ(c.model.eos_token_id->ids(), (std::vector<std::int64_t>{2, 32000}));
    EXPECT_EQ(c.model.pad_token_id, -1);
    EXPECT_FALSE(c.model.encoder);
    EXPECT_FALSE(c.model.vision);
    EXPECT_EQ(c.search.temperature, 1.0f);
    EXPECT_TRUE(std::isinf(*c.search.top_p));
    ASSERT_EQ(c.model.decoder.pipeline.size(), 1u);
    const auto& stages = c.model.decoder.pipeline[0];
    // "b" is written first, yet iteration starts at "a", so pipeline stages are ordered by name
    // rather than by appearance.
    EXPECT_EQ(stages.begin()->first, "a");
    EXPECT_EQ(stages.at("b").filename, "b.onnx");
    EXPECT_TRUE(stages.at("a").inputs.empty());

    // Unlike repeated struct fields, a repeated stage name inside a pipeline map is accepted and
    // the later entry replaces the earlier one.
    auto twice = parsed(R"({"model": {"decoder": {"pipeline": [{"s": {"filename": "1"}, "s": {"filename": "2"}}]}}})");
    EXPECT_EQ(twice.model.decoder.pipeline[0].at("s").filename, "2");

    // An empty array gives an empty id list and a single integer gives a one-element list, so
    // callers can always use ids().
    EXPECT_TRUE(parsed(R"({"model": {"decoder": {}, "eos_token_id": []}})").model.eos_token_id->ids().empty());
    EXPECT_EQ(parsed(R"({"model": {"decoder": {}, "eos_token_id": 2}})").model.eos_token_id->ids(),
              (std::vector<std::int64_t>{2}));

    // "FileName" does not match filename and is skipped as unknown, null patch_size reads as
    // absent, extra outputs are ignored, and the embedding array fills fields by position, so
    // "e.onnx" becomes filename while inputs stay unset.
    auto sections = parsed(R"({"model": {"decoder": {}, "vision": {"FileName": "x", "patch_size": null,
        "outputs": {"image_features": "f", "extra": [{"a": 1}]}}, "embedding": ["e.onnx"]}})");
    ASSERT_TRUE(sections.model.vision);
    EXPECT_FALSE(sections.model.vision->filename);
    EXPECT_FALSE(sections.model.vision->patch_size);
    EXPECT_EQ(sections.model.vision->outputs.image_features, "f");
    ASSERT_TRUE(sections.model.embedding);
    EXPECT_EQ(sections.model.embedding->filename, "e.onnx");
    EXPECT_FALSE(sections.model.embedding->inputs.input_ids);
}

// Lookup fails both for an empty directory and when genai_config.json exists as a directory; a
// symlink to a regular file is followed.
TEST(GenAiConfigReader, FindAndReadTheFile) {
    TempDir none;
    EXPECT_FALSE(find_genai_config(none.path()));
    TempDir directory;
    fs::create_directories(directory.path() / "genai_config.json");
    EXPECT_FALSE(find_genai_config(directory.path()));

    TempDir linked;
    auto target = linked.write("real.json", R"({"model": {"decoder": {"filename": "m.onnx"}}})");
    fs::create_symlink(target, linked.path() / "genai_config.json");
    auto found = find_genai_config(linked.path());
    ASSERT_TRUE(found);
    auto config = read_genai_config(*found);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->model.decoder.filename, "m.onnx");

    TempDir bad;
    // The 0xFF byte is reported as a read failure, not a parse failure, so text is checked as
    // UTF-8 before parsing.
    auto not_utf8 = bad.write("not_utf8.json", "{\"model\": {\"decoder\": {\"filename\": \"\xff\"}}}");
    EXPECT_EQ(read_genai_config(not_utf8).error().to_string(),
              "failed to read genai_config.json: stream did not contain valid UTF-8");
    auto empty = bad.write("empty.json", "");
    // An empty file reaches the parser and its error carries column 0.
    EXPECT_EQ(read_genai_config(empty).error().to_string(),
              "failed to parse genai_config.json: EOF while parsing a value at line 1 column 0");
    auto missing = read_genai_config(bad.path() / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, GenAiConfigError::Kind::Read);
    // Only the prefix is checked because the rest of the message comes from the operating system's
    // error text.
    EXPECT_TRUE(missing.error().to_string().starts_with("failed to read genai_config.json: No such file or directory"))
        << missing.error().to_string();
}

TEST(GenAiConfigError, MissingSemanticsDisplay) {
    // The field name and the fixed opening and closing phrases are pinned; the explanation after
    // "Why: " is left free.
    auto text = GenAiConfigError::missing_semantics("model.image_token_id").to_string();
    EXPECT_TRUE(text.starts_with(
        "cannot synthesize compatibility pipeline metadata: missing required semantics: model.image_token_id. Why: "));
    EXPECT_TRUE(text.ends_with("declares the missing facts"));
}
