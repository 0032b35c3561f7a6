// The conformance measure over the ONNX node tests: no inferred element type, rank or constant
// dim contradicts an expected output, and no model of the recorded baseline regresses.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "conformance.hpp"

namespace corvane::shape::conformance {
namespace {

namespace fs = std::filesystem;

fs::path source(const std::string& rel) { return fs::path(CORVANE_SOURCE_DIR) / rel; }

// Models the loader rejects by design (listed with the loader's node-corpus test).
std::set<std::string> expected_load_failures() {
    std::ifstream in(source("tests/cpp/onnx/node_corpus_expected.inc"));
    std::stringstream text;
    text << in.rdbuf();
    std::set<std::string> out;
    std::regex name(R"re(\{"(test_[^"]+)")re");
    std::string s = text.str();
    for (auto it = std::sregex_iterator(s.begin(), s.end(), name); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

TEST(ShapeConformance, NodeTestsAreSoundAndDoNotRegress) {
    fs::path root = node_test_root(CORVANE_ONNX_PKG_DIR);
    if (!fs::exists(root)) GTEST_SKIP() << "no node test data at " << root;
    Report report = run(root);
    ASSERT_GT(report.models.size(), 1000u);
    auto reference = read_reference_counts(source("tests/cpp/shape/conformance/onnx_reference.txt"));
    std::printf("%s", format_report(report, reference).c_str());
    for (const auto& line : report.contradictions()) ADD_FAILURE() << line;
    auto allowed = expected_load_failures();
    for (const auto& m : report.models) {
        if (m.load_error) {
            EXPECT_TRUE(allowed.contains(m.name)) << m.name << ": " << *m.load_error;
        }
    }
    auto matching = report.matching_models();
    auto baseline = read_list(source("tests/cpp/shape/conformance/baseline.txt"));
    ASSERT_FALSE(baseline.empty());
    for (const auto& name : baseline)
        EXPECT_TRUE(matching.contains(name)) << name << " matched in the baseline but no longer does";
}

}  // namespace
}  // namespace corvane::shape::conformance
