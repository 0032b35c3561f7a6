// Every node-test model shipped with the onnx Python package loads, or fails with the error the
// table below names for it.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <set>

#include "onnx/load.hpp"

namespace corvane::onnx {
namespace {

namespace fs = std::filesystem;

// Models whose load fails, by directory name, with the kind and a part of the message.
const std::map<std::string, std::pair<LoadError::Kind, std::string>>& expected_failures() {
    // A function-local static, so the included entries are built once on first call and shared by
    // every lookup below.
    static const std::map<std::string, std::pair<LoadError::Kind, std::string>> table = {
#include "node_corpus_expected.inc"
    };
    return table;
}

TEST(NodeCorpus, EveryModelLoadsOrFailsAsListed) {
    fs::path root = fs::path(CORVANE_ONNX_PKG_DIR) / "backend" / "test" / "data" / "node";
    // The corpus ships with the onnx package; without it the test is skipped, not failed.
    if (!fs::exists(root)) GTEST_SKIP() << "no node test data at " << root;
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(root)) {
        // Only subdirectories holding a model.onnx count as test cases.
        if (fs::exists(entry.path() / "model.onnx")) dirs.push_back(entry.path());
    }
    // Sorting gives a fixed order, so failures are reported the same way on every run.
    std::sort(dirs.begin(), dirs.end());
    // A lower bound so that a truncated or mislocated corpus does not pass by loading almost
    // nothing.
    ASSERT_GT(dirs.size(), 1000u);
    std::size_t loaded = 0;
    std::set<std::string> seen_failures;
    auto start = std::chrono::steady_clock::now();
    for (const auto& dir : dirs) {
        std::string name = dir.filename().string();
        auto model = load_model_file(dir / "model.onnx");
        auto expected = expected_failures().find(name);
        if (model) {
            ++loaded;
            // A listed model that loads is an error, which keeps the table from listing failures
            // that no longer happen.
            EXPECT_EQ(expected, expected_failures().end()) << name << " loads but is listed as failing";
            continue;
        }
        if (expected == expected_failures().end()) {
            // An unlisted failure prints debug() for detail and moves on, so one run reports every
            // such model.
            ADD_FAILURE() << name << ": " << model.error().debug();
            continue;
        }
        seen_failures.insert(name);
        EXPECT_EQ(model.error().kind, expected->second.first) << name << ": " << model.error().debug();
        EXPECT_NE(model.error().to_string().find(expected->second.second), std::string::npos)
            << name << ": " << model.error().to_string();
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("node corpus: %zu models, %zu loaded, %zu expected failures, %.2f s\n", dirs.size(), loaded,
                seen_failures.size(), elapsed);
    // Every table entry must have been met, so entries for models that are gone or renamed also
    // fail.
    for (const auto& [name, _] : expected_failures()) {
        EXPECT_TRUE(seen_failures.contains(name)) << name << " is listed but was not met";
    }
}

}  // namespace
}  // namespace corvane::onnx
