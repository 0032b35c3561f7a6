#pragma once
// Shape-inference conformance over the ONNX node-test models: each model is loaded with its
// graph-output shapes cleared, and every tensor output's inferred element type and dims are
// compared with the test's expected output tensor.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::shape::conformance {

enum class OutputResult { Full, Partial, Unknown, Contradiction };

struct OutputCheck {
    std::string op;  // producer's op_type, "domain::op" outside the default domain, "(input)" without producer
    OutputResult result = OutputResult::Unknown;
    std::string detail;  // what contradicts the expected tensor
};

struct ModelCheck {
    std::string name;
    std::optional<std::string> load_error;
    std::vector<OutputCheck> outputs;  // tensor outputs with expected data only
    bool matches() const;              // loaded, at least one output, every output Full
};

struct Report {
    std::vector<ModelCheck> models;
    double seconds = 0;  // loading and inference only
    std::size_t outputs_full() const;
    std::size_t outputs_total() const;
    std::vector<std::string> contradictions() const;  // "model: output #i (op): detail"
    std::set<std::string> matching_models() const;
    std::map<std::string, std::pair<std::size_t, std::size_t>> per_op() const;  // op -> (full, total)
};

// The node-test directory of the onnx Python package.
std::filesystem::path node_test_root(const std::filesystem::path& onnx_package_dir);

Report run(const std::filesystem::path& node_root);

// One model name per line; '#' starts a comment.
std::set<std::string> read_list(const std::filesystem::path& path);
// "op full" per line: the outputs onnx's own shape inference infers fully, by op.
std::map<std::string, std::size_t> read_reference_counts(const std::filesystem::path& path);

// The figure, then a table per op: ours, total, the reference's count.
std::string format_report(const Report& report, const std::map<std::string, std::size_t>& reference);

}  // namespace corvane::shape::conformance
