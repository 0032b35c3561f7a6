/*
 * Checks how a model directory is searched and read. find_decoder_model prefers decoder.onnx;
 * otherwise it wants exactly one .onnx or .onnx.textproto entry, and a text twin of a binary model
 * does not count as a second. find_model_files adds the tokenizer and metadata files.
 * resolve_model_relative_path keeps configured paths inside the directory, and
 * read_model_text_or_binary returns raw bytes or passes text models through a converter. Each test
 * gets its own temporary directory, created in SetUp and removed in TearDown.
 */
#include "engine/model_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::engine {
namespace {
namespace fs = std::filesystem;

class ModelDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name stop concurrent runs and separate tests from sharing files.
        dir_ = fs::temp_directory_path() / ("corvane_model_files_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run that stopped before TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void touch(const std::string& name, const std::string& content = "x") {
        fs::create_directories((dir_ / name).parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the next line looks for it.
        std::ofstream(dir_ / name) << content;
    }
    std::string decoder_error() {
        auto found = find_decoder_model(dir_);
        // Success and failure both become one string, so each test compares a single value.
        return found ? "ok: " + found->filename().string() : found.error().to_string();
    }
    fs::path dir_;
};

TEST_F(ModelDir, DecoderOnnxWinsWithoutListing) {
    touch("decoder.onnx");
    touch("other.onnx");
    touch("decoder.onnx.textproto");
    // Two .onnx files would otherwise be ambiguous, but decoder.onnx decides the choice outright.
    EXPECT_EQ(decoder_error(), "ok: decoder.onnx");
}

TEST_F(ModelDir, TextprotoTwinDoesNotCompete) {
    touch("model.onnx");
    touch("model.onnx.textproto");
    EXPECT_EQ(decoder_error(), "ok: model.onnx");
    fs::remove(dir_ / "model.onnx");
    EXPECT_EQ(decoder_error(), "ok: model.onnx.textproto");
}

TEST_F(ModelDir, UpperCaseExtensionCountsAndDirectoriesDoNot) {
    touch("MODEL.ONNX");
    fs::create_directories(dir_ / "sub.onnx");
    touch("notes.txt");
    // The extension match ignores case, and a directory named like a model is not counted.
    EXPECT_EQ(decoder_error(), "ok: MODEL.ONNX");
}

TEST_F(ModelDir, SymlinkToAModelCounts) {
    touch("real/weights.bin");
    fs::create_symlink(dir_ / "real" / "weights.bin", dir_ / "linked.onnx");
    // Only the link's own name is judged, so its target need not end in .onnx.
    EXPECT_EQ(decoder_error(), "ok: linked.onnx");
}

TEST_F(ModelDir, AmbiguousAndMissingModels) {
    EXPECT_EQ(decoder_error(), "IO error: no .onnx model found in " + dir_.string());
    touch("b.onnx.textproto");
    touch("a.onnx");
    // Different stems make these two distinct candidates, and a is listed first although b was
    // created first.
    EXPECT_EQ(decoder_error(), "Invalid argument: multiple .onnx files found in " + dir_.string() +
                                   "; expected decoder.onnx or exactly one .onnx file: [\"" +
                                   (dir_ / "a.onnx").string() + "\", \"" + (dir_ / "b.onnx.textproto").string() +
                                   "\"]");
}

TEST_F(ModelDir, FindModelFilesOrder) {
    auto missing = find_model_files(dir_ / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "Invalid argument: model directory does not exist: " + (dir_ / "nope").string());
    // A missing tokenizer.json is reported before the decoder files.
    auto no_tokenizer = find_model_files(dir_);
    ASSERT_FALSE(no_tokenizer);
    // This is reported before any decoder search, so its message appears even though no model
    // exists either.
    EXPECT_EQ(no_tokenizer.error().to_string(), "IO error: tokenizer.json not found in " + dir_.string());
    touch("tokenizer.json");
    touch("decoder.onnx");
    touch("inference_metadata.yml");
    touch("inference_metadata.json");
    auto files = find_model_files(dir_);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->decoder_model, dir_ / "decoder.onnx");
    EXPECT_EQ(files->tokenizer, dir_ / "tokenizer.json");
    // With both metadata files present, the .yml one is chosen.
    EXPECT_EQ(files->inference_metadata, dir_ / "inference_metadata.yml");
}

