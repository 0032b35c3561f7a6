/*
 * Tests for turning configuration into model specs: loading a models file as TOML or JSON,
 * scanning a directory for model subdirectories, and deriving a single spec from a path. Every
 * case writes its input into a fresh TempDir, which deletes itself on scope exit, so cases do not
 * see each other's files. Expected errors are compared as whole strings, so the message wording is
 * part of what these tests fix.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "server/model_sources.hpp"

namespace corvane::server {
namespace {
namespace fs = std::filesystem;

// A scratch directory under the system temp path, created on construction and removed with its
// contents on destruction.
class TempDir {
  public:
    TempDir() {
        // The process id keeps parallel test processes apart, and the shared counter keeps
        // directories apart within one process.
        path_ = fs::temp_directory_path() /
                ("corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        // Removing first clears a directory left behind by an earlier run that reused the same
        // pid.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    // Creates any parent directories the name needs, so nested names like "a/model.onnx" work; the
    // file is written in binary mode and the full path is returned.
    fs::path write(const std::string& name, const std::string& text) const {
        auto p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

  private:
    fs::path path_;
    // Shared across all instances and incremented without synchronization, so instances are
    // expected to be created from one thread.
    static inline int counter_ = 0;
};

struct ConfigCase {
    const char* name;
    const char* file;
    const char* text;
    // A non-null error means load must fail with exactly this text, and expected is then ignored.
    const char* error;  // nullptr: success
    std::vector<ModelSpec> expected;
};

TEST(ModelsConfig, LoadTable) {
    // These cases show that extensions match case-insensitively, unknown keys such as device or x
    // are ignored, eager defaults to true, ids are not trimmed (" a" is distinct from "a"), and
    // JSON entries may also be positional [id, path, eager].
    const ConfigCase cases[] = {
        {"toml tables",
         "m.toml",
         "[[models]]\nid = \"a\"\npath = \"/x/a\"\n[[models]]\nid = \"b\"\npath = \"b\"\neager = false\n",
         nullptr,
         {{"a", "/x/a", true}, {"b", "b", false}}},
        {"toml inline",
         "m.TOML",
         "models = [{id = \"a\", path = \"p\", device = \"gpu\"}]\n",
         nullptr,
         {{"a", "p", true}}},
        {"json objects",
         "m.Json",
         R"({"models": [{"id": "a", "path": "p"}, {"id": " a", "path": "q", "eager": false}], "x": 1})",
         nullptr,
         {{"a", "p", true}, {" a", "q", false}}},
        {"json positional",
         "m.json",
         R"({"models": [["a", "p"], ["b", "q", false]]})",
         nullptr,
         {{"a", "p", true}, {"b", "q", false}}},
        {"yaml",
         "models.yaml",
         "models: []",
         "unsupported config file format '.yaml': expected '.toml' or '.json'",
         {}},
        {"no extension", "models", "{}", "unsupported config file format '.': expected '.toml' or '.json'", {}},
        {"hidden name", ".json", "{}", "unsupported config file format '.': expected '.toml' or '.json'", {}},
        {"empty list", "m.json", R"({"models": []})", "models config must contain at least one entry", {}},
        {"blank id",
         "m.json",
         R"({"models": [{"id": "  ", "path": "p"}]})",
         "models[0]: id must not be empty or whitespace-only",
         {}},
        {"empty path before duplicate",
         "m.json",
         R"({"models": [{"id": "a", "path": "p"}, {"id": "b", "path": ""}, {"id": "a", "path": "q"}]})",
         "models[1] (id='b'): path must not be empty",
         {}},
        {"duplicate id",
         "m.toml",
         "models = [{id = \"a\", path = \"p\"}, {id = \"a\", path = \"q\"}]",
         "duplicate model id: 'a'",
         {}},
    };
    // A name without an extension and the hidden name ".json" both report the extension as '.', so
    // ".json" alone counts as having no extension.
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir.write(c.file, c.text);
        auto result = ModelsConfig::load(path);
        // In the "empty path before duplicate" case, the empty path at index 1 is reported instead
        // of the duplicate at index 2, so entries are checked in order and the first failure wins.
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().to_string(), c.error) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
            EXPECT_EQ(*result, c.expected) << c.name;
        }
    }
}

// Parse failures, whether a duplicate key, a missing or mistyped field, truncated input or a wrong
// top-level type, must all start with the format name and the quoted path followed by "': ".
TEST(ModelsConfig, ParseErrorsCarryPrefixes) {
    struct Case {
        const char* file;
        const char* text;
        const char* prefix;
    } cases[] = {
        {"m.json", R"({"models": [{"id": "a", "id": "b", "path": "p"}]})", "invalid JSON in '"},
        {"m.json", R"({"models": [{"path": "p"}]})", "invalid JSON in '"},
        {"m.json", R"({"models": [{"id": 1, "path": "p"}]})", "invalid JSON in '"},
        {"m.json", R"({"models": )", "invalid JSON in '"},
        {"m.toml", "models = [{id = \"a\"}]", "invalid TOML in '"},
        {"m.toml", "[[models]]\nid = \"a\"\nid = \"b\"\npath = \"p\"\n", "invalid TOML in '"},
        {"m.toml", "models = 3", "invalid TOML in '"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir.write(c.file, c.text);
        auto result = ModelsConfig::load(path);
        ASSERT_FALSE(result) << c.text;
        EXPECT_TRUE(result.error().to_string().starts_with(std::string(c.prefix) + path.string() + "': "))
            << result.error().to_string();
    }
    // The parser's own detail is kept after the prefix, shown here by the duplicate-field text.
    auto duplicate =
        ModelsConfig::load(TempDir().write("d.json", R"({"models": [{"id": "a", "id": "b", "path": "p"}]})"));
    EXPECT_NE(duplicate.error().to_string().find("duplicate field `id`"), std::string::npos);
}

// The ".yaml" name yields a read error rather than a format error, so the file is read before its
// extension is checked; the OS text and errno number are kept.
TEST(ModelsConfig, MissingFileReportsReadFailure) {
    TempDir dir;
    auto result = ModelsConfig::load(dir.path() / "absent.yaml");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "failed to read config file '" + (dir.path() / "absent.yaml").string() +
                                              "': No such file or directory (os error 2)");
}

// A subdirectory counts as a model only if it holds a regular file named tokenizer.json,
// model.onnx or genai_config.json. The empty directory c, the plain file d.json and e, whose
// tokenizer.json is a directory, are all skipped.
TEST(ScanModelsDir, KeepsModelDirectoriesSortedByBytes) {
    TempDir dir;
    dir.write("a/model.onnx", "");
    dir.write("B/tokenizer.json", "{}");
    fs::create_directories(dir.path() / "c");
    dir.write("d.json", "{}");
    fs::create_directories(dir.path() / "e/tokenizer.json");  // a directory, not a file
    dir.write("ab/genai_config.json", "{}");
    auto specs = scan_models_dir(dir.path());
    ASSERT_TRUE(specs) << specs.error().to_string();
    std::vector<std::string> ids;
    for (const auto& s : *specs) {
        ids.push_back(s.id);
        EXPECT_TRUE(s.eager);
        EXPECT_EQ(s.path, dir.path() / s.id);
    }
    // Byte order puts uppercase "B" before "a", and "a" before "ab".
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab"}));
}

// A root whose only subdirectory holds no marker file fails with the list of accepted markers, and
// a missing root fails with the OS read error.
TEST(ScanModelsDir, Errors) {
    TempDir dir;
    fs::create_directories(dir.path() / "empty");
    auto empty = scan_models_dir(dir.path());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(),
              "no model directories found in '" + dir.path().string() +
                  "' (a model directory must contain tokenizer.json, model.onnx, or genai_config.json)");
    auto missing = scan_models_dir(dir.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "failed to read models directory '" + (dir.path() / "nope").string() +
                                               "': No such file or directory (os error 2)");
}

// Without an explicit id, the id is the last path component after dropping a trailing slash or
// "."; "/", ".", a path ending in ".." and a non-UTF-8 name fall back to "corvane-model". An
// explicit id wins, the path is kept exactly as given, and the spec is always eager.
TEST(SingleModelSpec, Ids) {
    struct Case {
        const char* path;
        std::optional<std::string> id;
        const char* expected;
    } cases[] = {
        {"/models/llama/", std::nullopt, "llama"},      {"/models/llama/.", std::nullopt, "llama"},
        {"models/llama", std::nullopt, "llama"},        {"/", std::nullopt, "corvane-model"},
        {".", std::nullopt, "corvane-model"},           {"/models/..", std::nullopt, "corvane-model"},
        {"/models/llama", std::string("chat"), "chat"}, {"/models/\xff", std::nullopt, "corvane-model"},
    };
    for (const auto& c : cases) {
        auto spec = single_model_spec(c.path, c.id);
        EXPECT_EQ(spec.id, c.expected) << c.path;
        EXPECT_EQ(spec.path, fs::path(c.path));
        EXPECT_TRUE(spec.eager);
    }
}

}  // namespace
}  // namespace corvane::server