TEST_F(ModelDir, RelativePaths) {
    touch("m.onnx");
    touch("sub/m.onnx");
    for (const char* bad : {"../m.onnx", "a/../m.onnx", "/etc/passwd"}) {
        auto result = resolve_model_relative_path(dir_, bad, "pipeline model");
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().to_string(),
                  std::string("Invalid argument: pipeline model path must be relative to the model directory without "
                              "'..': ") +
                      bad);
    }
    // A leading "./" is accepted, unlike any ".." segment or absolute path.
    EXPECT_TRUE(resolve_model_relative_path(dir_, "./m.onnx", "pipeline model"));
    EXPECT_EQ(*resolve_model_relative_path(dir_, "sub/m.onnx", "x"), dir_ / "sub/m.onnx");
    auto absent = resolve_model_relative_path(dir_, "gone.onnx", "model.decoder.filename");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().to_string(),
              "IO error: model.decoder.filename file not found: " + (dir_ / "gone.onnx").string());
}

TEST_F(ModelDir, ReadModelTextOrBinary) {
    touch("m.onnx", "binary\x01");
    EXPECT_EQ(*read_model_text_or_binary(dir_ / "m.onnx"), "binary\x01");
    touch("t.onnx.textproto", "ir_version: 8");
    auto converted = read_model_text_or_binary(
        dir_ / "t.onnx.textproto", [](std::string_view text) -> std::expected<std::string, onnx::LoadError> {
            return "bytes of " + std::string(text);
        });
    ASSERT_TRUE(converted);
    EXPECT_EQ(*converted, "bytes of ir_version: 8");
    // Without a converter a text model cannot be read.
    EXPECT_FALSE(read_model_text_or_binary(dir_ / "t.onnx.textproto"));
    touch("bad.textproto", "\xff\xfe");
    auto bad = read_model_text_or_binary(
        dir_ / "bad.textproto", [](std::string_view) -> std::expected<std::string, onnx::LoadError> { return ""; });
    ASSERT_FALSE(bad);
    // The UTF-8 check fails first, so the converter's empty result never matters.
    EXPECT_EQ(bad.error().kind, onnx::LoadError::Kind::TextProtoParse);
    EXPECT_TRUE(bad.error().text.starts_with("model is not valid UTF-8: ")) << bad.error().text;
    auto unreadable = read_model_text_or_binary(dir_ / "none.onnx");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, onnx::LoadError::Kind::Io);
    EXPECT_TRUE(
        unreadable.error().to_string().starts_with("failed to read model file " + (dir_ / "none.onnx").string()));
    // A model that is not ONNX fails in the loader.
    EXPECT_FALSE(load_model_ir_from_file(dir_ / "m.onnx"));
}

TEST_F(ModelDir, LoadModelIrFromFixture) {
    const fs::path fixtures = CORVANE_FIXTURES_DIR;
    std::error_code ec;
    // The error_code form of the iterator yields nothing for a missing fixture directory instead
    // of throwing, and the test then skips.
    for (const auto& entry : fs::recursive_directory_iterator(fixtures, ec)) {
        if (entry.path().extension() != ".onnx") continue;
        auto model = load_model_ir_from_file(entry.path());
        if (model) {
            EXPECT_NE(model->weights, nullptr);
            return;  // one fixture that loads is enough
        }
    }
    GTEST_SKIP() << "no loadable ONNX fixture under " << fixtures;
}

}  // namespace
}  // namespace corvane::engine
